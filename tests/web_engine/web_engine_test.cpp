// `strandway web` as a user runs it: the real engine with a resolver beside
// it, the web front end started on a port the system picks, and an HTTP
// client in the browser's place: downloads added through the API, the
// refusals that protect it, the files it serves, its live events, and an
// engine that stops and comes back.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <signal.h>
#include <sys/resource.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "models/base64.h"
#include "operations/media_refresh.h"
#include "support/child_process.h"
#include "support/command_line_fixture.h"
#include "support/engine_process.h"
#include "support/media_http_server.h"
#include "support/poll.h"
#include "support/raw_connection.h"

namespace strandway::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Json = nlohmann::json;
using namespace std::chrono_literals;

constexpr size_t kMiB = 1024 * 1024;

// The search moves on by one character after a match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// Lets this process hold as many connections as its hard limit allows.
void RaiseOpenFileLimit() {
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// Clients that hold connections to the web front end without ever finishing
// a request: they send nothing, or the head of a request a line at a time,
// or a body a byte at a time, each once a second from a task of its own
// until destroyed.
class SlowClients {
 public:
  enum class Kind { kSilent, kHead, kBody };

  SlowClients(int port, std::string host) : port_(port), host_(std::move(host)) {
    trickling_ = std::thread([this] {
      std::unique_lock lock(mu_);
      for (int round = 0; !stopping_; ++round) {
        if (woken_.wait_for(lock, 1s, [this] { return stopping_; })) break;
        for (const auto& [kind, connection] : connections_) {
          if (kind == Kind::kHead)
            connection->Send("X-Line-" + std::to_string(round) + ": slow\r\n");
          if (kind == Kind::kBody) connection->Send("x");
        }
      }
    });
  }
  ~SlowClients() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    woken_.notify_all();
    trickling_.join();
  }

  // Opens `count` more of `kind`; false when one could not connect.
  bool Open(size_t count, Kind kind) {
    std::lock_guard lock(mu_);
    for (size_t n = 0; n < count; ++n) {
      auto connection = std::make_unique<RawConnection>(port_);
      if (!connection->connected()) return false;
      if (kind == Kind::kHead) {
        connection->Send("GET /api/library HTTP/1.1\r\nHost: " + host_ + "\r\n");
      }
      if (kind == Kind::kBody) {
        connection->Send("POST /api/add HTTP/1.1\r\nHost: " + host_ +
                         "\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n{");
      }
      connections_.emplace_back(kind, std::move(connection));
    }
    return true;
  }

  // How many of them the server has closed, waiting at most `bound` for
  // all.
  size_t WaitUntilClosed(std::chrono::milliseconds bound) {
    std::vector<RawConnection*> connections;
    {
      // They trickle on meanwhile.
      std::lock_guard lock(mu_);
      for (const auto& [kind, connection] : connections_) connections.push_back(connection.get());
    }
    const auto deadline = std::chrono::steady_clock::now() + bound;
    // A byte the server never sends: reads until it closes.
    const std::string never(1, '\0');
    size_t closed = 0;
    for (RawConnection* connection : connections) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      closed += connection->ReadUntil(never, std::max(left, 1ms)).closed;
    }
    return closed;
  }

 private:
  const int port_;
  const std::string host_;
  std::mutex mu_;
  std::condition_variable woken_;
  std::vector<std::pair<Kind, std::unique_ptr<RawConnection>>> connections_;  // guarded by mu_
  bool stopping_ = false;                                                     // guarded by mu_
  std::thread trickling_;
};

// An event stream of the web front end read on a task of its own until it
// is destroyed.
class EventStreamReader {
 public:
  // The thread starts in the constructor's body, not in the initialiser list, because it uses the
  // mutex, text and event list declared after it. By then all members exist.
  EventStreamReader(int port, httplib::Headers headers) : client_("127.0.0.1", port) {
    // A stream that stays silent for this long ends the request, and nothing more is collected
    // after that.
    client_.set_read_timeout(60s);
    reading_ = std::thread([this, headers] {
      client_.Get("/api/events", headers, [this](const char* data, size_t length) {
        std::lock_guard lock(mu_);
        // A piece may hold part of an event or several at once. scanned_ marks where the first
        // unfinished event begins: after "a\n\nb" has arrived, "a" is stored, scanned_ is 3 and
        // "b" waits for more. Events completed by the same piece get almost the same time.
        text_.append(data, length);
        // An event's end, and when it came.
        for (size_t at = text_.find("\n\n", scanned_); at != std::string::npos;
             at = text_.find("\n\n", at + 2)) {
          events_.push_back(
              {std::chrono::steady_clock::now(), text_.substr(scanned_, at - scanned_)});
          scanned_ = at + 2;
        }
        // Returning true keeps the request going; the reader itself ends it through the
        // destructor.
        return true;
      });
    });
  }
  // Stopping the client has to come first: it makes the open request return. Joining first would
  // wait for a stream that the server may keep open.
  ~EventStreamReader() {
    client_.stop();
    reading_.join();
  }

  // Returns a copy made under the lock, as the reading thread may append at any moment.
  std::string Text() const {
    std::lock_guard lock(mu_);
    return text_;
  }
  // Each event received so far, with the time it came.
  struct Event {
    std::chrono::steady_clock::time_point at;
    std::string text;
  };
  std::vector<Event> Events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // Searches all text since the stream was opened, so a part that came before this call counts as
  // well.
  bool WaitFor(const std::string& part, std::chrono::milliseconds bound) const {
    return PollUntil([&] { return Text().find(part) != std::string::npos; }, bound);
  }

 private:
  httplib::Client client_;
  std::thread reading_;
  mutable std::mutex mu_;
  std::string text_;
  // Offset in text_ just past the last complete event; guarded by mu_ like the text and the
  // events.
  size_t scanned_ = 0;
  std::vector<Event> events_;
};

