#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace strandway::cli {

// One server-sent event: its name and its data (JSON text).
struct ServerEvent {
  std::string name;
  std::string data;
};

// The text of `event` on an event stream: "event:" and "data:" lines (one
// per line of the data) and the blank line that ends it.
std::string EventStreamText(const ServerEvent& event);

// Hands the events the web front end publishes to every page that listens:
// each listener reads them in order from where it joined. Keeps the latest
// `capacity` events; a listener that fell further behind is told that it
// lost some (and then reloads what it shows). Limits the listeners at once.
// Close ends every wait, for good. Thread-safe.
class EventHub {
 public:
  using Clock = std::chrono::steady_clock;

  EventHub(size_t capacity, int max_listeners)
      : capacity_(capacity), max_listeners_(max_listeners) {}

  void Publish(ServerEvent event);
  // Ends every present and later wait.
  void Close();

  // A place in the stream of events.
  struct Cursor {
    uint64_t next = 0;
  };
  // Joins as a listener, from the next event on; nothing when as many
  // listen already, or the hub is closed.
  std::optional<Cursor> Join();
  // A listener leaves; every Join that succeeded is paired with one.
  void Leave();

  struct Batch {
    std::vector<ServerEvent> events;
    bool lost = false;    // events were dropped before the listener read them
    bool closed = false;  // the hub is closed: the listener ends
  };
  // The events after `cursor`, which moves past them, waiting for some
  // until `deadline` (an empty batch then).
  Batch Wait(Cursor& cursor, Clock::time_point deadline);

 private:
  const size_t capacity_;
  const int max_listeners_;
  std::mutex mu_;
  std::condition_variable published_;
  std::deque<ServerEvent> events_;  // guarded by mu_; the newest last
  uint64_t first_ = 0;              // guarded by mu_; the number of events_.front()
  int listeners_ = 0;               // guarded by mu_
  bool closed_ = false;             // guarded by mu_
};

}  // namespace strandway::cli
