/*
 * Keeps the set of front ends and fans library events, configuration and download reports out to
 * them. Each kind of data becomes one closure that owns or shares its data, and Push puts a copy
 * in every sender's queue; the network calls run later on the senders' own tasks. Senders leave
 * the registry by being unregistered, by a full queue or by giving up, and pass through a retired
 * list until their task can be joined. mu_ guards that state and is released before dialing,
 * logging or joining; queue_turn_ is taken before mu_, never the other way round.
 */
#include "operations/client_manager.h"

#include <algorithm>
#include <functional>
#include <iterator>
#include <utility>
#include <variant>

#include "base/log.h"
#include "base/timings.h"
#include "models/media_database.h"

namespace strandway {
namespace {

using ReportSender = std::function<Status(MixedClient&)>;

// The ReportService call that carries `report` to a front end; null when the
// report goes to no front end (its name is not one of theirs, or its value
// is of another kind than the name fixes).
ReportSender SenderFor(const ReportEvent& report) {
  // The lambdas below copy the string behind this reference, since they run on a sender's task
  // after the report itself may be gone.
  const std::string& uuid = report.Uuid;
  const std::string_view name = report.Event;
  if (name == events::kReportStatus) {
    if (const auto* status = std::get_if<rpc::DownloaderStatus::type>(&report.Value)) {
      return [uuid, value = *status](MixedClient& c) { return c.ReportStatus(uuid, value); };
    }
  } else if (name == events::kReportProgress) {
    // The kind must match exactly, as get_if converts nothing: a progress report holding the
    // int64_t 50 instead of the double 50.0 yields no sender.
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

// Front ends registered before Serve use the constants, later ones the timings; these checks keep
// both defaults equal at compile time.
static_assert(Timings{}.push_connect == kClientConnectTimeout);
static_assert(Timings{}.push_write == kPushWriteTimeout);

// Each sender's callback holds a bare pointer to this manager, so every task must be joined before
// the members go away.
ClientManager::~ClientManager() { UnregistAllClients(); }

Status ClientManager::Serve() {
  const Timings timings = GetTimings();
  SetTimeouts(timings.push_connect, timings.push_write);
  GetMediaDatabase().RegistObserver(this);
  return Status();
}

void ClientManager::Stop() {
  GetMediaDatabase().UnregistObserver(this);
  {
    // Set before the registry is emptied: a registration that took the lock earlier is in the map
    // and gets removed, one that takes it later sees the flag and is refused.
    std::lock_guard lock(mu_);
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
    return;
  }
  if (name == events::kMediaDuplicated) return;
  log::Line("Unknown media event type:", event.Type);
}

Status ClientManager::RegistClient(const std::string& addr) {
  JoinFinished();
  std::chrono::milliseconds connect_timeout;
  std::chrono::milliseconds write_timeout;
  {
    std::lock_guard lock(mu_);
    if (stopped_) return Status::Error("Client manager stopped, not registering " + addr);
    // Copied as a pair under the lock, so that the dialing below can run without it.
    connect_timeout = connect_timeout_;
    write_timeout = write_timeout_;
  }
  auto dialed = MixedClient::Dial(addr, connect_timeout, write_timeout);
  if (!dialed.ok()) {
    log::Line("Connect to client failed with error:", dialed.status());
    return dialed.status();
  }
  std::unique_ptr<MixedClient> client = std::move(dialed).value();
  {
    std::lock_guard lock(mu_);
    // Checked a second time because Stop may have run while the connection was being made.
    if (!stopped_) {
      std::shared_ptr<FrontEndSender>& registered = clients_[addr];
      // Replace takes the connection only when it returns true; after false, client is still held
      // here and goes to the new sender.
      if (registered && registered->Replace(client)) return Status();
      // A sender that ended (given up, its removal on the way) is replaced.
      if (registered) RetireLocked(std::move(registered));
      registered = std::make_shared<FrontEndSender>(
          std::move(client), limits_,
          [this, addr](const FrontEndSender& sender, const std::string& reason) {
            Drop(addr, &sender, reason);
          });
      return Status();
    }
  }
  // No sender took this connection, so it is closed here.
  client->Close();
  return Status::Error("Client manager stopped, not registering " + addr);
}

Status ClientManager::UnregistClient(const std::string& addr) {
  {
    std::lock_guard lock(mu_);
    auto found = clients_.find(addr);
    if (found == clients_.end()) return Status();
    found->second->End(FrontEndSender::Ending::kAfterQueued);
    // Kept alive in the retired list: letting go of the last reference would run the sender's
    // destructor, which ends it at once and loses the queue that kAfterQueued promises to write.
    RetireLocked(std::move(found->second));
    clients_.erase(found);
  }
  JoinFinished();
  return Status();
}

void ClientManager::UnregistAllClients() {
  Clients removed;
  std::vector<std::shared_ptr<FrontEndSender>> retired;
  {
    std::lock_guard lock(mu_);
    // Swapped out so that the joins run without mu_. A sender giving up calls Drop, which needs
    // that lock, and joining it with the lock held would deadlock.
    removed.swap(clients_);
    retired.swap(retired_);
  }
  // Every sender is told first, so that they end together.
  for (auto& [addr, sender] : removed) sender->End(FrontEndSender::Ending::kNow);
  for (auto& sender : retired) sender->End(FrontEndSender::Ending::kNow);
  for (auto& [addr, sender] : removed) sender->Join();
  for (auto& sender : retired) sender->Join();
}

ClientManager::Clients ClientManager::GetClients() {
  std::lock_guard lock(mu_);
  return clients_;
}

void ClientManager::RetireLocked(std::shared_ptr<FrontEndSender> sender) {
  retired_.push_back(std::move(sender));
}

void ClientManager::JoinFinished() {
  std::vector<std::shared_ptr<FrontEndSender>> finished;
  {
    std::lock_guard lock(mu_);
    // Running senders move to the front in their order, ended ones to the back: A running, B
    // ended, C running becomes A, C, B, and only B is taken out and joined.
    auto ended = std::stable_partition(retired_.begin(), retired_.end(),
                                       [](const auto& sender) { return !sender->finished(); });
    finished.assign(std::make_move_iterator(ended), std::make_move_iterator(retired_.end()));
    retired_.erase(ended, retired_.end());
  }
  for (auto& sender : finished) sender->Join();
}

// Runs on the task of the sender being dropped. That sender is retired, not just erased, because
// destroying it here would make the thread join itself.
void ClientManager::Drop(const std::string& addr, const FrontEndSender* sender,
                         const std::string& reason) {
  // Reads clients_, so mu_ must be held at each call. Comparing addresses tells this sender from a
  // newer one under the same text.
  auto ours = [&] {
    auto found = clients_.find(addr);
    // Unregistered or registered anew meanwhile: that sender is not this one.
    return found != clients_.end() && found->second.get() == sender ? found : clients_.end();
  };
  {
    std::lock_guard lock(mu_);
    if (ours() == clients_.end()) return;
  }
  // Said before the front end leaves the list: whoever sees it gone finds
  // the reason in the log already.
  log::Line("Front end", addr, "dropped:", reason);
  std::lock_guard lock(mu_);
  // Looked up again, since the lock was released for logging and the entry may have changed.
  if (auto found = ours(); found != clients_.end()) {
    RetireLocked(std::move(found->second));
    clients_.erase(found);
  }
}

void ClientManager::Push(const FrontEndSender::Push& push) {
  std::lock_guard turn(queue_turn_);
  // Works on a copy of the registry, whose shared pointers keep each sender alive even if it is
  // unregistered during the loop.
  for (auto& [addr, sender] : GetClients()) {
    // A sender that answers kEnded is already on its way out and is passed over like one that took
    // the push.
    if (sender->Queue(push) != FrontEndSender::Queued::kFull) continue;
    bool dropped = false;
    {
      std::lock_guard lock(mu_);
      auto found = clients_.find(addr);
      // Only the thread that actually removes the entry logs it, so a sender unregistered or
      // replaced meanwhile is not reported as dropped.
      if (found != clients_.end() && found->second == sender) {
        sender->End(FrontEndSender::Ending::kNow);
        RetireLocked(std::move(found->second));
        clients_.erase(found);
        dropped = true;
      }
    }
    if (dropped) {
      log::Line("Front end", addr, "dropped:", std::to_string(sender->capacity()),
                "pushes waiting for it filled its queue");
    }
  }
}

void ClientManager::SendMediaInfo(const std::vector<Media>& medias) {
  // Split once and shared: the queued copies of the push all point to this one result, which lives
  // until the last of them is gone.
  auto demuxed =
      std::make_shared<const std::pair<std::vector<rpc::MediaList>, std::vector<rpc::MediaItem>>>(
          DemuxMediaArray(medias));
  if (demuxed->first.empty() && demuxed->second.empty()) return;
  Push([demuxed](MixedClient& client) {
    // A refused call is that call's alone; the other still goes.
    if (!demuxed->first.empty()) client.MediaListInfo(demuxed->first);
    if (!demuxed->second.empty()) client.MediaItemInfo(demuxed->second);
  });
}

void ClientManager::SendMediaConfiguration(const rpc::Configuration& config) {
  auto shared = std::make_shared<const rpc::Configuration>(config);
  Push([shared](MixedClient& client) { client.MediaConfigInfo(*shared); });
}

// Three reports of which one has an unknown name give two calls in one push, taking a single place
// in each queue.
void ClientManager::SendMediaReports(const std::vector<ReportEvent>& reports) {
  auto sends = std::make_shared<std::vector<ReportSender>>();
  for (const ReportEvent& report : reports) {
    if (ReportSender send = SenderFor(report)) sends->push_back(std::move(send));
  }
  if (sends->empty()) return;
  Push([sends = std::shared_ptr<const std::vector<ReportSender>>(std::move(sends))](
           MixedClient& client) {
    for (const ReportSender& send : *sends) send(client);
  });
}

void ClientManager::SetTimeouts(std::chrono::milliseconds connect,
                                std::chrono::milliseconds write) {
  // Both change under one lock, so a registration never pairs an old connect time-out with a new
  // write time-out.
  std::lock_guard lock(mu_);
  connect_timeout_ = connect;
  write_timeout_ = write;
}

void ClientManager::SetLimits(FrontEndSender::Limits limits) {
  std::lock_guard lock(mu_);
  limits_ = limits;
}

ClientManager& GetClientManager() {
  // Created on first use and never deleted, so its destructor does not run at exit; Stop is what
  // ends its senders.
  static auto* manager = new ClientManager();
  return *manager;
}

}  // namespace strandway