class WebEngineTest : public CommandLineFixture {
 protected:
  // The base class goes first because StartWeb waits for a connection to the engine. StartWeb
  // comes last: a fatal failure inside it returns from that function alone, and GoogleTest then
  // skips the test body.
  void SetUp() override {
    CommandLineFixture::SetUp();
    ASSERT_TRUE(media_.ready());
    StartWeb();
  }

  void TearDown() override {
    if (web_) {
      web_->Signal(SIGINT);
      EXPECT_EQ(web_->WaitForExit(20s), 0) << web_->Stdout() << web_->Stderr();
      if (engine_) {
        // It unregistered as often as it registered (a one-way call that the
        // engine may take a moment after the page has ended).
        auto balanced = [&] {
          const std::string log = engine_->Stderr();
          return Count(log, "Unregist client invoked:") == Count(log, "Regist client invoked:");
        };
        EXPECT_TRUE(PollUntil(balanced, 10s)) << engine_->Stderr();
      }
    }
    CommandLineFixture::TearDown();
  }

  // Starts `strandway web --port 0` and reads the address it printed, then
  // waits until it has connected to the engine.
  void StartWeb() {
    // Port 0 lets the system pick a free port, so the real one has to be read from the output.
    web_ = std::make_unique<ChildProcess>(
        std::vector<std::string>{STRANDWAY_CLI_PATH, "web", "--port", "0"}, work_, "web");
    // The address is read after this later text has appeared, so its line is complete by then.
    ASSERT_TRUE(web_->WaitForStdout("Ctrl+C ends.", 20s)) << web_->Stdout() << web_->Stderr();
    std::smatch match;
    // The match refers to characters of this string, which must therefore outlive the reading of
    // port and token below.
    const std::string out = web_->Stdout();
    ASSERT_TRUE(std::regex_search(
        out, match, std::regex("^http://127\\.0\\.0\\.1:([0-9]+)/\\?token=([0-9a-f]{64})\n")))
        << out;
    port_ = std::stoi(match[1].str());
    token_ = match[2].str();
    ASSERT_TRUE(EngineConnected(true, 20s)) << web_->Stdout() << web_->Stderr();
  }

  // Each call makes a client of its own, so requests share no connection, and a test sends just
  // the headers it passes.
  httplib::Client Client() const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(30s);
    return client;
  }
  httplib::Headers Token() const { return {{"X-Strandway-Token", token_}}; }
  std::string Host() const { return "127.0.0.1:" + std::to_string(port_); }

  // A request for the library, as a page makes it, is answered within 2 s.
  void ExpectARequestAnsweredAtOnce() {
    httplib::Client client("127.0.0.1", port_);
    client.set_connection_timeout(3s);
    client.set_read_timeout(3s);
    const auto start = std::chrono::steady_clock::now();
    httplib::Result answer = client.Get("/api/library", Token());
    const auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(answer) << answer.error();
    EXPECT_EQ(answer->status, 200);
    EXPECT_LT(took, 2s);
  }

  // Gives null when there is no answer or a status other than 200, and a discarded value when the
  // body is not JSON, because parsing is told not to throw. Both fail is_object(), which callers
  // check before they look inside.
  Json Library() const {
    httplib::Result answer = Client().Get("/api/library", Token());
    if (!answer || answer->status != 200) return Json();
    return Json::parse(answer->body, nullptr, false);
  }

  // Waiting for false needs an answered request too: the front end has to go on serving its
  // library while the engine is away. No answer counts as neither state.
  bool EngineConnected(bool connected, std::chrono::milliseconds bound) const {
    return PollUntil(
        [&] {
          Json library = Library();
          return library.is_object() && library["engine"]["connected"] == connected;
        },
        bound);
  }

  // The record of `page` once its status is `status`, waiting at most
  // `bound`; null when it does not come to that.
  Json WaitForRecord(const std::string& page, const std::string& status,
                     std::chrono::milliseconds bound) const {
    // Filled by the poll below when a record matches. The poll's own result is not needed, since a
    // time-out leaves this null.
    Json found;
    PollUntil(
        [&] {
          Json library = Library();
          if (!library.is_object()) return false;
          for (const Json& record : library["records"]) {
            // Page and status must match in the same reading of the library. A status that comes
            // and goes between two polls is missed, so tests wait for states that last.
            if (record["page"] == page && record["status"] == status) {
              found = record;
              return true;
            }
          }
          return false;
        },
        bound);
    return found;
  }

  // Takes its headers from the caller instead of adding the token, so that the refusal tests can
  // leave it out, alter it or add to it.
  httplib::Result Post(const std::string& path, const Json& body, httplib::Headers headers) const {
    return Client().Post(path.c_str(), headers, body.dump(), "application/json");
  }

  // The answer tells whether the addition was accepted, not whether the download worked; that is
  // seen with WaitForRecord.
  httplib::Result AddPage(const std::string& page) const {
    return Post("/api/add", {{"addresses", page}}, Token());
  }

  MediaHttpServer media_;
  std::unique_ptr<ChildProcess> web_;
  // 0 until StartWeb has read the real port, which also goes into the cookie's name and the Host
  // header.
  int port_ = 0;
  std::string token_;
};

