// The command line as a user runs it: the real engine with the real
// resolver beside it, and `strandway` commands against pages on a local web
// server; for playlists, which the real resolver never describes, the test
// resolver.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/write_batch.h>
#include <signal.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "DatabaseService.h"
#include "cli/engine_link.h"
#include "models/base64.h"
#include "models/media.h"
#include "models/media_database.h"
#include "support/child_process.h"
#include "support/command_line_fixture.h"
#include "support/engine_process.h"
#include "support/media_http_server.h"
#include "support/poll.h"
#include "support/private_mounts.h"
#include "support/raw_connection.h"
#include "support/recording_front_end.h"
#include "support/scratch_dir.h"
#include "support/thrift_bytes.h"
#include "support/tree_snapshot.h"

namespace strandway::testing {
namespace {

using apache::thrift::protocol::T_ONEWAY;
using rpc::DownloaderStatus;
using ::testing::HasSubstr;
using ::testing::Not;
using namespace std::chrono_literals;

constexpr size_t kMiB = 1024 * 1024;

std::string Bytes(size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& byte : bytes) byte = static_cast<char>(random());
  return bytes;
}

size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) {
    ++count;
  }
  return count;
}

// The short identifier `strandway add` printed for its page.
std::string AddedId(const std::string& out) {
  std::smatch match;
  return std::regex_search(out, match, std::regex("Added ([0-9a-f]{8})")) ? match[1].str() : "";
}

class CliEngineTest : public CommandLineFixture {
 protected:
  void SetUp() override {
    CommandLineFixture::SetUp();
    ASSERT_TRUE(web_.ready());
  }

  // Registers `front_end` with the engine, to watch what the engine pushes.
  void Register(const RecordingFrontEnd& front_end) {
    RawConnection control(kEnginePort);
    ASSERT_TRUE(control.Send(MessageBytes("ControlService:regist_client", T_ONEWAY, 1,
                                          StringArgument(front_end.address()))));
    ASSERT_TRUE(engine_->WaitForStderr("Regist client invoked:  " + front_end.address()));
  }

  // Every front end that registered has unregistered, `expected` of each.
  bool RegistrationsBalanced(size_t expected) {
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      const std::string log = engine_->Stderr();
      if (Count(log, "Regist client invoked:") == expected &&
          Count(log, "Unregist client invoked:") == expected) {
        return true;
      }
      if (std::chrono::steady_clock::now() >= deadline) return false;
      std::this_thread::sleep_for(10ms);
    }
  }

  MediaHttpServer web_;
};

// The status of the item whose identifier begins with `id`, as last pushed.
std::optional<DownloaderStatus::type> PushedStatus(const FrontEndEvents& events,
                                                   const std::string& id) {
  std::optional<DownloaderStatus::type> status;
  for (const FrontEndEvent& event : events) {
    for (const rpc::MediaItem& item : event.items) {
      if (item.meta.uuid.rfind(id, 0) == 0) status = item.status;
    }
  }
  return status;
}

TEST_F(CliEngineTest, AddWaitDownloadsADirectLinkThatLsThenShows) {
  const std::string content = Bytes(3 * kMiB, 1);
  // Slow enough for the download to be seen under way.
  web_.Serve("/media/demo.mp4", MediaHttpServer::File(content, 2 * kMiB));

  ProgramRun add = Cli({"add", "--wait", web_.Url("/media/demo.mp4")});
  ASSERT_EQ(add.exit_status, 0) << add.out << add.err;
  EXPECT_THAT(add.out, HasSubstr("Added "));
  EXPECT_THAT(add.out, HasSubstr("DOWNLOADING"));
  EXPECT_THAT(add.out, HasSubstr("demo  100.0%  3.0 MiB / 3.0 MiB  FINISHED"));
  EXPECT_THAT(add.out, HasSubstr("The download finished."));
  // Neither while its page is resolved nor once it is queued is it shown
  // stopped.
  EXPECT_THAT(add.out, Not(HasSubstr("STOP")));
  EXPECT_EQ(ReadFile(work_ + "/demo.mp4"), content);

  ProgramRun ls = Cli({"ls"});
  ASSERT_EQ(ls.exit_status, 0) << ls.err;
  EXPECT_THAT(ls.out,
              HasSubstr(AddedId(add.out) + "  FINISHED  3.0 MiB  demo   " + work_ + "/demo.mp4"));
  EXPECT_TRUE(RegistrationsBalanced(2)) << engine_->Stderr();
}

