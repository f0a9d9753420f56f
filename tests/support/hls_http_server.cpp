/*
 * Serves the files of a folder over HTTP, with per-path overrides for failures, throttling and
 * growing live playlists. Every GET goes to Handle, which logs the request and then tries a set
 * failure, a live playlist and last a file on disk. Test threads change the overrides and read the
 * log while server threads answer, so all of that state is under mu_. The condition variable
 * changed_ reports both new log entries and the end of the server. File bodies are sent piece by
 * piece after Handle has returned, without mu_ held during a write.
 */
#include "support/hls_http_server.h"

#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <sstream>

#include "support/engine_process.h"

namespace strandway::testing {
namespace {

using Clock = std::chrono::steady_clock;

// Upper limit of one write; the speed of the path is looked up again between writes.
constexpr size_t kPieceBytes = 64 * 1024;
constexpr auto kSlowStep = std::chrono::milliseconds(50);

bool StartsWith(const std::string& text, const std::string& prefix) {
  return text.rfind(prefix, 0) == 0;
}

std::string MediaType(const std::string& path) {
  const std::string extension = std::filesystem::path(path).extension().string();
  if (extension == ".m3u8") return "application/vnd.apple.mpegurl";
  if (extension == ".ts") return "video/mp2t";
  if (extension == ".mp4" || extension == ".m4s") return "video/mp4";
  if (extension == ".html") return "text/html";
  return "application/octet-stream";
}

}  // namespace

HlsHttpServer::HlsHttpServer(std::string folder) : folder_(std::move(folder)) {
  http_.server().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    Handle(&request, &response);
  });
  http_.Start();
}

// ending_ must be set before Stop(), which waits for the serving thread: it wakes the bodies
// sleeping in Pause so that they give up at once instead of trickling on.
HlsHttpServer::~HlsHttpServer() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    changed_.notify_all();
  }
  http_.Stop();
}

void HlsHttpServer::Fail(const std::string& path, int status) {
  std::lock_guard lock(mu_);
  failures_[path] = status;
}

void HlsHttpServer::SetSpeed(const std::string& path, size_t bytes_per_second) {
  std::lock_guard lock(mu_);
  speeds_[path] = bytes_per_second;
}

bool HlsHttpServer::ServeLive(const std::string& path, const std::string& vod_path, Live live) {
  std::istringstream vod(ReadFile(folder_ + vod_path));
  LivePlaylist playlist{live, {}, "", Clock::now()};
  std::string entry;
  for (std::string line; std::getline(vod, line);) {
    // An end tag would tell players that the playlist is finished, and LiveText writes a media
    // sequence number of its own.
    if (line.empty() || line == "#EXT-X-ENDLIST" || StartsWith(line, "#EXT-X-PLAYLIST-TYPE") ||
        StartsWith(line, "#EXT-X-MEDIA-SEQUENCE")) {
      continue;
    }
    if (!StartsWith(line, "#")) {
      playlist.entries.push_back(entry + line + "\n");
      entry.clear();
    } else if (StartsWith(line, "#EXTINF") || !entry.empty()) {
      // Tags between EXTINF and the URI, such as a byte range, stay with their segment, so they
      // appear and leave the window together with it.
      entry += line + "\n";
    } else {
      playlist.head += line + "\n";
    }
  }
  // Returning here leaves a live playlist set earlier for this path in place.
  if (playlist.entries.empty()) return false;
  std::lock_guard lock(mu_);
  live_[path] = std::move(playlist);
  return true;
}

// Works out the text from the time elapsed at each request, so no timer is needed. The caller must
// hold mu_; locking it here again would deadlock.
std::string HlsHttpServer::LiveText(const LivePlaylist& playlist) const {
  const Live& live = playlist.live;
  // The division rounds down: with 2 segments at the start and one more each 1000 ms, 3500 ms
  // gives 3 steps and 5 listed segments. live.every must not be zero.
  const auto steps = static_cast<size_t>((Clock::now() - playlist.since) / live.every);
  const size_t listed = std::min(playlist.entries.size(), live.listed_at_start + steps);
  // With 5 listed and a window of 3, first is 2: entries 2 to 4 are written and the sequence
  // number is 2.
  const size_t first = live.window > 0 && listed > live.window ? listed - live.window : 0;
  std::string text = playlist.head + "#EXT-X-MEDIA-SEQUENCE:" + std::to_string(first) + "\n";
  for (size_t i = first; i < listed; ++i) text += playlist.entries[i];
  return text;
}

std::vector<HlsHttpServer::Request> HlsHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<HlsHttpServer::Request> HlsHttpServer::Requests(const std::string& path) const {
  std::vector<Request> matching;
  for (Request& request : Requests()) {
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

// Counts the whole log, so requests made before this call count too and may satisfy it at once.
bool HlsHttpServer::WaitForRequests(const std::string& path, size_t count,
                                    std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const Request& r) { return r.path == path; })) >=
           count;
  });
}

size_t HlsHttpServer::Speed(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto found = speeds_.find(path);
  return found == speeds_.end() ? 0 : found->second;
}

bool HlsHttpServer::Pause(std::chrono::milliseconds wait) const {
  std::unique_lock lock(mu_);
  // Each logged request also notifies changed_; the predicate sends the thread back to sleep for
  // the rest of the wait.
  return !changed_.wait_for(lock, wait, [&] { return ending_; });
}

void HlsHttpServer::Handle(const void* asked, void* answer) {
  const auto& request = *static_cast<const httplib::Request*>(asked);
  auto& response = *static_cast<httplib::Response*>(answer);
  const std::string& path = request.path;
  {
    std::lock_guard lock(mu_);
    // Logged before any answer is chosen, so requests that end in a failure or a 404 are in the
    // log too.
    requests_.push_back(Request{path, request.get_header_value("Range"), Clock::now()});
    changed_.notify_all();
    if (auto failure = failures_.find(path); failure != failures_.end()) {
      response.status = failure->second;
      response.set_content("failed on purpose", "text/plain");
      return;
    }
    if (auto live = live_.find(path); live != live_.end()) {
      response.set_content(LiveText(live->second), MediaType(path));
      return;
    }
  }
  std::error_code error;
  const std::string file = folder_ + path;
  // The error code overload makes a missing file yield false instead of throwing. A path with two
  // dots in a row anywhere gets 404, even inside a file name.
  if (path.find("..") != std::string::npos || !std::filesystem::is_regular_file(file, error)) {
    response.status = 404;
    return;
  }
  // Shared because the provider below runs after Handle has returned and still needs the bytes.
  auto content = std::make_shared<const std::string>(ReadFile(file));
  // httplib cuts the body to the request's range and answers 206 itself.
  response.set_content_provider(
      content->size(), MediaType(path),
      [this, content, path](size_t offset, size_t length, httplib::DataSink& sink) {
        size_t piece = std::min(length, kPieceBytes);
        if (const size_t speed = Speed(path); speed > 0) {
          if (!Pause(kSlowStep)) return false;
          // At 100000 bytes a second a 50 ms step sends 5000 bytes. At 10 the product rounds down
          // to 0, and the minimum of 1 keeps the body moving.
          piece = std::min(piece, std::max<size_t>(1, speed * kSlowStep.count() / 1000));
        }
        return sink.write(content->data() + offset, piece);
      });
}

}  // namespace strandway::testing