TEST_F(WebEngineTest, AnAddedFileFinishesAndIsServedWholeAndInRanges) {
  // 3 MiB are 3145728 bytes, the total that the Content-Range values below repeat.
  const std::string content = TestBytes(3 * kMiB, 7);
  MediaHttpServer::File file(content);
  file.content_type = "video/mp4";
  media_.Serve("/media/demo.mp4", file);
  const std::string page = media_.Url("/media/demo.mp4");

  httplib::Result added = AddPage(page);
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, 202) << added->body;
  const Json record = WaitForRecord(page, "FINISHED", 60s);
  ASSERT_TRUE(record.is_object()) << Library().dump(2) << web_->Stdout();
  EXPECT_EQ(record["title"], "demo");
  EXPECT_EQ(record["length"], 3 * kMiB);
  EXPECT_EQ(record["fraction"], 1.0);
  EXPECT_EQ(record["file"], true);
  EXPECT_EQ(record["path"], work_ + "/demo.mp4");
  EXPECT_EQ(ReadFile(work_ + "/demo.mp4"), content);
  // Files are requested by the id of their record, not by path or title.
  const std::string id = record["id"];

  httplib::Result whole = Client().Get(("/files/" + id).c_str(), Token());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  // Compared inside EXPECT_TRUE so that a failure prints the size and not megabytes of content.
  EXPECT_TRUE(whole->body == content) << whole->body.size();
  EXPECT_EQ(whole->get_header_value("Content-Type"), "video/mp4");
  EXPECT_THAT(whole->get_header_value("Content-Disposition"), StartsWith("inline;"));
  EXPECT_EQ(whole->get_header_value("X-Content-Type-Options"), "nosniff");
  // With this policy a browser that opens the file as a document gives it an origin of its own and
  // runs no scripts in it.
  EXPECT_EQ(whole->get_header_value("Content-Security-Policy"), "sandbox");
  EXPECT_EQ(whole->get_header_value("Accept-Ranges"), "bytes");

  httplib::Headers range = Token();
  // Both ends of a byte range are inclusive, so this asks for exactly 1,000,000 bytes.
  range.emplace("Range", "bytes=1000000-1999999");
  httplib::Result part = Client().Get(("/files/" + id).c_str(), range);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_TRUE(part->body == content.substr(1000000, 1000000)) << part->body.size();
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 1000000-1999999/3145728");
  EXPECT_EQ(part->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(part->get_header_value("Content-Security-Policy"), "sandbox");

  // The tail, as a player asks for it.
  range = Token();
  // A range without a first number counts from the end: the last 100 bytes, from offset 3145628.
  // The headers were rebuilt from Token() because emplace adds to a multimap, and the earlier
  // Range would be sent along.
  range.emplace("Range", "bytes=-100");
  part = Client().Get(("/files/" + id).c_str(), range);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_TRUE(part->body == content.substr(content.size() - 100));
  // A last byte past the end is the end.
  range = Token();
  range.emplace("Range", "bytes=3145700-4000000");
  part = Client().Get(("/files/" + id).c_str(), range);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  // The end is cut to the last byte, 3145727, which leaves 28 bytes.
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 3145700-3145727/3145728");
  EXPECT_TRUE(part->body == content.substr(3145700));
  // Nothing of the file.
  range = Token();
  range.emplace("Range", "bytes=4000000-");
  part = Client().Get(("/files/" + id).c_str(), range);
  ASSERT_TRUE(part);
  // The start lies past the last byte, so no part can be given. The 416 answer names the size with
  // an asterisk in place of the range.
  EXPECT_EQ(part->status, 416);
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes */3145728");
  // Several ranges: the whole file.
  range = Token();
  range.emplace("Range", "bytes=0-9,20-29");
  part = Client().Get(("/files/" + id).c_str(), range);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 200);
  EXPECT_TRUE(part->body == content);
}

// The library the page shows learns of each addition, however soon after
// another it comes.
// The user moves the movie folder: the file downloaded before stays the
// record's own, still served and removed with the record.
TEST_F(WebEngineTest, ADownloadMadeBeforeTheMovieFolderMovedIsServedAndRemoved) {
  const std::string content = TestBytes(256 * 1024, 8);
  media_.Serve("/media/early.mp4", MediaHttpServer::File(content));
  const std::string page = media_.Url("/media/early.mp4");
  ASSERT_EQ(AddPage(page)->status, 202);
  const Json record = WaitForRecord(page, "FINISHED", 60s);
  ASSERT_TRUE(record.is_object()) << Library().dump(2);
  const std::string id = record["id"];
  const std::string path = record["path"];
  ASSERT_EQ(path, work_ + "/early.mp4");

  const std::string elsewhere = work_ + "-elsewhere";
  std::filesystem::create_directories(elsewhere);
  ASSERT_EQ(Post("/api/settings", {{"movie_folder", elsewhere}}, Token())->status, 202);
  ASSERT_TRUE(PollUntil(
      [&] {
        httplib::Result settings = Client().Get("/api/settings", Token());
        return settings && settings->status == 200 &&
               Json::parse(settings->body, nullptr, false)["movie_folder"] == elsewhere;
      },
      10s));
  httplib::Result file = Client().Get(("/files/" + id).c_str(), Token());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_TRUE(file->body == content) << file->body.size();

  ASSERT_EQ(Post("/api/remove", {{"ids", {id}}, {"files", true}}, Token())->status, 202);
  EXPECT_TRUE(PollUntil([&] { return Library()["records"].empty(); }, 10s)) << Library().dump(2);
  EXPECT_TRUE(PollUntil([&] { return !std::filesystem::exists(path); }, 10s)) << path;
}

// The library the page shows learns of each addition, however soon after
// another it comes.
TEST_F(WebEngineTest, AdditionsInQuickSuccessionAllShow) {
  std::vector<std::string> pages;
  for (const char* name : {"one", "two", "three"}) {
    // The three files have the same bytes; their names and addresses alone tell them apart.
    MediaHttpServer::File file(TestBytes(1000, 3));
    file.content_type = "video/mp4";
    media_.Serve(std::string("/media/") + name + ".mp4", file);
    pages.push_back(media_.Url(std::string("/media/") + name + ".mp4"));
  }
  ASSERT_TRUE(AddPage(pages[0]));
  // The first download finishes before the others are added, so those two, sent back to back, meet
  // a library that already has a record.
  ASSERT_TRUE(WaitForRecord(pages[0], "FINISHED", 60s).is_object()) << Library().dump(2);
  ASSERT_TRUE(AddPage(pages[1]));
  ASSERT_TRUE(AddPage(pages[2]));
  for (const std::string& page : {pages[1], pages[2]}) {
    EXPECT_TRUE(WaitForRecord(page, "FINISHED", 30s).is_object()) << page << Library().dump(2);
  }
}

