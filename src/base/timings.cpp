#include "base/timings.h"

#include <mutex>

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

}  // namespace strandway
