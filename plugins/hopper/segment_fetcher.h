#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/status.h"
#include "hopper/aes128.h"
#include "hopper/bounded_fetch.h"
#include "hopper/playlist.h"
#include "hopper/segment_format.h"
#include "hopper/transfer_count.h"

namespace strandway::hopper {

// Attempts per segment before the download fails.
inline constexpr int kSegmentAttempts = 3;

// One file to fetch: a segment or an init section.
struct SegmentJob {
  std::string label;  // "segment 17 of 240", for errors
  std::string url;
  std::optional<ByteRange> range;
  std::string path;  // the complete file; written as path + ".part" first
  // Key and IV when the resource is encrypted with AES-128.
  std::optional<std::pair<AesBlock, AesBlock>> aes;
  // What the complete (decrypted) file must begin as; an answer that is
  // something else fails the attempt like a failed transfer.
  SegmentFormat format = SegmentFormat::kUnchecked;
};

struct FetchCallbacks {
  // Bytes received (before decryption), as they arrive.
  std::function<void(int64_t)> on_bytes;
  // A job's file is complete, with its size.
  std::function<void(size_t job, int64_t size)> on_done;
  // A job's attempt failed and will be tried again: the bytes it had
  // reported through on_bytes are taken back.
  std::function<void(int64_t)> on_bytes_lost;
  // A change of the number of transfers at once, said for the log.
  std::function<void(const std::string&)> on_transfers;
};

// Fetches jobs over several transfers at once (as many as a TransferCount
// finds worth it; one libcurl multi handle, on the caller's thread), with
// the given request headers. Each job is written to its ".part" file,
// decrypted on the way when it has a key, checked against the job's format
// and renamed to its path once complete; a failed attempt is tried again after a wait that grows
// (the engine's resume wait, doubled each time), kSegmentAttempts times in all. A transfer that
// receives nothing for the engine's stall limit fails the attempt.
class SegmentFetcher {
 public:
  SegmentFetcher(RequestHeaders headers, const std::atomic<bool>& stop);

  // Fetches every job. Fails with the first job that failed its last attempt
  // ("segment 17 of 240: the server answered 404 Not Found", "segment 3 of 6:
  // the answer from URL is not MPEG-TS or packed audio: it is an HTML page
  // beginning ..."), or with
  // "stopped" once `stop` is set; either way no ".part" file stays behind.
  Status Run(const std::vector<SegmentJob>& jobs, const FetchCallbacks& callbacks);

 private:
  RequestHeaders headers_;
  const std::atomic<bool>& stop_;
};

}  // namespace strandway::hopper
