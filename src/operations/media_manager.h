#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/status.h"
#include "strandway_types.h"
#include "utils/platform/platform.h"

namespace strandway {

// The sibling player's file name, without the executable suffix; it is
// looked for in the working directory.
inline constexpr char kPlayerName[] = "VantorPlayer";

// Opens, plays and removes downloaded media on a front end's request: works
// out the files from the library's records and starts the programs that do
// the visible work (the default program for a file, the file manager, the
// sibling player) without waiting for them. Records the library does not
// hold are skipped. Holds nothing that changes: thread-safe.
class MediaManager {
 public:
  // Starts `command[0]` with the rest as its arguments, without waiting;
  // returns whether it started.
  using Launcher = std::function<Status(const std::vector<std::string>& command)>;

  // Gives the movie folder, the only folder Remove deletes anything in.
  using MovieFolder = std::function<std::string()>;
  // What a removal stops before it deletes anything: the items queued or
  // running, and the lists queued or downloading among the records named.
  struct Paused {
    std::vector<std::string> lists;
    std::vector<rpc::MediaItem> items;
  };
  // Pauses the lists and the items' downloads and returns once none of them
  // writes its file any more (or a bound has passed).
  using Pauser = std::function<void(const Paused& paused)>;

  // Starts programs with platform::StartProgram, in this platform's forms;
  // the configured movie folder; pauses with the stream scheduler
  // (PauseDownloads).
  MediaManager();
  // Starts programs with `launch`, in the forms of `family` (with the system
  // folder `system_root` on Windows); `movie_folder` and `pause` as above
  // (the configured folder, and pausing nothing, when not given).
  MediaManager(Launcher launch, platform::OsFamily family, std::string system_root,
               MovieFolder movie_folder = nullptr, Pauser pause = nullptr);

  // OPEN runs Open, PLAY Play, REMOVE Remove; any other value does nothing.
  // Fails only as Play fails.
  Status HandleOption(const std::vector<std::string>& uuids, rpc::MediaOperationType::type op);

  // Opens each list's folder (in order), then shows each item's file
  // (fixpath) selected in the file manager; an item whose file is not whole
  // yet (nothing at its path) gets its folder opened instead.
  void Open(const std::vector<std::string>& uuids);
  // Plays the first file under the records (fixpath of the first of
  // GetPaths): a ".mp3" file with the sibling player when it is in the
  // working directory (logging "Play:", the file and whether it started),
  // anything else with the default program. Without the player logs
  // "Executable `player` doesn't exist in working path." and opens the file
  // with the default program. Fails, starting nothing, when the records hold
  // no file at all.
  Status Play(const std::vector<std::string>& uuids);
  // First stops the downloads under the records that are queued or running,
  // and the named lists that are queued or downloading (`pause`), so that
  // none writes a file again once it is deleted and none is queued again
  // before the records go. Then deletes, for each list, the file of every
  // item under it and the list's folder with everything in it, then each
  // item's file, with each item file its unfinished file (UnfinishedPath),
  // the part map of a download fetched in
  // parts (PartMapPath) and the folder of its stream segments (the path
  // followed by "_tmp") with everything in it, when that is a folder and not
  // a link. A list's folder is deleted only when it lies inside the movie
  // folder (LiesInside), never the movie folder itself; an item's files only
  // when its path is trusted (CheckFileTrusted: inside the movie folder, or
  // the file the engine made for it). Anything else is left and logged. An
  // empty path is never deleted; failures are ignored. The records stay in
  // the library.
  void Remove(const std::vector<std::string>& uuids);

  // Opens `path` with its default program (a folder in the file manager).
  Status Start(const std::string& path) const;
  // Shows `path` selected in the file manager.
  Status StartInDictionary(const std::string& path) const;

 private:
  const Launcher launch_;
  const platform::OsFamily family_;
  const std::string system_root_;
  const MovieFolder movie_folder_;
  const Pauser pause_;
};

// Pauses the lists and the items with the stream scheduler (PauseTasks),
// which leaves them PAUSE so that nothing queues them again, and waits, for a
// few seconds at most, until no transfer holds the items' files.
void PauseDownloads(const MediaManager::Paused& paused);

// The process-wide manager, made on first use.
MediaManager& GetMediaManager();

// The file paths (Meta.Path) of all items under the records, in order: an
// item gives itself, a list the items under it. Records the library does
// not hold are skipped. Logs each path on a line of its own.
std::vector<std::string> GetPaths(const std::vector<std::string>& uuids);

// The file to show or play for an item's path: the path when something
// exists there; otherwise its first segment file, the path followed by
// "_tmp/Seg_1.ts", when that exists; otherwise its unfinished file
// (UnfinishedPath) when that exists; otherwise the segment's name followed
// by ".mp4".
std::string fixpath(const std::string& path);

// True when the program `name`, with `family`'s executable suffix, is in the
// working directory: exactly when asking the file system about it succeeds.
bool Available(const std::string& name, platform::OsFamily family = platform::kOsFamily);

}  // namespace strandway
