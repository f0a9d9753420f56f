#include "utils/http_fetch.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "utils/file_io.h"
#include "utils/http_get.h"
#include "utils/paths.h"

namespace strandway {
namespace {

constexpr std::chrono::seconds kConnectTimeout{30};
// A transfer that receives nothing for this long has stalled.
constexpr std::chrono::seconds kStallLimit{60};

// A duration as people read it: whole seconds when it is some.
std::string DurationText(std::chrono::milliseconds time) {
  if (time.count() % 1000 == 0) {
    const auto seconds = time.count() / 1000;
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
  }
  return std::to_string(time.count()) + " ms";
}

// The first bytes of a body in hexadecimal, for the log.
std::string HexStart(std::string_view bytes) {
  constexpr size_t kShown = 8;
  std::string text;
  for (size_t i = 0; i < bytes.size() && i < kShown; ++i) {
    if (!text.empty()) text += ' ';
    text += fmt::format("{:02x}", static_cast<unsigned char>(bytes[i]));
  }
  return text.empty() ? "nothing" : text;
}

// Takes any answer, whatever its status, and writes its body to a file,
// stopping at the first byte past the limits or at a start they refuse.
class FileWriter : public HttpReceiver {
 public:
  FileWriter(int fd, const FetchLimits& limits) : fd_(fd), limits_(limits) {}
  bool OnHead(const HttpHead&) override { return true; }
  bool OnBody(const char* data, size_t size) override {
    received_ += static_cast<int64_t>(size);
    if (limits_.most_bytes > 0 && received_ > limits_.most_bytes) {
      refusal_ = "the body is longer than " + std::to_string(limits_.most_bytes) + " bytes";
      return false;
    }
    if (!judged_ && limits_.accepts_start) {
      start_.append(data, std::min(size, limits_.judged_bytes - start_.size()));
      if (start_.size() == limits_.judged_bytes && !Judge()) return false;
    }
    write_errno_ = WriteAll(fd_, data, size);
    return write_errno_ == 0;
  }
  // Judges a body shorter than the bytes to judge, once it is complete.
  bool Finish() { return judged_ || !limits_.accepts_start || Judge(); }

  int write_errno() const { return write_errno_; }
  // Why the body is not kept; empty when nothing was refused.
  const std::string& refusal() const { return refusal_; }

 private:
  bool Judge() {
    judged_ = true;
    if (limits_.accepts_start(start_)) return true;
    refusal_ = "the body is not " + limits_.kind + " (it starts with " + HexStart(start_) + ")";
    return false;
  }

  const int fd_;
  const FetchLimits& limits_;
  int64_t received_ = 0;
  std::string start_;
  bool judged_ = false;
  int write_errno_ = 0;
  std::string refusal_;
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

std::optional<FetchFailure> FetchToFile(const std::string& url, const std::string& path,
                                        const FetchLimits& limits) {
  if (path.empty()) return Failed(FetchStep::kWriteFile, "no file to write to");
  // A folder that cannot be made shows up as the file not being opened.
  MakeFolders(FolderOf(path));
  const std::string partial = path + ".part";
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    return Failed(FetchStep::kWriteFile, "open " + partial + ": " + std::strerror(errno));
  }

  HttpGetOptions options;
  options.stall_limit = kStallLimit;
  options.connect_timeout = kConnectTimeout;
  options.proxy_from_environment = true;
  bool late = false;
  if (limits.most_time.count() > 0) {
    const auto deadline = std::chrono::steady_clock::now() + limits.most_time;
    options.keep_going = [deadline, &late] {
      late = std::chrono::steady_clock::now() >= deadline;
      return !late;
    };
  }
  FileWriter writer(fd, limits);
  HttpGetOutcome outcome = HttpGet(url, options, writer);
  if (outcome.end == HttpGetOutcome::End::kComplete) writer.Finish();

  int closed = ::close(fd);
  int close_errno = errno;
  std::optional<FetchFailure> failure;
  if (writer.write_errno() != 0) {
    failure = Failed(FetchStep::kWriteFile,
                     "write " + partial + ": " + std::strerror(writer.write_errno()));
  } else if (!writer.refusal().empty()) {
    failure = Failed(FetchStep::kReadBody, writer.refusal());
  } else if (late) {
    failure = Failed(FetchStep::kReadBody,
                     "the download did not end within " + DurationText(limits.most_time));
  } else if (outcome.end == HttpGetOutcome::End::kNoAnswer) {
    failure = Failed(FetchStep::kRequest, outcome.error);
  } else if (outcome.end != HttpGetOutcome::End::kComplete) {
    failure = Failed(FetchStep::kReadBody, outcome.error);
  } else if (closed != 0) {
    failure = Failed(FetchStep::kWriteFile, "close " + partial + ": " + std::strerror(close_errno));
  } else if (std::rename(partial.c_str(), path.c_str()) != 0) {
    failure = Failed(FetchStep::kWriteFile, "rename to " + path + ": " + std::strerror(errno));
  }
  if (failure) ::unlink(partial.c_str());
  return failure;
}

}  // namespace strandway
