#pragma once

#include <optional>
#include <string>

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

// GETs `url` (http or https only, redirects followed) and stores whatever
// body arrives, whatever the answer's status, at `path`, creating its
// folders (0770) and the file (0666). The body streams to a temporary file
// beside `path` that replaces it only once complete, so a failed download
// leaves an older file intact. A connection that stalls for a minute fails.
// Returns the failed step, or nothing on success.
std::optional<FetchFailure> FetchToFile(const std::string& url, const std::string& path);

}  // namespace strandway
