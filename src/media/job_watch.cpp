#include "media/job_watch.h"

#include <algorithm>

namespace strandway {

void JobWatch::Reached(double seconds) {
  if (!job_.progress || duration_ <= 0) return;
  double fraction = std::clamp(seconds / duration_, 0.0, 1.0);
  // The end is reported by Done, once the file is complete.
  fraction = std::min(fraction, 0.99);
  if (fraction < reported_ + 0.01) return;
  reported_ = fraction;
  job_.progress(fraction);
}

void JobWatch::Done() {
  if (job_.progress) job_.progress(1.0);
}

}  // namespace strandway
