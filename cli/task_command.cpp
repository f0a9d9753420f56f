/*
 * Carries out one task request against the engine and turns the outcome into console lines and an
 * exit status. `Run` loads the library, turns the options into `targets_` and hands over to the
 * method of the chosen action. That method sends one request for the targets, and where the
 * engine's pushes can prove the effect, it waits in `Confirm` on a condition that is tested again
 * as they come in. Results are printed after the wait, so that they show the status the engine
 * reported and not the one hoped for.
 */
#include "task_command.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <set>
#include <unordered_set>

#include "text_format.h"

namespace strandway::cli {
namespace {

using Clock = std::chrono::steady_clock;
using rpc::DownloaderStatus;

// A refresh runs the resolver, which may take minutes on a slow server.
constexpr auto kRefreshTimeout = std::chrono::minutes(6);

// A record without metadata still gets its short identifier, followed by an empty title, so
// callers may pass a uuid whose record is missing.
std::string Describe(const LibraryView& library, const std::string& uuid) {
  const rpc::MediaMeta* meta = library.Meta(uuid);
  return ShortId(uuid) + "  " + (meta ? DisplayTitle(*meta) : std::string());
}

// The status as `ls` shows it; "gone" for a record that has left the library.
std::string StatusOf(const LibraryView& library, const std::string& uuid) {
  // The item is asked first because its status may have to show as RESOLVING; a list has just its
  // stored status.
  if (const rpc::MediaItem* item = library.Item(uuid)) return ShownStatus(*item);
  auto status = library.StatusOf(uuid);
  return status ? StatusName(*status) : "gone";
}

// Takes the optional that `LibraryView::StatusOf` gives: an empty one equals neither value, so a
// record without a status counts as not finished.
bool FinishedStatus(std::optional<DownloaderStatus::type> status) {
  return status == DownloaderStatus::FINISHED || status == DownloaderStatus::CONVERTED;
}

// Serves one command: it holds references to the session, options and console, which must outlive
// it, and `Run` appends to `targets_` without clearing it first.
class TaskRun {
 public:
  TaskRun(Session& session, const TaskOptions& options, Console& console)
      : session_(session), options_(options), console_(console) {}

  int Run();

 private:
  const LibraryView& library() const { return session_.library(); }
  int Start();
  int Pause();
  int Remove();
  // Opens or plays; the engine answers neither.
  int Operation(rpc::MediaOperationType::type op);
  int Refresh();
  // Waits until `done` holds; a wait that ends otherwise is reported. Returns
  // the exit status.
  int Confirm(const std::function<bool()>& done, const std::string& what,
              Clock::time_point deadline, const Session::Observer& observe = {});
  int Failed(const Status& status);

