#include "hopper/segment_fetcher.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <list>
#include <memory>
#include <string_view>

#include "base/timings.h"
#include "utils/curl_global.h"
#include "utils/text.h"

namespace strandway::hopper {
namespace {

using Clock = std::chrono::steady_clock;

constexpr long kMaxRedirects = 10;
constexpr long kReadBufferBytes = 256 * 1024;
constexpr std::chrono::milliseconds kPollInterval{100};
constexpr std::chrono::seconds kConnectTimeout{20};

// Lies beside the final file, so the rename in Complete stays within one directory and replaces
// the target in one step.
std::string PartPath(const SegmentJob& job) { return job.path + ".part"; }

// Writes all of `data` to `fd`; false with errno set when it cannot.
bool WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t written = ::write(fd, data.data(), data.size());
    if (written < 0) {
      // A signal arrived before anything was written, so the same bytes are tried again.
      if (errno == EINTR) continue;
      return false;
    }
    // write may take only part of the data; the loop goes on with what is left.
    data.remove_prefix(static_cast<size_t>(written));
  }
  return true;
}

// The first byte of a "bytes FIRST-LAST/TOTAL" Content-Range; -1 when it
// cannot be read.
int64_t ContentRangeStart(std::string_view value) {
  value = Trim(value);
  if (value.substr(0, 6) != "bytes ") return -1;
  value.remove_prefix(6);
  int64_t first = 0;
  size_t digits = 0;
  for (char c : value) {
    if (c < '0' || c > '9') break;
    // Tested before multiplying, so that first * 10 + 9 still fits in an int64_t; a larger number
    // counts as unreadable.
    if (first > (INT64_MAX - 9) / 10) return -1;
    first = first * 10 + (c - '0');
    ++digits;
  }
  return digits > 0 ? first : -1;
}

// One attempt at one job.
struct Transfer {
  // Holds references to the job and the callbacks, so both must outlive the transfer. The
  // decryptor is made afresh for each attempt, because a retry reads the resource from its
  // beginning again.
  Transfer(const SegmentJob& j, size_t index, int attempt_number, const FetchCallbacks& cb)
      : job(j), job_index(index), attempt(attempt_number), callbacks(cb) {
    if (job.aes) decryptor = std::make_unique<Aes128Decryptor>(job.aes->first, job.aes->second);
    if (job.range) {
      take = job.range->length;
    }
  }
  ~Transfer() {
    // Complete and Abandon set fd to -1 when they close it, so this closes only a file they did
    // not reach. The header list is freed after the easy handle, which refers to it without a
    // copy.
    if (fd >= 0) ::close(fd);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (header_list != nullptr) curl_slist_free_all(header_list);
  }

  const SegmentJob& job;
  const size_t job_index;
  const int attempt;
  const FetchCallbacks& callbacks;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  // libcurl writes into this buffer through a plain pointer, so the transfer must stay at one
  // address while its handle exists.
  char error_text[CURL_ERROR_SIZE] = "";
  int fd = -1;
  std::unique_ptr<Aes128Decryptor> decryptor;
  std::string plain;

  // The answer being received (the last of a redirect chain).
  long status = 0;
  std::string reason;
  std::string content_range;
  bool body_started = false;
  // Bytes to drop from the body, then to keep (-1: all): a whole answer to a
  // ranged request is cut to the range.
  int64_t skip = 0;
  int64_t take = -1;
  // Counts bytes of the resource before decryption, so it can be compared with the range's length;
  // `written` counts what reached the file after decryption and may differ.
  int64_t kept = 0;
  // Tells a stop made on purpose from a real failure: both end the transfer with an error code
  // from libcurl.
  bool range_complete = false;
  int64_t received = 0;  // body bytes reported through on_bytes
  int64_t written = 0;   // bytes in the part file
  std::string failure;

