#pragma once

#include <string>

#include "base/status.h"
#include "utils/platform/platform.h"

namespace strandway {

// One stream plug-in library and its four exports, named by the library's
// export prefix: prefix + "_add" (the task description's address and length
// in bytes), "_start" and "_stop" (the address of the record's identifier,
// followed by a zero byte) and "_stop_all" (no arguments). Every argument is
// a pointer-sized integer; return values are not used.
//
// Around each call the calling thread's last-error code is cleared and read
// again; a non-zero code counts as a failure of the call and is printed. The
// calls print their progress as plain lines on standard output.
//
// Load before sharing the object; after that every call is thread-safe, and
// calls for different tasks may reach the library at the same time.
class StreamPlugin {
 public:
  // The library `name` (without the platform's suffix) in `folder`, with
  // exports of `prefix`.
  StreamPlugin(std::string name, std::string prefix, std::string folder);

  // Loads the library file: `name` followed by the platform's library
  // suffix, from `folder` only (never through the platform's library search).
  // Logs "dll name:" with the file name; on failure logs "Load stream plugin
  // failed:" with the error, returns it and stays without a library.
  Status Load();
  bool Loaded() const { return lib_ != nullptr; }

  // Hands over a task description. Prints "load address:" with the export's
  // name, "GetProcAddress ERR:" with the look-up's error ("<nil>" when it was
  // found), then for a found export "add address:" with its address, the
  // text and its length, calls it, and prints "CALL ADD ERR:" with the error
  // when the call set one. Ends with "add finishe".
  void Add(const std::string& json);
  // Starts the task `uuid`; "CALL START ERR:" on an error, then "start
  // finish". A missing export is not called.
  void Start(const std::string& uuid);
  // Stops the task `uuid`; "CALL STOP ERR:" on an error, then "stop finish".
  void Stop(const std::string& uuid);
  // Stops every task of the library; "CALL STOP_ALL ERR:" on an error.
  void StopAll();

  const std::string& name() const { return name_; }
  const std::string& prefix() const { return prefix_; }

 private:
  // Calls the export `suffix` with the identifier; prints `error_line` with
  // the error when the call set one.
  void CallWithUUID(const char* suffix, const std::string& uuid, const char* error_line);

  const std::string name_;
  const std::string prefix_;
  const std::string folder_;
  platform::LibraryHandle lib_ = nullptr;  // set by Load; never unloaded
};

}  // namespace strandway
