/*
 * Keeps the registered front ends by address and pushes media changes, configuration and download
 * reports to them. Media changes arrive through Notify once Serve has made the manager an observer
 * of the media database; the other pushes are direct calls. One lock, mu_, guards the client map,
 * the timeouts and the stopped flag and is released before any dialing, sending or closing, while
 * send_turn_ is held for a whole push so that pushes do not interleave. Stop is final, as nothing
 * here clears the flag.
 */
#include "operations/client_manager.h"

#include <functional>
#include <utility>
#include <variant>

#include "base/log.h"
#include "models/media_database.h"

namespace strandway {
namespace {

using ReportSender = std::function<Status(MixedClient&)>;

// The ReportService call that carries `report` to a front end; null when the
// report goes to no front end (its name is not one of theirs, or its value
// is of another kind than the name fixes).
ReportSender SenderFor(const ReportEvent& report) {
  // The senders below copy the identifier and the value, so they stay usable after the report is
  // gone.
  const std::string& uuid = report.Uuid;
  const std::string_view name = report.Event;
  if (name == events::kReportStatus) {
    // get_if gives null when the value is of another kind; control then leaves the chain and
    // reaches the null return at the end.
    if (const auto* status = std::get_if<rpc::DownloaderStatus::type>(&report.Value)) {
      return [uuid, value = *status](MixedClient& c) { return c.ReportStatus(uuid, value); };
    }
  } else if (name == events::kReportProgress) {
    if (const auto* progress = std::get_if<double>(&report.Value)) {
      return [uuid, value = *progress](MixedClient& c) { return c.ReportProgress(uuid, value); };
    }
  } else if (name == events::kReportBytesRead) {
    if (const auto* bytes = std::get_if<int64_t>(&report.Value)) {
      return [uuid, value = *bytes](MixedClient& c) { return c.ReportBytesRead(uuid, value); };
    }
  } else if (name == events::kReportTimeStamp) {
    if (const auto* timestamp = std::get_if<double>(&report.Value)) {
      return [uuid, value = *timestamp](MixedClient& c) { return c.ReportTimeStamp(uuid, value); };
    }
  } else if (name == events::kReportError) {
    if (const auto* error = std::get_if<std::string>(&report.Value)) {
      return [uuid, value = *error](MixedClient& c) { return c.ReportError(uuid, value); };
    }
  }
  // Lengths and durations are the engine's own business.
  return nullptr;
}

}  // namespace

// The database is handed a bare pointer to this manager, which must stay alive until Stop takes it
// back.
Status ClientManager::Serve() {
  GetMediaDatabase().RegistObserver(this);
  return Status();
}

void ClientManager::Stop() {
  GetMediaDatabase().UnregistObserver(this);
  {
    std::lock_guard lock(mu_);
    // Set before the map is emptied, so a registration still dialing cannot slip through: it
    // either entered the map earlier and is closed below, or sees the flag and closes its own
    // client.
    stopped_ = true;
  }
  UnregistAllClients();
}

void ClientManager::Notify(const Event& event) {
  const std::string_view name = event.Type;
  if (name == events::kMediaAdd || name == events::kMediaUpdate || name == events::kMediaRemove) {
    // Every media event carries a list of records; any other payload is not
    // one the library publishes, and is dropped.
    if (const auto* medias = std::get_if<std::vector<Media>>(&event.Data)) SendMediaInfo(*medias);
    // Returns even when the payload was dropped, so a known event name is not logged as unknown.
    return;
  }
  // A known event that front ends are not told about, hence neither a push nor a log line.
  if (name == events::kMediaDuplicated) return;
  log::Line("Unknown media event type:", event.Type);
}

Status ClientManager::RegistClient(const std::string& addr) {
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds write_timeout;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return Status::Error("Client manager stopped, not registering " + addr);
    connect_timeout = connect_timeout_;
    write_timeout = write_timeout_;
  }
  // Dialing can last as long as the connect timeout, so it runs without mu_; holding it would
  // stall pushes and other registrations.
  auto dialed = MixedClient::Dial(addr, connect_timeout, write_timeout);
  if (!dialed.ok()) {
    log::Line("Connect to client failed with error:", dialed.status());
    return dialed.status();
  }
  std::shared_ptr<MixedClient> client = std::move(dialed).value();
  std::shared_ptr<MixedClient> replaced;
  {
    std::lock_guard lock(mu_);
    // Checked again because Stop may have run during the dial.
    if (!stopped_) {
      // For a new address the map creates an empty pointer and the exchange yields null. For a
      // repeated address it yields the earlier client, which is closed below.
      replaced = std::exchange(clients_[addr], client);
      // Null now means the client was stored; if it is still set after this block, the manager had
      // stopped.
      client = nullptr;
    }
  }
  // Outside the lock: closing waits for a call being written to that client.
  if (replaced) replaced->Close();
  if (client) {
    client->Close();
    return Status::Error("Client manager stopped, not registering " + addr);
  }
  return Status();
}

