#pragma once

#include <atomic>
#include <cstddef>
#include <map>
#include <string>

#include "base/status.h"

namespace strandway::hopper {

using RequestHeaders = std::map<std::string, std::string>;

// A small resource read whole: a playlist or a key.
struct Fetched {
  std::string body;
  std::string final_url;  // after redirects, against which its URIs resolve
};

// GETs `url` (http or https, redirects followed) with `headers`. Fails with
// a text a user can act on when the server cannot be reached, answers other
// than 2xx ("the server answered 404 Not Found"), sends more than `limit`
// bytes, stalls for the engine's stall limit, or `stop` is set.
Result<Fetched> FetchBounded(const std::string& url, const RequestHeaders& headers, size_t limit,
                             const std::atomic<bool>& stop);

// "the server answered 404 Not Found", or without a reason phrase "the
// server answered 404".
std::string AnswerText(long status, const std::string& reason);

}  // namespace strandway::hopper