TEST_F(WebEngineTest, RefusedRequestsChangeNothing) {
  media_.Serve("/media/never.mp4", MediaHttpServer::File(TestBytes(kMiB, 8)));
  const std::string page = media_.Url("/media/never.mp4");
  const Json body = {{"addresses", page}};

  // A name that DNS rebinding points at this machine, with or without the
  // token.
  httplib::Headers rebound = Token();
  rebound.emplace("Host", "evil.example:" + std::to_string(port_));
  httplib::Result answer = Post("/api/add", body, rebound);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  answer = Client().Get("/api/library", rebound);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  answer = Client().Get(("/?token=" + token_).c_str(),
                        {{"Host", "evil.example:" + std::to_string(port_)}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  EXPECT_EQ(answer->get_header_value("Set-Cookie"), "");
  EXPECT_THAT(answer->body, Not(HasSubstr(token_)));

  // No token, a wrong one, or only the cookie (which a browser sends along
  // with another site's requests too).
  answer = Post("/api/add", body, {});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  answer = Post("/api/add", body, {{"X-Strandway-Token", std::string(64, '0')}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  answer = Post("/api/add", body,
                {{"Cookie", "strandway_token_" + std::to_string(port_) + "=" + token_}});
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  answer = Client().Get("/api/library");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  answer = Client().Get("/");
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  EXPECT_THAT(answer->body, Not(HasSubstr(token_)));

  // Another site's page that somehow has the token.
  httplib::Headers cross_origin = Token();
  cross_origin.emplace("Origin", "http://evil.example");
  answer = Post("/api/add", body, cross_origin);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);
  cross_origin = Token();
  cross_origin.emplace("Origin", "null");
  answer = Post("/api/settings", {{"max_downloads", 7}}, cross_origin);
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 403);

  // Records and files the library does not have.
  answer = Post("/api/remove", {{"ids", {"0a1b2c3d-0000-4000-8000-000000000000"}}}, Token());
  ASSERT_TRUE(answer);
  EXPECT_EQ(answer->status, 404);
  for (const char* path : {"/files/0a1b2c3d-0000-4000-8000-000000000000", "/thumbnails/unknown",
                           "/files/..%2F..%2Fetc%2Fpasswd", "/files/../../etc/passwd",
                           "/files//etc/passwd", "/files/"}) {
    answer = Client().Get(path, Token());
    ASSERT_TRUE(answer) << path;
    EXPECT_EQ(answer->status, 404) << path;
    EXPECT_THAT(answer->body, Not(HasSubstr("root:"))) << path;
  }

  // Refusals are whole, whatever range was asked for, and claim none.
  for (const char* range : {"bytes=0-4", "bytes=3-", "bytes=-2", "bytes=0-1,3-4"}) {
    SCOPED_TRACE(range);
    for (const bool with_token : {true, false}) {
      httplib::Headers headers = with_token ? Token() : httplib::Headers();
      headers.emplace("Range", range);
      for (const char* path : {"/files/0a1b2c3d-0000-4000-8000-000000000000", "/thumbnails/unknown",
                               "/no-such-page"}) {
        answer = Client().Get(path, headers);
        ASSERT_TRUE(answer) << path;
        EXPECT_EQ(answer->status, with_token ? 404 : 403) << path;
        EXPECT_FALSE(answer->has_header("Content-Range")) << path;
        const Json refusal = Json::parse(answer->body, nullptr, false);
        EXPECT_TRUE(refusal.is_object() && refusal.contains("error")) << path << answer->body;
      }
    }
  }

  // Nothing reached the engine: no record, no download, the same settings.
  std::this_thread::sleep_for(1s);
  const Json library = Library();
  EXPECT_TRUE(library["records"].empty()) << library.dump(2);
  EXPECT_NE(library["config"]["max_downloads"], 7);
  EXPECT_TRUE(media_.Requests().empty());
  EXPECT_THAT(engine_->Stderr(), Not(HasSubstr("Add media with url:")));
}

TEST_F(WebEngineTest, ThePageSetsTheCookieThatReadsUseAndAllowsOnlyItsOwnScripts) {
  httplib::Result page = Client().Get(("/?token=" + token_).c_str());
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  EXPECT_THAT(page->get_header_value("Content-Type"), StartsWith("text/html"));
  const std::string policy = page->get_header_value("Content-Security-Policy");
  // Everything not listed is forbidden by default. Without 'unsafe-inline', script placed directly
  // in the markup does not run either.
  EXPECT_THAT(policy, HasSubstr("default-src 'none'"));
  EXPECT_THAT(policy, HasSubstr("script-src 'self'"));
  EXPECT_THAT(policy, HasSubstr("style-src 'self'"));
  EXPECT_THAT(policy, Not(HasSubstr("unsafe-inline")));
  const std::string cookie = page->get_header_value("Set-Cookie");
  // Browsers share cookies between all ports of a host, so the port in the name keeps two front
  // ends from overwriting each other's token.
  EXPECT_THAT(cookie, StartsWith("strandway_token_" + std::to_string(port_) + "=" + token_ + ";"));
  // HttpOnly hides the cookie from scripts, and SameSite=Strict keeps browsers from sending it
  // with requests that come from other sites.
  EXPECT_THAT(cookie, HasSubstr("HttpOnly"));
  EXPECT_THAT(cookie, HasSubstr("SameSite=Strict"));
  // The page carries the token for its own requests.
  EXPECT_THAT(page->body, HasSubstr(token_));
  EXPECT_THAT(page->body, HasSubstr("src=\"/assets/app.js\""));

  // A browser returns just the name and value, so the attributes after the first semicolon are cut
  // off.
  const httplib::Headers by_cookie = {{"Cookie", cookie.substr(0, cookie.find(';'))}};
  httplib::Result library = Client().Get("/api/library", by_cookie);
  ASSERT_TRUE(library);
  EXPECT_EQ(library->status, 200);
  // Loaded again later with the cookie alone, as a reload does.
  page = Client().Get("/", by_cookie);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_THAT(page->body, HasSubstr(token_));
  // Also under its other name.
  httplib::Headers localhost = by_cookie;
  localhost.emplace("Host", "localhost:" + std::to_string(port_));
  page = Client().Get("/", localhost);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);

  // The assets are asked for without token or cookie and must be served all the same.
  for (const char* asset : {"/assets/app.js", "/assets/app.css"}) {
    httplib::Result answer = Client().Get(asset);
    ASSERT_TRUE(answer) << asset;
    EXPECT_EQ(answer->status, 200) << asset;
    EXPECT_EQ(answer->get_header_value("X-Content-Type-Options"), "nosniff");
  }
  httplib::Result script = Client().Get("/assets/app.js");
  EXPECT_THAT(script->get_header_value("Content-Type"), StartsWith("text/javascript"));
  // Text from the server goes into the page as text only.
  EXPECT_THAT(script->body, Not(HasSubstr("innerHTML")));
  EXPECT_THAT(script->body, Not(HasSubstr("insertAdjacentHTML")));
  EXPECT_THAT(script->body, Not(HasSubstr("document.write")));
}

TEST_F(WebEngineTest, EventsTellTheEngineStateAndEachDownloadsProgress) {
  // Signed in by cookie, because a browser's EventSource cannot add headers of its own.
  EventStreamReader events(port_,
                           {{"Cookie", "strandway_token_" + std::to_string(port_) + "=" + token_}});
  // The engine's present state must arrive without any change to trigger it. Waiting for it before
  // adding the download also makes sure the stream is open for all of its updates.
  ASSERT_TRUE(events.WaitFor("event: engine\ndata: {\"connected\":true}\n\n", 10s))
      << events.Text();
  const std::string content = TestBytes(2 * kMiB, 9);
  // Slow enough to report progress on the way.
  MediaHttpServer::File file(content, kMiB);
  file.content_type = "video/mp4";
  media_.Serve("/media/slow.mp4", file);
  const std::string page = media_.Url("/media/slow.mp4");
  ASSERT_EQ(AddPage(page)->status, 202);

  ASSERT_TRUE(events.WaitFor("\"status\":\"FINISHED\"", 60s)) << events.Text();
  const std::string text = events.Text();
  EXPECT_THAT(text, HasSubstr("event: library\n"));
  EXPECT_THAT(text, HasSubstr("\"status\":\"DOWNLOADING\""));
  // Each record event is one record as the library gives it.
  std::regex record_event("event: record\ndata: (.*)\n\n");
  size_t with_page = 0;
  // The dot does not match a line break, so one match cannot run over several events.
  for (auto it = std::sregex_iterator(text.begin(), text.end(), record_event);
       it != std::sregex_iterator(); ++it) {
    const Json record = Json::parse((*it)[1].str(), nullptr, false);
    ASSERT_TRUE(record.is_object()) << (*it)[1].str();
    // The comparison adds 1 or 0; records of other pages are parsed but not counted.
    with_page += record["page"] == page;
  }
  // At least one update on the way and one at the end. It also keeps the rate check below from
  // passing merely because there was nothing to count.
  EXPECT_GE(with_page, 2u);
  // At most ten updates of the download in any second (one more for
  // delivery jitter at a window's edges).
  std::vector<std::chrono::steady_clock::time_point> updates;
  for (const EventStreamReader::Event& event : events.Events()) {
    // The page is looked for as JSON text, which works because its address has no characters that
    // JSON escapes.
    if (event.text.rfind("event: record\n", 0) == 0 &&
        event.text.find("\"page\":\"" + page + "\"") != std::string::npos) {
      updates.push_back(event.at);
    }
  }
  // A window of one second is opened at each update in turn, and the updates inside it are
  // counted, itself included. For updates at 0, 0.4, 0.9 and 1.1 seconds, the first window counts
  // 3 and the second also 3.
  for (size_t i = 0; i < updates.size(); ++i) {
    size_t in_second = 0;
    for (size_t j = i; j < updates.size() && updates[j] - updates[i] < 1s; ++j) ++in_second;
    EXPECT_LE(in_second, 11u) << "from update " << i << " of " << updates.size();
  }
}

TEST_F(WebEngineTest, SurvivesTheEngineStoppingAndRegistersAgainWhenItIsBack) {
  media_.Serve("/media/first.mp4", MediaHttpServer::File(TestBytes(kMiB, 10)));
  const std::string first = media_.Url("/media/first.mp4");
  ASSERT_EQ(AddPage(first)->status, 202);
  ASSERT_TRUE(WaitForRecord(first, "FINISHED", 60s).is_object());

  EventStreamReader events(port_,
                           {{"Cookie", "strandway_token_" + std::to_string(port_) + "=" + token_}});
  ASSERT_TRUE(events.WaitFor("{\"connected\":true}", 10s)) << events.Text();
  // Just the engine stops here. The front end is the same process throughout, so the port, the
  // token and the open event stream stay valid.
  StopEngine();
  ASSERT_TRUE(EngineConnected(false, 10s)) << web_->Stdout();
  EXPECT_TRUE(events.WaitFor("event: engine\ndata: {\"connected\":false}", 5s)) << events.Text();
  EXPECT_THAT(web_->Stdout(), HasSubstr("The engine went away; waiting for it to come back.\n"));
  // Changes are refused, and said to be, while the engine is away.
  httplib::Result refused = AddPage(first);
  ASSERT_TRUE(refused);
  // 503 tells a temporary lack of the engine apart from the 403 of a refused request.
  EXPECT_EQ(refused->status, 503);
  EXPECT_THAT(refused->body, HasSubstr("not running"));

  StartEngine();
  ASSERT_TRUE(EngineConnected(true, 20s)) << web_->Stdout();
  EXPECT_TRUE(events.WaitFor("event: engine\ndata: {\"connected\":true}", 5s));
  // This is the log of the engine now running; seeing the line there shows that the front end
  // registered anew and did not merely reconnect.
  EXPECT_TRUE(engine_->WaitForStderr("Regist client invoked:"));
  // The library as the engine keeps it, and additions work again.
  EXPECT_TRUE(WaitForRecord(first, "FINISHED", 10s).is_object());
  media_.Serve("/media/second.mp4", MediaHttpServer::File(TestBytes(kMiB, 11)));
  const std::string second = media_.Url("/media/second.mp4");
  ASSERT_EQ(AddPage(second)->status, 202);
  EXPECT_TRUE(WaitForRecord(second, "FINISHED", 60s).is_object()) << Library().dump(2);
}

TEST_F(WebEngineTest, PauseStartAndSettingsReachTheEngine) {
  const std::string content = TestBytes(2 * kMiB, 13);
  // The content is eight times the second argument, the file's speed, which leaves time to see it
  // downloading and pause it before it ends.
  MediaHttpServer::File file(content, 256 * 1024);
  file.content_type = "video/mp4";
  media_.Serve("/media/long.mp4", file);
  const std::string page = media_.Url("/media/long.mp4");
  ASSERT_EQ(AddPage(page)->status, 202);
  Json record = WaitForRecord(page, "DOWNLOADING", 30s);
  ASSERT_TRUE(record.is_object()) << Library().dump(2);
  const std::string id = record["id"];

  // The inner braces make a JSON array with one id, as the API takes a list.
  ASSERT_EQ(Post("/api/pause", {{"ids", {id}}}, Token())->status, 202);
  ASSERT_TRUE(WaitForRecord(page, "PAUSE", 10s).is_object()) << Library().dump(2);
  // Paused, it stays so.
  std::this_thread::sleep_for(500ms);
  // Checked again after half a second, since a status that had merely flickered to PAUSE would
  // have changed by now.
  ASSERT_TRUE(WaitForRecord(page, "PAUSE", 1s).is_object());
  // Speed 0 has to mean unlimited and not halted, as the file must finish within 30 seconds after
  // the restart.
  media_.SetSpeed("/media/long.mp4", 0);
  ASSERT_EQ(Post("/api/start", {{"ids", {id}}}, Token())->status, 202);
  record = WaitForRecord(page, "FINISHED", 30s);
  ASSERT_TRUE(record.is_object()) << Library().dump(2);
  // Comparing the whole content shows that what came before the pause and what came after it were
  // joined correctly.
  EXPECT_EQ(ReadFile(record["path"]), content);

  httplib::Result changed = Post("/api/settings", {{"max_downloads", 5}}, Token());
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 202) << changed->body;
  // 202 means just accepted; the change has to travel to the engine and back, so the settings are
  // polled until they show it.
  EXPECT_TRUE(PollUntil(
      [&] {
        httplib::Result settings = Client().Get("/api/settings", Token());
        return settings && settings->status == 200 &&
               Json::parse(settings->body, nullptr, false)["max_downloads"] == 5;
      },
      10s));
  // The settings not given keep their values.
  const Json settings = Json::parse(Client().Get("/api/settings", Token())->body);
  // The request named max_downloads alone, so the other settings must not fall back to something
  // else or be cleared by it.
  EXPECT_EQ(settings["output_format"], "Mp4");
  EXPECT_EQ(settings["movie_folder"], "");
  httplib::Result refused = Post("/api/settings", {{"movie_folder", "relative/folder"}}, Token());
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 400);
  EXPECT_THAT(refused->body, HasSubstr("absolute path"));
}

