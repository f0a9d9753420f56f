#pragma once

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace strandway::testing {

// An HTTP server on the loopback interface that answers every GET with a
// canned answer chosen by the request's path (404 with an empty body for
// unknown paths), one connection at a time, closing each after its answer.
class CannedHttpServer {
 public:
  struct Answer {
    Answer(int status_code = 200, std::string content = "",
           std::vector<std::pair<std::string, std::string>> extra_headers = {},
           size_t send_only_bytes = std::string::npos, bool cut_off = false)
        : status(status_code),
          body(std::move(content)),
          headers(std::move(extra_headers)),
          send_only(send_only_bytes),
          cut(cut_off) {}

    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
    // Sends only this many bytes of the body (the head still announces all
    // of it), then keeps the connection open, silent, until the client
    // closes it, or closes it at once with `cut`.
    size_t send_only = std::string::npos;
    bool cut = false;
  };

  explicit CannedHttpServer(std::map<std::string, Answer> answers);
  ~CannedHttpServer();
  CannedHttpServer(const CannedHttpServer&) = delete;
  CannedHttpServer& operator=(const CannedHttpServer&) = delete;

  bool ready() const { return port_ > 0; }
  // "http://127.0.0.1:<port><path>".
  std::string Url(const std::string& path) const;
  int requests() const { return requests_; }
  // The heads of the requests received so far.
  std::vector<std::string> RequestHeads() const;

 private:
  void Serve();
  void Reply(int fd);

  const std::map<std::string, Answer> answers_;
  int listen_fd_ = -1;
  int wake_fds_[2] = {-1, -1};
  int port_ = 0;
  std::atomic<int> requests_{0};
  mutable std::mutex mu_;
  std::vector<std::string> heads_;  // guarded by mu_
  std::thread serving_;
};

}  // namespace strandway::testing
