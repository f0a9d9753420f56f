#pragma once

extern "C" {
#include <libavformat/avio.h>
}

#include "media/media_job.h"

namespace strandway {

// A media operation's view of its MediaJob: whether to stop, in the form
// FFmpeg asks too, and its progress reported by the timestamp reached, at
// most once per percent. Used on the operation's thread only.
class JobWatch {
 public:
  explicit JobWatch(const MediaJob& job) : job_(job) {}
  JobWatch(const JobWatch&) = delete;
  JobWatch& operator=(const JobWatch&) = delete;

  bool Stopped() const { return job_.stopped && job_.stopped(); }
  // For AVFormatContext::interrupt_callback; valid while this object lives.
  AVIOInterruptCB Interrupt() const { return {&JobWatch::IsStopped, const_cast<JobWatch*>(this)}; }

  // The length of the source in seconds; progress is not reported while it
  // is unknown (0).
  void set_duration(double seconds) { duration_ = seconds; }
  // The operation has reached `seconds` into the source.
  void Reached(double seconds);
  // The operation succeeded.
  void Done();

 private:
  static int IsStopped(void* watch) { return static_cast<JobWatch*>(watch)->Stopped() ? 1 : 0; }

  const MediaJob& job_;
  double duration_ = 0;
  double reported_ = -1;  // the fraction last reported
};

}  // namespace strandway
