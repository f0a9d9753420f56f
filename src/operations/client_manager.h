#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/event.h"
#include "base/observer.h"
#include "base/servable.h"
#include "models/media.h"
#include "operations/front_end_sender.h"
#include "operations/mixed_client.h"
#include "strandway_types.h"

namespace strandway {

// The registry of front ends; pushes records, configuration and download
// progress to every registered front end. While it serves, it observes the
// media library.
//
// Each front end has a sender of its own (FrontEndSender): a push is handed
// to every sender's bounded queue and the caller goes on, so that no library
// write, scheduling pass or report waits for a front end, and one that does
// not read holds up only its own pushes. Pushes are queued one at a time
// (the queue turn), so every front end receives them in the same order: the
// order they took the turn. Registering never waits for a push; nothing is
// locked while connecting.
//
// A front end is given up, with one log line saying why, when its queue is
// full or after kMaxPushFailures failed writes in a row (connects and writes
// are bounded by the time-outs): its connection is closed and it is no
// longer registered, until it registers again. Thread-safe.
class ClientManager : public Servable, public Observer {
 public:
  // Registered front ends by the address text they registered with.
  using Clients = std::map<std::string, std::shared_ptr<FrontEndSender>>;

  ClientManager() = default;
  // Ends every sender at once and waits for them.
  ~ClientManager() override;
  ClientManager(const ClientManager&) = delete;
  ClientManager& operator=(const ClientManager&) = delete;

  // Joins the media library's observers, takes the connect and write
  // time-outs of the timings in force, and returns.
  Status Serve() override;
  // Leaves the media library's observers, then closes and removes every
  // front end, dropping the pushes still queued for them; later
  // registrations are refused. Returns once every sender has ended: within
  // one connect or one write slice.
  void Stop() override;
  std::string Name() const override { return "ClientManager"; }

  // Pushes the records of "media.add", "media.update" and "media.remove";
  // ignores "media.duplicated" and logs any other name.
  void Notify(const Event& event) override;

  // Connects to the front end's server at `addr` ("host:port") and registers
  // it. A front end already registered under the same text keeps its queue:
  // what was pushed to it goes on, in order, over the new connection. A
  // failure to connect is logged and returned, and nothing is registered.
  Status RegistClient(const std::string& addr);
  // Removes the client registered under `addr`, if any: what was pushed to
  // it before is still written (unless it is given up), then its connection
  // is closed. Returns at once.
  Status UnregistClient(const std::string& addr);
  // Removes every client, dropping what is queued for them.
  void UnregistAllClients();
  // The registry.
  Clients GetClients();

  // Pushes the lists in `medias` with one "media_list_info", then the items
  // with one "media_item_info", to every front end.
  void SendMediaInfo(const std::vector<Media>& medias);
  void SendMediaConfiguration(const rpc::Configuration& config);
  // Pushes download reports, each under its ReportService call, in order and
  // as one push: each front end gets them in one write. Reports of other
  // names, or with a value of another kind than their name fixes, are dropped.
  void SendMediaReports(const std::vector<ReportEvent>& reports);

  // The connect and write time-outs of front ends registered from now on
  // (kClientConnectTimeout and kPushWriteTimeout unless changed).
  void SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds write);
  // The queue capacity and failure bound of front ends registered from now on.
  void SetLimits(FrontEndSender::Limits limits);

 private:
  // Hands `push` to every registered front end's sender, dropping those
  // whose queue is full.
  void Push(const FrontEndSender::Push& push);
  // Removes `sender` from the registry if it is still registered under
  // `addr`, and logs why it was given up.
  void Drop(const std::string& addr, const FrontEndSender* sender, const std::string& reason);
  // Moves `sender` to the ended ones. REQUIRES: mu_ held.
  void RetireLocked(std::shared_ptr<FrontEndSender> sender);
  // Waits for the senders that have ended by now, outside the lock.
  void JoinFinished();

  std::mutex mu_;
  Clients clients_;  // guarded by mu_
  // Senders told to end, or that gave up, until their task has ended.
  std::vector<std::shared_ptr<FrontEndSender>> retired_;               // guarded by mu_
  bool stopped_ = false;                                               // guarded by mu_
  std::chrono::milliseconds connect_timeout_ = kClientConnectTimeout;  // guarded by mu_
  std::chrono::milliseconds write_timeout_ = kPushWriteTimeout;        // guarded by mu_
  FrontEndSender::Limits limits_;                                      // guarded by mu_

  // Held while one push is handed to every sender; never while writing.
  std::mutex queue_turn_;
};

ClientManager& GetClientManager();

}  // namespace strandway