// A download that fills its disk (its length unknown, so nothing could be
// checked before) fails with the reason and what to do, keeping its bytes:
// add --wait ends, and once there is room a start goes on from those bytes.
TEST_F(CliEngineTest, ADownloadThatFillsItsDiskFailsKeepingItsBytesForAStart) {
  if (!EnterPrivateMounts()) GTEST_SKIP() << "mounting needs root: " << std::strerror(errno);
  const std::string small = work_ + "/small";
  std::filesystem::create_directories(small);
  // The engine started before this test's mounts: it sees the small disk
  // once started again.
  StopEngine();
  TestMount disk = TestMount::Tmpfs(small, "1m");
  if (!disk.ok() && (errno == EPERM || errno == EACCES)) {
    GTEST_SKIP() << "mounting is not permitted here: " << std::strerror(errno);
  }
  ASSERT_TRUE(disk.ok()) << std::strerror(errno);
  StartEngine();
  ASSERT_EQ(Cli({"config", "--movie-folder", small}).exit_status, 0);
  const std::string content = Bytes(2 * kMiB, 2);
  MediaHttpServer::File big(content, 8 * kMiB);
  big.sized = false;
  web_.Serve("/media/big.mp4", big);

  ProgramRun add = Cli({"add", "--wait", web_.Url("/media/big.mp4")}, 60s);
  EXPECT_EQ(add.exit_status, 1) << add.out << add.err;
  const std::string id = AddedId(add.out);
  EXPECT_THAT(add.out,
              HasSubstr("Failed " + id + "  big: The download cannot be saved to " + small +
                        "/big.mp4.part: No space left on device: start it again to "
                        "resume; remove it with its files to free the space"));
  EXPECT_THAT(add.out, HasSubstr("1 of 1 download failed."));
  // Kept in the unfinished file; nothing lies under the file's own name.
  EXPECT_FALSE(std::filesystem::exists(small + "/big.mp4"));
  const uintmax_t kept = std::filesystem::file_size(small + "/big.mp4.part");
  EXPECT_GT(kept, 0u);

  // Room for the rest beside the bytes kept, not for the whole file again:
  // the start's check counts what is on disk. Less room than the queue waits
  // for before it starts downloads into a disk that was full: the user's
  // start does not wait for it.
  ASSERT_TRUE(disk.Resize("2560k")) << std::strerror(errno);
  ProgramRun start = Cli({"start", id});
  ASSERT_EQ(start.exit_status, 0) << start.out << start.err;
  EXPECT_THAT(start.out, HasSubstr("Started " + id));
  EXPECT_TRUE(LsShows(id + "  FINISHED  2.0 MiB  big")) << engine_->Stderr();
  EXPECT_TRUE(ReadFile(small + "/big.mp4") == content);
  const auto requests = web_.Requests("/media/big.mp4");
  ASSERT_FALSE(requests.empty());
  EXPECT_EQ(requests.back().range, "bytes=" + std::to_string(kept) + "-");
}

TEST_F(CliEngineTest, AddWaitOfAPageWithoutVideoShowsTheResolversError) {
  if (FindProgram("yt-dlp").empty()) GTEST_SKIP() << "yt-dlp is not installed";
  MediaHttpServer::File page("<html><head><title>About</title></head><body>no video</body></html>");
  page.content_type = "text/html";
  web_.Serve("/about.html", page);
  ProgramRun add = Cli({"add", "--wait", web_.Url("/about.html")});
  EXPECT_EQ(add.exit_status, 1) << add.out << add.err;
  // yt-dlp's own words.
  EXPECT_THAT(add.out, HasSubstr("ERRORS  Unsupported URL: " + web_.Url("/about.html")));
  EXPECT_THAT(add.out, HasSubstr("1 of 1 download failed."));
  // The reason stands in the path's place.
  EXPECT_THAT(Cli({"ls"}).out,
              ::testing::ContainsRegex(AddedId(add.out) + "  ERRORS .*  error: Unsupported URL: "));
}

TEST_F(CliEngineTest, PauseAndStartARunningDownload) {
  const std::string content = Bytes(4 * kMiB, 2);
  web_.Serve("/media/long.mp4", MediaHttpServer::File(content, 256 * 1024));
  RecordingFrontEnd front_end;
  ASSERT_TRUE(front_end.listening());
  Register(front_end);

  ProgramRun add = Cli({"add", web_.Url("/media/long.mp4")});
  ASSERT_EQ(add.exit_status, 0) << add.out << add.err;
  const std::string id = AddedId(add.out);
  ASSERT_FALSE(id.empty()) << add.out;
  EXPECT_THAT(add.out, HasSubstr("Queued " + id + "  long (4.0 MiB)"));
  ASSERT_TRUE(front_end.WaitFor([&](const FrontEndEvents& events) {
    return PushedStatus(events, id) == DownloaderStatus::DOWNLOADING &&
           CountCalls(events, "report_bytesRead") > 0;
  }));

  ProgramRun pause = Cli({"pause", id.substr(0, 4)});
  ASSERT_EQ(pause.exit_status, 0) << pause.out << pause.err;
  EXPECT_THAT(pause.out, HasSubstr("Paused " + id));
  EXPECT_THAT(pause.out, HasSubstr("(PAUSE)"));
  // With the share of the file on disk.
  ProgramRun ls = Cli({"ls"});
  EXPECT_THAT(ls.out, ::testing::ContainsRegex(id + "  PAUSE [0-9]+\\.[0-9]%  4\\.0 MiB  long"));

  web_.SetSpeed("/media/long.mp4", 0);
  ProgramRun start = Cli({"start", id});
  ASSERT_EQ(start.exit_status, 0) << start.out << start.err;
  EXPECT_THAT(start.out, HasSubstr("Started " + id));
  ASSERT_TRUE(front_end.WaitFor(
      [&](const FrontEndEvents& events) {
        return PushedStatus(events, id) == DownloaderStatus::FINISHED;
      },
      30s));
  EXPECT_EQ(ReadFile(work_ + "/long.mp4"), content);
  // Went on from the bytes it had, not from the start.
  const auto requests = web_.Requests("/media/long.mp4");
  ASSERT_FALSE(requests.empty());
  EXPECT_THAT(requests.back().range, ::testing::MatchesRegex("bytes=[1-9][0-9]*-"));
}

