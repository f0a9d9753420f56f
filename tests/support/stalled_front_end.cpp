/*
 * Accepts loopback connections on a background thread and leaves them unread until a test drains
 * one. The constructor opens a wake pipe, then the listening socket, then starts the thread; a
 * failure on the way leaves port_ at 0. AcceptLoop appends each descriptor to accepted_ under mu_
 * and signals accepted_changed_, which WaitForAccepted and Drain wait on. Accepted descriptors
 * stay open until the destructor, so an index keeps naming the same connection.
 */
#include "support/stalled_front_end.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/loopback_listener.h"

namespace strandway::testing {
namespace {

// Small enough that a few kilobytes fill the connection on this side
// (accepted connections inherit the listening socket's size).
constexpr int kReceiveBuffer = 4096;

}  // namespace

StalledFrontEnd::StalledFrontEnd() {
  if (::pipe(wake_fds_) != 0) return;
  LoopbackListener listener = ListenOnLoopback(16, kReceiveBuffer);
  listen_fd_ = listener.fd;
  if (listen_fd_ < 0) return;
  port_ = listener.port;
  accepting_ = std::thread([this] { AcceptLoop(); });
}

StalledFrontEnd::~StalledFrontEnd() {
  if (accepting_.joinable()) {
    // The byte makes the pipe readable, which ends the poll in AcceptLoop. Joining before the
    // closes below means no descriptor is added or polled while they run.
    char stop = 0;
    (void)!::write(wake_fds_[1], &stop, 1);
    accepting_.join();
  }
  for (int fd : accepted_) ::close(fd);
  for (int fd : {listen_fd_, wake_fds_[0], wake_fds_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string StalledFrontEnd::address() const { return "127.0.0.1:" + std::to_string(port_); }

void StalledFrontEnd::AcceptLoop() {
  for (;;) {
    pollfd waits[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    int ready = ::poll(waits, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || waits[1].revents != 0) return;
    int fd = ::accept(listen_fd_, nullptr, nullptr);
    if (fd < 0) continue;
    std::lock_guard lock(mu_);
    accepted_.push_back(fd);
    accepted_changed_.notify_all();
  }
}

bool StalledFrontEnd::WaitForAccepted(size_t count, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return accepted_changed_.wait_for(lock, timeout, [&] { return accepted_.size() >= count; });
}

StalledFrontEnd::Drained StalledFrontEnd::Drain(size_t index, std::chrono::milliseconds timeout) {
  Drained drained;
  // One deadline covers the wait for the connection and every read, so bytes that keep trickling
  // in cannot extend the timeout.
  auto deadline = std::chrono::steady_clock::now() + timeout;
  int fd = -1;
  {
    std::unique_lock lock(mu_);
    if (!accepted_changed_.wait_until(lock, deadline, [&] { return accepted_.size() > index; })) {
      return drained;
    }
    fd = accepted_[index];
  }
  char buffer[65536];
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return drained;
    pollfd wait{fd, POLLIN, 0};
    int ready = ::poll(&wait, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return drained;
    ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n < 0 && errno == EINTR) continue;
    // Zero is the sender's orderly close; a receive error such as a reset is reported as closed
    // too.
    if (n <= 0) {
      drained.closed = true;
      return drained;
    }
    drained.bytes.append(buffer, static_cast<size_t>(n));
  }
}

}  // namespace strandway::testing