  Session& session_;
  const TaskOptions& options_;
  Console& console_;
  // Full uuids, filled by `Run` before it calls an action.
  std::vector<std::string> targets_;
};

// Gives the result for any failed step, so that callers can print and leave in one `return`.
int TaskRun::Failed(const Status& status) {
  console_.err << "strandway: " << status.message() << "\n";
  return kExitFailed;
}

// `what` ends up inside two sentences, after "confirmed" and after "the confirmation of", so it
// has to be a noun phrase such as "the pause". An interrupt gets an exit status of its own; a
// timeout or a lost engine goes through `Check` and ends as kExitFailed. The request has been sent
// by then, so a failure here does not mean that the engine ignored it.
int TaskRun::Confirm(const std::function<bool()>& done, const std::string& what,
                     Clock::time_point deadline, const Session::Observer& observe) {
  Session::End end = session_.WaitUntil(done, deadline, observe);
  if (end == Session::End::kDone) return kExitOk;
  if (end == Session::End::kInterrupted) {
    console_.err << "strandway: interrupted before the engine confirmed " << what << ".\n";
    return kExitInterrupted;
  }
  return Failed(session_.Check(end, "the confirmation of " + what));
}

// Sends the unfinished targets in one request and waits until each has either started or newly
// failed. With three targets of which one fails, all three get a line and the exit status is
// kExitFailed.
int TaskRun::Start() {
  std::vector<std::string> asked;
  std::set<std::string> failed_before;
  for (const std::string& uuid : targets_) {
    // Only a finished item is skipped. A finished list is still sent, unlike in `Pause`, where the
    // status alone decides.
    if (library().Item(uuid) && FinishedStatus(library().StatusOf(uuid))) {
      console_.out << "Already finished " << Describe(library(), uuid) << "\n";
      continue;
    }
    asked.push_back(uuid);
    // Remembered before the request goes out, since afterwards an old ERRORS could not be told
    // from a new one.
    if (library().StatusOf(uuid) == DownloaderStatus::ERRORS) failed_before.insert(uuid);
  }
  // Everything named was finished already: that is a success, and no request is sent.
  if (asked.empty()) return kExitOk;
  if (Status sent = session_.engine().StartTasks(asked); !sent.ok()) return Failed(sent);
  // Items are queued at the front (PENDING) and then downloading; a list is
  // started through its items. One whose page is resolved first may fail.
  auto failed = [&](const std::string& uuid) {
    // For a record that stood at ERRORS before the request, this stays false. Otherwise the first
    // check of the wait would take the old failure for the answer to this start.
    return library().StatusOf(uuid) == DownloaderStatus::ERRORS && !failed_before.count(uuid);
  };
  auto started = [&](const std::string& uuid) {
    // A uuid without an item is a list, or an item that has left the library; neither will show a
    // queued status, so waiting for one would run into the deadline.
    if (!library().Item(uuid) || failed(uuid)) return true;
    auto status = library().StatusOf(uuid);
    // A short download may be finished by the time the condition is tested, so the finished
    // statuses count as started too.
    return status == DownloaderStatus::PENDING || status == DownloaderStatus::DOWNLOADING ||
           FinishedStatus(status);
  };
  int result = Confirm([&] { return std::all_of(asked.begin(), asked.end(), started); },
                       "the start", Clock::now() + session_.options().answer_timeout);
  if (result != kExitOk) return result;
  for (const std::string& uuid : asked) {
    if (failed(uuid)) {
      console_.out << "Failed " << Describe(library(), uuid) << ": "
                   << ErrorText(*library().Meta(uuid)) << "\n";
      result = kExitFailed;
    } else {
      console_.out << "Started " << Describe(library(), uuid) << "  (" << StatusOf(library(), uuid)
                   << ")\n";
    }
  }
  return result;
}

// Finished targets are named and left out. The rest are sent together and the wait ends when none
// of them is still running.
int TaskRun::Pause() {
  std::vector<std::string> asked;
  for (const std::string& uuid : targets_) {
    if (FinishedStatus(library().StatusOf(uuid))) {
      console_.out << "Already finished " << Describe(library(), uuid) << "\n";
    } else {
      asked.push_back(uuid);
    }
  }
  if (asked.empty()) return kExitOk;
  if (Status sent = session_.engine().PauseTasks(asked); !sent.ok()) return Failed(sent);
  auto paused = [&](const std::string& uuid) {
    auto status = library().StatusOf(uuid);
    // A download that finishes before the pause reaches it will not become PAUSE, so finishing
    // also ends the wait; the line printed later shows which of the two happened.
    return status == DownloaderStatus::PAUSE || FinishedStatus(status);
  };
  int result = Confirm([&] { return std::all_of(asked.begin(), asked.end(), paused); }, "the pause",
                       Clock::now() + session_.options().answer_timeout);
  if (result != kExitOk) return result;
  for (const std::string& uuid : asked) {
    console_.out << "Paused " << Describe(library(), uuid) << "  (" << StatusOf(library(), uuid)
                 << ")\n";
  }
  return kExitOk;
}

// Confirms the removal by the records' absence from the library, in contrast to the other actions,
// which look for a status or a push.
int TaskRun::Remove() {
  std::map<std::string, std::string> described;
  // Taken now, because once the records are gone `Describe` has no title to show for them.
  for (const std::string& uuid : targets_) described[uuid] = Describe(library(), uuid);
  if (options_.delete_files) {
    // Before the records go: the engine finds the files through them. It
    // pauses their downloads first and leaves them paused, and serves the
    // calls of one connection in order, so that nothing writes a file of
    // them again before the records are removed.
    if (Status sent = session_.engine().MediaOperation(targets_, rpc::MediaOperationType::REMOVE);
        !sent.ok()) {
      return Failed(sent);
    }
  }
  if (Status sent = session_.engine().RemoveMedias(targets_); !sent.ok()) return Failed(sent);
  auto gone = [&] {
    // Read anew at each check, as pushes change the library during the wait. The set keeps a check
    // cheap when many records are removed from a large library.
    const std::vector<std::string> listed = library().Reachable();
    const std::unordered_set<std::string> reachable(listed.begin(), listed.end());
    return std::none_of(targets_.begin(), targets_.end(),
                        [&](const std::string& uuid) { return reachable.count(uuid) > 0; });
  };
  int result = Confirm(gone, "the removal", Clock::now() + session_.options().answer_timeout);
  if (result != kExitOk) return result;
  for (const std::string& uuid : targets_) {
    console_.out << "Removed " << described[uuid]
                 << (options_.delete_files ? "  (and its files)" : "") << "\n";
  }
  return kExitOk;
}

// Returns success once the request is sent. The path it prints comes from the library and only
// tells the user what the engine was asked to open.
int TaskRun::Operation(rpc::MediaOperationType::type op) {
  if (Status sent = session_.engine().MediaOperation(targets_, op); !sent.ok()) return Failed(sent);
  const char* asked = op == rpc::MediaOperationType::PLAY ? "play" : "show in the file manager";
  for (const std::string& uuid : targets_) {
    console_.out << "Asked the engine to " << asked << ": " << Describe(library(), uuid);
    const rpc::MediaMeta* meta = library().Meta(uuid);
    std::error_code error;
    // The overload with an error code does not throw: a path that cannot be examined counts as not
    // on disk, and the remaining targets still get their lines.
    if (!meta || meta->path.empty() || !std::filesystem::exists(meta->path, error)) {
      console_.out << "  (not on disk yet)\n";
    } else {
      console_.out << "  (" << meta->path << ")\n";
    }
  }
  console_.out << "The engine gives no answer to such a request, so strandway cannot tell "
                  "whether a program opened it.\n";
  return kExitOk;
}

// The status cannot confirm a refresh, since it may be the same before and after. The method
// therefore notes which uuids arrive in pushes during the wait and is done when the targets are
// all among them.
int TaskRun::Refresh() {
  if (Status sent = session_.engine().RefreshMedias(targets_); !sent.ok()) return Failed(sent);
  // Every record refreshed is stored, and so pushed, again.
  std::set<std::string> refreshed;
  // Captures `refreshed` by reference, as `done` does; both are used only while `Confirm` runs,
  // within the life of that set.
  auto observe = [&](const Push& push) {
    if (const auto* items = std::get_if<ItemsPush>(&push)) {
      for (const rpc::MediaItem& item : items->items) refreshed.insert(item.meta.uuid);
    } else if (const auto* lists = std::get_if<ListsPush>(&push)) {
      for (const rpc::MediaList& list : lists->lists) refreshed.insert(list.meta.uuid);
    }
  };
  auto done = [&] {
    return std::all_of(targets_.begin(), targets_.end(),
                       [&](const std::string& uuid) { return refreshed.count(uuid) > 0; });
  };
  int result = Confirm(done, "the refresh", Clock::now() + kRefreshTimeout, observe);
  if (result != kExitOk) return result;
  bool failed = false;
  for (const std::string& uuid : targets_) {
    auto status = library().StatusOf(uuid);
    console_.out << "Refreshed " << Describe(library(), uuid) << "  (" << StatusOf(library(), uuid);
    const rpc::MediaMeta* meta = library().Meta(uuid);
    const std::string error = meta ? ErrorText(*meta) : "";
    // Counts as a failure only with both the ERRORS status and a recorded reason; a reason alone
    // changes neither the line nor the exit status.
    if (status == DownloaderStatus::ERRORS && !error.empty()) {
      console_.out << ": " << error;
      failed = true;
    }
    console_.out << ")\n";
  }
  return failed ? kExitFailed : kExitOk;
}

int TaskRun::Run() {
  if (Status loaded = session_.LoadLibrary(); !loaded.ok()) return Failed(loaded);
  if (options_.all) {
    // Lists have no item and are passed over here; their members are picked up one by one if they
    // are reachable themselves.
    for (const std::string& uuid : library().Reachable()) {
      const rpc::MediaItem* item = library().Item(uuid);
      if (item &&
          (item->status == DownloaderStatus::STOP || item->status == DownloaderStatus::PAUSE)) {
        targets_.push_back(uuid);
      }
    }
    // Nothing to resume is a success. This has to come before the identifiers are resolved, so
    // with `all` and no match they are not looked at.
    if (targets_.empty()) {
      console_.out << "No download is stopped or paused.\n";
      return kExitOk;
    }
  }
  bool refused = false;
  for (const std::string& id : options_.ids) {
    // Goes on after a bad identifier, so that the user sees the complaints about all of them at
    // once; nothing has been sent to the engine yet.
    Result<std::string> uuid = library().Resolve(id);
    if (!uuid.ok()) {
      console_.err << "strandway: " << uuid.status().message() << "\n";
      refused = true;
    } else if (std::find(targets_.begin(), targets_.end(), uuid.value()) == targets_.end()) {
      targets_.push_back(uuid.value());
    }
  }
  if (refused) return kExitFailed;
  int result = kExitOk;
  switch (options_.action) {
    case TaskAction::kStart:
      result = Start();
      break;
    case TaskAction::kPause:
      result = Pause();
      break;
    case TaskAction::kRemove:
      result = Remove();
      break;
    case TaskAction::kOpen:
      result = Operation(rpc::MediaOperationType::OPEN);
      break;
    case TaskAction::kPlay:
      result = Operation(rpc::MediaOperationType::PLAY);
      break;
    case TaskAction::kRefresh:
      result = Refresh();
      break;
  }
  console_.out.flush();
  return result;
}

}  // namespace

int RunTask(Session& session, const TaskOptions& options, Console& console) {
  return TaskRun(session, options, console).Run();
}

}  // namespace strandway::cli