TEST_F(CliEngineTest, RefreshResolvesAFailedPageAgain) {
  // Not there yet: the page fails to resolve.
  ProgramRun add = Cli({"add", "--wait", web_.Url("/media/late.mp4")});
  EXPECT_EQ(add.exit_status, 1);
  EXPECT_THAT(add.out, HasSubstr("ERRORS  The server answered 404"));
  const std::string id = AddedId(add.out);

  const std::string content = Bytes(kMiB, 6);
  web_.Serve("/media/late.mp4", MediaHttpServer::File(content));
  ProgramRun refresh = Cli({"refresh", id});
  ASSERT_EQ(refresh.exit_status, 0) << refresh.out << refresh.err;
  EXPECT_THAT(refresh.out, HasSubstr("Refreshed " + id + "  late  (STOP)"));
  ProgramRun start = Cli({"start", id});
  ASSERT_EQ(start.exit_status, 0) << start.out << start.err;
  EXPECT_TRUE(LsShows(id + "  FINISHED  1.0 MiB  late")) << engine_->Stderr();
  EXPECT_TRUE(ReadFile(work_ + "/late.mp4") == content);
}

TEST_F(CliEngineTest, OpenAndRemoveNameRecordsByPrefix) {
  ProgramRun add = Cli({"add", web_.Url("/media/none.mp4")});
  EXPECT_EQ(add.exit_status, 1) << add.out;
  const std::string id = AddedId(add.out);
  ASSERT_FALSE(id.empty()) << add.out;

  ProgramRun open = Cli({"open", id.substr(0, 3)});
  EXPECT_EQ(open.exit_status, 0) << open.err;
  // Not downloaded, and the engine answers no open: the command says what it
  // asked for, and that.
  EXPECT_THAT(open.out, HasSubstr("Asked the engine to show in the file manager: " + id));
  EXPECT_THAT(open.out, HasSubstr("  (not on disk yet)\n"));
  EXPECT_THAT(open.out, HasSubstr("strandway cannot tell whether a program opened it"));
  EXPECT_TRUE(engine_->WaitForStderr("OPEN")) << engine_->Stderr();

  ProgramRun remove = Cli({"remove", id});
  ASSERT_EQ(remove.exit_status, 0) << remove.out << remove.err;
  EXPECT_THAT(remove.out, HasSubstr("Removed " + id));
  EXPECT_THAT(Cli({"ls"}).out, HasSubstr("The library is empty."));
  EXPECT_EQ(Cli({"remove", id}).exit_status, 1);
}

TEST_F(CliEngineTest, ConfigMaxDownloadsOneIsApplied) {
  ProgramRun config = Cli({"config", "--max-downloads", "1"});
  ASSERT_EQ(config.exit_status, 0) << config.out << config.err;
  EXPECT_THAT(config.out, HasSubstr("max downloads  1"));
  const auto file = nlohmann::json::parse(ReadFile(work_ + "/strandway_config.json"), nullptr,
                                          /*allow_exceptions=*/false);
  EXPECT_EQ(file.value("max_downloads", 0), 1) << file.dump();

  RecordingFrontEnd front_end;
  ASSERT_TRUE(front_end.listening());
  Register(front_end);
  // Two downloads that would overlap under the default limit of 3.
  web_.Serve("/media/one.mp4", MediaHttpServer::File(Bytes(kMiB, 3), kMiB));
  web_.Serve("/media/two.mp4", MediaHttpServer::File(Bytes(kMiB, 4), kMiB));
  ProgramRun add = Cli({"add", "--wait", web_.Url("/media/one.mp4"), web_.Url("/media/two.mp4")});
  ASSERT_EQ(add.exit_status, 0) << add.out << add.err;
  EXPECT_THAT(add.out, HasSubstr("All 2 downloads finished."));

  // Never two items downloading at once, as the pushes tell it.
  std::map<std::string, DownloaderStatus::type> statuses;
  size_t most = 0;
  for (const FrontEndEvent& event : front_end.Events()) {
    for (const rpc::MediaItem& item : event.items) statuses[item.meta.uuid] = item.status;
    size_t downloading = 0;
    for (const auto& [uuid, status] : statuses)
      downloading += status == DownloaderStatus::DOWNLOADING;
    most = std::max(most, downloading);
  }
  EXPECT_EQ(most, 1u);
  ProgramRun shown = Cli({"config"});
  EXPECT_THAT(shown.out, HasSubstr("max downloads  1"));
  // No folder configured: the engine's working folder, as an absolute path.
  EXPECT_THAT(shown.out,
              HasSubstr("movie folder   " + std::filesystem::canonical(work_).string() + "\n"));
}

