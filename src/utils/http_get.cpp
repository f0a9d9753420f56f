#include "utils/http_get.h"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <chrono>
#include <memory>

#include "utils/curl_global.h"

namespace strandway {
namespace {

constexpr long kMaxRedirects = 10;

std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

using Clock = std::chrono::steady_clock;

struct Transfer {
  Transfer(HttpReceiver& r, const HttpGetOptions& options)
      : receiver(r),
        stall_limit(options.stall_limit),
        keep_going(options.keep_going),
        last_progress(Clock::now()) {}
  HttpReceiver& receiver;
  const std::chrono::milliseconds stall_limit;
  const std::function<bool()>& keep_going;
  Clock::time_point last_progress;
  curl_off_t last_received = 0;
  bool stalled = false;
  HttpHead head;  // the answer being received
  bool head_complete = false;
  bool head_delivered = false;
  bool stopped = false;
  std::string request_headers;

  // False when the receiver stops at the head.
  bool DeliverHead() {
    head_delivered = true;
    if (receiver.OnHead(head)) return true;
    stopped = true;
    return false;
  }
};

size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t total = size * count;
  std::string_view line = Trim(std::string_view(data, total));
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer: a redirect's or an interim one's head is replaced.
    transfer->head = HttpHead{};
    transfer->head_complete = false;
    transfer->last_progress = Clock::now();
    std::string_view rest =
        line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    transfer->head.status = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
    transfer->head.reason = std::string(Trim(rest.substr(std::min<size_t>(3, rest.size()))));
  } else if (line.empty()) {
    transfer->head_complete = true;
    transfer->last_progress = Clock::now();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    transfer->head.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                        std::string(Trim(line.substr(colon + 1))));
  }
  return total;
}

size_t OnBodyPiece(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t total = size * count;
  if (!transfer->head_delivered && !transfer->DeliverHead()) return 0;
  if (!transfer->receiver.OnBody(data, total)) {
    transfer->stopped = true;
    return 0;
  }
  return total;
}

// libcurl calls this at least once a second, data or not.
int OnProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t) {
  auto* transfer = static_cast<Transfer*>(user);
  if (transfer->keep_going && !transfer->keep_going()) {
    transfer->stopped = true;
    return 1;
  }
  const Clock::time_point now = Clock::now();
  if (received != transfer->last_received) {
    transfer->last_received = received;
    transfer->last_progress = now;
    return 0;
  }
  if (now - transfer->last_progress < transfer->stall_limit) return 0;
  transfer->stalled = true;
  return 1;  // aborts the transfer
}

int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  if (type == CURLINFO_HEADER_OUT) {
    static_cast<Transfer*>(user)->request_headers.assign(data, size);
  }
  return 0;
}

}  // namespace

std::string HttpHead::Header(std::string_view name) const {
  for (const auto& [header, value] : headers) {
    if (header.size() == name.size() &&
        ::strncasecmp(header.data(), name.data(), name.size()) == 0) {
      return value;
    }
  }
  return "";
}

HttpGetOutcome HttpGet(const std::string& url, const HttpGetOptions& options,
                       HttpReceiver& receiver) {
  EnsureCurlGlobalInit();
  HttpGetOutcome outcome;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl(curl_easy_init(), curl_easy_cleanup);
  if (!curl) {
    outcome.error = "cannot make an HTTP request";
    return outcome;
  }
  Transfer transfer(receiver, options);
  char error_text[CURL_ERROR_SIZE] = "";
  const std::string range =
      options.range_from ? std::to_string(*options.range_from) + "-" : std::string();

  CURL* handle = curl.get();
  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  // An empty proxy turns off the one the environment may name.
  if (!options.proxy_from_environment) curl_easy_setopt(handle, CURLOPT_PROXY, "");
  if (options.connect_timeout.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
  }
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, options.buffer_bytes);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  if (!range.empty()) curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list(nullptr,
                                                                          curl_slist_free_all);
  for (const auto& [name, value] : options.headers) {
    // "Name;" is libcurl's form of a header sent with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* longer = curl_slist_append(header_list.get(), line.c_str());
    if (longer == nullptr) break;
    header_list.release();
    header_list.reset(longer);
  }
  if (header_list) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, OnBodyPiece);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  // The debug hook is how libcurl shows the request as sent.
  curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, OnDebug);
  curl_easy_setopt(handle, CURLOPT_DEBUGDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);

  CURLcode code = curl_easy_perform(handle);
  outcome.request_headers = transfer.request_headers;
  if (char* last = nullptr;
      curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &last) == CURLE_OK && last != nullptr) {
    outcome.final_url = last;
  }
  if (transfer.stopped) {
    outcome.end = HttpGetOutcome::End::kStopped;
    return outcome;
  }
  const std::string error =
      transfer.stalled
          ? "no data received for " + std::to_string(options.stall_limit.count()) + " ms"
      : error_text[0] != '\0' ? error_text
                              : curl_easy_strerror(code);
  // An answer without body bytes yet still shows its head first.
  const bool answered = code == CURLE_OK || (transfer.head_complete && transfer.head.status != 0);
  if (!transfer.head_delivered && answered && !transfer.DeliverHead()) {
    outcome.end = HttpGetOutcome::End::kStopped;
    return outcome;
  }
  if (code == CURLE_OK) {
    outcome.end = HttpGetOutcome::End::kComplete;
  } else if (!transfer.head_delivered) {
    outcome.end = HttpGetOutcome::End::kNoAnswer;
    outcome.error = error;
  } else {
    outcome.end = HttpGetOutcome::End::kBodyBroken;
    outcome.error = error;
  }
  return outcome;
}

}  // namespace strandway