// An unknown address counts as success, so unregistering twice is harmless.
Status ClientManager::UnregistClient(const std::string& addr) {
  std::shared_ptr<MixedClient> removed;
  {
    std::lock_guard lock(mu_);
    auto found = clients_.find(addr);
    if (found == clients_.end()) return Status();
    // Moved out before the erase so that the client can be closed after mu_ is released. A push
    // under way may still hold its own shared pointer to it.
    removed = std::move(found->second);
    clients_.erase(found);
  }
  removed->Close();
  return Status();
}

void ClientManager::UnregistAllClients() {
  Clients removed;
  {
    std::lock_guard lock(mu_);
    removed.swap(clients_);
  }
  for (auto& [addr, client] : removed) client->Close();
}

// Copies the shared pointers, so a push can iterate without mu_ while front ends come and go, and
// a client removed meanwhile stays alive until the copy is dropped.
ClientManager::Clients ClientManager::GetClients() {
  Clients clients;
  {
    std::lock_guard lock(mu_);
    clients = clients_;
  }
  for (auto& [addr, client] : clients) client->Open();
  return clients;
}

void ClientManager::SendMediaInfo(const std::vector<Media>& medias) {
  // Taken before mu_, which GetClients locks inside. Code holding mu_ must not start a push, or
  // the two locks could deadlock.
  std::lock_guard turn(send_turn_);
  auto [lists, items] = DemuxMediaArray(medias);
  if (lists.empty() && items.empty()) return;
  Clients clients = GetClients();
  // A failed send is that front end's alone; the others still get the push.
  if (!lists.empty()) {
    // Every front end is sent the lists before any is sent the items.
    for (auto& [addr, client] : clients) client->MediaListInfo(lists);
  }
  if (!items.empty()) {
    for (auto& [addr, client] : clients) client->MediaItemInfo(items);
  }
}

void ClientManager::SendMediaConfiguration(const rpc::Configuration& config) {
  std::lock_guard turn(send_turn_);
  for (auto& [addr, client] : GetClients()) client->MediaConfigInfo(config);
}

// Senders are built once, before waiting for the turn, and reused for each client in report order.
// Three reports of which one is a length leave two senders, so two clients get two calls each.
void ClientManager::SendMediaReports(const std::vector<ReportEvent>& reports) {
  std::vector<ReportSender> sends;
  for (const ReportEvent& report : reports) {
    if (ReportSender send = SenderFor(report)) sends.push_back(std::move(send));
  }
  // With nothing to deliver, the push neither waits for its turn nor opens clients.
  if (sends.empty()) return;
  std::lock_guard turn(send_turn_);
  for (auto& [addr, client] : GetClients()) {
    MixedClient& to = *client;
    to.Batch([&] {
      for (const ReportSender& send : sends) send(to);
    });
  }
}

// Applies to later registrations. RegistClient reads both values under the same lock, so it never
// mixes an old one with a new one.
void ClientManager::SetTimeouts(std::chrono::milliseconds connect,
                                std::chrono::milliseconds write) {
  std::lock_guard lock(mu_);
  connect_timeout_ = connect;
  write_timeout_ = write;
}

ClientManager& GetClientManager() {
  // Created on the first call and never deleted, so the pointer given to the database cannot
  // dangle during static destruction.
  static auto* manager = new ClientManager();
  return *manager;
}

}  // namespace strandway
