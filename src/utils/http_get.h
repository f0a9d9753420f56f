#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// One HTTP(S) GET for a download, over libcurl: the final answer's head is
// handed over first, then its body piece by piece as it arrives, in pieces
// as large as the network gives (not one call per few kilobytes).
namespace strandway {

// The head of the final answer (after redirects).
struct HttpHead {
  long status = 0;
  // The status line's reason phrase ("Not Found"); empty when it has none,
  // as in HTTP/2.
  std::string reason;
  // In the order received, names as sent.
  std::vector<std::pair<std::string, std::string>> headers;

  // The first value of the header `name` (case-insensitive); empty when absent.
  std::string Header(std::string_view name) const;
};

// Receives one answer. Each call may stop the transfer by returning false.
class HttpReceiver {
 public:
  virtual ~HttpReceiver() = default;
  // Once, with the final answer's head, before any byte of its body.
  virtual bool OnHead(const HttpHead& head) = 0;
  // Each piece of the body, in order.
  virtual bool OnBody(const char* data, size_t size) = 0;
};

struct HttpGetOutcome {
  enum class End {
    kComplete,    // the whole body was received
    kStopped,     // the receiver stopped it
    kNoAnswer,    // no answer arrived: name, connection, TLS, redirect failures
    kBodyBroken,  // the body broke off, stalled, or hit a read time-out or TLS error
  };
  End end = End::kNoAnswer;
  std::string error;  // for kNoAnswer and kBodyBroken
  // The request's header lines as sent (the last request of a redirect chain).
  std::string request_headers;
  // The address of the last request, after redirects.
  std::string final_url;
};

struct HttpGetOptions {
  // Asks for the body from this byte on ("Range: bytes=<from>-"), up to
  // `range_end` (excluded) when that is given too.
  std::optional<int64_t> range_from;
  std::optional<int64_t> range_end;
  // Sent as "If-Range" with a range: the validator of the file the bytes on
  // disk came from, so that a changed file comes back whole, as a 200.
  std::string if_range;
  // A transfer that receives nothing for this long, from the request on,
  // ends: before an answer as no answer, in the body as a read time-out
  // (looked at about once a second).
  std::chrono::milliseconds stall_limit{60000};
  // The longest a connection may take to set up; 0 leaves libcurl's own.
  std::chrono::milliseconds connect_timeout{0};
  // Uses the proxy the environment names ("http_proxy" and the like)
  // instead of always connecting directly.
  bool proxy_from_environment = false;
  // How much libcurl reads at once.
  long buffer_bytes = 512 * 1024;
  // Asked often while the transfer runs, and at least about once a second
  // while it waits for the answer or for data; returning false stops it as
  // the receiver would. Empty: never stops.
  std::function<bool()> keep_going;
  // Header fields sent with every request, as (name, value); a name the
  // request has already (Range) is replaced. Names and values must hold no
  // line break.
  std::vector<std::pair<std::string, std::string>> headers;
};

// GETs `url`: http or https only, no proxy unless asked, redirects
// followed, server certificates verified, no header but the range, its
// If-Range and `options.headers`. Returns how it ended.
HttpGetOutcome HttpGet(const std::string& url, const HttpGetOptions& options,
                       HttpReceiver& receiver);

}  // namespace strandway
