/*
 * Formats events as event-stream text and hands them from publishers to waiting listeners through
 * one bounded queue. A listener calls Join once, then Wait repeatedly with its own cursor, then
 * Leave. Positions are absolute event numbers, so a cursor keeps its meaning while old events drop
 * off the front.
 */
#include "event_hub.h"

#include <utility>

namespace strandway::cli {

std::string EventStreamText(const ServerEvent& event) {
  std::string text = "event: " + event.name + "\n";
  size_t begin = 0;
  for (;;) {
    // Data without a newline, even empty data, still gives one "data: " line; "a\nb" gives two.
    const size_t end = event.data.find('\n', begin);
    text += "data: ";
    text.append(event.data, begin, end == std::string::npos ? std::string::npos : end - begin);
    text += "\n";
    if (end == std::string::npos) break;
    begin = end + 1;
  }
  text += "\n";
  return text;
}

void EventHub::Publish(ServerEvent event) {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    events_.push_back(std::move(event));
    if (events_.size() > capacity_) {
      events_.pop_front();
      ++first_;
    }
  }
  published_.notify_all();
}

void EventHub::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  published_.notify_all();
}

std::optional<EventHub::Cursor> EventHub::Join() {
  std::lock_guard lock(mu_);
  if (closed_ || listeners_ >= max_listeners_) return std::nullopt;
  ++listeners_;
  return Cursor{first_ + events_.size()};
}

void EventHub::Leave() {
  std::lock_guard lock(mu_);
  --listeners_;
}

EventHub::Batch EventHub::Wait(Cursor& cursor, Clock::time_point deadline) {
  std::unique_lock lock(mu_);
  published_.wait_until(lock, deadline,
                        [&] { return closed_ || first_ + events_.size() > cursor.next; });
  Batch batch;
  if (closed_) {
    batch.closed = true;
    return batch;
  }
  // With first_ at 5 and a cursor at 3, events 3 and 4 are gone: lost is set and reading resumes
  // at 5.
  if (cursor.next < first_) {
    batch.lost = true;
    cursor.next = first_;
  }
  for (uint64_t n = cursor.next; n < first_ + events_.size(); ++n) {
    batch.events.push_back(events_[n - first_]);
  }
  cursor.next = first_ + events_.size();
  return batch;
}

}  // namespace strandway::cli
