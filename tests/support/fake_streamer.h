#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "models/media_database.h"
#include "operations/streamer/base_streamer.h"
#include "operations/streamer/streamer_factory.h"

namespace strandway::testing {

// What the fake streamers have done, kept across all of them.
struct FakeStreamerLog {
  struct Calls {
    StreamerKind kind = StreamerKind::kHttp;
    int made = 0;  // streamers made for the item
    int starts = 0;
    int pauses = 0;
    bool running = false;
  };
  std::map<std::string, Calls> items;  // by item identifier
  std::vector<std::string> calls;      // "start <uuid>", "pause <uuid>", in order
  int running = 0;
  int most_running = 0;  // the most downloads that ever ran at once
};

// Streamers that download nothing: every kind the factory makes is a fake
// that records its starts and pauses, and a test ends its download through the
// library, as the engine's report intake does. Installs itself in the
// process-wide factory; fakes made later keep their record shared with the
// log even when this object is gone.
class FakeStreamers {
 public:
  FakeStreamers() : state_(std::make_shared<State>()) {
    for (StreamerKind kind : {StreamerKind::kHttp, StreamerKind::kHopper, StreamerKind::kRtmp}) {
      GetStreamerFactory().SetMaker(kind, [state = state_, kind](auto media) {
        return std::make_shared<Fake>(std::move(media), state, kind);
      });
    }
  }

  FakeStreamerLog Log() const {
    std::lock_guard lock(state_->mu);
    return state_->log;
  }

  // Waits until `done` holds for the log; false after `bound`.
  bool WaitUntil(const std::function<bool(const FakeStreamerLog&)>& done,
                 std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    std::unique_lock lock(state_->mu);
    return state_->changed.wait_for(lock, bound, [&] { return done(state_->log); });
  }
  bool WaitForRunning(const std::vector<std::string>& uuids) const {
    return WaitUntil([&](const FakeStreamerLog& log) {
      return std::all_of(uuids.begin(), uuids.end(), [&](const std::string& uuid) {
        auto it = log.items.find(uuid);
        return it != log.items.end() && it->second.running;
      });
    });
  }

  // Reports the end of the item's download as the report intake stores it:
  // the status is saved unless the stored item is PENDING or FINISHED.
  Status ReportEnd(const std::string& uuid, rpc::DownloaderStatus::type status) {
    {
      std::lock_guard lock(state_->mu);
      auto& item = state_->log.items[uuid];
      if (item.running) --state_->log.running;
      item.running = false;
      state_->changed.notify_all();
    }
    return GetMediaDatabase().UpdateMedia(uuid, [&](Media& media) {
      auto* item = std::get_if<rpc::MediaItem>(&media);
      if (item == nullptr || item->status == rpc::DownloaderStatus::PENDING ||
          item->status == rpc::DownloaderStatus::FINISHED) {
        return false;
      }
      item->status = status;
      return true;
    });
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable changed;
    FakeStreamerLog log;  // guarded by mu
  };

  class Fake : public BaseStreamer {
   public:
    Fake(std::shared_ptr<SharedMediaItem> media, std::shared_ptr<State> state, StreamerKind kind)
        : BaseStreamer(std::move(media)), state_(std::move(state)) {
      std::lock_guard lock(state_->mu);
      auto& item = state_->log.items[GetUUID()];
      item.kind = kind;
      ++item.made;
      state_->changed.notify_all();
    }
    void Start() override {
      std::lock_guard lock(state_->mu);
      FakeStreamerLog& log = state_->log;
      auto& item = log.items[GetUUID()];
      ++item.starts;
      log.calls.push_back("start " + GetUUID());
      // A running download is not started a second time.
      if (!item.running) {
        item.running = true;
        log.most_running = std::max(log.most_running, ++log.running);
      }
      state_->changed.notify_all();
    }
    void Pause() override {
      std::lock_guard lock(state_->mu);
      FakeStreamerLog& log = state_->log;
      auto& item = log.items[GetUUID()];
      ++item.pauses;
      log.calls.push_back("pause " + GetUUID());
      if (item.running) --log.running;
      item.running = false;
      state_->changed.notify_all();
    }

   private:
    const std::shared_ptr<State> state_;
  };

  const std::shared_ptr<State> state_;
};

}  // namespace strandway::testing
