#pragma once

#include <string>
#include <vector>

#include "console.h"
#include "session.h"

namespace strandway::cli {

// What `strandway start|pause|remove|open|play|refresh` asks of the engine
// for the records named.
enum class TaskAction { kStart, kPause, kRemove, kOpen, kPlay, kRefresh };

struct TaskOptions {
  TaskAction action = TaskAction::kStart;
  // Identifiers, or unique beginnings of identifiers.
  std::vector<std::string> ids;
  // kStart, instead of `ids`: every download that is stopped or paused.
  bool all = false;
  // kRemove: also delete the downloaded files.
  bool delete_files = false;
};

// Loads the library, resolves every identifier (refusing the whole command
// when one is unknown or ambiguous), sends the request, and, where the
// engine's pushes can confirm it, waits until they do: a start until the
// records are queued or downloading (or have failed), a pause until they are
// paused, a removal until they have left the library, a refresh until the
// records have been resolved again. Opening and playing get no answer from
// the engine; the command says what it asked for. Returns the exit status.
int RunTask(Session& session, const TaskOptions& options, Console& console);

}  // namespace strandway::cli
