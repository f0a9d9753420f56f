#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace strandway::cli {

// How much of a connection's unread bytes, which begin with a request, that
// request takes.
struct RequestExtent {
  enum class Kind {
    kIncomplete,  // more bytes must come first
    kComplete,    // the request is the first `length` bytes
    kRefused,     // a head longer than allowed: the connection is closed
  };
  Kind kind = Kind::kIncomplete;
  size_t length = 0;
  // The body is not among the bytes (it is sent in chunks, or is longer than
  // allowed): the request is answered without it (a refusal) and its
  // connection then closed.
  bool last = false;
};

// Measures the request at the start of `bytes`: its head up to the blank
// line (at most `max_head` bytes) and the "Content-Length" bytes of body
// after it (at most `max_body`).
RequestExtent MeasureRequest(std::string_view bytes, size_t max_head, size_t max_body);

// A client's connection to the web server: the socket (closed with it) and
// what was read from it but not yet taken by a request.
struct WebConnection {
  explicit WebConnection(int fd) : fd(fd) {}
  ~WebConnection();
  WebConnection(const WebConnection&) = delete;
  WebConnection& operator=(const WebConnection&) = delete;

  const int fd;
  std::string unread;
  int answered = 0;  // requests answered on it so far
};

// Holds the web server's connections while they have no request to answer
// and reads each one's next request whole, head and body, on one task of its
// own: a worker is taken only by a request that has come whole, so clients
// that send slowly or not at all hold none. A request must come whole within
// `request_bound` of its first byte, and a connection send the first byte
// of its next one within `idle_bound`, or the connection is closed; so is
// the longest idle one when `max_connections` are held. Each complete
// request goes to `serve`, called on the reader's task, with the connection
// (its unread bytes begin with the request) and the request's extent.
// Thread-safe; Stop (or destruction) closes every connection held and every
// one added later.
class RequestReader {
 public:
  struct Limits {
    std::chrono::milliseconds request_bound{5000};
    std::chrono::milliseconds idle_bound{5000};
    size_t max_head = 16 * 1024;
    size_t max_body = 1024 * 1024;
    size_t max_connections = 256;
  };
  using Serve = std::function<void(std::shared_ptr<WebConnection>, const RequestExtent&)>;

  RequestReader(Limits limits, Serve serve);
  ~RequestReader();
  RequestReader(const RequestReader&) = delete;
  RequestReader& operator=(const RequestReader&) = delete;

  // Takes `connection` to read its next request (a new one, or one whose
  // request was answered and that stays open).
  void Add(std::shared_ptr<WebConnection> connection);
  // Idempotent.
  void Stop();

 private:
  using Clock = std::chrono::steady_clock;
  struct Held {
    std::shared_ptr<WebConnection> connection;
    Clock::time_point since;       // held since, or last read from
    Clock::time_point first_byte;  // of the request being read
    bool reading = false;          // some of a request has come
  };

  void Run();
  void Wake();
  // Reads what `held` has to give; false when the connection is to close.
  bool Read(Held& held, Clock::time_point now);
  // Hands `held`'s request on when it has come whole; false when it has
  // not. Sets `close` when the connection is to close instead.
  bool HandOn(Held& held, bool& close);

  const Limits limits_;
  const Serve serve_;
  const int wake_fd_;  // an eventfd that ends the task's wait
  std::mutex mu_;
  std::vector<std::shared_ptr<WebConnection>> added_;  // guarded by mu_
  bool stopped_ = false;                               // guarded by mu_
  std::vector<Held> held_;                             // the task's own
  std::thread task_;
};

}  // namespace strandway::cli
