#pragma once

#include <atomic>
#include <map>
#include <string>
#include <thread>

namespace strandway::testing {

// An HTTP server on the loopback interface that answers every GET with a
// canned answer chosen by the request's path (404 with an empty body for
// unknown paths), one connection at a time, closing each after its answer.
class CannedHttpServer {
 public:
  struct Answer {
    int status = 200;
    std::string body;
  };

  explicit CannedHttpServer(std::map<std::string, Answer> answers);
  ~CannedHttpServer();
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  bool ready() const { return port_ > 0; }
  // "http://127.0.0.1:<port><path>".
  std::string Url(const std::string& path) const;
  int requests() const { return requests_; }

 private:
  void Serve();
  void Reply(int fd);

  const std::map<std::string, Answer> answers_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> requests_{0};
  std::thread serving_;
};

}  // namespace strandway::testing
