/*
 * Streams an HTTP body into a ".part" file and renames it over the target once everything has
 * succeeded. FileWriter passes each piece from HttpGet to the descriptor that FetchToFile opens
 * and closes, and keeps the errno of a failed write. FetchToFile then checks the write, the
 * transfer, the close and the rename in that order and reports the first that failed.
 */
#include "utils/http_fetch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <system_error>

#include "utils/file_io.h"
#include "utils/http_get.h"
#include "utils/paths.h"

namespace strandway {
namespace {

constexpr std::chrono::seconds kConnectTimeout{30};
// A transfer that receives nothing for this long has stalled.
constexpr std::chrono::seconds kStallLimit{60};

// Takes any answer, whatever its status, and writes its body to a file.
class FileWriter : public HttpReceiver {
 public:
  // The descriptor is borrowed; FetchToFile closes it.
  explicit FileWriter(int fd) : fd_(fd) {}
  bool OnHead(const HttpHead&) override { return true; }
  bool OnBody(const char* data, size_t size) override {
    // Returning false stops the transfer, so no later piece can overwrite the errno kept here.
    write_errno_ = WriteAll(fd_, data, size);
    return write_errno_ == 0;
  }
  int write_errno() const { return write_errno_; }

 private:
  const int fd_;
  int write_errno_ = 0;
};

FetchFailure Failed(FetchStep step, const std::string& message) {
  return FetchFailure{step, Status::Error(message)};
}

}  // namespace

const char* FetchStepName(FetchStep step) {
  switch (step) {
    case FetchStep::kRequest:
      return "request";
    case FetchStep::kReadBody:
      return "read body";
    case FetchStep::kWriteFile:
      return "write file";
  }
  return "request";
}

std::optional<FetchFailure> FetchToFile(const std::string& url, const std::string& path) {
  if (path.empty()) return Failed(FetchStep::kWriteFile, "no file to write to");
  // A folder that cannot be made shows up as the file not being opened.
  MakeFolders(FolderOf(path), std::filesystem::perms(0770));
  const std::string partial = path + ".part";
  // O_TRUNC drops what an earlier attempt may have left under the same name.
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Failed(FetchStep::kWriteFile, "open " + partial + ": " + std::strerror(errno));
  }

  HttpGetOptions options;
  options.stall_limit = kStallLimit;
  options.connect_timeout = kConnectTimeout;
  options.proxy_from_environment = true;
  FileWriter writer(fd);
  HttpGetOutcome outcome = HttpGet(url, options, writer);

  int closed = ::close(fd);
  // Saved at once, since later calls may change errno before the message is built.
  int close_errno = errno;
  std::optional<FetchFailure> failure;
  // Must come before the outcome checks: a failed write ends the transfer as kStopped, which would
  // otherwise be reported as a body failure with an empty message.
  if (writer.write_errno() != 0) {
    failure = Failed(FetchStep::kWriteFile,
                     "write " + partial + ": " + std::strerror(writer.write_errno()));
  } else if (outcome.end == HttpGetOutcome::End::kNoAnswer) {
    failure = Failed(FetchStep::kRequest, outcome.error);
  } else if (outcome.end != HttpGetOutcome::End::kComplete) {
    failure = Failed(FetchStep::kReadBody, outcome.error);
  } else if (closed != 0) {
    // Some file systems report a failed write only at close, so this is checked before the file
    // may replace the old one.
    failure = Failed(FetchStep::kWriteFile, "close " + partial + ": " + std::strerror(close_errno));
  } else if (std::rename(partial.c_str(), path.c_str()) != 0) {
    failure = Failed(FetchStep::kWriteFile, "rename to " + path + ": " + std::strerror(errno));
  }
  if (failure) ::unlink(partial.c_str());
  return failure;
}

}  // namespace strandway