TEST_F(CliEngineTest, RefusalsAreExplained) {
  const std::string file = work_ + "/demo.mp4";
  std::ofstream(file) << "bytes";
  struct Case {
    std::vector<std::string> args;
    int exit_status;
    std::string says;  // on standard output or error
  };
  const Case cases[] = {
      {{"pause", "zzzz"},
       1,
       "No record in the library has an identifier that begins with \"zzzz\""},
      // No address of an add is taken when one is refused.
      {{"add", web_.Url("/media/a.mp4"), "clip.mp4"}, 1, "\"clip.mp4\" is not a web address"},
      {{"add", "hello"}, 1, "\"hello\" is not a web address: give the whole address"},
      {{"add", "file:///tmp/demo.mp4"},
       1,
       "is not a web address: only http:// and https:// addresses can be downloaded"},
      {{"add", "ftp://127.0.0.1/demo.mp4"}, 1, "only http:// and https://"},
      {{"add", "demo.mp4"}, 1, "\"demo.mp4\" is a file on this machine"},
      // Too long for a file's name: still only refused as no address.
      {{"add", std::string(300, 'x')}, 1, "\" is not a web address: give the whole address"},
      {{"config", "--movie-folder", "demo.mp4"}, 1, file + " is not a folder"},
      {{"pause"}, 2, "ids is required"},
      {{"start"}, 2, "give identifiers, or --all"},
      {{"config", "--output-format", "flac"}, 2, "flac not in {Mp4,Mp3,M4a}"},
      {{"config", "--quality", "high"}, 2, "\"high\" is no quality: give the video's lines"},
      {{"add", "--quality", "72O", web_.Url("/media/a.mp4")}, 2, "\"72O\" is no quality"},
      {{"add", "--audio", "flac", web_.Url("/media/a.mp4")},
       2,
       "\"flac\" is no audio format: give mp3 or m4a"},
      {{"add", "--audio", "mp3", "--quality", "720", web_.Url("/media/a.mp4")}, 2, "excludes"},
      {{"lss"}, 2, "strandway: unknown command lss"},
      {{"--engine", "127.0.0.1:1", "lss"}, 2, "strandway: unknown command lss"},
      {{"--version"}, 0, "strandway 0."},
      {{"--help"}, 0, "  3    the engine is not running, or stopped during the command"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args.back());
    ProgramRun run = Cli(c.args);
    EXPECT_EQ(run.exit_status, c.exit_status) << run.out << run.err;
    EXPECT_THAT(run.out + run.err, HasSubstr(c.says));
  }
  EXPECT_THAT(Cli({"ls"}).out, HasSubstr("The library is empty."));
  EXPECT_THAT(Cli({"config"}).out, Not(HasSubstr("demo.mp4")));

  StopEngine();
  ProgramRun run = Cli({"ls"});
  EXPECT_EQ(run.exit_status, 3);
  EXPECT_THAT(run.err, HasSubstr("The Strandway engine is not running: nothing answers at "
                                 "127.0.0.1:52138."));
}