TEST_F(WebEngineTest, OpenStartsTheBrowserAtTheAddressAndATakenPortIsRefused) {
  // A browser that notes the address it was given.
  const std::string programs = dir_.path() + "/programs";
  std::filesystem::create_directories(programs);
  const std::string opened = dir_.path() + "/opened";
  std::ofstream(programs + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " + opened + "\n";
  std::filesystem::permissions(programs + "/xdg-open", std::filesystem::perms::owner_all);
  const std::string path = std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin";
  ::setenv("PATH", (programs + ":" + path).c_str(), 1);
  // The child takes its environment when it starts, so PATH is changed just around this line and
  // restored right after. This front end runs beside the one from SetUp, on a port of its own.
  ChildProcess second({STRANDWAY_CLI_PATH, "web", "--port", "0", "--open"}, work_, "second");
  ::setenv("PATH", path.c_str(), 1);
  ASSERT_TRUE(second.WaitForStdout("Ctrl+C ends.", 20s)) << second.Stderr();
  const std::string address = second.Stdout().substr(0, second.Stdout().find('\n'));
  EXPECT_THAT(address, StartsWith("http://127.0.0.1:"));
  // The whole file must be the address and one line break, which also shows that the browser got a
  // single argument. It runs on its own, so its file may appear a little later.
  EXPECT_TRUE(PollUntil([&] { return ReadFile(opened) == address + "\n"; }, 10s))
      << ReadFile(opened);
  second.Signal(SIGINT);
  EXPECT_EQ(second.WaitForExit(20s), 0) << second.Stderr();

  // The port of the first one.
  ChildProcess third({STRANDWAY_CLI_PATH, "web", "--port", std::to_string(port_)}, work_, "third");
  // The front end started in SetUp still holds this port, so the third has to give up by itself
  // with status 1.
  EXPECT_EQ(third.WaitForExit(20s), 1);
  EXPECT_THAT(third.Stderr(), HasSubstr("Cannot listen on 127.0.0.1:" + std::to_string(port_)));
  // No address may be printed for a server that is not listening.
  EXPECT_EQ(third.Stdout(), "");
}

// Clients that send slowly or not at all hold no worker: a normal request
// is answered at once beside them, and each is cut off within the bound of
// a request's reading (or of an idle connection).
TEST_F(WebEngineTest, SlowClientsLeaveWorkersForRequestsAndAreCutOff) {
  RaiseOpenFileLimit();
  SlowClients slow(port_, Host());
  // As many as there are workers, then more, and idle ones.
  const std::vector<std::vector<std::pair<SlowClients::Kind, size_t>>> loads = {
      {{SlowClients::Kind::kHead, 12}, {SlowClients::Kind::kBody, 12}},
      {{SlowClients::Kind::kHead, 26},
       {SlowClients::Kind::kBody, 26},
       {SlowClients::Kind::kSilent, 24}}};
  for (size_t load = 0; load < loads.size(); ++load) {
    SCOPED_TRACE(load);
    for (const auto& [kind, count] : loads[load]) ASSERT_TRUE(slow.Open(count, kind));
    ASSERT_NO_FATAL_FAILURE(ExpectARequestAnsweredAtOnce());
  }
  EXPECT_EQ(slow.WaitUntilClosed(10s), 100u);
}

// Pages beyond those the event hub admits are refused at once, with the
// time to come back, and their connections closed; neither they nor the
// streams keep requests waiting.
TEST_F(WebEngineTest, FiveHundredEventStreamsLeaveWorkersForRequests) {
  RaiseOpenFileLimit();
  const std::string request = "GET /api/events HTTP/1.1\r\nHost: " + Host() +
                              "\r\nCookie: strandway_token_" + std::to_string(port_) + "=" +
                              token_ + "\r\n\r\n";
  std::vector<std::unique_ptr<RawConnection>> streams;
  for (int n = 0; n < 500; ++n) {
    streams.push_back(std::make_unique<RawConnection>(port_));
    ASSERT_TRUE(streams.back()->connected()) << n;
    ASSERT_TRUE(streams.back()->Send(request)) << n;
  }
  ASSERT_NO_FATAL_FAILURE(ExpectARequestAnsweredAtOnce());

  size_t streaming = 0;
  size_t refused = 0;
  // Sooner than an idle connection is closed.
  const auto deadline = std::chrono::steady_clock::now() + 3s;
  for (const auto& stream : streams) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const RawConnection::Received head = stream->ReadUntil("\r\n\r\n", std::max(left, 1ms));
    if (head.bytes.rfind("HTTP/1.1 200 ", 0) == 0) {
      ++streaming;
      EXPECT_THAT(head.bytes, HasSubstr("Content-Type: text/event-stream"));
    } else if (head.bytes.rfind("HTTP/1.1 503 ", 0) == 0) {
      ++refused;
      EXPECT_THAT(head.bytes, HasSubstr("Retry-After: "));
      // And the connection freed at once.
      EXPECT_TRUE(stream->ReadUntil(std::string(1, '\0'), std::max(left, 1ms)).closed);
    }
  }
  EXPECT_GE(streaming, 1u);
  EXPECT_EQ(streaming + refused, 500u);
}

