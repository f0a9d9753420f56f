#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/loopback_http_server.h"

namespace strandway::testing {

// A real HTTP server (cpp-httplib) on the loopback interface, on a port of
// its own, that serves the files of a folder as an HLS host does: playlists
// with an HLS media type, byte ranges ("bytes=A-B", "bytes=A-") with 206.
// Logs every request, and can be told to fail a path, to send a path slowly
// and to serve a live playlist that grows. Serves from construction until
// destruction; each connection is served by a task of its own.
class HlsHttpServer {
 public:
  struct Request {
    std::string path;
    std::string range;  // the "Range" header; empty when absent
    std::chrono::steady_clock::time_point at;
  };
  // A live playlist made of the segments of a finished (VOD) one.
  struct Live {
    // Segments listed when the live playlist is first served.
    size_t listed_at_start = 2;
    // One more segment is listed each time this passes, until all are.
    std::chrono::milliseconds every{1000};
    // Lists only the last `window` segments, the media sequence number
    // moving on; 0 lists every segment so far.
    size_t window = 0;
  };

  // Serves the files under `folder`: "/a/b.ts" is `folder`/a/b.ts.
  explicit HlsHttpServer(std::string folder);
  ~HlsHttpServer();
  HlsHttpServer(const HlsHttpServer&) = delete;
  HlsHttpServer& operator=(const HlsHttpServer&) = delete;

  bool ready() const { return http_.ready(); }
  // "http://127.0.0.1:<port><path>".
  std::string Url(const std::string& path) const { return http_.Url(path); }

  // Answers every request of `path` with `status` and a short body.
  void Fail(const std::string& path, int status);
  // Sends the body of `path` at about this many bytes a second from now on,
  // answers being sent included; 0: at full speed.
  void SetSpeed(const std::string& path, size_t bytes_per_second);
  // Serves at `path` a live playlist over the segments of the media
  // playlist `vod_path` (whose URIs must be relative to the same folder),
  // without EXT-X-ENDLIST, growing from now on as `live` says. False when
  // `vod_path` cannot be read.
  bool ServeLive(const std::string& path, const std::string& vod_path, Live live);

  std::vector<Request> Requests() const;
  std::vector<Request> Requests(const std::string& path) const;
  // Waits at most `timeout` until `path` has been asked for `count` times.
  bool WaitForRequests(const std::string& path, size_t count,
                       std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

 private:
  struct LivePlaylist {
    Live live;
    std::vector<std::string> entries;  // "#EXTINF:...\nuri\n", one a segment
    std::string head;                  // the tags before the first segment
    std::chrono::steady_clock::time_point since;
  };

  void Handle(const void* request, void* response);
  std::string LiveText(const LivePlaylist& playlist) const;
  size_t Speed(const std::string& path) const;
  // Sleeps `wait` unless the server ends first; false when it does.
  bool Pause(std::chrono::milliseconds wait) const;

  const std::string folder_;
  mutable std::mutex mu_;
  mutable std::condition_variable changed_;
  std::vector<Request> requests_;             // guarded by mu_
  std::map<std::string, int> failures_;       // guarded by mu_
  std::map<std::string, size_t> speeds_;      // guarded by mu_
  std::map<std::string, LivePlaylist> live_;  // guarded by mu_
  bool ending_ = false;                       // guarded by mu_
  // Last: its handlers use the members above.
  LoopbackHttpServer http_;
};

}  // namespace strandway::testing
