/*
 * Reads a small HTTP resource into memory and turns each way it can fail into one message. The
 * receiver keeps the head and refuses answers other than 2xx and bodies over the limit.
 * FetchBounded then looks at the stop flag, the size, the status and the transfer's outcome, in
 * that order, so that a refusal by the receiver is reported by its cause.
 */
#include "hopper/bounded_fetch.h"

#include <string_view>
#include <utility>

#include "base/timings.h"
#include "utils/http_get.h"

namespace strandway::hopper {
namespace {

// Keeps the body of a 2xx answer, up to the limit.
class BoundedReceiver : public HttpReceiver {
 public:
  explicit BoundedReceiver(size_t limit) : limit_(limit) {}

  bool OnHead(const HttpHead& head) override {
    head_ = head;
    return head.status >= 200 && head.status < 300;
  }
  bool OnBody(const char* data, size_t size) override {
    // body_ never grows past limit_, so the subtraction cannot wrap, whereas a sum of the sizes
    // could. With a limit of 1024 and 1000 bytes held, 24 more are taken and 25 are refused.
    if (size > limit_ - body_.size()) {
      too_large_ = true;
      return false;
    }
    body_.append(data, size);
    return true;
  }

  const HttpHead& head() const { return head_; }
  bool too_large() const { return too_large_; }
  std::string& body() { return body_; }

 private:
  const size_t limit_;
  HttpHead head_;
  std::string body_;
  bool too_large_ = false;
};

}  // namespace

std::string AnswerText(long status, const std::string& reason) {
  std::string text = "the server answered " + std::to_string(status);
  if (!reason.empty()) text += " " + reason;
  return text;
}

Result<Fetched> FetchBounded(const std::string& url, const RequestHeaders& headers, size_t limit,
                             const std::atomic<bool>& stop) {
  HttpGetOptions options;
  options.stall_limit = GetTimings().stall_limit;
  options.connect_timeout = std::chrono::seconds(20);
  options.buffer_bytes = 64 * 1024;
  options.keep_going = [&stop] { return !stop.load(); };
  options.headers.assign(headers.begin(), headers.end());
  BoundedReceiver receiver(limit);
  HttpGetOutcome outcome = HttpGet(url, options, receiver);
  // Comes first because a stop can also leave a partial body or a broken transfer, which would
  // otherwise be reported as the server's failure.
  if (stop.load()) return Status::Error("stopped");
  if (receiver.too_large()) {
    return Status::Error("the server sent more than " + std::to_string(limit) + " bytes");
  }
  const HttpHead& head = receiver.head();
  // A status of 0 is left to the switch below, which words the failure from the transfer's
  // outcome.
  if (head.status != 0 && (head.status < 200 || head.status >= 300)) {
    return Status::Error(AnswerText(head.status, head.reason));
  }
  switch (outcome.end) {
    case HttpGetOutcome::End::kComplete:
      break;
    case HttpGetOutcome::End::kNoAnswer:
      return Status::Error("the server cannot be reached: " + outcome.error);
    case HttpGetOutcome::End::kBodyBroken:
      return Status::Error("the connection broke off: " + outcome.error);
    case HttpGetOutcome::End::kStopped:
      return Status::Error("the transfer was stopped");
  }
  return Fetched{std::move(receiver.body()), outcome.final_url.empty() ? url : outcome.final_url};
}

}  // namespace strandway::hopper
