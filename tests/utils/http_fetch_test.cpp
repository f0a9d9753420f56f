/*
 * Downloads from a local server into a file that already holds older content, and checks what each
 * outcome leaves on disk. EndlessServer supplies two bodies that do not end and two short ones,
 * SmallLimits sets the bounds they are measured against, and the test walks one table of paths
 * through both. The server must report that it is ready before a URL is fetched from it, and the
 * older file is written anew for each case, so no case leans on the one before.
 */
#include "utils/http_fetch.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <thread>

#include "support/engine_process.h"
#include "support/loopback_http_server.h"
#include "support/scratch_dir.h"

namespace strandway {
namespace {

using ::testing::HasSubstr;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr std::string_view kPng = "\x89PNG\r\n\x1A\n";

// Answers "/endless" with a body that never ends, "/trickle" with one that
// never ends and comes a few bytes at a time, "/png" and "/page" with short
// bodies: both start as the server's name for them.
class EndlessServer {
 public:
  EndlessServer() {
    httplib::Server& server = http_.server();
    server.Get("/endless", [](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider("image/png", [](size_t, httplib::DataSink& sink) {
        // Static, so the piece is built once and outlives the call. It has 8 + 65536 = 65544
        // bytes, so the fourth piece brings the body to 262176 bytes, just past the limit of
        // 262144.
        static const std::string piece = std::string(kPng) + std::string(64 * 1024, 'p');
        return sink.write(piece.data(), piece.size());
      });
    });
    server.Get("/trickle", [](const httplib::Request&, httplib::Response& response) {
      response.set_chunked_content_provider(
          "image/png", [](size_t offset, httplib::DataSink& sink) {
            // One byte per 5 ms makes some 60 bytes in the 300 ms allowed, so this body runs into
            // the time limit long before the byte limit. The signature goes out whole at offset 0,
            // or the start would be refused first.
            std::this_thread::sleep_for(5ms);
            return offset == 0 ? sink.write(kPng.data(), kPng.size()) : sink.write("p", 1);
          });
    });
    server.Get("/png", [](const httplib::Request&, httplib::Response& response) {
      response.set_content(std::string(kPng) + "image", "image/png");
    });
    server.Get("/page", [](const httplib::Request&, httplib::Response& response) {
      response.set_content("<html>not here</html>", "text/html");
    });
    started_ = http_.Start();
  }
  bool ready() const { return started_; }
  std::string Url(const std::string& path) const { return http_.Url(path); }

 private:
  testing::LoopbackHttpServer http_;
  bool started_ = false;
};

FetchLimits SmallLimits() {
  FetchLimits limits;
  limits.most_bytes = 256 * 1024;
  limits.most_time = 300ms;
  // The comparison holds only for a start of exactly eight bytes, so judged_bytes has to be the
  // length of the same signature.
  limits.accepts_start = [](std::string_view start) { return start == kPng; };
  limits.judged_bytes = kPng.size();
  limits.kind = "a PNG image";
  return limits;
}

// A body beyond a limit, or one whose start is refused, keeps nothing: the
// older file stays and no partial file is left.
TEST(HttpFetchTest, BodiesBeyondTheLimitsOrOfAnotherKindAreNotKept) {
  EndlessServer server;
  ASSERT_TRUE(server.ready());
  testing::ScratchDir dir;
  struct Case {
    const char* path;
    std::string want_error;  // empty: the body is kept
  };
  const Case cases[] = {
      {"/endless", "the body is longer than 262144 bytes"},
      {"/trickle", "the download did not end within 300 ms"},
      {"/page", "the body is not a PNG image (it starts with 3c 68 74 6d 6c 3e 6e 6f)"},
      {"/png", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const std::string file = dir.path() + "/thumbs/t.png";
    fs::create_directories(dir.path() + "/thumbs");
    std::ofstream(file, std::ios::trunc) << "older image";
    const auto start = std::chrono::steady_clock::now();
    std::optional<FetchFailure> failure = FetchToFile(server.Url(c.path), file, SmallLimits());
    // Far above the 300 ms limit, to catch a fetch that badly overruns it without failing on a
    // slow machine.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
    EXPECT_FALSE(fs::exists(file + ".part"));
    if (c.want_error.empty()) {
      EXPECT_FALSE(failure.has_value()) << failure->error.message();
      EXPECT_EQ(testing::ReadFile(file), std::string(kPng) + "image");
      continue;
    }
    ASSERT_TRUE(failure.has_value());
    // A refused start is reported at the same step as a broken limit. For "/page" the message
    // lists the eight bytes judged, which spell "<html>no".
    EXPECT_EQ(failure->step, FetchStep::kReadBody);
    EXPECT_EQ(failure->error.message(), c.want_error);
    EXPECT_EQ(testing::ReadFile(file), "older image");
  }
}

}  // namespace
}  // namespace strandway