  // Checks the answer's head before its first body byte and opens the part
  // file. False with `failure` set when the answer is not the one asked for.
  bool StartBody() {
    body_started = true;
    if (status < 200 || status >= 300) {
      failure = AnswerText(status, reason);
      return false;
    }
    if (job.range) {
      if (status == 206) {
        // Only the start is compared here. A longer answer is cut in OnBody and a shorter one is
        // caught in Complete.
        if (ContentRangeStart(content_range) != job.range->offset) {
          failure = "the server answered with other bytes than the range asked for (" +
                    (content_range.empty() ? std::string("no Content-Range") : content_range) + ")";
          return false;
        }
      } else {
        skip = job.range->offset;  // the whole resource came back
      }
    }
    return OpenPart();
  }

  bool OpenPart() {
    fd = ::open(PartPath(job).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) failure = "cannot write " + PartPath(job) + ": " + std::strerror(errno);
    return fd >= 0;
  }

  bool Write(std::string_view data) {
    if (decryptor) {
      // `plain` is a member so that its storage is reused from piece to piece; it must be emptied
      // first or earlier output could be written twice.
      plain.clear();
      if (Status updated = decryptor->Update(data, plain); !updated.ok()) {
        failure = updated.message();
        return false;
      }
      data = plain;
    }
    return WritePlain(data);
  }

  bool WritePlain(std::string_view data) {
    if (!WriteAll(fd, data)) {
      failure = "cannot write " + PartPath(job) + ": " + std::strerror(errno);
      return false;
    }
    written += static_cast<int64_t>(data.size());
    return true;
  }

  // The body's bytes as they arrive; false stops the transfer.
  bool OnBody(std::string_view data) {
    if (!body_started && !StartBody()) return false;
    // Counted before the cut, so skipped bytes are reported as received too; Run hands the same
    // total to on_bytes_lost if the attempt fails.
    received += static_cast<int64_t>(data.size());
    if (callbacks.on_bytes) callbacks.on_bytes(static_cast<int64_t>(data.size()));
    // Example for offset 100 and length 50 answered with the whole resource: a first piece of 120
    // bytes loses 100 and keeps 20; from a second piece of 100 bytes only the 30 that still fit
    // are kept, which makes 50 and ends the transfer.
    const int64_t dropped = std::min<int64_t>(skip, static_cast<int64_t>(data.size()));
    skip -= dropped;
    data.remove_prefix(static_cast<size_t>(dropped));
    if (take >= 0) {
      const int64_t room = take - kept;
      if (static_cast<int64_t>(data.size()) > room)
        data = data.substr(0, static_cast<size_t>(room));
    }
    kept += static_cast<int64_t>(data.size());
    if (!data.empty() && !Write(data)) return false;
    if (take >= 0 && kept == take) {
      range_complete = true;  // the rest of a longer answer is not needed
      return false;
    }
    return true;
  }

  // After libcurl ended the transfer with `code`: completes the file, or
  // sets `failure`.
  void Complete(CURLcode code) {
    if (failure.empty() && !range_complete && code != CURLE_OK) {
      failure = code == CURLE_OPERATION_TIMEDOUT && body_started
                    ? "no data received for " +
                          std::to_string(GetTimings().stall_limit.count() / 1000) + " s"
                : error_text[0] != '\0' ? std::string(error_text)
                                        : std::string(curl_easy_strerror(code));
    }
    // An answer without body bytes reaches here without StartBody.
    if (failure.empty() && !body_started) StartBody();
    if (failure.empty() && take >= 0 && kept != take) {
      failure = "the server sent " + std::to_string(kept) + " of the " + std::to_string(take) +
                " bytes of the range";
    }
    if (failure.empty() && decryptor) {
      plain.clear();
      Status finished = decryptor->Finish(plain);
      if (!finished.ok()) {
        failure = finished.message();
      } else {
        WritePlain(plain);
      }
    }
    if (fd >= 0 && ::close(std::exchange(fd, -1)) != 0 && failure.empty()) {
      failure = "cannot write " + PartPath(job) + ": " + std::strerror(errno);
    }
    // Servers answer with an error page under 200 now and then; joined, it
    // would be skipped as unreadable bytes, leaving a gap in the file.
    if (failure.empty()) {
      if (Status checked = CheckSegmentFormat(PartPath(job), job.format); !checked.ok()) {
        failure = "the answer from " + job.url + " is " + checked.message();
      }
    }
    if (failure.empty() && ::rename(PartPath(job).c_str(), job.path.c_str()) != 0) {
      failure = "cannot rename " + PartPath(job) + ": " + std::strerror(errno);
    }
    if (!failure.empty()) ::unlink(PartPath(job).c_str());
  }

