/*
 * Serves in-memory files to GET requests and can slow, stall, cut short or replace an answer. One
 * catch-all route passes each request to Handle, which under a single hold of mu_ logs it and
 * settles which entry, canned answer and faults apply; a Body then sends the file's bytes piece by
 * piece. An answer keeps its own reference to the entry it began with, so Serve and Replace swap
 * in new entries instead of changing content in place.
 */
#include "support/media_http_server.h"

#include <httplib.h>

#include <algorithm>
#include <charconv>
#include <optional>

namespace strandway::testing {
namespace {

constexpr size_t kPieceBytes = 64 * 1024;
constexpr auto kSlowStep = std::chrono::milliseconds(50);
// The longest a stalled answer holds its connection.
constexpr auto kLongestStall = std::chrono::seconds(60);

// The bytes a "Range" header asks for.
struct Asked {
  bool ranged = false;  // "bytes=N-" or "bytes=N-M"; false for anything else
  size_t from = 0;
  size_t end = std::string::npos;  // M + 1; npos for "N-"
};

// "bytes=100-199" gives from 100 and end 200. Text that does not parse to its last character
// counts as no range: "bytes=-5" has no first number and "bytes=0-1,4-5" stops at the comma. So
// does "bytes=5-2", which runs backwards.
Asked AskedRange(const std::string& range) {
  const std::string prefix = "bytes=";
  if (range.rfind(prefix, 0) != 0) return {};
  const size_t dash = range.find('-', prefix.size());
  if (dash == std::string::npos) return {};
  size_t from = 0;
  auto [stop, error] = std::from_chars(range.data() + prefix.size(), range.data() + dash, from);
  if (error != std::errc() || stop != range.data() + dash) return {};
  if (dash + 1 == range.size()) return {true, from, std::string::npos};
  size_t last = 0;
  const char* end = range.data() + range.size();
  auto [stop2, error2] = std::from_chars(range.data() + dash + 1, end, last);
  if (error2 != std::errc() || stop2 != end || last < from) return {};
  return {true, from, last + 1};
}

}  // namespace

// Room for every connection of several downloads in parts at once, and a
// stalled answer or two.
MediaHttpServer::MediaHttpServer() : http_(32) {
  http_.server().Get(".*", [this](const httplib::Request& request, httplib::Response& response) {
    Request asked{request.path, request.get_header_value("Range"), {}, {}};
    for (const auto& [name, value] : request.headers) asked.headers.emplace(name, value);
    Handle(std::move(asked), &response);
  });
  http_.Start();
}

// ending_ is set before Stop(), which waits for answers in progress: a stalled one sleeps in
// Pause() and would otherwise hold up the end for as long as kLongestStall.
MediaHttpServer::~MediaHttpServer() {
  {
    std::lock_guard lock(mu_);
    ending_ = true;
    changed_.notify_all();
  }
  http_.Stop();
}

void MediaHttpServer::Serve(const std::string& path, File file) {
  auto served = std::make_shared<Served>();
  served->file = std::move(file);
  served->has_file = true;
  std::lock_guard lock(mu_);
  // Carries over the canned answers not yet sent, so Script() may come before Serve().
  if (auto old = served_.find(path); old != served_.end()) served->script = old->second->script;
  served_[path] = std::move(served);
}

void MediaHttpServer::Script(const std::string& path, std::vector<Scripted> answers) {
  std::lock_guard lock(mu_);
  // An entry made here has no file, so once its answers run out the path gives 404 until Serve()
  // or Replace(). Answers still waiting from an earlier call are dropped.
  std::shared_ptr<Served>& served = served_[path];
  if (!served) served = std::make_shared<Served>();
  served->script.assign(answers.begin(), answers.end());
}

void MediaHttpServer::SetSpeed(const std::string& path, size_t bytes_per_second) {
  std::lock_guard lock(mu_);
  if (auto served = served_.find(path); served != served_.end()) {
    // Changed in place, unlike content: Body::Next reads the speed again for each piece, so
    // answers under way from this entry follow.
    served->second->file.bytes_per_second = bytes_per_second;
  }
}

void MediaHttpServer::Replace(const std::string& path, std::string content, std::string etag) {
  auto served = std::make_shared<Served>();
  std::lock_guard lock(mu_);
  auto old = served_.find(path);
  // The copy keeps the other settings, last_modified included, and the canned answers still
  // waiting.
  if (old != served_.end()) *served = *old->second;
  served->file.content = std::move(content);
  served->file.etag = std::move(etag);
  served->has_file = true;
  served_[path] = std::move(served);
}

std::vector<MediaHttpServer::Request> MediaHttpServer::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

std::vector<MediaHttpServer::Request> MediaHttpServer::Requests(const std::string& path) const {
  std::vector<Request> matching;
  for (Request& request : Requests()) {
    if (request.path == path) matching.push_back(std::move(request));
  }
  return matching;
}

std::vector<std::string> MediaHttpServer::RangesAsked(const std::string& path) const {
  std::vector<std::string> ranges;
  for (const Request& request : Requests(path)) ranges.push_back(request.range);
  return ranges;
}

int MediaHttpServer::MostAtOnce() const {
  std::lock_guard lock(mu_);
  return most_;
}

int MediaHttpServer::SendingNow() const {
  std::lock_guard lock(mu_);
  return sending_;
}

bool MediaHttpServer::WaitForRequests(const std::string& path, size_t count,
                                      std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return changed_.wait_for(lock, timeout, [&] {
    return static_cast<size_t>(std::count_if(requests_.begin(), requests_.end(),
                                             [&](const Request& r) { return r.path == path; })) >=
           count;
  });
}

bool MediaHttpServer::Pause(std::chrono::milliseconds wait) const {
  std::unique_lock lock(mu_);
  // Handle also notifies changed_ for each request; the predicate sends such a wake-up back to
  // sleep for the rest of the wait.
  return !changed_.wait_for(lock, wait, [&] { return ending_; });
}

// The body of one answer, sent from `from` on; counted as being sent from
// its making until its last piece is handed to the connection (a client
// that has it may ask again before httplib releases the body), or until
// httplib releases it.
class MediaHttpServer::Body {
 public:
  Body(MediaHttpServer& server, std::shared_ptr<Served> served, size_t from, size_t end,
       size_t stall_after, size_t drop_after)
      : server_(server),
        served_(std::move(served)),
        next_(from),
        end_(std::min(end, served_->file.content.size())),
        stall_at_(stall_after),
        drop_at_(drop_after) {
    std::lock_guard lock(server_.mu_);
    ++server_.sending_;
    server_.most_ = std::max(server_.most_, server_.sending_);
  }
  ~Body() { Sent(); }

