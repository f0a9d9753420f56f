#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/status.h"
#include "operations/mixed_client.h"

namespace strandway {

// How many pushes may wait for one front end. One that falls this far behind
// takes nothing in: it is given up rather than let the engine hold pushes
// for it without end, or skip some and leave it with a wrong picture.
inline constexpr size_t kPushQueueCapacity = 4096;
// How many writes in a row may fail for one front end (its connection could
// not be made, or a write to it failed or timed out) before it is given up.
// A front end that restarts within that is reached again; one that is gone
// for good costs that many attempts, not one at every push.
inline constexpr int kMaxPushFailures = 5;
// How long a connection must have served before a write on it clears the
// failures so far. A front end that is suspended, or stops reading, still
// takes what fits in the system's buffers on each new connection: those
// writes succeed, yet the connection breaks soon after.
inline constexpr std::chrono::milliseconds kProvenConnection = std::chrono::seconds(30);
// How many queued pushes at most go out in one write, and how many bytes a
// write takes before it leaves the next push to a write of its own (with a
// time-out of its own): a front end that fell behind catches up in a few
// writes, and one that reads slowly has as long for each push as for one
// alone.
inline constexpr size_t kPushesPerWrite = 64;
inline constexpr size_t kBytesPerWrite = 1 << 20;

// The pushes to one registered front end, written by a task of its own from
// a bounded queue of their own: whoever pushes hands the push over and never
// waits for the front end, and a front end that does not take its pushes
// holds up no one but itself. Pushes reach the front end in the order they
// were queued; what has queued up (up to kPushesPerWrite pushes or
// kBytesPerWrite) goes out in one write (MixedClient::Batch).
//
// A write whose connection cannot be made, or that fails, loses its pushes
// (part of them may be on the wire: the connection is closed, and the next
// write connects again). After max_failures such writes in a row (counting
// across writes that succeed on connections younger than proven_after) the
// sender gives the front end up: it closes the connection, calls
// `on_dropped` with itself and the reason on its own task, and ends. Each
// connect and write is bounded by the client's time-outs, so every wait of
// the task has an end.
// Thread-safe.
class FrontEndSender {
 public:
  // One push: the calls it makes on the front end's client.
  using Push = std::function<void(MixedClient&)>;
  using OnDropped = std::function<void(const FrontEndSender& sender, const std::string& reason)>;

  struct Limits {
    size_t capacity = kPushQueueCapacity;
    int max_failures = kMaxPushFailures;
    std::chrono::milliseconds proven_after = kProvenConnection;
  };

  enum class Queued { kQueued, kFull, kEnded };
  enum class Ending {
    kAfterQueued,  // writes what is queued (unless it is given up), then ends
    kNow,          // drops what is queued and gives up a write in progress
  };

  // Starts the task, which writes to `client`.
  FrontEndSender(std::unique_ptr<MixedClient> client, Limits limits, OnDropped on_dropped);
  // Ends at once (Ending::kNow) and waits for the task.
  ~FrontEndSender();
  FrontEndSender(const FrontEndSender&) = delete;
  FrontEndSender& operator=(const FrontEndSender&) = delete;

  // Hands `push` to the task; never waits. kFull when the queue holds
  // `capacity` pushes, kEnded once the sender ends or has ended; `push` is
  // dropped then.
  Queued Queue(Push push);
  // Makes the task write from now on to `client`, a new connection to the
  // same front end, closing the one it had before its next write: what is
  // queued goes on in order, and the failures so far are forgotten. False,
  // leaving `client` to the caller, once the sender ends.
  bool Replace(std::unique_ptr<MixedClient>& client);
  // Tells the task to end, closing the connection; returns at once.
  void End(Ending how);
  // Waits for the task, which ends by itself when given up or after End:
  // at most one connect or write after End(Ending::kNow).
  void Join();
  // True once the task has ended; Join returns at once then.
  bool finished() const;
  size_t capacity() const { return limits_.capacity; }

 private:
  void Run();
  // Connects if need be, then writes `pushes`, in writes of kBytesPerWrite
  // or a single push; fails on the first failed write.
  Status Send(const std::vector<Push>& pushes);

  const Limits limits_;
  const OnDropped on_dropped_;

  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::deque<Push> queue_;               // guarded by mu_
  std::unique_ptr<MixedClient> client_;  // written under mu_ by the task alone
  // When the task's client last connected; the task's alone.
  std::chrono::steady_clock::time_point connected_at_ = std::chrono::steady_clock::now();
  std::unique_ptr<MixedClient> replacement_;  // guarded by mu_
  bool ending_ = false;                       // guarded by mu_
  Ending how_ = Ending::kNow;                 // guarded by mu_
  bool finished_ = false;                     // guarded by mu_

  std::thread task_;  // started last
};

}  // namespace strandway
