#pragma once

#include <atomic>
#include <cstdint>

#include "base/observer.h"
#include "base/servable.h"

namespace strandway {

// The download queue: starts and pauses downloads within the download
// limit. While it serves, it observes the media library.
class StreamScheduler : public Servable, public Observer {
 public:
  StreamScheduler() = default;
  StreamScheduler(const StreamScheduler&) = delete;
  StreamScheduler& operator=(const StreamScheduler&) = delete;

  // Joins the media library's observers and returns.
  Status Serve() override;
  // Leaves the media library's observers.
  void Stop() override;
  std::string Name() const override { return "StreamScheduler"; }

  void Notify(const Event& event) override;

  // How many downloads may run at once; 3 until a front end changes it.
  int32_t MaxDownloadingStreamers() const { return max_downloading_streamers_.load(); }
  void SetMaxDownloadingStreamers(int32_t limit) { max_downloading_streamers_.store(limit); }

 private:
  std::atomic<int32_t> max_downloading_streamers_{3};
};

StreamScheduler& GetStreamScheduler();

}  // namespace strandway
