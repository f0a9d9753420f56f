/*
 * Sets up a libcurl easy handle whose callbacks gather the answer's head, pass the body to the
 * receiver and watch for stalls. The callbacks only leave flags and text in State; Finish reads
 * these together with libcurl's result code to name the outcome. The head is held back until the
 * first body piece or until Finish, because an earlier head may belong to a redirect. The
 * constructor must have made a handle before a transfer is run, and Finish comes after it.
 */
#include "utils/http_easy.h"

#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string_view>

#include "utils/curl_global.h"

namespace strandway {
namespace {

constexpr long kMaxRedirects = 10;

using Clock = std::chrono::steady_clock;

// Line ends are cut only at the back, which turns the "\r\n" that closes a head into an empty
// line.
std::string_view Trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace

// libcurl holds this object's address as callback data, so it lives on the heap and must not move
// during the transfer.
struct HttpEasy::State {
  State(HttpReceiver& r, const HttpGetOptions& o)
      : receiver(r), options(o), last_progress(Clock::now()) {}

  // False when the receiver stops at the head.
  bool DeliverHead() {
    // Set before the receiver is asked, so a head it refuses is not offered again by Finish.
    head_delivered = true;
    if (receiver.OnHead(head)) return true;
    stopped = true;
    return false;
  }

  static size_t OnHeaderLine(char* data, size_t size, size_t count, void* user);
  static size_t OnBodyPiece(char* data, size_t size, size_t count, void* user);
  static int OnProgress(void* user, curl_off_t, curl_off_t received, curl_off_t, curl_off_t);
  static int OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user);

  HttpReceiver& receiver;
  // A copy, because the callbacks read it long after the constructor has returned.
  const HttpGetOptions options;
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> curl{nullptr, curl_easy_cleanup};
  // libcurl keeps only a pointer to this list, so it has to live as long as the transfer.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> header_list{nullptr,
                                                                          curl_slist_free_all};
  // libcurl writes its message straight into this buffer; it stays empty when there is nothing to
  // add to the result code.
  char error_text[CURL_ERROR_SIZE] = "";
  Clock::time_point last_progress;
  curl_off_t last_received = 0;
  bool stalled = false;
  HttpHead head;  // the answer being received
  bool head_complete = false;
  bool head_delivered = false;
  bool stopped = false;
  std::string request_headers;
};

size_t HttpEasy::State::OnHeaderLine(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<State*>(user);
  const size_t total = size * count;
  std::string_view line = Trim(std::string_view(data, total));
  // "HTTP/1.1 404 Not Found" gives the rest "404 Not Found", so status 404 and reason "Not Found".
  // A line without a space gives an empty rest and status 0, which Finish does not take for an
  // answer by itself.
  if (line.substr(0, 5) == "HTTP/") {
    // A new answer: a redirect's or an interim one's head is replaced.
    state->head = HttpHead{};
    state->head_complete = false;
    state->last_progress = Clock::now();
    std::string_view rest =
        line.substr(line.find(' ') == std::string_view::npos ? line.size() : line.find(' ') + 1);
    state->head.status = std::strtol(std::string(rest.substr(0, 3)).c_str(), nullptr, 10);
    // A start beyond the end would make substr throw, hence the minimum with the size.
    state->head.reason = std::string(Trim(rest.substr(std::min<size_t>(3, rest.size()))));
  } else if (line.empty()) {
    // The head is complete but not yet delivered, since a redirect's or interim answer's head ends
    // in the same way.
    state->head_complete = true;
    state->last_progress = Clock::now();
  } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
    state->head.headers.emplace_back(std::string(Trim(line.substr(0, colon))),
                                     std::string(Trim(line.substr(colon + 1))));
  }
  // Any other count would make libcurl abort the transfer.
  return total;
}

size_t HttpEasy::State::OnBodyPiece(char* data, size_t size, size_t count, void* user) {
  auto* state = static_cast<State*>(user);
  const size_t total = size * count;
  // Returning 0 for a piece that holds data makes libcurl fail with a write error; `stopped` lets
  // Finish tell this from a real failure.
  if (!state->head_delivered && !state->DeliverHead()) return 0;
  if (!state->receiver.OnBody(data, total)) {
    state->stopped = true;
    return 0;
  }
  return total;
}

// libcurl calls this at least once a second, data or not.
int HttpEasy::State::OnProgress(void* user, curl_off_t, curl_off_t received, curl_off_t,
                                curl_off_t) {
  auto* state = static_cast<State*>(user);
  if (state->options.keep_going && !state->options.keep_going()) {
    state->stopped = true;
    return 1;
  }
  const Clock::time_point now = Clock::now();
  // Any difference counts as progress, so a counter that starts again from a lower number does
  // too.
  if (received != state->last_received) {
    state->last_received = received;
    state->last_progress = now;
    return 0;
  }
  // With a limit of 60000 ms and the last progress at second 10, the first call at or after second
  // 70 aborts. Status lines and the ends of heads also renew last_progress, in OnHeaderLine.
  if (now - state->last_progress < state->options.stall_limit) return 0;
  state->stalled = true;
  return 1;  // aborts the transfer
}

