#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>

#include "operations/streamer/base_streamer.h"
#include "operations/streamer/plugin_data_adaptor.h"
#include "operations/streamer/stream_plugin.h"

namespace strandway {

// A streamer whose download is the work of a plug-in library (StreamPlugin):
// each start refreshes the record's addresses, loads the library for the
// record's protocol, hands it the task description (MediaToData) and starts
// the task; a pause stops it. The engine relays nothing for the task: the
// library reports, if at all, by its own means. A record whose length an
// earlier run estimated is not started when the rest of it cannot fit on its
// disk (CheckRoomFor): it ends ERRORS saying so.
//
// Must be owned by a std::shared_ptr: a start runs on a task of its own that
// keeps the streamer alive until it ends. Thread-safe.
class PluginStreamer : public BaseStreamer,
                       public PluginDataAdaptor,
                       public std::enable_shared_from_this<PluginStreamer> {
 public:
  explicit PluginStreamer(std::shared_ptr<SharedMediaItem> media);
  PluginStreamer(const PluginStreamer&) = delete;
  PluginStreamer& operator=(const PluginStreamer&) = delete;

  // Starts a task that runs the start (startImpl) and returns at once. A
  // Start while a start runs is run after it, unless a Pause comes first.
  void Start() override;
  // Stops the task in the library. A pause that comes while a start runs,
  // before it has called "_start", stops the task right after that call; a
  // streamer that was never started, or whose last start failed, calls
  // nothing.
  void Pause() override;

  // Waits until the start tasks of every plug-in streamer have ended; false
  // when `bound` passes first.
  static bool WaitForStartTasks(std::chrono::milliseconds bound);

 private:
  // The start task: startImpl, again for every Start that came meanwhile.
  void RunStarts();
  // One start: refreshOnce; then, from the record as the library holds it
  // after that refresh, the plug-in for its protocol, the task description
  // handed to "_add" and the task started with "_start". A protocol outside
  // the plug-in table, or a library that cannot be loaded, ends the record as
  // ERRORS with the reason in its ExtendInfo entry "error", and nothing is
  // called.
  void startImpl();
  // Resolves the record's page again for fresh addresses (saved by the
  // library); a failure is printed and the start goes on.
  void refreshOnce();
  // Records `reason` as the item's failure.
  void Refuse(const std::string& reason);

  mutable std::mutex mu_;
  std::shared_ptr<StreamPlugin> plugin_;  // guarded by mu_; that of the last start
  bool starting_ = false;                 // guarded by mu_; a start task runs
  bool start_again_ = false;              // guarded by mu_; Start came while starting
  bool start_called_ = false;             // guarded by mu_; this start has called "_start"
  bool stop_after_start_ = false;         // guarded by mu_; paused before "_start"
};

}  // namespace strandway
