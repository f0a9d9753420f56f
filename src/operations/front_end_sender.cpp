#include "operations/front_end_sender.h"

#include <exception>
#include <utility>
#include <vector>

#include "base/log.h"

namespace strandway {

FrontEndSender::FrontEndSender(std::unique_ptr<MixedClient> client, Limits limits,
                               OnDropped on_dropped)
    : limits_(limits), on_dropped_(std::move(on_dropped)), client_(std::move(client)) {
  task_ = std::thread([this] { Run(); });
}

FrontEndSender::~FrontEndSender() {
  End(Ending::kNow);
  Join();
}

FrontEndSender::Queued FrontEndSender::Queue(Push push) {
  bool was_empty = false;
  {
    std::lock_guard lock(mu_);
    if (ending_) return Queued::kEnded;
    if (queue_.size() >= limits_.capacity) return Queued::kFull;
    was_empty = queue_.empty();
    queue_.push_back(std::move(push));
  }
  // The task waits only for an empty queue to fill: a push behind others
  // need not wake it.
  if (was_empty) changed_.notify_all();
  return Queued::kQueued;
}

bool FrontEndSender::Replace(std::unique_ptr<MixedClient>& client) {
  std::unique_ptr<MixedClient> superseded;
  {
    std::lock_guard lock(mu_);
    if (ending_) return false;
    // A connection handed over before and not yet taken up is never used.
    superseded = std::exchange(replacement_, std::move(client));
  }
  changed_.notify_all();
  if (superseded) superseded->Close();
  return true;
}

void FrontEndSender::End(Ending how) {
  std::deque<Push> dropped;
  {
    std::lock_guard lock(mu_);
    if (!ending_ || how == Ending::kNow) how_ = how;
    ending_ = true;
    if (how_ == Ending::kNow) {
      dropped.swap(queue_);
      // Only the task replaces the client, under the lock.
      if (client_) client_->Abandon();
    }
  }
  changed_.notify_all();
}

void FrontEndSender::Join() {
  if (task_.joinable()) task_.join();
}

bool FrontEndSender::finished() const {
  std::lock_guard lock(mu_);
  return finished_;
}

void FrontEndSender::Run() {
  int failures = 0;
  std::string reason;
  for (;;) {
    std::vector<Push> pushes;
    std::unique_ptr<MixedClient> replaced;
    bool stop = false;
    {
      std::unique_lock lock(mu_);
      changed_.wait(lock, [&] { return !queue_.empty() || ending_ || replacement_; });
      if (replacement_) {
        replaced = std::exchange(client_, std::move(replacement_));
        connected_at_ = std::chrono::steady_clock::now();
        failures = 0;
      }
      stop = ending_ && (how_ == Ending::kNow || queue_.empty());
      if (stop) {
        if (how_ == Ending::kNow) client_->Abandon();
      } else {
        while (!queue_.empty() && pushes.size() < kPushesPerWrite) {
          pushes.push_back(std::move(queue_.front()));
          queue_.pop_front();
        }
      }
    }
    // Nothing more goes over the connection it had.
    if (replaced) replaced->Close();
    if (stop) break;
    if (pushes.empty()) continue;

    Status sent;
    try {
      sent = Send(pushes);
    } catch (const std::exception& e) {
      // A push that cannot be put together says nothing about the front end.
      log::Line("A push to a front end failed:", e.what());
      continue;
    }
    if (sent.ok()) {
      if (std::chrono::steady_clock::now() - connected_at_ >= limits_.proven_after) failures = 0;
      continue;
    }
    if (++failures < limits_.max_failures) continue;
    bool given_up = false;
    std::deque<Push> dropped;
    {
      std::lock_guard lock(mu_);
      // A new connection handed over meanwhile is tried first.
      if (replacement_) continue;
      // Ending already (unregistered, or the engine stops): what is left
      // would fail the same way, one time-out each.
      given_up = !ending_;
      ending_ = true;
      how_ = Ending::kNow;
      dropped.swap(queue_);
    }
    if (given_up) {
      reason = std::to_string(failures) + " writes in a row failed, the last: " + sent.message();
    }
    break;
  }
  client_->Close();
  if (!reason.empty() && on_dropped_) on_dropped_(*this, reason);
  {
    std::lock_guard lock(mu_);
    finished_ = true;
  }
}

Status FrontEndSender::Send(const std::vector<Push>& pushes) {
  Result<bool> opened = client_->Open();
  if (!opened.ok()) return opened.status();
  if (opened.value()) connected_at_ = std::chrono::steady_clock::now();
  size_t next = 0;
  while (next < pushes.size()) {
    Status written = client_->Batch([&] {
      do {
        pushes[next++](*client_);
      } while (next < pushes.size() && client_->BatchedBytes() < kBytesPerWrite);
    });
    if (!written.ok()) return written;
  }
  return Status();
}

}  // namespace strandway
