#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/status.h"

// The engine's only window on the operating system. Everything that differs
// between Windows, where the engine comes from, and POSIX, where it is built
// and tested here, sits behind these functions.
namespace strandway::platform {

// The families of operating systems the engine is built for.
enum class OsFamily { kPosix, kWindows };

// The family of this build.
#ifdef _WIN32
inline constexpr OsFamily kOsFamily = OsFamily::kWindows;
#else
inline constexpr OsFamily kOsFamily = OsFamily::kPosix;
#endif

// What ends the file name of an executable program: ".exe" on Windows,
// nothing on POSIX.
constexpr std::string_view ExecutableSuffix(OsFamily family = kOsFamily) {
  return family == OsFamily::kWindows ? ".exe" : "";
}

// What ends the file name of a dynamic library: ".dll" on Windows, ".so" on
// POSIX.
constexpr std::string_view LibrarySuffix(OsFamily family = kOsFamily) {
  return family == OsFamily::kWindows ? ".dll" : ".so";
}

// True when the process's standard output is a terminal.
bool StdoutIsTerminal();

// Holds back the interrupt and kill notifications from every task started
// after this call, so that only WaitForStopNotification receives them. Call
// it first thing in the process, before any task starts.
void HoldStopNotifications();

// Blocks until the first interrupt or kill notification arrives and returns
// its name ("interrupt" or "kill"). Later notifications are held back.
std::string WaitForStopNotification();

// Sends the kill notification to this process as the system would, so that
// WaitForStopNotification returns "kill". Thread-safe.
void NotifyStop();

// Writes `data` to `path`: the file is created with permission bits 0666 less
// the process's file-creation mask when it does not exist, otherwise
// truncated and written in place.
Status WriteFileCreating0666(const std::string& path, const std::string& data);

// An instant as the local calendar shows it.
struct LocalTime {
  int64_t year = 0;
  int month = 0;  // 1 to 12
  int day = 0;    // 1 to 31
  int hour = 0;
  int minute = 0;
  int second = 0;
  // Seconds east of UTC, daylight saving included.
  int64_t utc_offset_seconds = 0;
  // The zone's abbreviation ("CET", "EDT"); may be empty.
  std::string zone_abbreviation;
};

// The local calendar time of `unix_seconds` (seconds since 1970-01-01 UTC)
// under the process's time-zone setting as it is at the call. Fails when the
// instant is out of the system's range.
Result<LocalTime> ToLocalTime(int64_t unix_seconds);

// A new random (version 4) UUID in its canonical lower-case text.
std::string NewUUID();

// The full path of the engine's own executable file; an error when the
// system cannot tell.
Result<std::string> OwnExecutablePath();

// What a program printed on its standard output, and how its run ended.
struct ProgramOutput {
  std::string output;
  // The end of what it printed on its standard error, when that was asked
  // for.
  std::string errors;
  Status status;
};

// Runs `program` (a path; the search path is not used) with exactly
// `arguments` after its own name, without a shell, and waits until it has
// ended and closed its standard output, which is read whole. Standard input
// comes from the null device; standard error is discarded, or, when
// `error_limit` is not 0, read as well and its last `error_limit` bytes kept
// in `errors` (the program's end waits for that output's end too). The environment
// and working directory are the engine's; no other descriptor of the engine's
// reaches it, no signal is blocked or ignored in it. The program leads a
// process group of its own: when `timeout` passes first, the whole group is
// killed, so that processes it started cannot keep the output open either.
// The status is success for exit status 0, otherwise an error naming the
// program and the exit status, the signal that ended it, the time-out, or
// why it could not start. A program that prints more than `output_limit`
// bytes is killed the same way and fails. Output read before a failure is
// kept. The program is always waited for. Thread-safe.
ProgramOutput RunProgram(const std::string& program, const std::vector<std::string>& arguments,
                         std::chrono::milliseconds timeout, size_t output_limit,
                         size_t error_limit = 0);

// True when a connected socket has something to read or an error pending:
// data, the end of the stream, or a reset. On a connection where the peer
// never speaks (one-way calls only), that means the peer has closed it or is
// closing it. Never waits; false when the socket cannot be examined.
bool SocketHasInput(intptr_t socket);

// Ends the process at once with `status`, without running destructors or
// waiting for other tasks.
[[noreturn]] void ExitNow(int status);

// A loaded dynamic library. Libraries are never unloaded.
using LibraryHandle = void*;

// Loads the dynamic library at `path`, which must be a full path: the
// platform's library search is never used, so a library of the same name
// elsewhere (the working directory, a search path) is never loaded instead.
// Loading a library again gives the same library. Thread-safe.
Result<LibraryHandle> LoadDynamicLibrary(const std::string& path);

// The address of the export `name` of `library`. Thread-safe.
Result<void*> FindExport(LibraryHandle library, const std::string& name);

// Calls `function`, a plain C function that takes the pointer-sized integers
// given and returns a pointer-sized integer, which is ignored. The calling
// thread's last-error code (errno on POSIX) is cleared right before the call
// and read right after it; returns that code: 0 when the call set none.
int CallExport(void* function);
int CallExport(void* function, uintptr_t argument);
int CallExport(void* function, uintptr_t first, uintptr_t second);

// The platform's text for a last-error code.
std::string ErrorText(int code);

// Gives the memory that the process has freed back to the system, where the
// allocator would otherwise keep it for later use (glibc's malloc_trim):
// after a large transient allocation, such as a large page description, the
// process's resident size falls back. Does nothing where the allocator has
// no such call. Thread-safe; takes a few milliseconds on a large heap.
void ReleaseFreedMemory();

// The folder of the system's own programs on Windows: the environment's
// "SYSTEMROOT", read once; empty when it is not set.
const std::string& SystemRoot();

// The program and arguments that open `path` with the user's default program
// for it; a folder opens in the file manager. Windows: the system's
// "rundll32.exe" (under `system_root`) with "url.dll,FileProtocolHandler" and
// the path. POSIX: "xdg-open" and the path.
std::vector<std::string> OpenCommand(const std::string& path, OsFamily family,
                                     const std::string& system_root);
// The program and arguments that show `path` selected in the file manager.
// Windows: the system's "explorer.exe" with the one argument "/select,"
// followed by the path. POSIX, where no file manager is known to select:
// "xdg-open" with the folder of the path.
std::vector<std::string> ShowSelectedCommand(const std::string& path, OsFamily family,
                                             const std::string& system_root);

// Starts `command[0]` with the rest of `command` as its arguments, each
// passed as it is, without a command interpreter, and without waiting for
// the program: it runs on its own (in a session of its own, standard input
// and outputs on the null device, none of the engine's other descriptors,
// no signal blocked or ignored) and never becomes a zombie of the engine. A
// program name without a separator is looked for on the search path.
// Returns whether the program started. Thread-safe.
Status StartProgram(const std::vector<std::string>& command);

}  // namespace strandway::platform
