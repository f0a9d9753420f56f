/*
 * One thread polls an eventfd together with the sockets it holds. Add and Stop leave their word
 * under `mu_` and write to the eventfd; `held_` belongs to the thread alone and needs no lock. A
 * round takes in what was added, closes what is past its bound, polls until the nearest bound and
 * reads the sockets that have something. Bytes gather in the connection's `unread`, which is
 * measured afresh after a read, and a whole request leaves with its connection through `serve_`.
 */
#include "request_reader.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <optional>
#include <utility>

namespace strandway::cli {
namespace {

bool SameName(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x | 0x20) == (y | 0x20);
         });
}

std::string_view Trimmed(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t')) text.remove_suffix(1);
  return text;
}

// A decimal length of at most 18 digits; nothing for any other text.
std::optional<uint64_t> Length(std::string_view text) {
  // 18 digits stay below 10^18, which fits 64 bits, so the sum below cannot overflow.
  if (text.empty() || text.size() > 18) return std::nullopt;
  uint64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<uint64_t>(c - '0');
  }
  return value;
}

}  // namespace

RequestExtent MeasureRequest(std::string_view bytes, size_t max_head, size_t max_body) {
  RequestExtent extent;
  const size_t blank = bytes.substr(0, max_head).find("\r\n\r\n");
  if (blank == std::string_view::npos) {
    // The blank line may be cut at the limit's edge: the last three bytes
    // within it are looked at again once more has come.
    if (bytes.size() >= max_head + 3) extent.kind = RequestExtent::Kind::kRefused;
    return extent;
  }
  const size_t head = blank + 4;
  bool chunked = false;
  bool lengthless = true;
  bool bad_length = false;
  uint64_t length = 0;
  // The header lines, after the request line.
  for (size_t at = bytes.find("\r\n") + 2; at < head - 2;) {
    // Always found, as the blank line ends the last header. In "GET / HTTP/1.1\r\nHost: a\r\n\r\n"
    // the head takes 27 bytes: the header starts at 16, `at` then moves to 25, which is head - 2,
    // and the loop ends.
    const size_t end = bytes.find("\r\n", at);
    const std::string_view line = bytes.substr(at, end - at);
    at = end + 2;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view name = line.substr(0, colon);
    if (SameName(name, "Transfer-Encoding")) chunked = true;
    if (!SameName(name, "Content-Length")) continue;
    const std::optional<uint64_t> value = Length(Trimmed(line.substr(colon + 1)));
    // A repeated length is accepted when it says the same; two different ones leave the end of the
    // body open.
    if (!value || (!lengthless && *value != length)) bad_length = true;
    if (value) length = *value;
    lengthless = false;
  }
  extent.kind = RequestExtent::Kind::kComplete;
  extent.length = head;
  // Where such a body ends is unknown or too far off to wait for, so the extent covers the head
  // alone and `last` marks the bytes after it as no new request.
  if (chunked || bad_length || length > max_body) {
    extent.last = true;
    return extent;
  }
  if (bytes.size() - head < length) extent.kind = RequestExtent::Kind::kIncomplete;
  extent.length = head + static_cast<size_t>(length);
  return extent;
}

WebConnection::~WebConnection() {
  ::shutdown(fd, SHUT_RDWR);
  ::close(fd);
}

RequestReader::RequestReader(Limits limits, Serve serve)
    : limits_(limits),
      serve_(std::move(serve)),
      wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  task_ = std::thread([this] { Run(); });
}

