#include "utils/http_fetch.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "utils/curl_global.h"

namespace strandway {
namespace {

constexpr long kConnectTimeoutSeconds = 30;
// A transfer slower than one byte per second for this long has stalled.
constexpr long kStallSeconds = 60;
constexpr long kMaxRedirects = 10;

struct Sink {
  int fd = -1;
  int write_errno = 0;
};

size_t WriteBody(char* data, size_t size, size_t count, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t total = size * count;
  size_t written = 0;
  while (written < total) {
    ssize_t n = ::write(sink->fd, data + written, total - written);
    if (n < 0) {
      if (errno == EINTR) continue;
      sink->write_errno = errno;
      return 0;  // makes the transfer fail with CURLE_WRITE_ERROR
    }
    written += static_cast<size_t>(n);
  }
  return total;
}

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
  EnsureCurlGlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) return Failed(FetchStep::kRequest, "cannot make an HTTP request");

  std::error_code ignored;
  std::filesystem::path folder = std::filesystem::path(path).parent_path();
  if (!folder.empty() && !std::filesystem::exists(folder, ignored)) {
    std::filesystem::create_directories(folder, ignored);
    std::filesystem::permissions(folder, std::filesystem::perms(0770), ignored);
  }
  const std::string partial = path + ".part";
  Sink sink;
  sink.fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (sink.fd < 0) {
    return Failed(FetchStep::kWriteFile, "open " + partial + ": " + std::strerror(errno));
  }

  char error_text[CURL_ERROR_SIZE] = "";
  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(handle, CURLOPT_LOW_SPEED_TIME, kStallSeconds);
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, WriteBody);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &sink);
  CURLcode code = curl_easy_perform(handle);
  long status = 0;
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);

  int closed = ::close(sink.fd);
  int close_errno = errno;
  std::optional<FetchFailure> failure;
  if (code == CURLE_WRITE_ERROR && sink.write_errno != 0) {
    failure =
        Failed(FetchStep::kWriteFile, "write " + partial + ": " + std::strerror(sink.write_errno));
  } else if (code != CURLE_OK) {
    std::string message = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
    // Once an answer has begun, what failed is reading its body.
    failure = Failed(status != 0 ? FetchStep::kReadBody : FetchStep::kRequest, message);
  } else if (closed != 0) {
    failure = Failed(FetchStep::kWriteFile, "close " + partial + ": " + std::strerror(close_errno));
  } else if (std::rename(partial.c_str(), path.c_str()) != 0) {
    failure = Failed(FetchStep::kWriteFile, "rename to " + path + ": " + std::strerror(errno));
  }
  if (failure) ::unlink(partial.c_str());
  return failure;
}

}  // namespace strandway
