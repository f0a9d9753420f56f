#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "support/loopback_http_server.h"

namespace strandway::testing {

// A real HTTP server (cpp-httplib) on the loopback interface that serves
// files with byte ranges, as a media host does, and can be scripted to
// refuse, to send slowly or to stall. Each connection is served by a task of
// its own, so downloads run side by side. Serves from construction until
// destruction.
class MediaHttpServer {
 public:
  struct File {
    File(std::string bytes = "", size_t speed = 0)
        : content(std::move(bytes)), bytes_per_second(speed) {}

    std::string content;
    std::string content_type = "application/octet-stream";
    // Sends the body at about this many bytes a second; 0: at full speed.
    size_t bytes_per_second = 0;
    // Answers "Range: bytes=N-" and "bytes=N-M" with 206 and
    // "Content-Range"; false ignores the range and sends the whole file with
    // 200.
    bool ranges = true;
    // The "Accept-Ranges" value of every answer while `ranges` holds; empty
    // sends none.
    std::string accept_ranges = "bytes";
    // Sent with every answer when not empty. A request whose "If-Range"
    // names neither gets the whole file with 200, as the file has changed.
    std::string etag;
    std::string last_modified;
    // A 200 carries "Content-Length"; false sends it chunked, of no length.
    bool sized = true;
    // A range answer begins this many bytes before the asked range (never
    // before the file's start), saying so in its "Content-Range".
    size_t misplaced_by = 0;
    // The next answer of this file stops after this many bytes of its body
    // and then sends nothing more (until the client leaves or the server
    // ends); one answer only.
    size_t stall_after = std::string::npos;
    // The answer whose range begins here (when not npos) stalls after
    // `stall_after` bytes instead of the next answer; one answer only.
    size_t stall_range_from = std::string::npos;
    // The next `drops` answers of this file close their connection after
    // this many bytes of their body (when more would follow).
    size_t drop_after = std::string::npos;
    size_t drops = 1;
  };
  // A canned answer, sent instead of the file.
  struct Scripted {
    Scripted(int status_code = 200, std::string content = "",
             std::vector<std::pair<std::string, std::string>> extra_headers = {})
        : status(status_code), body(std::move(content)), headers(std::move(extra_headers)) {}

    int status = 200;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  struct Request {
    std::string path;
    std::string range;                           // the "Range" header; empty when absent
    std::chrono::steady_clock::time_point at;    // when it arrived
    std::map<std::string, std::string> headers;  // every header as received
  };

  MediaHttpServer();
  ~MediaHttpServer();
  MediaHttpServer(const MediaHttpServer&) = delete;
  MediaHttpServer& operator=(const MediaHttpServer&) = delete;

  bool ready() const { return http_.ready(); }
  // "http://127.0.0.1:<port><path>".
  std::string Url(const std::string& path) const { return http_.Url(path); }

  // Serves `file` at `path` (replacing what was served there).
  void Serve(const std::string& path, File file);
  // The next requests of `path` get these answers, one each, in order, before
  // the file is served again. Unknown paths get 404.
  void Script(const std::string& path, std::vector<Scripted> answers);
  // Makes the file at `path` send at `bytes_per_second` from now on,
  // answers being sent included (0: full speed).
  void SetSpeed(const std::string& path, size_t bytes_per_second);
  // The file served at `path` changes to `content`, with the validator
  // `etag`, for every answer from now on; answers being sent go on with the
  // bytes they began with.
  void Replace(const std::string& path, std::string content, std::string etag);

  std::vector<Request> Requests() const;
  std::vector<Request> Requests(const std::string& path) const;
  // The "Range" headers of the requests of `path`, in order ("" for none).
  std::vector<std::string> RangesAsked(const std::string& path) const;
  // The most bodies that were being sent at the same time.
  int MostAtOnce() const;
  // The bodies being sent now.
  int SendingNow() const;
  // Waits at most `timeout` until `path` has been asked for `count` times.
  bool WaitForRequests(const std::string& path, size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(10)) const;

 private:
  struct Served {
    File file;
    bool has_file = false;
    std::deque<Scripted> script;
  };
  class Body;

  void Handle(Request request, void* response);
  // Sleeps `wait` unless the server ends first; false when it does.
  bool Pause(std::chrono::milliseconds wait) const;

  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::map<std::string, std::shared_ptr<Served>> served_;  // guarded by mu_
  std::vector<Request> requests_;                          // guarded by mu_
  int sending_ = 0;                                        // guarded by mu_
  int most_ = 0;                                           // guarded by mu_
  bool ending_ = false;                                    // guarded by mu_
  // Last: its handlers use the members above.
  LoopbackHttpServer http_;
};

// `size` bytes to serve that differ from block to block, so that a misplaced
// block shows; each `seed` gives other bytes.
std::string TestBytes(size_t size, uint32_t seed = 12345);

}  // namespace strandway::testing