// The test resolver, which describes what a test asks it to: here a web page
// served as a download.
class WebEnginePageTest : public WebEngineTest {
 protected:
  // Set in the constructor because SetUp already needs a running engine, and GoogleTest constructs
  // the fixture before it calls SetUp.
  WebEnginePageTest() { resolver_ = STRANDWAY_FAKE_RESOLVER; }

  // A page that the test resolver describes as the file at `path` of the
  // media server, with `extension`.
  std::string Page(const std::string& name, const std::string& path, const std::string& extension,
                   const std::string& thumbnail = "") {
    // The description goes into a file whose path is the query part of the address, where the test
    // resolver finds it. The host ends in .test, a domain reserved for testing that public DNS
    // does not serve.
    const std::string file = dir_.path() + "/" + name + ".json";
    const std::string address = "http://resolver.test/print?" + file;
    // The title is given in Base64, and "page" repeats the address, so the record can be found
    // under the value this function returns.
    Json facts = {
        {"uuid", "u"},
        {"title", EncodeBase64(name)},
        {"page", address},
        {"formats", Json::array()},
        {"best-format", {{"extension", extension}, {"length", "0"}, {"url", media_.Url(path)}}}};
    if (!thumbnail.empty()) facts["thumbnail"] = media_.Url(thumbnail);
    // The file is complete and closed before the address is returned, so an addition made with it
    // finds the whole description.
    std::ofstream(file) << facts.dump();
    return address;
  }
};

