#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "engine_link.h"
#include "front_end_server.h"
#include "library_view.h"
#include "push_inbox.h"

namespace strandway::cli {

// One run of the command line as a front end of the engine: its own server
// registered with the engine, the connection for its calls, and what the
// pushes received so far say about the library and the configuration.
// Unregisters when closed or destroyed. Used from one thread.
class Session {
 public:
  using Clock = std::chrono::steady_clock;

  struct Options {
    std::string engine_address = kEngineAddress;
    // How long the engine may take to answer a call with its push.
    std::chrono::milliseconds answer_timeout{10000};
  };

  // Connects to the engine, starts the front end's server and registers it,
  // then waits until the engine has connected to it. The error explains
  // itself: the engine is not running, or did not connect back.
  static Result<std::unique_ptr<Session>> Open(std::shared_ptr<PushInbox> inbox, Options options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Unregisters from the engine and stops the server. Idempotent.
  void Close();

  EngineLink& engine() { return *engine_; }
  const LibraryView& library() const { return library_; }
  // The configuration last pushed; nothing before the first.
  const std::optional<rpc::Configuration>& config() const { return config_; }
  const Options& options() const { return options_; }
  // True once a wait has ended because the engine went away.
  bool engine_gone() const { return engine_gone_; }

  // kEngineGone: the engine closed its connections to the front end's
  // server and stopped listening. kDropped: it closed them, but listens on.
  enum class End { kDone, kTimedOut, kInterrupted, kEngineGone, kDropped };
  using Observer = std::function<void(const Push&)>;

  // Takes pushes, applying each to the library and the configuration and
  // then handing it to `observe`, until `done` holds (checked first, and
  // after each push), `deadline` passes, the user interrupts, or the engine
  // has gone away or let the front end go (no connection of its, and none
  // for a while, makes that known even between waits).
  End WaitUntil(const std::function<bool()>& done, Clock::time_point deadline,
                const Observer& observe = {});
  // The same, bounded by the answer time-out.
  End WaitForAnswer(const std::function<bool()>& done, const Observer& observe = {});

  // Asks for the root list and waits until it has arrived.
  Status LoadRoot() { return QueryAndSettle({}); }
  // Asks for the whole library (the root list, then the members of each list
  // level by level) and waits until it has arrived.
  Status LoadLibrary();
  // Asks for records `uuids` and, level by level down to `levels` levels
  // (1: those records alone), for the members of the lists among them, and
  // waits until they have arrived.
  Status LoadRecords(const std::vector<std::string>& uuids, int levels);
  // Asks for the configuration and waits until it has arrived.
  Status LoadConfig();

  // A text for the user saying why a wait for `what` ended without success.
  std::string Explain(End end, const std::string& what) const;
  // The same as an error; success for kDone.
  Status Check(End end, const std::string& what) const;

 private:
  Session(std::shared_ptr<PushInbox> inbox, Options options);
  void Take(const Push& push);
  // Queries `uuids` (in pieces), then the root list, and waits for the root
  // list: the engine answers one connection's calls in order, so the records
  // queried first have arrived by then. The answer time-out runs from the
  // last push of records.
  Status QueryAndSettle(const std::vector<std::string>& uuids);

  std::shared_ptr<PushInbox> inbox_;
  Options options_;
  std::unique_ptr<EngineLink> engine_;
  std::unique_ptr<FrontEndServer> server_;
  bool registered_ = false;
  LibraryView library_;
  std::optional<rpc::Configuration> config_;
  int open_connections_ = 0;
  // Since when the engine has had no connection to the front end's server,
  // once it had one.
  std::optional<Clock::time_point> unfed_since_;
  int roots_received_ = 0;
  // Pushes of lists or items taken so far.
  size_t record_pushes_ = 0;
  int configs_received_ = 0;
  bool engine_gone_ = false;
};

}  // namespace strandway::cli
