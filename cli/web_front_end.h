#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "addition_tracker.h"
#include "console.h"
#include "event_hub.h"
#include "push_inbox.h"
#include "session.h"
#include "update_coalescer.h"
#include "web_action_queue.h"
#include "web_library.h"

namespace strandway::cli {

// The records a push shows to be missing from `library` (already applied):
// the members of a pushed list that have not come, the list of a pushed
// item that does not name it yet (the engine pushes a new record, not its
// list), and the records reports are about that have not come. Each once,
// in order of appearance.
std::vector<std::string> MissingRecords(const LibraryView& library, const Push& push);

// True when `item` has a thumbnail on the web that is not at its path (the
// engine fetches thumbnails only when a front end asks).
bool ThumbnailMissing(const rpc::MediaItem& item);

// The web front end's side of the engine, on the thread that runs it: keeps
// a session with the engine (registered as a front end), puts what the
// engine pushes into the web library (asking for what it lacks) and passes
// the changes on to the listening pages, at most ten a second for each
// record; carries out the page's actions, and follows additions until they
// are queued. Survives the engine: while it is away, the pages are told,
// actions are refused, and a new session is tried every second or so.
class WebFrontEnd {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::string engine_address = kEngineAddress;
    // How often a missing engine is looked for.
    std::chrono::milliseconds retry{1000};
    // The least time between two updates of one record.
    std::chrono::milliseconds update_interval{100};
  };

  WebFrontEnd(std::shared_ptr<PushInbox> inbox, Options options, WebLibrary& library, EventHub& hub,
              WebActionQueue& actions, Console& console);

  // Runs until the user interrupts.
  void Run();

 private:
  enum class Outcome { kEngineLeft, kInterrupted };

  // A session with the engine's library and configuration loaded; fails
  // when the engine is not there or did not answer.
  Result<std::unique_ptr<Session>> Connect();
  // Serves `session` until the engine goes away or the user interrupts.
  Outcome Serve(Session& session);
  // Without an engine: refuses actions until `retry` has passed. True when
  // the user interrupted.
  bool Idle();
  void Observe(Session& session, const Push& push);
  Status CarryOut(Session& session, const WebAction& action);
  void AskForMissing(Session& session, const Push& push);
  // Asks the engine, once a connection, to fetch the thumbnails of `uuids`
  // that the page would show but are not on disk.
  void AskForThumbnails(Session& session, const std::vector<std::string>& uuids);
  void Publish(Clock::time_point now);
  void SetConnected(bool connected);

  std::shared_ptr<PushInbox> inbox_;
  const Options options_;
  WebLibrary& library_;
  EventHub& hub_;
  WebActionQueue& actions_;
  Console& console_;
  UpdateCoalescer coalescer_;
  AdditionTracker additions_;
  // When each missing record was last asked for.
  std::map<std::string, Clock::time_point> asked_;
  // The records whose thumbnail was asked for.
  std::set<std::string> thumbnails_asked_;
};

}  // namespace strandway::cli
