#include "base/timings.h"

#include <algorithm>
#include <charconv>
#include <mutex>
#include <string>

namespace strandway {
namespace {

std::mutex timings_mu;
Timings timings;  // guarded by timings_mu

}  // namespace

Timings GetTimings() {
  std::lock_guard lock(timings_mu);
  return timings;
}

void SetTimings(const Timings& replacement) {
  std::lock_guard lock(timings_mu);
  timings = replacement;
}

Result<Timings> ParseTimings(std::string_view text, Timings base) {
  while (!text.empty()) {
    std::string_view part = text.substr(0, text.find(','));
    text.remove_prefix(std::min(text.size(), part.size() + 1));
    std::string_view::size_type equals = part.find('=');
    if (equals == std::string_view::npos) {
      return Status::Error("timing without a value: \"" + std::string(part) + "\"");
    }
    std::string_view name = part.substr(0, equals);
    std::string_view value = part.substr(equals + 1);
    long long millis = 0;
    auto [end, error] = std::from_chars(value.data(), value.data() + value.size(), millis);
    if (error != std::errc() || end != value.data() + value.size() || millis <= 0) {
      return Status::Error("timing with a bad value: \"" + std::string(part) + "\"");
    }
    const std::chrono::milliseconds duration(millis);
    if (name == "poll") {
      base.poll = duration;
    } else if (name == "retry_wait") {
      base.retry_wait = duration;
    } else if (name == "report_throttle") {
      base.report_throttle = duration;
    } else if (name == "stall_limit") {
      base.stall_limit = duration;
    } else if (name == "resolve_grace") {
      base.resolve_grace = duration;
    } else if (name == "resume_wait") {
      base.resume_wait = duration;
    } else if (name == "rpc_idle_limit") {
      base.rpc_idle_limit = duration;
    } else if (name == "push_connect") {
      base.push_connect = duration;
    } else if (name == "push_write") {
      base.push_write = duration;
    } else {
      return Status::Error("unknown timing: \"" + std::string(part) + "\"");
    }
  }
  return base;
}

}  // namespace strandway
