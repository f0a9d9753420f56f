#pragma once

#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "library_view.h"
#include "push.h"

namespace strandway::cli {

// Follows the pages the web page added until their downloads are queued:
// the engine files a page under a new record that it pushes; the record
// then gets the addition's output format and its page is resolved; once
// resolved, it is queued (a list at once). Says which calls to make; time
// is given by the caller. Not thread-safe.
class AdditionTracker {
 public:
  using Clock = std::chrono::steady_clock;

  struct Call {
    enum class Kind { kSettings, kRefresh, kQueue };
    Kind kind = Kind::kRefresh;
    std::string uuid;
    std::string format;      // kSettings
    int32_t max_height = 0;  // kSettings
    bool operator==(const Call& other) const {
      return kind == other.kind && uuid == other.uuid && format == other.format &&
             max_height == other.max_height;
    }
  };

  // Page `url` was handed to the engine at `now`, for output `format` with
  // the height cap `max_height` (0: the best); `library` is what is known
  // just before (records already there are not taken for the new one).
  void Expect(const std::string& url, const std::string& format, const LibraryView& library,
              Clock::time_point now, int32_t max_height = 0);
  // The calls due after `push`, already applied to `library`. An addition
  // whose record has not come within a few minutes is given up.
  std::vector<Call> Observe(const Push& push, const LibraryView& library, Clock::time_point now);
  // Forgets every addition (the connection to the engine was lost).
  void Clear() { pending_.clear(); }
  size_t pending() const { return pending_.size(); }

 private:
  struct Addition {
    std::string url;
    std::string format;
    int32_t max_height = 0;
    Clock::time_point since;
    std::set<std::string> existing;  // records of the same page before
    std::string uuid;                // once its record has come
  };

  std::vector<Addition> pending_;
};

}  // namespace strandway::cli