int HttpEasy::State::OnDebug(CURL*, curl_infotype type, char* data, size_t size, void* user) {
  // Each request overwrites the one before, which leaves the last request of a redirect chain.
  if (type == CURLINFO_HEADER_OUT) static_cast<State*>(user)->request_headers.assign(data, size);
  return 0;
}

HttpEasy::HttpEasy(const std::string& url, const HttpGetOptions& options, HttpReceiver& receiver)
    : state_(std::make_unique<State>(receiver, options)) {
  EnsureCurlGlobalInit();
  state_->curl.reset(curl_easy_init());
  CURL* handle = state_->curl.get();
  // The object stays valid without a handle, and Finish then reports the error.
  if (handle == nullptr) return;
  State* state = state_.get();

  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, kMaxRedirects);
  curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
  // An empty proxy turns off the one the environment may name.
  if (!options.proxy_from_environment) curl_easy_setopt(handle, CURLOPT_PROXY, "");
  if (options.connect_timeout.count() > 0) {
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     static_cast<long>(options.connect_timeout.count()));
  }
  // Keeps libcurl from using signals for its time-outs, which is needed in a program with several
  // threads.
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(handle, CURLOPT_BUFFERSIZE, options.buffer_bytes);
  curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, State::OnProgress);
  curl_easy_setopt(handle, CURLOPT_XFERINFODATA, state);
  // libcurl leaves the progress callback off by default; without this line neither the stall limit
  // nor keep_going would be looked at.
  curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
  if (options.range_from) {
    std::string range = std::to_string(*options.range_from) + "-";
    // range_end is excluded but an HTTP range includes its last byte: from 100 to 200 is sent as
    // "100-199", and without an end as "100-".
    if (options.range_end) range += std::to_string(*options.range_end - 1);
    curl_easy_setopt(handle, CURLOPT_RANGE, range.c_str());
  }
  std::vector<std::pair<std::string, std::string>> headers = options.headers;
  if (!options.if_range.empty()) headers.emplace_back("If-Range", options.if_range);
  for (const auto& [name, value] : headers) {
    // "Name;" is libcurl's form of a header sent with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    curl_slist* longer = curl_slist_append(state->header_list.get(), line.c_str());
    if (longer == nullptr) break;
    // The longer list contains the old nodes, so the old pointer is let go unfreed; reset alone
    // would free nodes still in use.
    state->header_list.release();
    state->header_list.reset(longer);
  }
  if (state->header_list) curl_easy_setopt(handle, CURLOPT_HTTPHEADER, state->header_list.get());
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, state->error_text);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, State::OnHeaderLine);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, state);
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, State::OnBodyPiece);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, state);
  // The debug hook is how libcurl shows the request as sent.
  curl_easy_setopt(handle, CURLOPT_DEBUGFUNCTION, State::OnDebug);
  curl_easy_setopt(handle, CURLOPT_DEBUGDATA, state);
  // libcurl calls the debug hook only in verbose mode, and with a hook set it prints nothing
  // itself.
  curl_easy_setopt(handle, CURLOPT_VERBOSE, 1L);
}

// Defined here because State is an incomplete type in the header, where unique_ptr could not
// delete it.
HttpEasy::~HttpEasy() = default;

void* HttpEasy::handle() const { return state_->curl.get(); }

HttpGetOutcome HttpEasy::Finish(int result) {
  State& state = *state_;
  HttpGetOutcome outcome;
  CURL* handle = state.curl.get();
  if (handle == nullptr) {
    outcome.error = "cannot make an HTTP request";
    return outcome;
  }
  const auto code = static_cast<CURLcode>(result);
  outcome.request_headers = state.request_headers;
  if (char* last = nullptr;
      curl_easy_getinfo(handle, CURLINFO_EFFECTIVE_URL, &last) == CURLE_OK && last != nullptr) {
    outcome.final_url = last;
  }
  // Checked before the result code, because a stop of our own also reaches libcurl as an error.
  if (state.stopped) {
    outcome.end = HttpGetOutcome::End::kStopped;
    return outcome;
  }
  // A stall comes first, as libcurl would only say that a callback aborted; next its detailed
  // text, then the general text for the code.
  const std::string error =
      state.stalled
          ? "no data received for " + std::to_string(state.options.stall_limit.count()) + " ms"
      : state.error_text[0] != '\0' ? state.error_text
                                    : curl_easy_strerror(code);
  // An answer without body bytes yet still shows its head first.
  const bool answered = code == CURLE_OK || (state.head_complete && state.head.status != 0);
  // DeliverHead sets head_delivered, which the branches below read. If a 200 head arrives and the
  // connection then breaks before any body, the receiver gets the head here and the outcome is
  // kBodyBroken, not kNoAnswer.
  if (!state.head_delivered && answered && !state.DeliverHead()) {
    outcome.end = HttpGetOutcome::End::kStopped;
    return outcome;
  }
  if (code == CURLE_OK) {
    outcome.end = HttpGetOutcome::End::kComplete;
  } else if (!state.head_delivered) {
    outcome.end = HttpGetOutcome::End::kNoAnswer;
    outcome.error = error;
  } else {
    outcome.end = HttpGetOutcome::End::kBodyBroken;
    outcome.error = error;
  }
  return outcome;
}

}  // namespace strandway
