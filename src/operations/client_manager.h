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
#include "operations/mixed_client.h"
#include "strandway_types.h"

namespace strandway {

// The registry of front ends; pushes records, configuration and download
// progress to every registered front end. While it serves, it observes the
// media library.
//
// Pushes happen one at a time (the send turn), so the calls of two pushes
// never interleave on one connection and each front end receives them in
// the order the pushes took the turn. A push walks a snapshot of the
// registry, so registering never waits for a push; nothing is locked while
// connecting. A failed send is dropped: that front end's connection is
// closed and connected again at a later push, while the other front ends go
// on receiving. Thread-safe.
class ClientManager : public Servable, public Observer {
 public:
  // Registered front ends by the address text they registered with.
  using Clients = std::map<std::string, std::shared_ptr<MixedClient>>;

  ClientManager() = default;
  ClientManager(const ClientManager&) = delete;
  ClientManager& operator=(const ClientManager&) = delete;

  // Joins the media library's observers and returns.
  Status Serve() override;
  // Leaves the media library's observers, then closes and removes every
  // front end; later registrations are refused.
  void Stop() override;
  std::string Name() const override { return "ClientManager"; }

  // Pushes the records of "media.add", "media.update" and "media.remove";
  // ignores "media.duplicated" and logs any other name.
  void Notify(const Event& event) override;

  // Connects to the front end's server at `addr` ("host:port") and registers
  // it, replacing any client registered under the same text. A failure to
  // connect is logged and returned, and nothing is registered.
  Status RegistClient(const std::string& addr);
  // Closes and removes the client registered under `addr`, if any.
  Status UnregistClient(const std::string& addr);
  void UnregistAllClients();
  // Reconnects every registered client whose connection is closed, then
  // returns the registry.
  Clients GetClients();

  // Pushes the lists in `medias` with one "media_list_info", then the items
  // with one "media_item_info", to every front end.
  void SendMediaInfo(const std::vector<Media>& medias);
  void SendMediaConfiguration(const rpc::Configuration& config);
  // Pushes download reports, each under its ReportService call, in order and
  // within one turn: each front end gets them in one write. Reports of other
  // names, or with a value of another kind than their name fixes, are dropped.
  void SendMediaReports(const std::vector<ReportEvent>& reports);

  // The connect and write time-outs of front ends registered from now on
  // (kClientConnectTimeout and kPushWriteTimeout unless changed).
  void SetTimeouts(std::chrono::milliseconds connect, std::chrono::milliseconds write);

 private:
  std::mutex mu_;
  Clients clients_;                                                    // guarded by mu_
  bool stopped_ = false;                                               // guarded by mu_
  std::chrono::milliseconds connect_timeout_ = kClientConnectTimeout;  // guarded by mu_
  std::chrono::milliseconds write_timeout_ = kPushWriteTimeout;        // guarded by mu_

  // Held for the whole of one push to the front ends.
  std::mutex send_turn_;
};

ClientManager& GetClientManager();

}  // namespace strandway
