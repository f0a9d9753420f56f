/*
 * Checks how HttpGet ends a transfer and what it hands over on the way, against a canned server
 * and addresses where nobody answers. HttpGet calls a Recorder with the head and then with pieces
 * of the body, and a false return from either call must end the transfer as kStopped. The main
 * test runs a table of endings under a one second stall limit; the others look at header lookup,
 * the range request and the refusal of a file address.
 */
#include "utils/http_get.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>

#include "support/canned_http_server.h"
#include "support/unanswering_address.h"

namespace strandway {
namespace {

using End = HttpGetOutcome::End;
using testing::CannedHttpServer;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// Records what arrives; stops at a head status it is told to refuse, or
// once the body passes a number of bytes.
class Recorder : public HttpReceiver {
 public:
  // The head is stored before the verdict, so a refused head still counts as handed over: the 403
  // case expects one head and kStopped. The default refuse_status of 0 equals no HTTP status and
  // so refuses nothing.
  bool OnHead(const HttpHead& head) override {
    heads.push_back(head);
    return head.status != refuse_status;
  }
  // The piece is kept before the check, so the body may hold more than stop_after when this
  // returns false. With a limit of 1, the first piece that holds a byte already stops the
  // transfer.
  bool OnBody(const char* data, size_t size) override {
    body.append(data, size);
    return body.size() < stop_after;
  }

  long refuse_status = 0;
  size_t stop_after = std::string::npos;
  std::vector<HttpHead> heads;
  std::string body;
};

TEST(HttpGetTest, AnswersAndHowTheyEnd) {
  const std::string big(3 * 1000 * 1000, 'b');
  // The fourth value of /cut, /stall and /silent matches the body bytes their cases expect to
  // arrive: 1000, 1000 and 0 of 3,000,000.
  CannedHttpServer server({
      {"/file", {200, big, {{"Accept-Ranges", "bytes"}}}},
      {"/empty", {200, ""}},
      {"/moved", {302, "", {{"Location", "/file"}}}},
      {"/forbidden", {403, "<html>forbidden</html>"}},
      {"/cut", {200, big, {}, 1000, true}},
      {"/stall", {200, big, {}, 1000}},
      {"/silent", {200, big, {}, 0}},
  });
  ASSERT_TRUE(server.ready());
  testing::UnansweringAddress unanswering;
  ASSERT_TRUE(unanswering.ready());
  struct Case {
    const char* name;
    std::string url;
    long refuse_status;
    size_t stop_after;
    End want_end;
    long want_status;  // of the head handed over; 0: no head
    size_t want_body;
  };
  const std::vector<Case> cases = {
      {"whole file", server.Url("/file"), 0, std::string::npos, End::kComplete, 200, big.size()},
      {"empty body still shows its head", server.Url("/empty"), 0, std::string::npos,
       End::kComplete, 200, 0},
      {"redirect followed; only the final head", server.Url("/moved"), 0, std::string::npos,
       End::kComplete, 200, big.size()},
      {"refused at the head: no body", server.Url("/forbidden"), 403, std::string::npos,
       End::kStopped, 403, 0},
      {"stopped in the body", server.Url("/file"), 0, 1, End::kStopped, 200, 0},
      {"body cut short", server.Url("/cut"), 0, std::string::npos, End::kBodyBroken, 200, 1000},
      {"body stalls", server.Url("/stall"), 0, std::string::npos, End::kBodyBroken, 200, 1000},
      {"body never starts", server.Url("/silent"), 0, std::string::npos, End::kBodyBroken, 200, 0},
      {"nobody listening", testing::RefusingAddress(), 0, std::string::npos, End::kNoAnswer, 0, 0},
      {"nobody answering stalls too", unanswering.address(), 0, std::string::npos, End::kNoAnswer,
       0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Recorder recorder;
    recorder.refuse_status = c.refuse_status;
    recorder.stop_after = c.stop_after;
    HttpGetOptions options;
    options.stall_limit = 1s;
    const auto start = std::chrono::steady_clock::now();
    // Searching backwards from position 0 can match at the start only, so this is a prefix test.
    // Bare addresses get a scheme and a path to become full URLs.
    std::string url = c.url.rfind("http", 0) == 0 ? c.url : "http://" + c.url + "/x";
    HttpGetOutcome outcome = HttpGet(url, options, recorder);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_EQ(outcome.end, c.want_end) << outcome.error;
    if (c.want_status == 0) {
      EXPECT_TRUE(recorder.heads.empty());
    } else {
      ASSERT_EQ(recorder.heads.size(), 1u);
      EXPECT_EQ(recorder.heads[0].status, c.want_status);
    }
    // How much arrives before a stop depends on how the body is cut into pieces, so want_body is
    // not compared for a case with a limit.
    if (c.stop_after == std::string::npos) {
      EXPECT_EQ(recorder.body.size(), c.want_body);
    }
  }
}

TEST(HttpGetTest, HeadersAreFoundWhateverTheirCase) {
  const std::string big(8 * 1000 * 1000, 'b');
  CannedHttpServer server({{"/file", {200, big, {{"Accept-Ranges", "bytes"}}}}});
  Recorder recorder;
  ASSERT_EQ(HttpGet(server.Url("/file"), {}, recorder).end, End::kComplete);
  EXPECT_EQ(recorder.body, big);
  EXPECT_EQ(recorder.heads.at(0).Header("accept-ranges"), "bytes");
  EXPECT_EQ(recorder.heads.at(0).reason, "Canned");
}

TEST(HttpGetTest, RequestCarriesOnlyTheRange) {
  CannedHttpServer server({{"/file", {206, "rest"}}});
  Recorder recorder;
  HttpGetOptions options;
  options.range_from = 1000;
  HttpGetOutcome outcome = HttpGet(server.Url("/file"), options, recorder);
  ASSERT_EQ(outcome.end, End::kComplete);
  ASSERT_EQ(server.RequestHeads().size(), 1u);
  const std::string head = server.RequestHeads()[0];
  EXPECT_THAT(head, HasSubstr("Range: bytes=1000-"));
  EXPECT_THAT(head, ::testing::Not(HasSubstr("User-Agent")));
  EXPECT_THAT(outcome.request_headers, HasSubstr("Range: bytes=1000-"));
}

TEST(HttpGetTest, OnlyWebAddresses) {
  Recorder recorder;
  // This file exists on POSIX systems, so a transfer that accepted the scheme would show as a
  // body.
  EXPECT_EQ(HttpGet("file:///etc/passwd", {}, recorder).end, End::kNoAnswer);
  EXPECT_TRUE(recorder.body.empty());
}

}  // namespace
}  // namespace strandway
