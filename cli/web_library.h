#pragma once

#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "library_view.h"
#include "push.h"
#include "transfer_tracker.h"

namespace strandway::cli {

// What the web front end knows of the engine: the library with the figures
// of its downloads, the configuration, and whether the engine is connected.
// Kept by the task that talks with the engine, read by the web server's
// tasks. Thread-safe.
class WebLibrary {
 public:
  using Clock = std::chrono::steady_clock;

  // The keys Apply gives, besides records' identifiers: the library's shape
  // changed (a record came or went, a list's members changed); the
  // configuration changed.
  static constexpr char kShapeKey[] = ":library";
  static constexpr char kConfigKey[] = ":config";

  // Replaces what is known with what a new connection to the engine loaded.
  void Load(const LibraryView& library, const std::optional<rpc::Configuration>& config);
  // Takes in one push received at `now`, and returns the keys of what it
  // changed: the records it carried or reported on (and the lists whose
  // entries' status it changed), kShapeKey, kConfigKey.
  std::vector<std::string> Apply(const Push& push, Clock::time_point now);
  void SetEngineConnected(bool connected);
  bool engine_connected() const;

  // {"engine": {"connected"}, "config": {...} or null, "records": [...]}
  // (see RecordsJson, ConfigJson).
  std::string LibraryJson(Clock::time_point now) const;
  // Record `uuid` as RecordJson gives it; nothing when it is not in the
  // library.
  std::optional<std::string> RecordJson(const std::string& uuid, Clock::time_point now) const;
  std::optional<rpc::Configuration> config() const;
  // A record at the top of the library that has an address being added
  // (TopLevelWithPage): its identifier, title and status as the page shows
  // them.
  struct Held {
    std::string address;
    std::string uuid;
    std::string title;
    std::string status;
  };
  // Those of `addresses` that a member of the root list has, in their order.
  std::vector<Held> HeldAtTop(const std::vector<std::string>& addresses) const;
  // Those of `uuids` that name no record in the library.
  std::vector<std::string> Unknown(const std::vector<std::string>& uuids) const;
  // The path of record `uuid`'s file (its thumbnail's with `thumbnail`);
  // nothing when the record is not in the library or has no such path, when
  // the configuration is not known yet, and when the path is not trusted: a
  // file's path must lie inside the movie folder or be the file the engine
  // reserved for the record (FileTrusted), a thumbnail's inside the movie
  // folder or beside that file (ThumbnailTrusted). With no movie folder
  // configured (the engine's working directory, which the page does not
  // know), only those beside a reserved file are served.
  std::optional<std::string> FilePath(const std::string& uuid, bool thumbnail) const;

 private:
  mutable std::mutex mu_;
  LibraryView library_;                       // guarded by mu_
  TransferTracker tracker_;                   // guarded by mu_
  std::optional<rpc::Configuration> config_;  // guarded by mu_
  bool connected_ = false;                    // guarded by mu_
};

}  // namespace strandway::cli