TEST_F(WebEnginePageTest, AFinishedWebPageIsServedOnlyAsAnAttachmentAndRemovedWithItsFile) {
  const std::string html =
      "BM<html><body><script>document.title = 'ran'</script>Hello</body></html>";
  media_.Serve("/saved.html", MediaHttpServer::File(html));
  const std::string page = Page("saved", "/saved.html", ".html");
  ASSERT_EQ(AddPage(page)->status, 202);
  const Json record = WaitForRecord(page, "FINISHED", 60s);
  ASSERT_TRUE(record.is_object()) << Library().dump(2);
  const std::string id = record["id"];
  const std::string path = record["path"];
  EXPECT_EQ(path, work_ + "/saved.html");

  httplib::Result file = Client().Get(("/files/" + id).c_str(), Token());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 200);
  EXPECT_EQ(file->body, html);
  EXPECT_EQ(file->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_THAT(file->get_header_value("Content-Disposition"),
              StartsWith("attachment; filename=\"saved.html\""));
  EXPECT_EQ(file->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(file->get_header_value("Content-Security-Policy"), "sandbox");

  // Removed with its file: gone from the library, the disk and the server.
  httplib::Result removed = Post("/api/remove", {{"ids", {id}}, {"files", true}}, Token());
  ASSERT_TRUE(removed);
  EXPECT_EQ(removed->status, 202) << removed->body;
  EXPECT_TRUE(PollUntil([&] { return Library()["records"].empty(); }, 10s)) << Library().dump(2);
  EXPECT_TRUE(PollUntil([&] { return !std::filesystem::exists(path); }, 10s));
  file = Client().Get(("/files/" + id).c_str(), Token());
  ASSERT_TRUE(file);
  EXPECT_EQ(file->status, 404);
}

TEST_F(WebEnginePageTest, AnAdditionKeepsTheFormatItWasGiven) {
  const std::string ffmpeg = FindProgram("ffmpeg");
  if (ffmpeg.empty()) GTEST_SKIP() << "ffmpeg is needed to make the audio";
  ProgramRun made = RunProgram({ffmpeg, "-hide_banner", "-loglevel", "error", "-f", "lavfi", "-i",
                                "sine=duration=1", "-c:a", "aac", dir_.path() + "/talk.m4a"},
                               dir_.path());
  ASSERT_EQ(made.exit_status, 0) << made.err;
  media_.Serve("/talk.m4a", MediaHttpServer::File(ReadFile(dir_.path() + "/talk.m4a")));
  const std::string page = Page("talk", "/talk.m4a", ".m4a");
  httplib::Result added = Post("/api/add", {{"addresses", page}, {"format", "Mp3"}}, Token());
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, 202) << added->body;
  const Json record = WaitForRecord(page, "CONVERTED", 60s);
  ASSERT_TRUE(record.is_object()) << Library().dump(2);
  // Kept as audio: the engine names it for the format.
  EXPECT_EQ(record["path"], work_ + "/talk.mp3");
  EXPECT_EQ(record["choice"], "mp3");
  EXPECT_THAT(engine_->Stderr(), HasSubstr("Update media download settings:"));
}