  // For a transfer cut short by the end of the run: drops the partial file without setting a
  // failure or asking for a retry.
  void Abandon() {
    if (fd >= 0) ::close(std::exchange(fd, -1));
    ::unlink(PartPath(job).c_str());
  }
};

// Called by libcurl once per header line. "HTTP/1.1 206 Partial Content" gives status 206 and
// reason "Partial Content"; a status line without a reason leaves it empty. Returning less than
// `total` would make libcurl abort the transfer.
size_t OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t total = size * count;
  std::string_view line = Trim(std::string_view(data, total));
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer: a redirect's or an interim one's head is replaced.
    size_t space = line.find(' ');
    std::string_view rest = space == std::string_view::npos ? "" : line.substr(space + 1);
    transfer->status = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
    transfer->reason = std::string(Trim(rest.substr(std::min<size_t>(3, rest.size()))));
    transfer->content_range.clear();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    if (EqualFold(Trim(line.substr(0, colon)), "Content-Range")) {
      transfer->content_range = std::string(Trim(line.substr(colon + 1)));
    }
  }
  return total;
}

size_t OnBodyPiece(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t total = size * count;
  // Returning 0 for a piece that has bytes makes libcurl end the transfer with a write error,
  // which Complete then interprets.
  return transfer->OnBody(std::string_view(data, total)) ? total : 0;
}

// Sets up the transfer's easy handle; false when libcurl cannot make one.
bool Prepare(Transfer& transfer, const RequestHeaders& headers) {
  transfer.easy = curl_easy_init();
  if (transfer.easy == nullptr) return false;
  CURL* easy = transfer.easy;
  for (const auto& [name, value] : headers) {
    // libcurl sends a header with an empty value only when it is written "Name;"; "Name:" would
    // remove the header instead.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* longer = curl_slist_append(transfer.header_list, line.c_str());
    // On failure the old list is still intact and still held by the transfer, whose destructor
    // frees it.
    if (longer == nullptr) return false;
    transfer.header_list = longer;
  }
  const SegmentJob& job = transfer.job;
  std::string range;
  if (job.range) {
    // Both ends of an HTTP range are inclusive: offset 100 and length 50 become "100-149".
    range = std::to_string(job.range->offset) + "-" +
            std::to_string(job.range->offset + job.range->length - 1);
  }
  curl_easy_setopt(easy, CURLOPT_URL, job.url.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(easy, CURLOPT_MAXREDIRS, kMaxRedirects);
  // An empty string turns proxies off, including those named by environment variables.
  curl_easy_setopt(easy, CURLOPT_PROXY, "");
  // Keeps libcurl from using signals for its timeouts, which would affect the whole process.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(std::chrono::milliseconds(kConnectTimeout).count()));
  // A transfer that receives nothing for the stall limit ends.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_LIMIT, 1L);
  // stall_limit is divided from milliseconds to whole seconds. At least 1 is passed, because 0
  // would switch the check off: a limit of 500 ms becomes 1 s, not none.
  curl_easy_setopt(easy, CURLOPT_LOW_SPEED_TIME,
                   std::max<long>(1, static_cast<long>(GetTimings().stall_limit.count() / 1000)));
  curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, kReadBufferBytes);
  if (!range.empty()) curl_easy_setopt(easy, CURLOPT_RANGE, range.c_str());
  if (transfer.header_list != nullptr) {
    curl_easy_setopt(easy, CURLOPT_HTTPHEADER, transfer.header_list);
  }
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, transfer.error_text);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, OnHeaderLine);
  curl_easy_setopt(easy, CURLOPT_HEADERDATA, &transfer);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, OnBodyPiece);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &transfer);
  // Lets Run get from a finished easy handle back to its Transfer.
  curl_easy_setopt(easy, CURLOPT_PRIVATE, &transfer);
  return true;
}

