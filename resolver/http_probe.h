#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "base/status.h"

namespace strandway::resolver {

// What a server told about an address, from the final answer after
// redirects.
struct ServerAnswer {
  long status = 0;
  std::string reason;  // the status line's text ("Not Found"); may be empty
  std::string content_type;
  std::string content_disposition;
  // The whole file's length: Content-Length of a full answer, the total of
  // Content-Range of a partial one. Nothing when the server did not say.
  std::optional<int64_t> length;
  std::string final_url;  // the address answered, after redirects
  std::string body;       // only for Fetch
};

// Asks web servers about addresses over libcurl: one new easy handle per
// request, redirects followed (http and https only), no proxy but the one the
// environment names. Errors are texts a user can read. Not thread-safe; one
// probe per thread.
class HttpProbe {
 public:
  struct Limits {
    std::chrono::milliseconds connect{15000};
    std::chrono::milliseconds request{60000};
    size_t body_bytes = 4 * 1024 * 1024;  // the most Fetch keeps
  };

  HttpProbe();
  explicit HttpProbe(Limits limits);

  // The head of `url`: a HEAD request, or, when the server refuses HEAD
  // (an error status) or gives no length, a GET of the first byte only. An
  // error status of the final answer is not a failure here; failing to get
  // any answer is.
  Result<ServerAnswer> Ask(const std::string& url) const;
  // A whole GET of `url`, keeping at most Limits::body_bytes of the body
  // (a longer body fails).
  Result<ServerAnswer> Fetch(const std::string& url) const;

 private:
  enum class Method { kHead, kFirstByte, kWhole };
  Result<ServerAnswer> Request(const std::string& url, Method method) const;

  Limits limits_;
};

}  // namespace strandway::resolver