// Every addition hands the engine a choice before its page is resolved: the
// one named, else the configured default, which `config` sets.
TEST_F(CliEngineTest, AddSendsItsChoiceOrTheConfiguredDefault) {
  for (const char* name : {"a", "b", "c", "d"}) {
    web_.Serve(std::string("/media/") + name + ".mp4", MediaHttpServer::File(Bytes(1024, 30)));
  }
  ASSERT_EQ(Cli({"config", "--output-format", "mp3"}).exit_status, 0);
  struct Case {
    std::vector<std::string> args;
    std::string settings;
    std::string shown;  // by ls
  };
  const Case cases[] = {
      {{"add", web_.Url("/media/a.mp4")}, "output_format=Mp3, max_height=0", "mp3"},
      {{"add", "--quality", "720", web_.Url("/media/b.mp4")},
       "output_format=Mp4, max_height=720",
       "\xe2\x89\xa4"
       "720p"},
      {{"add", "--audio", "M4A", web_.Url("/media/c.mp4")},
       "output_format=M4a, max_height=0",
       "m4a"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ProgramRun add = Cli(c.args);
    ASSERT_EQ(add.exit_status, 0) << add.out << add.err;
    const std::string id = AddedId(add.out);
    EXPECT_TRUE(engine_->WaitForStderr("Update media download settings: " + id))
        << engine_->Stderr();
    EXPECT_TRUE(std::regex_search(
        engine_->Stderr(),
        std::regex("Update media download settings: " + id +
                   "[0-9a-f-]+ DownloadSettings\\(output_type=, " + c.settings + "\\)")))
        << engine_->Stderr();
    EXPECT_TRUE(LsShows(id + "  ")) << Cli({"ls"}).out;
    EXPECT_THAT(Cli({"ls"}).out, ::testing::ContainsRegex(id + " .* " + c.shown + " "))
        << engine_->Stderr();
  }
  ProgramRun config = Cli({"config", "--output-format", "Mp4", "--quality", "480"});
  ASSERT_EQ(config.exit_status, 0) << config.err;
  EXPECT_THAT(config.out, HasSubstr("quality        at most 480 lines\n"));
  ProgramRun add = Cli({"add", web_.Url("/media/d.mp4")});
  ASSERT_EQ(add.exit_status, 0) << add.out << add.err;
  EXPECT_TRUE(engine_->WaitForStderr("Update media download settings: " + AddedId(add.out)));
  EXPECT_THAT(engine_->Stderr(), HasSubstr("output_format=Mp4, max_height=480)"));
  EXPECT_THAT(Cli({"config", "--quality", "best"}).out, HasSubstr("quality        best\n"));
  // No addition is ever without a choice, not even before the command names
  // it.
  EXPECT_THAT(engine_->Stderr(), Not(HasSubstr("output_format=, max_height=")));
}

// A download converted into the audio asked for has ended whole: add --wait
// ends there as with a finished one.
TEST_F(CliEngineTest, AddWaitEndsWellOnAConvertedDownload) {
  // A download that would take minutes.
  web_.Serve("/media/talk.mp4", MediaHttpServer::File(Bytes(4 * kMiB, 31), 16 * 1024));
  RecordingFrontEnd front_end;
  ASSERT_TRUE(front_end.listening());
  Register(front_end);
  const std::string url = web_.Url("/media/talk.mp4");
  ChildProcess add({STRANDWAY_CLI_PATH, "add", "--wait", url}, work_, "add");
  ASSERT_TRUE(add.WaitForStdout("DOWNLOADING", 20s)) << add.Stdout() << add.Stderr();
  std::string uuid;
  for (const rpc::MediaItem& item : ItemsIn(front_end.Events())) {
    if (item.meta.page == url) uuid = item.meta.uuid;
  }
  ASSERT_FALSE(uuid.empty());

  // As the engine records a conversion's end.
  rpc::DatabaseService_update_status_args converted;
  converted.uuid = uuid;
  converted.status = DownloaderStatus::CONVERTED;
  RawConnection control(kEnginePort);
  ASSERT_TRUE(control.Send(MessageBytes(
      "DatabaseService:update_status", T_ONEWAY, 1,
      [&converted](apache::thrift::protocol::TProtocol& out) { converted.write(&out); })));
  EXPECT_EQ(add.WaitForExit(10s), 0) << add.Stdout() << add.Stderr();
  EXPECT_THAT(add.Stdout(), HasSubstr("CONVERTED"));
  EXPECT_THAT(add.Stdout(), HasSubstr("The download finished."));
}

TEST_F(CliEngineTest, AnAddressWithoutSchemeOrWithBlanksIsCompleted) {
  const std::string content = Bytes(kMiB, 7);
  web_.Serve("/media/my clip.mp4", MediaHttpServer::File(content));
  // As a user pastes it: no scheme, a blank in the file's name.
  const std::string typed = web_.Url("/media/my clip.mp4").substr(std::string("http://").size());
  ProgramRun add = Cli({"add", "--wait", typed});
  ASSERT_EQ(add.exit_status, 0) << add.out << add.err;
  EXPECT_THAT(add.out, HasSubstr("  " + web_.Url("/media/my%20clip.mp4") + "\n"));
  EXPECT_EQ(ReadFile(work_ + "/my clip.mp4"), content);
}

TEST_F(CliEngineTest, AddOfAPageInTheLibraryNamesItUnlessAskedAgain) {
  web_.Serve("/media/clip.mp4", MediaHttpServer::File(Bytes(256 * 1024, 9)));
  web_.Serve("/media/other.mp4", MediaHttpServer::File(Bytes(128 * 1024, 10)));
  const std::string url = web_.Url("/media/clip.mp4");
  ProgramRun first = Cli({"add", "--wait", url});
  ASSERT_EQ(first.exit_status, 0) << first.out << first.err;
  const std::string id = AddedId(first.out);
  auto records = [&] {
    ProgramRun ls = Cli({"ls"});
    return Count(ls.out, "\n") - 1;  // the heading
  };
  ASSERT_EQ(records(), 1U);

  // The same page, typed as a user may (without the scheme), beside a new one:
  // named, not added, and the wait is for the new one alone.
  const std::string typed = url.substr(std::string("http://").size());
  ProgramRun second = Cli({"add", "--wait", typed, web_.Url("/media/other.mp4")});
  EXPECT_EQ(second.exit_status, 0) << second.out << second.err;
  EXPECT_THAT(second.out, HasSubstr("Already in the library: " + id + " clip (FINISHED)\n"));
  EXPECT_EQ(Count(second.out, "Added "), 1U) << second.out;
  EXPECT_THAT(second.out, HasSubstr("The download finished."));
  EXPECT_EQ(records(), 2U);

  ProgramRun alone = Cli({"add", url});
  EXPECT_EQ(alone.exit_status, 0) << alone.out << alone.err;
  EXPECT_THAT(alone.out, HasSubstr("Already in the library: " + id + " clip (FINISHED)\n"));
  EXPECT_THAT(alone.out, Not(HasSubstr("Added ")));

  ProgramRun again = Cli({"add", "--wait", "--again", url});
  ASSERT_EQ(again.exit_status, 0) << again.out << again.err;
  EXPECT_THAT(again.out, Not(HasSubstr("Already in the library")));
  const std::string another = AddedId(again.out);
  EXPECT_FALSE(another.empty()) << again.out;
  EXPECT_NE(another, id);
  EXPECT_EQ(records(), 3U);
}

TEST_F(CliEngineTest, StartAllResumesWhatARestartLeftStopped) {
  const std::string content = Bytes(4 * kMiB, 8);
  web_.Serve("/media/long.mp4", MediaHttpServer::File(content, 512 * 1024));
  ProgramRun add = Cli({"add", web_.Url("/media/long.mp4")});
  ASSERT_EQ(add.exit_status, 0) << add.out << add.err;
  const std::string id = AddedId(add.out);
  ASSERT_TRUE(LsShows(id + "  DOWNLOADING ")) << Cli({"ls"}).out;
  ASSERT_TRUE(PollUntil([&] { return !ReadFile(work_ + "/long.mp4.part").empty(); }, 20s));

  StopEngine();
  StartEngine();
  ASSERT_FALSE(HasFailure());
  // What ran comes back stopped, part way, and ls says how to go on.
  ProgramRun ls = Cli({"ls"});
  EXPECT_THAT(ls.out, ::testing::ContainsRegex(id + "  STOP [0-9]+\\.[0-9]%  4\\.0 MiB  long"));
  EXPECT_THAT(ls.out, HasSubstr("\n1 download is stopped; strandway start --all resumes"));

  web_.SetSpeed("/media/long.mp4", 0);
  ProgramRun start = Cli({"start", "--all"});
  ASSERT_EQ(start.exit_status, 0) << start.out << start.err;
  EXPECT_THAT(start.out, HasSubstr("Started " + id + "  long"));
  EXPECT_TRUE(LsShows(id + "  FINISHED")) << engine_->Stderr();
  EXPECT_EQ(ReadFile(work_ + "/long.mp4"), content);
  EXPECT_THAT(Cli({"ls"}).out, Not(HasSubstr("stopped")));
  ProgramRun again = Cli({"start", "--all"});
  EXPECT_EQ(again.exit_status, 0);
  EXPECT_THAT(again.out, HasSubstr("No download is stopped or paused."));
}

TEST_F(CliEngineTest, AddWaitEndsWithThreeWhenTheEngineStops) {
  web_.Serve("/media/slow.mp4", MediaHttpServer::File(Bytes(4 * kMiB, 9), 64 * 1024));
  ChildProcess add({STRANDWAY_CLI_PATH, "add", "--wait", web_.Url("/media/slow.mp4")}, work_,
                   "add");
  ASSERT_TRUE(add.WaitForStdout("DOWNLOADING", 20s)) << add.Stdout() << add.Stderr();
  StopEngine();
  EXPECT_EQ(add.WaitForExit(20s), 3) << add.Stdout() << add.Stderr();
  EXPECT_THAT(add.Stderr(), HasSubstr("The engine has stopped"));
}

TEST_F(CliEngineTest, CtrlCEndsCommandsAndUnregistersThem) {
  ChildProcess watch({STRANDWAY_CLI_PATH, "watch"}, work_, "watch");
  ASSERT_TRUE(watch.WaitForStdout("Watching", 10s));
  ASSERT_TRUE(engine_->WaitForStderr("Regist client invoked:"));
  ASSERT_EQ(Cli({"config", "--output-format", "mp3"}).exit_status, 0);
  EXPECT_TRUE(
      watch.WaitForStdout("config    movie folder=  max downloads=3  output format=Mp3", 10s))
      << watch.Stdout();

  // A download that would take minutes.
  web_.Serve("/media/slow.mp4", MediaHttpServer::File(Bytes(4 * kMiB, 5), 64 * 1024));
  ChildProcess add({STRANDWAY_CLI_PATH, "add", "--wait", web_.Url("/media/slow.mp4")}, work_,
                   "add");
  ASSERT_TRUE(add.WaitForStdout("DOWNLOADING", 20s)) << add.Stdout() << add.Stderr();
  EXPECT_TRUE(watch.WaitForStdout("DOWNLOADING  slow", 10s)) << watch.Stdout();

  add.Signal(SIGINT);
  EXPECT_EQ(add.WaitForExit(10s), 130);
  EXPECT_THAT(add.Stdout(), HasSubstr("Interrupted. The engine goes on with the downloads"));
  watch.Signal(SIGINT);
  EXPECT_EQ(watch.WaitForExit(10s), 0);
  // The watch, the config and the add registered, and all unregistered.
  EXPECT_TRUE(RegistrationsBalanced(3)) << engine_->Stderr();
}

// The test resolver, which prints what a page's address points it to, and an
// engine that looks at records waiting for their page often.
// A library written straight into the store before the engine starts
// (adding records one by one would take minutes), which `ls` asks for in
// pieces: of 500 identifiers here, so that a library of a few thousand
// records shows what one past the engine's container limit (100,000) needs.
class CliLargeLibraryTest : public CommandLineFixture {
 protected:
  static constexpr int kRecords = 6000;
  static constexpr size_t kPerCall = 500;

  static std::string Id(int number) {
    char text[40];
    std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", number, number);
    return text;
  }

  void SetUp() override {
    InstallEngine();
    leveldb::DB* raw = nullptr;
    leveldb::Options options;
    options.create_if_missing = true;
    ASSERT_TRUE(leveldb::DB::Open(options, work_ + "/" + kDatabaseDir, &raw).ok());
    std::unique_ptr<leveldb::DB> store(raw);
    // One record encoded, and its identifier replaced in the bytes for each
    // of the others: they differ in nothing else.
    const std::string model_id = Id(0);
    rpc::MediaItem model = NewMediaItem();
    model.meta.uuid = model_id;
    model.meta.title = EncodeBase64("Clip");
    model.meta.page = "https://media.example/watch";
    model.meta.path = work_ + "/clip.mp4";
    model.status = DownloaderStatus::FINISHED;
    const std::string bytes = ToBinary(model).value();
    const size_t at = bytes.find(model_id);
    ASSERT_NE(at, std::string::npos);
    rpc::MediaList root = NewMediaListRoot();
    leveldb::WriteBatch batch;
    for (int number = 1; number <= kRecords; ++number) {
      std::string record = bytes;
      record.replace(at, model_id.size(), Id(number));
      root.items.push_back(Id(number));
      batch.Put(root.items.back(), record);
    }
    batch.Put(kRootId, ToBinary(root).value());
    leveldb::WriteOptions sync;
    sync.sync = true;
    ASSERT_TRUE(store->Write(sync, &batch).ok());
    store.reset();
    StartEngine();
  }
};

TEST_F(CliLargeLibraryTest, LsAsksForTheLibraryInPiecesAndListsItWhole) {
  const ProgramRun ls =
      RunProgram({"/usr/bin/env",
                  std::string(cli::kIdentifiersPerCallVariable) + "=" + std::to_string(kPerCall),
                  STRANDWAY_CLI_PATH, "ls"},
                 work_, 60s);
  ASSERT_EQ(ls.exit_status, 0) << ls.err;
  EXPECT_EQ(Count(ls.out, "\n"), static_cast<size_t>(kRecords) + 1) << ls.err;
  for (int number : {1, kRecords / 2, kRecords}) {
    EXPECT_THAT(ls.out, HasSubstr(Id(number).substr(0, 8) + "  FINISHED")) << number;
  }
  // Every member asked for once, in pieces of at most kPerCall.
  const std::string log = engine_->Stderr();
  const std::string call = "QueryMedias() called with id:";
  size_t asked = 0;
  size_t pieces = 0;
  for (size_t at = log.find(call); at != std::string::npos; at = log.find(call, at + 1)) {
    const std::string line = log.substr(at, log.find('\n', at) - at);
    const size_t ids = Count(line, "-4000-8000-");
    EXPECT_LE(ids, kPerCall);
    asked += ids;
    pieces += ids > 0;
  }
  EXPECT_EQ(asked, static_cast<size_t>(kRecords));
  EXPECT_EQ(pieces, kRecords / kPerCall);
}

class CliPlaylistTest : public CliEngineTest {
 protected:
  CliPlaylistTest() {
    resolver_ = STRANDWAY_FAKE_RESOLVER;
    engine_environment_ = {"STRANDWAY_TIMINGS=poll=100"};
  }

  // A page named `name` that the test resolver describes with `facts`, to
  // which it adds the page's address and title.
  std::string Page(const std::string& name, nlohmann::json facts) {
    const std::string path = dir_.path() + "/" + name + ".json";
    const std::string address = "http://resolver.test/print?" + path;
    facts["uuid"] = "u";
    facts["title"] = EncodeBase64(name);
    facts["page"] = address;
    std::ofstream(path) << facts.dump();
    return address;
  }

  // A page whose description is the media file at `path` of the web server.
  std::string MediaPage(const std::string& name, const std::string& path) {
    return Page(
        name, {{"formats", nlohmann::json::array()},
               {"best-format", {{"extension", ".mp4"}, {"length", "0"}, {"url", web_.Url(path)}}}});
  }
};

TEST_F(CliPlaylistTest, AddWaitShowsAPlaylistsEntriesUnderItsTitle) {
  web_.Serve("/media/first.mp4", MediaHttpServer::File(Bytes(kMiB, 10)));
  web_.Serve("/media/third.mp4", MediaHttpServer::File(Bytes(kMiB, 11)));
  const std::string failing = "http://resolver.test/fail";
  const std::string first = MediaPage("first", "/media/first.mp4");
  nlohmann::json entries = nlohmann::json::array();
  for (const std::string& page : {first, failing, MediaPage("third", "/media/third.mp4")}) {
    entries.push_back({{"page", page}});
  }
  const std::string list = Page("Talks", {{"entries", entries}});

  ProgramRun add = Cli({"add", "--wait", list});
  EXPECT_EQ(add.exit_status, 1) << add.out << add.err;
  // The list's heading, and each entry beneath it: by its address until it
  // is resolved, then by its title.
  EXPECT_THAT(add.out, HasSubstr("\nTalks  0 of 3 finished\n"));
  EXPECT_THAT(add.out, HasSubstr("\n  " + first + "  resolving the page...\n"));
  EXPECT_THAT(add.out, HasSubstr("\n  first  100.0%  1.0 MiB / 1.0 MiB  FINISHED\n"));
  EXPECT_THAT(add.out, HasSubstr("\n  " + failing + "  ERRORS  video parse failed!\n"));
  EXPECT_THAT(add.out, HasSubstr("\n  third  100.0%  1.0 MiB / 1.0 MiB  FINISHED\n"));
  EXPECT_THAT(add.out, HasSubstr("\nTalks  2 of 3 finished, 1 failed\n"));
  // The failure named with its reason once more at the end.
  EXPECT_THAT(add.out,
              HasSubstr("  " + failing + ": video parse failed!\n1 of 3 downloads failed.\n"));

  ProgramRun ls = Cli({"ls"});
  EXPECT_THAT(ls.out, HasSubstr("  Talks/ "));
  EXPECT_THAT(ls.out, HasSubstr("  |-- first "));
  EXPECT_THAT(ls.out, HasSubstr("  |-- " + failing + "  error: video parse failed!\n"));
  EXPECT_THAT(ls.out, HasSubstr("  `-- third "));
}

// Playlists in a movie folder of their own, with everything around it kept
// to see that nothing there is created, changed or removed.
class CliPlaylistFilesTest : public CliPlaylistTest {
 protected:
  void SetUp() override {
    CliPlaylistTest::SetUp();
    std::filesystem::create_directories(movies_);
    // A sibling named as the movie folder and a number, as a folder chosen
    // free beside the movie folder would be.
    std::filesystem::create_directories(movies_ + "1");
    std::ofstream(movies_ + "1/keep.mp4") << "the user's";
    ProgramRun config = Cli({"config", "--movie-folder", movies_});
    ASSERT_EQ(config.exit_status, 0) << config.out << config.err;
  }

  // A list titled `title` of the pages `entries`.
  std::string ListPage(const std::string& title, const std::vector<std::string>& entries) {
    nlohmann::json pages = nlohmann::json::array();
    for (const std::string& page : entries) pages.push_back({{"page", page}});
    const std::string address = Page("list" + std::to_string(++lists_), {{"entries", pages}});
    const std::string path = address.substr(address.find('?') + 1);
    nlohmann::json facts = nlohmann::json::parse(ReadFile(path));
    facts["title"] = EncodeBase64(title);
    std::ofstream(path) << facts.dump();
    return address;
  }

  // Everything outside the movie folder and the engine's own folders.
  std::map<std::string, std::string> Outside() const {
    return TreeSnapshot(dir_.path(), {movies_, work_, bin_});
  }

  // The names in the movie folder.
  std::vector<std::string> InMovies() const {
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(movies_, error)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  const std::string movies_ = dir_.path() + "/movies";
  int lists_ = 0;
};

// A list whose title gives no name ("/" clears to nothing) gets a folder of
// its own inside the movie folder, named after its identifier, never the
// movie folder itself or a sibling of it; removing it with its files deletes
// nothing outside.
TEST_F(CliPlaylistFilesTest, AListTitledSlashHasAFolderOfItsOwnAndItsRemovalStaysInside) {
  web_.Serve("/media/first.mp4", MediaHttpServer::File(Bytes(64 * 1024, 20)));
  const std::string list = ListPage("/", {MediaPage("first", "/media/first.mp4")});
  const auto outside = Outside();

  ProgramRun add = Cli({"add", "--wait", list});
  ASSERT_EQ(add.exit_status, 0) << add.out << add.err;
  const std::string id = AddedId(add.out);
  ASSERT_FALSE(id.empty()) << add.out;
  const std::vector<std::string> names = InMovies();
  ASSERT_EQ(names.size(), 1u) << ::testing::PrintToString(names);
  EXPECT_EQ(names[0].size(), 36u) << names[0];
  EXPECT_EQ(names[0].rfind(id, 0), 0u) << names[0] << " is not named after " << id;
  EXPECT_TRUE(std::filesystem::is_regular_file(movies_ + "/" + names[0] + "/first.mp4"));
  EXPECT_EQ(Outside(), outside) << "the download";

  ProgramRun remove = Cli({"remove", "--files", id});
  ASSERT_EQ(remove.exit_status, 0) << remove.out << remove.err;
  EXPECT_THAT(InMovies(), ::testing::IsEmpty());
  EXPECT_TRUE(std::filesystem::is_directory(movies_));
  EXPECT_EQ(Outside(), outside) << "the removal";
}

// Removing a list with its files while its entries download: by the time
// the command returns the downloads are stopped and the records gone, and no
// file of the list comes back once the transfers would have ended.
TEST_F(CliPlaylistFilesTest, RemovingADownloadingListWithItsFilesLeavesNoFileBehind) {
  std::vector<std::string> paths;
  std::vector<std::string> pages;
  for (int i = 0; i < 5; ++i) {
    paths.push_back("/media/slow" + std::to_string(i) + ".mp4");
    web_.Serve(paths.back(), MediaHttpServer::File(Bytes(kMiB, 30 + i), 128 * 1024));
    pages.push_back(MediaPage("slow" + std::to_string(i), paths.back()));
  }
  const std::string list = ListPage("Slow", pages);
  const auto outside = Outside();
  ProgramRun add = Cli({"add", list});
  ASSERT_EQ(add.exit_status, 0) << add.out << add.err;
  const std::string id = AddedId(add.out);
  ASSERT_FALSE(id.empty()) << add.out;
  // Downloads under way: bytes on disk for several entries.
  const std::string folder = movies_ + "/Slow";
  ASSERT_TRUE(PollUntil(
      [&] {
        int writing = 0;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
          if (entry.is_regular_file(error) && entry.file_size(error) > 0) ++writing;
        }
        return writing >= 2;
      },
      30s))
      << engine_->Stderr();

  ProgramRun remove = Cli({"remove", "--files", id});
  ASSERT_EQ(remove.exit_status, 0) << remove.out << remove.err;
  EXPECT_THAT(Cli({"ls"}).out, HasSubstr("The library is empty."));
  // Whatever still downloads now finishes at once.
  for (const std::string& path : paths) web_.SetSpeed(path, 0);
  EXPECT_TRUE(PollUntil([&] { return web_.SendingNow() == 0; }, 10s));
  EXPECT_FALSE(PollUntil([&] { return !InMovies().empty(); }, 1s))
      << ::testing::PrintToString(InMovies());
  EXPECT_EQ(Outside(), outside);
}

}  // namespace
}  // namespace strandway::testing