// Easy handles must be taken off the multi handle before this runs; Run does so on its way to each
// return.
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// An attempt waiting for its time.
struct Retry {
  Clock::time_point at;
  size_t job;
  // The number of the attempt to be made, not of the one that failed; the first attempt is 1, so
  // it is 2 or more here.
  int attempt;
};

}  // namespace

SegmentFetcher::SegmentFetcher(RequestHeaders headers, const std::atomic<bool>& stop)
    : headers_(std::move(headers)), stop_(stop) {}

Status SegmentFetcher::Run(const std::vector<SegmentJob>& jobs, const FetchCallbacks& callbacks) {
  EnsureCurlGlobalInit();
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return Status::Error("cannot make HTTP requests");
  // Every transfer on a connection of its own: servers that limit the rate
  // per connection are then read in parallel, not through one shared link.
  curl_multi_setopt(multi.get(), CURLMOPT_PIPELINING, CURLPIPE_NOTHING);

  // The bytes received since the loop last looked, for the transfer count.
  int64_t arrived = 0;
  // Transfers refer to this copy rather than to the caller's callbacks. libcurl calls back from
  // within curl_multi_perform on this same thread, so `arrived` needs no lock.
  FetchCallbacks counted = callbacks;
  counted.on_bytes = [&arrived, &callbacks](int64_t bytes) {
    arrived += bytes;
    if (callbacks.on_bytes) callbacks.on_bytes(bytes);
  };
  TransferCount count;

  std::deque<size_t> queue;
  for (size_t i = 0; i < jobs.size(); ++i) queue.push_back(i);
  std::vector<Retry> retries;
  // Holds pointers, so a Transfer keeps its address, which libcurl has been given, when entries
  // come and go.
  std::list<std::unique_ptr<Transfer>> active;

  // Ends every transfer still running; their part files go.
  auto abandon_all = [&] {
    for (auto& transfer : active) {
      curl_multi_remove_handle(multi.get(), transfer->easy);
      transfer->Abandon();
    }
    active.clear();
  };
  // Failing to set up a request is not retried: the caller of this lambda ends the run. A transfer
  // that was not added is freed on return.
  auto start = [&](size_t job, int attempt) -> Status {
    auto transfer = std::make_unique<Transfer>(jobs[job], job, attempt, counted);
    if (!Prepare(*transfer, headers_) ||
        curl_multi_add_handle(multi.get(), transfer->easy) != CURLM_OK) {
      return Status::Error(jobs[job].label + ": cannot make an HTTP request");
    }
    active.push_back(std::move(transfer));
    return Status();
  };

  for (;;) {
    // Looked at once per round; since the wait below lasts at most kPollInterval, a stop is
    // noticed soon even when no data arrives.
    if (stop_.load()) {
      abandon_all();
      return Status::Error("stopped");
    }
    const Clock::time_point now = Clock::now();
    count.Observe(std::exchange(arrived, 0), now);
    if (std::string news = count.TakeNews(); !news.empty() && callbacks.on_transfers) {
      callbacks.on_transfers(news);
    }
    // The count may fall below the number running. Nothing is then cancelled; no new transfer
    // starts until enough have ended.
    while (active.size() < static_cast<size_t>(count.Current())) {
      auto due = std::min_element(retries.begin(), retries.end(),
                                  [](const Retry& a, const Retry& b) { return a.at < b.at; });
      Status started;
      // A retry that is due goes before untouched jobs; one that is not due does not hold up the
      // queue.
      if (due != retries.end() && due->at <= now) {
        Retry retry = *due;
        retries.erase(due);
        started = start(retry.job, retry.attempt);
      } else if (!queue.empty()) {
        size_t job = queue.front();
        queue.pop_front();
        started = start(job, 1);
      } else {
        // A slot is free but nothing can start now, though retries may still be waiting for their
        // time.
        count.Drained();
        break;
      }
      if (!started.ok()) {
        abandon_all();
        return started;
      }
    }
    if (active.empty() && retries.empty() && queue.empty()) return Status();

    int running = 0;
    curl_multi_perform(multi.get(), &running);
    int left = 0;
    bool slot_freed = false;
    while (CURLMsg* message = curl_multi_info_read(multi.get(), &left)) {
      if (message->msg != CURLMSG_DONE) continue;
      slot_freed = true;
      Transfer* done = nullptr;
      curl_easy_getinfo(message->easy_handle, CURLINFO_PRIVATE, &done);
      // Copied now because removing the handle makes `message` invalid.
      const CURLcode code = message->data.result;
      curl_multi_remove_handle(multi.get(), message->easy_handle);
      auto owned = std::find_if(active.begin(), active.end(),
                                [done](const auto& transfer) { return transfer.get() == done; });
      if (owned == active.end()) continue;
      // Taken out of `active` before it is settled, so abandon_all below does not touch it a
      // second time. Its own part file is removed by Complete when it fails.
      std::unique_ptr<Transfer> transfer = std::move(*owned);
      active.erase(owned);
      transfer->Complete(code);
      if (transfer->failure.empty()) {
        if (callbacks.on_done) {
          // Called in the order in which downloads finish, which need not be the order of `jobs`.
          callbacks.on_done(transfer->job_index, transfer->written);
        }
        continue;
      }
      // Takes back what on_bytes reported for this attempt, as the retry receives the data again
      // from the start.
      if (callbacks.on_bytes_lost) callbacks.on_bytes_lost(transfer->received);
      if (transfer->attempt >= kSegmentAttempts) {
        // One job out of attempts ends the run for all; files already completed stay in place.
        abandon_all();
        return Status::Error(transfer->job.label + ": " + transfer->failure);
      }
      // The wait doubles with each failure: with a resume_wait of 1 s, attempt 1 is followed by 1
      // s, attempt 2 by 2 s and attempt 3 by 4 s, as far as kSegmentAttempts allows.
      const auto wait = GetTimings().resume_wait * (1 << (transfer->attempt - 1));
      retries.push_back(Retry{Clock::now() + wait, transfer->job_index, transfer->attempt + 1});
    }
    // A freed slot takes the next job at once: waiting first would leave it
    // idle until another transfer receives something, and for the whole poll
    // interval when none is left running.
    if (slot_freed && !queue.empty()) continue;

    std::chrono::milliseconds timeout = kPollInterval;
    if (active.empty() && !retries.empty()) {
      auto next = std::min_element(retries.begin(), retries.end(),
                                   [](const Retry& a, const Retry& b) { return a.at < b.at; });
      // With nothing running, no network event can end the wait early, so it is shortened to the
      // next retry's time. A time already past gives a negative value, which is raised to 0.
      timeout =
          std::clamp(std::chrono::duration_cast<std::chrono::milliseconds>(next->at - Clock::now()),
                     std::chrono::milliseconds(0), kPollInterval);
    }
    // Waits out the timeout even when no transfer is attached, so the loop does not spin while
    // only retries remain.
    curl_multi_poll(multi.get(), nullptr, 0, static_cast<int>(timeout.count()), nullptr);
  }
}

}  // namespace strandway::hopper