// The add box's quality reaches the record, which shows it; the default
// quality set on the page is the engine's configured one.
TEST_F(WebEnginePageTest, AnAdditionCarriesItsQualityAndTheDefaultIsConfigured) {
  media_.Serve("/clip.mp4", MediaHttpServer::File(TestBytes(64 * 1024, 14)));
  const std::string page = Page("clip", "/clip.mp4", ".mp4");
  httplib::Result added =
      Post("/api/add", {{"addresses", page}, {"format", "Mp4"}, {"max_height", 720}}, Token());
  ASSERT_TRUE(added);
  ASSERT_EQ(added->status, 202) << added->body;
  const Json record = WaitForRecord(page, "FINISHED", 60s);
  ASSERT_TRUE(record.is_object()) << Library().dump(2);
  EXPECT_EQ(record["choice"],
            "\xe2\x89\xa4"
            "720p");
  EXPECT_THAT(engine_->Stderr(), HasSubstr("DownloadSettings(output_type=, output_format=Mp4, "
                                           "max_height=720)"));

  httplib::Result changed =
      Post("/api/settings", {{"output_format", "m4a"}, {"max_height", 480}}, Token());
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->status, 202) << changed->body;
  EXPECT_TRUE(PollUntil(
      [&] {
        httplib::Result settings = Client().Get("/api/settings", Token());
        if (!settings || settings->status != 200) return false;
        const Json json = Json::parse(settings->body, nullptr, false);
        return json["max_height"] == 480 && json["output_format"] == "M4a";
      },
      10s));
}

// The engine fetches a thumbnail when a front end asks: strandway web does
// for each record it shows. One that is really a web page is never shown
// as one, even when it begins as an image the engine keeps (a BMP here)
// but the page does not show inline.
TEST_F(WebEnginePageTest, ThumbnailsAreFetchedAndAPageAsThumbnailIsOnlyAnAttachment) {
  media_.Serve("/clip.mp4", MediaHttpServer::File(TestBytes(1000, 5)));
  const std::string html = "BM<html><script>parent.document.title = 'ran'</script></html>";
  media_.Serve("/thumb.jpg", MediaHttpServer::File(html));
  const std::string page = Page("clip", "/clip.mp4", ".mp4", "/thumb.jpg");
  ASSERT_EQ(AddPage(page)->status, 202);
  Json record;
  ASSERT_TRUE(PollUntil(
      [&] {
        record = WaitForRecord(page, "FINISHED", 1s);
        return record.is_object() && record["thumbnail"] == true;
      },
      30s))
      << Library().dump(2);
  httplib::Result thumbnail =
      Client().Get(("/thumbnails/" + record["id"].get<std::string>()).c_str(), Token());
  ASSERT_TRUE(thumbnail);
  EXPECT_EQ(thumbnail->status, 200);
  EXPECT_EQ(thumbnail->body, html);
  EXPECT_EQ(thumbnail->get_header_value("Content-Type"), "application/octet-stream");
  EXPECT_THAT(thumbnail->get_header_value("Content-Disposition"), StartsWith("attachment;"));
  EXPECT_EQ(thumbnail->get_header_value("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(thumbnail->get_header_value("Content-Security-Policy"), "sandbox");
}

// A page can name a body of any size as its thumbnail, endless ones
// included, and strandway web asks for the thumbnail of every record it
// shows: past its bound nothing of it is kept, and the engine says why.
TEST_F(WebEnginePageTest, AThumbnailPastItsBoundIsNotKept) {
  media_.Serve("/clip.mp4", MediaHttpServer::File(TestBytes(1000, 5)));
  media_.Serve("/poster.png",
               MediaHttpServer::File("\x89PNG\r\n\x1A\n" + TestBytes(kThumbnailMostBytes, 6)));
  const std::string page = Page("clip", "/clip.mp4", ".mp4", "/poster.png");
  ASSERT_EQ(AddPage(page)->status, 202);
  const Json record = WaitForRecord(page, "FINISHED", 60s);
  ASSERT_TRUE(record.is_object()) << Library().dump(2);
  EXPECT_TRUE(engine_->WaitForStderr("the body is longer than 16777216 bytes", 30s))
      << engine_->Stderr();
  const std::string thumbnail = work_ + "/thumbnails/" + record["id"].get<std::string>() + ".jpg";
  EXPECT_FALSE(std::filesystem::exists(thumbnail));
  EXPECT_FALSE(std::filesystem::exists(thumbnail + ".part"));
}

}  // namespace
}  // namespace strandway::testing
