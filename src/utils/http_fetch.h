#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/status.h"

// Small whole-file downloads over HTTP(S), such as thumbnails.
namespace strandway {

// The step of a download that failed.
enum class FetchStep { kRequest, kReadBody, kWriteFile };
// The step's name in log lines: "request", "read body", "write file".
const char* FetchStepName(FetchStep step);

struct FetchFailure {
  FetchStep step = FetchStep::kRequest;
  Status error;
};

// What a download may take and what it must look like to be kept. The
// default bounds nothing.
struct FetchLimits {
  // The longest body kept, in bytes; a longer one fails as soon as it
  // passes this. 0: any length.
  int64_t most_bytes = 0;
  // The longest the whole transfer may take, from the request on; 0: no
  // bound (a stall still ends it).
  std::chrono::milliseconds most_time{0};
  // When set, the body is kept only when this accepts its first
  // `judged_bytes` bytes (the whole body when it is shorter); a body it
  // refuses fails as soon as those bytes are in, as "not <kind>".
  std::function<bool(std::string_view first_bytes)> accepts_start;
  size_t judged_bytes = 0;
  std::string kind = "the file wanted";
};

// GETs `url` (http or https only, redirects followed) and stores the body
// that arrives, whatever the answer's status, at `path`, creating its
// folders (0777) and the file (0666), less the file-creation mask. The body
// streams to a temporary file beside `path` that replaces it only once
// complete and within `limits`, so a failed download (a broken or refused body, one beyond the
// limits) keeps nothing of its own and leaves an older file intact. A connection that stalls for a
// minute fails. Returns the failed step, or nothing on success.
std::optional<FetchFailure> FetchToFile(const std::string& url, const std::string& path,
                                        const FetchLimits& limits = {});

}  // namespace strandway