  // Sends the next piece; false ends the answer early.
  bool Next(httplib::DataSink& sink, bool chunked) {
    const std::string& content = served_->file.content;
    // Tested before the stall and the drop, so neither takes effect when set at or beyond the
    // body's length.
    if (next_ >= end_) {
      if (chunked) sink.done();
      return true;
    }
    if (sent_ >= stall_at_) {
      // Silent until the server ends or the client has long gone.
      server_.Pause(std::chrono::duration_cast<std::chrono::milliseconds>(kLongestStall));
      return false;
    }
    // Ending the answer early closes its connection.
    if (sent_ >= drop_at_) return false;
    size_t speed = 0;
    {
      std::lock_guard lock(server_.mu_);
      speed = served_->file.bytes_per_second;
    }
    size_t piece = kPieceBytes;
    if (speed > 0) {
      // At 100000 bytes a second each 50 ms step sends 5000 bytes. Below 20 the division gives 0,
      // and the floor of one byte keeps the answer moving.
      piece = std::max<size_t>(1, speed * kSlowStep.count() / 1000);
      if (!server_.Pause(kSlowStep)) return false;
    }
    // Ends a piece exactly at the stall or drop point: with drop_at_ 100000 in a longer body at
    // full speed, 65536 bytes go out, then 34464, and the next call returns false. The checks
    // above keep these differences above 0.
    piece = std::min({piece, end_ - next_, stall_at_ - sent_, drop_at_ - sent_});
    if (next_ + piece >= end_) Sent();
    if (!sink.write(content.data() + next_, piece)) return false;
    next_ += piece;
    sent_ += piece;
    return true;
  }

 private:
  // No longer counted as being sent; once.
  void Sent() {
    if (!counted_) return;
    counted_ = false;
    std::lock_guard lock(server_.mu_);
    --server_.sending_;
  }

