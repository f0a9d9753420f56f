#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "utils/http_easy.h"
#include "utils/http_get.h"

namespace strandway {

// Several GETs of a download at once on one libcurl multi handle, with no
// thread of their own: the thread that calls Run moves them all along, and
// their receivers are called on it. Owned and used by one thread.
class HttpTransfers {
 public:
  using Id = uint64_t;
  struct Ended {
    Id id;
    HttpGetOutcome outcome;
  };

  HttpTransfers();
  // Abandons the transfers still running; their receivers are not called.
  ~HttpTransfers();
  HttpTransfers(const HttpTransfers&) = delete;
  HttpTransfers& operator=(const HttpTransfers&) = delete;

  // Starts a GET as HttpGet would; `receiver` must outlive it. A transfer
  // that cannot be started ends at the next Run with no answer.
  Id Add(const std::string& url, const HttpGetOptions& options, HttpReceiver& receiver);
  // Abandons a transfer: it is no longer run and never reported as ended.
  void Remove(Id id);
  // The transfers not yet reported as ended.
  size_t size() const { return running_.size() + failed_.size(); }

  // Moves the transfers along, waiting at most `wait` for the network, and
  // returns those that ended meanwhile, in no fixed order.
  std::vector<Ended> Run(std::chrono::milliseconds wait);

 private:
  void Collect(std::vector<Ended>& ended);

  void* multi_ = nullptr;  // the CURLM*
  Id next_id_ = 1;
  std::map<Id, std::unique_ptr<HttpEasy>> running_;
  std::map<Id, std::unique_ptr<HttpEasy>> failed_;  // never started
};

}  // namespace strandway
