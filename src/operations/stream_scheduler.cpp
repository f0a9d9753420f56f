#include "operations/stream_scheduler.h"

#include "models/media_database.h"

namespace strandway {

Status StreamScheduler::Serve() {
  GetMediaDatabase().RegistObserver(this);
  return Status();
}

void StreamScheduler::Stop() { GetMediaDatabase().UnregistObserver(this); }

void StreamScheduler::Notify(const Event&) {}

StreamScheduler& GetStreamScheduler() {
  static auto* scheduler = new StreamScheduler();
  return *scheduler;
}

}  // namespace strandway