  MediaHttpServer& server_;
  // Must stay declared before end_, whose initializer reads the content size through it.
  const std::shared_ptr<Served> served_;
  bool counted_ = true;
  size_t next_;
  const size_t end_;
  size_t sent_ = 0;
  const size_t stall_at_;
  const size_t drop_at_;
};

void MediaHttpServer::Handle(Request request, void* answer) {
  // Copied out now because request is moved into the log below, while the path, range and
  // validator are still needed.
  const std::string path = request.path;
  const std::string range = request.range;
  const auto if_range = request.headers.find("If-Range");
  const std::string validator = if_range == request.headers.end() ? "" : if_range->second;
  auto& response = *static_cast<httplib::Response*>(answer);
  std::shared_ptr<Served> served;
  std::optional<Scripted> scripted;
  size_t stall_after = std::string::npos;
  size_t drop_after = std::string::npos;
  Asked asked;
  {
    std::lock_guard lock(mu_);
    request.at = std::chrono::steady_clock::now();
    requests_.push_back(std::move(request));
    changed_.notify_all();
    auto found = served_.find(path);
    if (found != served_.end()) {
      served = found->second;
      File& file = served->file;
      if (file.ranges) asked = AskedRange(range);
      // A range of a version of the file other than this one is not sent.
      if (asked.ranged && !validator.empty() && validator != file.etag &&
          validator != file.last_modified) {
        asked = Asked{};
      }
      if (!served->script.empty()) {
        scripted = served->script.front();
        served->script.pop_front();
      } else {
        // The exchange disarms the stall as it is taken. With stall_range_from 1000,
        // "bytes=1000-1999" takes it, while "bytes=0-999" leaves it armed.
        if (file.stall_range_from == std::string::npos) {
          stall_after = std::exchange(file.stall_after, std::string::npos);
        } else if (asked.ranged && asked.from == file.stall_range_from) {
          stall_after = std::exchange(file.stall_after, std::string::npos);
          file.stall_range_from = std::string::npos;
        }
        if (file.drops > 0 && file.drop_after != std::string::npos) {
          drop_after = file.drop_after;
          // Spent when the answer is chosen, even if its body turns out no longer than drop_after.
          --file.drops;
        }
      }
    }
  }
  if (!served || (!scripted && !served->has_file)) {
    response.status = 404;
    return;
  }
  if (scripted) {
    response.status = scripted->status;
    for (const auto& [name, value] : scripted->headers) response.set_header(name, value);
    response.set_content(scripted->body, "application/octet-stream");
    return;
  }

  // Read without mu_: the fields used from here on do not change once the entry is in served_,
  // unlike the speed, stall and drop settings.
  const File& file = served->file;
  const size_t size = file.content.size();
  // An offset equal to the size is already outside: a 1000-byte file refuses "bytes=1000-", and an
  // empty file refuses every range.
  if (asked.ranged && asked.from >= size) {
    response.status = 416;
    response.set_header("Content-Range", "bytes */" + std::to_string(size));
    return;
  }
  if (!file.etag.empty()) response.set_header("ETag", file.etag);
  if (!file.last_modified.empty()) response.set_header("Last-Modified", file.last_modified);
  if (file.ranges && !file.accept_ranges.empty()) {
    response.set_header("Accept-Ranges", file.accept_ranges);
  }
  size_t from = 0;
  size_t end = size;
  if (asked.ranged) {
    // With misplaced_by 100, an asked start of 1000 becomes 900 and one of 50 becomes 0; the end
    // is not shifted.
    from = asked.from - std::min(asked.from, file.misplaced_by);
    end = std::min(asked.end, size);
  }
  // Shared by the callbacks below, so that they use one send position and the answer is counted
  // once.
  auto body = std::make_shared<Body>(*this, served, from, end, stall_after, drop_after);
  if (asked.ranged) {
    response.status = 206;
    response.set_header("Content-Range", "bytes " + std::to_string(from) + "-" +
                                             std::to_string(end - 1) + "/" + std::to_string(size));
  } else {
    response.status = 200;
  }
  auto send = [body](size_t, httplib::DataSink& sink) { return body->Next(sink, true); };
  auto release = [body](bool) mutable { body.reset(); };
  // Tests the header's text, not asked.ranged: a range that was ignored still gets 200, but
  // chunked.
  if (range.empty() && file.sized) {
    // httplib would cut a sized body to the request's range itself, so only
    // answers to requests without one carry a length.
    response.set_content_provider(
        size, file.content_type,
        [body](size_t, size_t, httplib::DataSink& sink) { return body->Next(sink, false); },
        release);
  } else {
    response.set_chunked_content_provider(file.content_type, send, release);
  }
}

std::string TestBytes(size_t size, uint32_t seed) {
  std::string bytes(size, '\0');
  uint32_t state = seed;
  for (char& byte : bytes) {
    state = state * 1103515245 + 12345;
    // The low bits of this generator repeat after short cycles (the lowest just alternates), so
    // the byte is taken from bits 16 to 23.
    byte = static_cast<char>(state >> 16);
  }
  return bytes;
}

}  // namespace strandway::testing
