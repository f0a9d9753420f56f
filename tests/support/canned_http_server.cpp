/*
 * Answers HTTP requests with prepared responses from one background thread, started once the pipe
 * and the listening socket exist. Serve waits on both, accepts one connection at a time and hands
 * it to Reply, which records the request head and sends the answer found by path. The destructor
 * writes one byte to the pipe; nobody reads it, so it ends a silent Reply and then the loop as
 * well.
 */
#include "support/canned_http_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "support/loopback_listener.h"

namespace strandway::testing {

CannedHttpServer::CannedHttpServer(std::map<std::string, Answer> answers)
    : answers_(std::move(answers)) {
  // After a failure here or below, port_ stays 0, so ready() is false and no thread runs.
  if (::pipe(wake_fds_) != 0) return;
  LoopbackListener listener = ListenOnLoopback(16);
  listen_fd_ = listener.fd;
  if (listen_fd_ < 0) return;
  port_ = listener.port;
  serving_ = std::thread([this] { Serve(); });
}

CannedHttpServer::~CannedHttpServer() {
  if (serving_.joinable()) {
    char stop = 0;
    (void)!::write(wake_fds_[1], &stop, 1);
    serving_.join();
  }
  // Closed only after the join, because the thread polls these descriptors.
  for (int fd : {listen_fd_, wake_fds_[0], wake_fds_[1]}) {
    if (fd >= 0) ::close(fd);
  }
}

std::string CannedHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

void CannedHttpServer::Serve() {
  for (;;) {
    pollfd waits[2] = {{listen_fd_, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
    int ready = ::poll(waits, 2, -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0 || waits[1].revents != 0) return;
    int fd = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    Reply(fd);
    ::close(fd);
  }
}

void CannedHttpServer::Reply(int fd) {
  // Reads the request head, waiting at most a few seconds for it.
  std::string request;
  char buffer[4096];
  while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
    pollfd wait = {fd, POLLIN, 0};
    if (::poll(&wait, 1, 5000) <= 0) return;
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n <= 0) return;
    request.append(buffer, static_cast<size_t>(n));
  }
  // Counted and recorded before the answer goes out, so a client that has its answer finds its
  // request here.
  ++requests_;
  {
    std::lock_guard lock(mu_);
    heads_.push_back(request.substr(0, request.find("\r\n\r\n")));
  }
  // "GET /a HTTP/1.1" gives "/a", the text between the first two spaces.
  std::string::size_type path_start = request.find(' ') + 1;
  std::string path = request.substr(path_start, request.find(' ', path_start) - path_start);
  auto found = answers_.find(path);
  Answer answer = found != answers_.end() ? found->second : Answer{404, ""};
  std::string response = "HTTP/1.1 " + std::to_string(answer.status) +
                         " Canned\r\nContent-Length: " + std::to_string(answer.body.size()) +
                         "\r\nConnection: close\r\n";
  for (const auto& [name, value] : answer.headers) response += name + ": " + value + "\r\n";
  // With a 10-byte body and send_only 4, the head announces 10 and 4 are sent.
  response += "\r\n" + answer.body.substr(0, answer.send_only);
  for (size_t sent = 0; sent < response.size();) {
    ssize_t n = ::send(fd, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) return;
    sent += static_cast<size_t>(n);
  }
  if (answer.send_only == std::string::npos || answer.cut) return;
  // Silent until the client gives up (or the server stops, or a bound).
  pollfd waits[2] = {{fd, POLLIN, 0}, {wake_fds_[0], POLLIN, 0}};
  ::poll(waits, 2, 30000);
}

std::vector<std::string> CannedHttpServer::RequestHeads() const {
  std::lock_guard lock(mu_);
  return heads_;
}

}  // namespace strandway::testing