RequestReader::~RequestReader() {
  Stop();
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

void RequestReader::Add(std::shared_ptr<WebConnection> connection) {
  {
    std::lock_guard lock(mu_);
    // Closed as it goes.
    if (stopped_) return;
    added_.push_back(std::move(connection));
  }
  Wake();
}

void RequestReader::Stop() {
  {
    std::lock_guard lock(mu_);
    // Set under the lock, so a later Add is turned away and none is left in `added_`. Stop must
    // not be called from `serve_`, which runs on the thread joined below.
    stopped_ = true;
    added_.clear();
  }
  Wake();
  if (task_.joinable()) task_.join();
}

void RequestReader::Wake() {
  // The count stays in the eventfd until it is read, so a wake-up written before the task reaches
  // poll still ends that wait.
  const uint64_t one = 1;
  // A full counter wakes the task all the same.
  [[maybe_unused]] const ssize_t written = ::write(wake_fd_, &one, sizeof one);
}

bool RequestReader::Read(Held& held, Clock::time_point now) {
  std::string& unread = held.connection->unread;
  // Beyond this, the request is complete or refused whatever follows.
  const size_t enough = limits_.max_head + 3 + limits_.max_body;
  char buffer[16 * 1024];
  while (unread.size() < enough) {
    const ssize_t got = ::recv(held.connection->fd, buffer,
                               std::min(sizeof buffer, enough - unread.size()), MSG_DONTWAIT);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return errno == EAGAIN || errno == EWOULDBLOCK;
    if (got == 0) return false;
    // `first_byte` is set once per request while `since` moves with each read, so trickled bytes
    // do not put off the request's bound.
    if (!held.reading) {
      held.reading = true;
      held.first_byte = now;
    }
    held.since = now;
    unread.append(buffer, static_cast<size_t>(got));
  }
  return true;
}

bool RequestReader::HandOn(Held& held, bool& close) {
  const RequestExtent extent =
      MeasureRequest(held.connection->unread, limits_.max_head, limits_.max_body);
  if (extent.kind == RequestExtent::Kind::kRefused) close = true;
  if (extent.kind != RequestExtent::Kind::kComplete) return false;
  // The move empties `held.connection`, so after true the caller must drop the entry. `extent`
  // holds numbers, not a view of the bytes, and stays valid.
  serve_(std::move(held.connection), extent);
  return true;
}

void RequestReader::Run() {
  std::vector<pollfd> polled;
  const auto remove = [this](size_t i) {
    std::swap(held_[i], held_.back());
    held_.pop_back();
  };
  for (;;) {
    std::vector<std::shared_ptr<WebConnection>> added;
    {
      std::lock_guard lock(mu_);
      if (stopped_) break;
      // Taken out under the lock but handled without it, so `serve_` may itself call Add.
      added.swap(added_);
    }
    Clock::time_point now = Clock::now();
    for (std::shared_ptr<WebConnection>& connection : added) {
      if (held_.size() >= limits_.max_connections) {
        const auto oldest =
            std::min_element(held_.begin(), held_.end(),
                             [](const Held& a, const Held& b) { return a.since < b.since; });
        remove(static_cast<size_t>(oldest - held_.begin()));
      }
      Held held{std::move(connection), now, now, false};
      held.reading = !held.connection->unread.empty();
      bool close = false;
      // The next request may have come with the one before.
      if (held.reading && (HandOn(held, close) || close)) continue;
      held_.push_back(std::move(held));
    }

    // Those past their bound are closed; the wait ends at the next bound.
    auto wait = limits_.idle_bound;
    for (size_t i = held_.size(); i-- > 0;) {
      const Held& held = held_[i];
      const Clock::time_point deadline =
          held.reading ? held.first_byte + limits_.request_bound : held.since + limits_.idle_bound;
      if (deadline <= now) {
        remove(i);
        continue;
      }
      // Rounded up: 0.4 ms cut to 0 would make poll return at once, over and over until the bound
      // has passed.
      wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(deadline - now));
    }

    // Slot 0 is the eventfd, so `held_[i]` stands at `polled[i + 1]`; `held_` must not change
    // until the results are read.
    polled.assign(1, pollfd{wake_fd_, POLLIN, 0});
    for (const Held& held : held_) polled.push_back(pollfd{held.connection->fd, POLLIN, 0});
    const int ready = ::poll(polled.data(), polled.size(), static_cast<int>(wait.count()));
    if (ready <= 0) continue;
    if (polled[0].revents != 0) {
      // Reading sets the counter back to 0; otherwise it would end the next poll at once.
      uint64_t count = 0;
      [[maybe_unused]] const ssize_t got = ::read(wake_fd_, &count, sizeof count);
    }
    now = Clock::now();
    // From the end, so that a removal moves only entries already seen.
    for (size_t i = held_.size(); i-- > 0;) {
      if (polled[i + 1].revents == 0) continue;
      const bool open = Read(held_[i], now);
      bool close = false;
      // HandOn runs before `open` is looked at, so a request that came whole is still served when
      // the client has already ended its side.
      if (HandOn(held_[i], close) || close || !open) remove(i);
    }
  }
  held_.clear();
}

}  // namespace strandway::cli
