#pragma once

#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/channel.h"
#include "base/event.h"

namespace strandway {

inline constexpr size_t kRefreshQueueCapacity = 2000;

// Refresh requests of the front ends, served in the background. One task
// takes the requests off the queue in order; each batch then runs under the
// gate of its top-level record (the record directly in the root list that
// holds the batch's first record): per gate one batch at a time, waiting
// batches first come first served, while batches under different top-level
// records, and media and thumbnail batches, run side by side. A gate's
// batches run on one task that lives while the gate has work, so the number
// of tasks follows the number of top-level records being refreshed, never
// the number of queued requests.
class RefreshQueue {
 public:
  using Batch = std::function<void(const std::vector<std::string>& uuids)>;

  // `refresh_media` serves "refresh.event.media", `refresh_thumbnails`
  // "refresh.event.THUMBNAIL". Starts the queue's task.
  RefreshQueue(Batch refresh_media, Batch refresh_thumbnails,
               size_t capacity = kRefreshQueueCapacity);
  // Stops.
  ~RefreshQueue();
  RefreshQueue(const RefreshQueue&) = delete;
  RefreshQueue& operator=(const RefreshQueue&) = delete;

  // Queues a request, waiting while the queue is full; false once stopped.
  bool Put(RefreshEvent event);
  // Queues a media refresh of `uuid` alone unless a media refresh naming it
  // is queued or running; true when one was queued.
  bool PutUnlessPending(const std::string& uuid);
  // True while a media refresh naming `uuid` is queued or running.
  bool Pending(const std::string& uuid);
  // Ends the queue's task, lets the running batches finish and drops the
  // waiting ones.
  void Stop();

 private:
  struct Gate {
    std::deque<std::vector<std::string>> waiting;  // oldest first
    bool running = false;
    std::thread worker;
  };
  using Gates = std::unordered_map<std::string, Gate>;

  void handleRefresh();
  // The key of the media gate for a batch; logs the walk up to the top.
  std::string getRefreshChanel(const std::vector<std::string>& uuids);
  // The same for the thumbnail gate, without logging.
  std::string getRefreshThumbnailChanel(const std::vector<std::string>& uuids);
  // Lines the batch up under its gate, starting the gate's task if idle.
  void Admit(Gates& gates, const std::string& top, std::vector<std::string> uuids,
             const Batch& run);
  void RunGate(Gate& gate, const Batch& run);
  // The media refreshes of `uuids` are over (done or dropped).
  void Settle(const std::vector<std::string>& uuids);

  const Batch refresh_media_;
  const Batch refresh_thumbnails_;
  Channel<RefreshEvent> queue_;
  std::thread dispatcher_;

  std::mutex mu_;                // one lock for both maps
  Gates refreshByTask;           // guarded by mu_
  Gates refreshThumbnailByTask;  // guarded by mu_
  bool stopping_ = false;        // guarded by mu_
  // How many queued or running media refreshes name each record.
  std::unordered_map<std::string, int> media_pending_;  // guarded by mu_
};

}  // namespace strandway
