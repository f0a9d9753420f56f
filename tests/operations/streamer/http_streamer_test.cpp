/*
 * Tests HttpStreamer against a local HTTP server whose answers can be slowed, stalled, broken off
 * or scripted. A test serves bytes, builds a media item that points at them and starts a streamer,
 * which writes to disk and reports to a recording front end. Statuses, lengths, progress and
 * reasons are then read back from that recording. Before a finished file is compared, tests wait
 * first for the status report and then for Transferring to turn false. A second fixture builds on
 * the first for large files that arrive over several connections.
 */
#include "operations/streamer/http_streamer.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base/timings.h"
#include "models/media_paths.h"
#include "operations/streamer/part_map.h"
#include "support/download_ranges.h"
#include "support/engine_process.h"
#include "support/media_http_server.h"
#include "support/poll.h"
#include "support/recording_front_end.h"
#include "support/scratch_dir.h"
#include "support/test_records.h"
#include "support/unanswering_address.h"

namespace strandway {
namespace {

using namespace std::chrono_literals;
using rpc::DownloaderStatus;
using ::testing::ElementsAre;
using testing::FrontEndEvent;
using testing::FrontEndEvents;
using ::testing::Gt;
using testing::MediaHttpServer;

// Every item built here carries this uuid, and the refresh callback, Statuses and Reasons check
// that it comes back unchanged.
constexpr char kUuid[] = "4c1d1f2e-7d56-4bb4-9a38-2f1b6c0e5a11";

// The stream is a temporary, so the file is flushed and closed before the function returns. It
// makes no folders and reports no failure: a test must create the parent folder first, or nothing
// is written.
void WriteFile(const std::string& path, const std::string& content) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 10s) {
  return testing::PollUntil(done, bound);
}

// Holds what a test shares with its streamers: the folder, the front end, the server and the
// report client. Streamers made by Make() call back into this object through a captured `this`, so
// they must not run on after the fixture is gone.
class HttpStreamerTest : public ::testing::Test {
 protected:
  // Short waits keep the retries and stalls of a test brief. The timings live outside the fixture,
  // and a test that changes them does not put them back: this constructor runs before every test
  // and sets them all again.
  HttpStreamerTest() {
    Timings fast;
    fast.retry_wait = 100ms;
    fast.stall_limit = 1s;
    fast.resume_wait = 20ms;
    SetTimings(fast);
    // The port is known here because front_end_ is a member and so was constructed before this
    // body runs.
    reports_ = std::make_unique<ReportClient>("127.0.0.1", front_end_.port());
    EXPECT_TRUE(reports_->Open());
    EXPECT_TRUE(server_.ready());
  }

  std::string path() const { return scratch_.path() + "/movies/Title.mp4"; }
  // Where the download lies until it is whole.
  std::string part() const { return path() + ".part"; }

  // An item downloading `url` into path().
  rpc::MediaItem Item(const std::string& url, int64_t length = 0) const {
    // The record must come with at least one chunk, since front() on an empty list is undefined.
    rpc::MediaItem item = testing::TestResolvedItem(kUuid);
    item.chunks.front().url = url;
    item.meta.path = path();
    // As the engine makes them: the file at the path is the record's own.
    MarkFileReserved(item);
    // A length of 0 means that the record has none yet, as before the first answer.
    item.length = length;
    return item;
  }

  // Wires a streamer to the fixture: its reports go to the recording front end, and a refresh only
  // counts and returns the prepared status. A refresh brings no address by itself; a test that
  // wants the download to go on must hand over the new one with SetMedia.
  std::shared_ptr<HttpStreamer> Make(const rpc::MediaItem& item) {
    HttpStreamer::Services services;
    services.reports = [this]() -> ReportClient& { return *reports_; };
    services.refresh = [this](const std::string& uuid) {
      EXPECT_EQ(uuid, kUuid);
      ++refreshes_;
      return refresh_result_;
    };
    // This is the folder that path() lies in, so an item from Item() is inside the movie folder
    // unless a test changes its path.
    services.movie_folder = [this] { return scratch_.path() + "/movies"; };
    return std::make_shared<HttpStreamer>(std::make_shared<SharedMediaItem>(item), services);
  }

  // Waits until the streamer's transfer ended with a status report, or
  // without one when `status_expected` is false, and returns the statuses
  // reported.
  std::vector<DownloaderStatus::type> AwaitEnd(const HttpStreamer& streamer,
                                               bool status_expected = true) {
    // The count runs from the beginning of the test, so this wait fits only the first status.
    // Where an earlier download has already reported one, it would return at once; such tests wait
    // for the old count plus one instead.
    if (status_expected) {
      EXPECT_TRUE(front_end_.WaitForCalls("report_status", 1, 20s));
    }
    // A recorded status does not show that the transfer is over, so this second wait is needed
    // before files are read or the streamer is started again.
    EXPECT_TRUE(WaitUntil([&] { return !streamer.Transferring(); }, 20s));
    return Statuses();
  }

  // Serves `file` at the path of case `n` and removes what an earlier case
  // left on disk; returns the path.
  std::string ServeAnew(int n, const MediaHttpServer::File& file) {
    // A path of its own gives each case a fresh list of requests. Removing a file that does not
    // exist only returns false, so the first case needs no check. The map of a download in parts
    // is not removed here: a finished download has already done that.
    const std::string url_path = "/case" + std::to_string(n);
    server_.Serve(url_path, file);
    std::filesystem::remove(path());
    std::filesystem::remove(part());
    return url_path;
  }

  // Downloads `url_path` of the server with a new streamer and expects it
  // to end FINISHED with `content` on disk, having asked for `ranges`.
  void ExpectDownloaded(const std::string& url_path, const std::string& content,
                        const std::vector<std::string>& ranges, int64_t record_length = 0) {
    // Counted before Start, so that statuses of earlier cases cannot satisfy the wait below. With
    // two statuses recorded, for example, the wait is for the third.
    const size_t statuses_before = Statuses().size();
    auto streamer = Make(Item(server_.Url(url_path), record_length));
    streamer->Start();
    // A failed ASSERT leaves only this helper, not the test that called it; a loop over cases goes
    // on with its next case.
    ASSERT_TRUE(front_end_.WaitForCalls("report_status", statuses_before + 1, 20s));
    ASSERT_TRUE(WaitUntil([&] { return !streamer->Transferring(); }));
    EXPECT_EQ(Statuses().back(), DownloaderStatus::FINISHED);
    EXPECT_EQ(testing::ReadFile(path()), content);
    EXPECT_FALSE(std::filesystem::exists(part()));
    // This compares all requests ever made for the path, in order, so a path should serve one call
    // of this helper. An empty string stands for a request without a Range header.
    EXPECT_EQ(server_.RangesAsked(url_path), ranges);
  }

  std::vector<DownloaderStatus::type> Statuses() const {
    std::vector<DownloaderStatus::type> statuses;
    for (const FrontEndEvent& call : front_end_.Calls("report_status")) {
      EXPECT_EQ(call.uuid, kUuid);
      statuses.push_back(std::get<DownloaderStatus::type>(call.value));
    }
    return statuses;
  }

  // The reasons reported, in order. Each comes right before an ERRORS status.
  std::vector<std::string> Reasons() const {
    // Call this only after the status of a failed download has arrived: a reason whose status is
    // still on its way would fail the check below.
    std::vector<std::string> reasons;
    // One copy of all calls is searched, so that a reason and the call behind it come from the
    // same moment even while reports still arrive.
    FrontEndEvents calls = front_end_.Calls();
    for (size_t i = 0; i < calls.size(); ++i) {
      if (calls[i].method != "report_error") continue;
      EXPECT_EQ(calls[i].uuid, kUuid);
      reasons.push_back(std::get<std::string>(calls[i].value));
      // The bound is tested first, so a reason at the very end of the list is a failure and not a
      // read past it. The status is wrapped in the value's own variant type, so the comparison
      // covers both the kind of value and the value.
      EXPECT_TRUE(i + 1 < calls.size() && calls[i + 1].method == "report_status" &&
                  calls[i + 1].value == decltype(calls[i].value)(DownloaderStatus::ERRORS))
          << reasons.back();
    }
    return reasons;
  }

  // The order of these members matters: the front end must exist before reports_ is opened on its
  // port, and as members are destroyed in reverse, the client goes before the front end it talks
  // to.
  testing::ScratchDir scratch_;
  testing::RecordingFrontEnd front_end_;
  MediaHttpServer server_;
  std::unique_ptr<ReportClient> reports_;
  // Atomic because tests poll it while a transfer may be raising it.
  std::atomic<int> refreshes_{0};
  // Unlike the counter this is a plain value, so a test must set it before it starts the streamer.
  Status refresh_result_;
};

// The record has its length from the beginning, so progress can be reported from the first block
// on, and the fresh download needs a single request without a range.
TEST_F(HttpStreamerTest, FreshDownloadWritesTheFileAndReportsLengthBytesProgressAndFinished) {
  // 100 whole blocks: the body ends exactly at a block's end.
  const std::string content = testing::TestBytes(100 * HttpStreamer::kBlockBytes);
  server_.Serve("/v.mp4", {content});
  auto streamer = Make(Item(server_.Url("/v.mp4"), content.size()));

  streamer->Start();
  EXPECT_THAT(AwaitEnd(*streamer), ElementsAre(DownloaderStatus::FINISHED));

  EXPECT_EQ(testing::ReadFile(path()), content);
  EXPECT_THAT(server_.RangesAsked("/v.mp4"), ElementsAre(""));
  FrontEndEvents lengths = front_end_.Calls("report_length");
  ASSERT_EQ(lengths.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(lengths[0].value), static_cast<int64_t>(content.size()));
  FrontEndEvents bytes = front_end_.Calls("report_bytesRead");
  ASSERT_FALSE(bytes.empty());
  EXPECT_THAT(std::get<int64_t>(bytes[0].value), Gt(0));
  FrontEndEvents progress = front_end_.Calls("report_progress");
  ASSERT_FALSE(progress.empty());
  // Starting from 0 with a strict comparison rules out a report of no progress, a repeated one and
  // a step back.
  double last = 0;
  for (const FrontEndEvent& call : progress) {
    double fraction = std::get<double>(call.value);
    EXPECT_GT(fraction, last);
    EXPECT_LE(fraction, 1.0);
    last = fraction;
  }
  EXPECT_EQ(last, 1.0) << "the last block shows the download complete";
  // The status comes after every other report.
  EXPECT_EQ(front_end_.Calls().back().method, "report_status");
}

// Of the five fields two may go out. The other three must be dropped: a Range would clash with the
// streamer's own, a CR LF inside a value would begin another header line, and a field name cannot
// hold a space.
TEST_F(HttpStreamerTest, TheRecordsHeaderFieldsGoWithEveryRequestButNeverARangeOrAnExtraLine) {
  const std::string content = testing::TestBytes(1000);
  server_.Serve("/v.mp4", {content});
  rpc::MediaItem item = Item(server_.Url("/v.mp4"));
  item.meta.http_headers = {{"Referer", "http://pages.example/watch?v=1"},
                            {"User-Agent", "Player/1.0"},
                            {"Range", "bytes=500-"},
                            {"X-Smuggled", "a\r\nX-Injected: 1"},
                            {"Bad Name", "x"}};
  auto streamer = Make(item);

  streamer->Start();
  EXPECT_THAT(AwaitEnd(*streamer), ElementsAre(DownloaderStatus::FINISHED));
  EXPECT_EQ(testing::ReadFile(path()), content);
  std::vector<MediaHttpServer::Request> requests = server_.Requests("/v.mp4");
  ASSERT_EQ(requests.size(), 1u);
  const std::map<std::string, std::string>& sent = requests[0].headers;
  EXPECT_EQ(sent.at("Referer"), "http://pages.example/watch?v=1");
  EXPECT_EQ(sent.at("User-Agent"), "Player/1.0");
  // A fresh download asks for no range itself, so a Range found here could only be the record's.
  EXPECT_EQ(sent.count("Range"), 0u);
  EXPECT_EQ(sent.count("X-Smuggled"), 0u);
  EXPECT_EQ(sent.count("X-Injected"), 0u);
  EXPECT_EQ(sent.count("Bad Name"), 0u);
}

TEST_F(HttpStreamerTest, ProgressBeginsOnceTheRecordHasALength) {
  const std::string content = testing::TestBytes(400 * 1024);
  // At 200 KiB a second the 400 KiB take about two seconds, which leaves time to look at the file
  // beyond 50 KiB and then set the length while the download still runs.
  server_.Serve("/v.mp4", {content, 200 * 1024});
  auto streamer = Make(Item(server_.Url("/v.mp4")));

  streamer->Start();
  ASSERT_TRUE(WaitUntil([&] {
    return std::filesystem::exists(part()) && std::filesystem::file_size(part()) > 50 * 1024;
  }));
  EXPECT_TRUE(front_end_.Calls("report_progress").empty());
  rpc::MediaItem with_length = Item(server_.Url("/v.mp4"), content.size());
  // The record is exchanged under the running transfer. Progress must begin with the bytes still
  // to come, without a new start.
  streamer->SetMedia(with_length);
  EXPECT_THAT(AwaitEnd(*streamer), ElementsAre(DownloaderStatus::FINISHED));
  EXPECT_FALSE(front_end_.Calls("report_progress").empty());
  EXPECT_EQ(testing::ReadFile(path()), content);
}

// 1000 bytes are on disk; how each answer meets them.
TEST_F(HttpStreamerTest, ResumesOrStartsOverByTheAnswer) {
  // Where the answer lets the download append, the first 1000 bytes on disk are the real ones.
  // Where it must start over they are 'x' bytes, so that keeping them would make the final
  // comparison fail.
  const std::string content = testing::TestBytes(50 * 1000);
  const std::string garbage(1000, 'x');
  struct Case {
    const char* name;
    MediaHttpServer::File file;
    std::vector<MediaHttpServer::Scripted> script;
    // The bytes on disk are not the file's beginning: kept, they would show.
    bool garbage_on_disk;
    std::vector<std::string> ranges;
    // The whole length the record kept from the first answer (0: none).
    int64_t record_length = 0;
  };
  MediaHttpServer::File no_accept{content};
  no_accept.accept_ranges = "";
  MediaHttpServer::File ignores_ranges{content};
  ignores_ranges.ranges = false;
  MediaHttpServer::File misplaced{content};
  misplaced.misplaced_by = 500;
  // The last position in a Content-Range is inclusive, hence the minus one: for 50000 bytes this
  // reads "bytes 0-49999/50000". Sent in answer to "bytes=1000-", it begins at 0 instead of 1000.
  const std::string whole_range =
      "bytes 0-" + std::to_string(content.size() - 1) + "/" + std::to_string(content.size());
  const Case cases[] = {
      {"206 with Accept-Ranges appends", {content}, {}, false, {"bytes=1000-"}},
      {"206 without Accept-Ranges from the bytes on disk appends",
       no_accept,
       {},
       false,
       {"bytes=1000-"}},
      {"200 to a range request replaces the file", ignores_ranges, {}, true, {"bytes=1000-"}},
      {"416 asks again without a range", {content}, {{416}}, true, {"bytes=1000-", ""}},
      // Appended, its bytes 500 to 999 would stand where 1000 on belong.
      {"206 with Accept-Ranges from elsewhere starts over",
       misplaced,
       {},
       true,
       {"bytes=1000-", ""}},
      {"206 from elsewhere without Accept-Ranges starts over",
       {content},
       {{206, content, {{"Content-Range", whole_range}}}},
       true,
       {"bytes=1000-", ""}},
      {"206 of the length the record kept appends",
       {content},
       {},
       false,
       {"bytes=1000-"},
       static_cast<int64_t>(content.size())},
      // The file was replaced on the server by one of another length.
      {"206 of another length than the record kept starts over",
       {content},
       {},
       true,
       {"bytes=1000-", ""},
       40 * 1000},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url_path = "/case" + std::to_string(++n);
    server_.Serve(url_path, c.file);
    // Scripted answers are used up first, then the file is served. In the 416 case the first
    // request gets the 416 and the second, without a range, the whole file.
    server_.Script(url_path, c.script);
    // WriteFile makes no folders, so the movie folder has to exist before the first case.
    std::filesystem::create_directories(scratch_.path() + "/movies");
    // The bytes are put at the record's own path, not at the ".part" file: a download must also
    // pick up what lies there. Writing truncates the finished file of the case before.
    WriteFile(path(), c.garbage_on_disk ? garbage : content.substr(0, 1000));
    ExpectDownloaded(url_path, content, c.ranges, c.record_length);
  }
}

// Follows one streamer through three refusals: /v0 answers 403, /v1 404 and /v2 403, each followed
// by one refresh, and /v3 then delivers the file. The allowance belongs to the streamer, not to
// one Start, which the second half shows.
TEST_F(HttpStreamerTest, RefusedAddressesAreRefreshedThreeTimesInTheStreamersLife) {
  const std::string content = testing::TestBytes(10000);
  for (const char* url_path : {"/v0", "/v1", "/v2", "/v3"}) server_.Serve(url_path, {content});
  server_.Script("/v0", {{403}});
  server_.Script("/v1", {{404}});
  server_.Script("/v2", {{403}});
  auto streamer = Make(Item(server_.Url("/v0")));
  // Each refresh brings the next address, as the library's save would.

  streamer->Start();
  ASSERT_TRUE(server_.WaitForRequests("/v0", 1));
  // The next address is set only after the refresh was counted, so that it arrives as the outcome
  // of that refresh and not ahead of the refusal.
  ASSERT_TRUE(WaitUntil([&] { return refreshes_ == 1; }));
  streamer->SetMedia(Item(server_.Url("/v1")));
  ASSERT_TRUE(server_.WaitForRequests("/v1", 1));
  ASSERT_TRUE(WaitUntil([&] { return refreshes_ == 2; }));
  streamer->SetMedia(Item(server_.Url("/v2")));
  ASSERT_TRUE(server_.WaitForRequests("/v2", 1));
  ASSERT_TRUE(WaitUntil([&] { return refreshes_ == 3; }));
  streamer->SetMedia(Item(server_.Url("/v3")));
  EXPECT_THAT(AwaitEnd(*streamer), ElementsAre(DownloaderStatus::FINISHED));
  EXPECT_EQ(testing::ReadFile(path()), content);

  // The allowance is spent: the next refusal ends the download.
  std::filesystem::remove(path());
  server_.Script("/v3", {{403}});
  streamer->Start();
  // The wait is for two statuses because the FINISHED of the first download is still in the list.
  ASSERT_TRUE(front_end_.WaitForCalls("report_status", 2, 20s));
  ASSERT_TRUE(WaitUntil([&] { return !streamer->Transferring(); }));
  EXPECT_THAT(Statuses(), ElementsAre(DownloaderStatus::FINISHED, DownloaderStatus::ERRORS));
  // Still three: the fourth refusal ended the download without asking for another refresh.
  EXPECT_EQ(refreshes_, 3);
}

TEST_F(HttpStreamerTest, ARefusedAddressWhoseRefreshFailsEndsInErrors) {
  server_.Serve("/v", {testing::TestBytes(1000)});
  server_.Script("/v", {{404}});
  // Set before the streamer starts, because the refresh callback reads it during the transfer.
  refresh_result_ = Status::Error("video parse failed!");
  auto streamer = Make(Item(server_.Url("/v")));

  streamer->Start();
  EXPECT_THAT(AwaitEnd(*streamer), ElementsAre(DownloaderStatus::ERRORS));
  EXPECT_EQ(refreshes_, 1);
  // A failed refresh ends the download at once; the refused address is not tried a second time.
  EXPECT_EQ(server_.Requests().size(), 1u);
  EXPECT_THAT(Reasons(), ElementsAre("The server answered 404 (Not Found) for the download "
                                     "address. Resolving its page again failed: video parse "
                                     "failed!"));
}

TEST_F(HttpStreamerTest, ABodyThatStallsOrBreaksOffResumesFromTheBytesOnDisk) {
  // The ranges follow from where each body ends. The stalled one stops at 300000, so one resume
  // fetches the rest. The breaking one loses its connection five times, each time 100000 bytes
  // further on, and the sixth request, from 500000, completes the 600000.
  const std::string content = testing::TestBytes(600 * 1000);
  MediaHttpServer::File stalling{content};
  stalling.stall_after = 300 * 1000;
  // More breaks than a download may have without progress: each one brings
  // new bytes.
  MediaHttpServer::File breaking{content};
  breaking.drop_after = 100 * 1000;
  breaking.drops = 5;
  struct Case {
    const char* name;
    MediaHttpServer::File file;
    std::vector<std::string> ranges;
  };
  const Case cases[] = {
      {"stalls once", stalling, {"", "bytes=300000-"}},
      {"breaks off again and again",
       breaking,
       {"", "bytes=100000-", "bytes=200000-", "bytes=300000-", "bytes=400000-", "bytes=500000-"}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url_path = ServeAnew(++n, c.file);
    ExpectDownloaded(url_path, content, c.ranges);
  }
  // Interruptions that the download got over are not reported as errors.
  EXPECT_TRUE(Reasons().empty());
}

// The server ignores the range and breaks off at the same byte every time:
// the first attempt brings bytes, the next five bring none beyond them.
TEST_F(HttpStreamerTest, FiveAttemptsInARowWithoutANewByteEndTheDownloadAfterGrowingWaits) {
  MediaHttpServer::File breaking{testing::TestBytes(300 * 1000)};
  breaking.ranges = false;
  breaking.drop_after = 100 * 1000;
  // Far more breaks than the six requests expected, so the server does not start to deliver the
  // whole file before the streamer gives up.
  breaking.drops = 100;
  server_.Serve("/v", breaking);
  auto streamer = Make(Item(server_.Url("/v")));

  streamer->Start();
  EXPECT_THAT(AwaitEnd(*streamer), ElementsAre(DownloaderStatus::ERRORS));
  const std::vector<MediaHttpServer::Request> requests = server_.Requests("/v");
  // The first request brings the 100000 bytes, and five resumes follow that bring nothing new.
  ASSERT_EQ(requests.size(), 6u);
  // The first gap must last at least the resume wait of 20 ms, and each later one the previous
  // minimum times the growth factor. Only lower bounds are checked, since a busy machine can make
  // any gap longer.
  auto wait = GetTimings().resume_wait;
  for (size_t i = 1; i < requests.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(requests[i].range, "bytes=100000-");
    EXPECT_GE(requests[i].at - requests[i - 1].at, wait);
    wait *= HttpStreamer::kResumeWaitGrowth;
  }
  ASSERT_EQ(Reasons().size(), 1u);
  EXPECT_THAT(Reasons()[0], ::testing::StartsWith("The connection to the server broke off, and 5 "
                                                  "attempts in a row to resume the download "
                                                  "brought no data; the last one ended with: "));
  // The bytes that were sent again were not appended, and the failure left what had been fetched
  // on disk for a later resume.
  EXPECT_EQ(std::filesystem::file_size(part()), 100 * 1000u);
}

// A server that goes away while a broken-off body is resumed may come back:
// connections it refuses count as attempts without data.
TEST_F(HttpStreamerTest, AServerGoneWhileResumingIsTriedAgainBeforeTheDownloadEnds) {
  MediaHttpServer::File breaking{testing::TestBytes(300 * 1000)};
  breaking.drop_after = 100 * 1000;
  server_.Serve("/v", breaking);
  Timings timings = GetTimings();
  timings.resume_wait = 500ms;  // room to move the address before the first resume
  SetTimings(timings);
  auto streamer = Make(Item(server_.Url("/v")));

  streamer->Start();
  // Exactly 100000 bytes on disk means that all the first answer brings has arrived, so the
  // address can be moved during the wait before the first resume.
  ASSERT_TRUE(WaitUntil([&] {
    return std::filesystem::exists(part()) && std::filesystem::file_size(part()) == 100 * 1000;
  }));
  rpc::MediaItem moved = Item("http://" + testing::RefusingAddress() + "/v");
  streamer->SetMedia(moved);
  // Once the address is moved the long wait has served its purpose; a short one keeps the
  // remaining attempts quick.
  timings.resume_wait = 10ms;
  SetTimings(timings);
  EXPECT_THAT(AwaitEnd(*streamer), ElementsAre(DownloaderStatus::ERRORS));
  // A single request here shows that the resumes went to the new address from SetMedia and not to
  // the one the download began with.
  EXPECT_EQ(server_.Requests("/v").size(), 1u);
  ASSERT_EQ(Reasons().size(), 1u);
  EXPECT_THAT(Reasons()[0], ::testing::HasSubstr("5 attempts in a row"));
}

TEST_F(HttpStreamerTest, PauseStopsTheTransferWithoutAStatusAndStartResumes) {
  // Pausing a streamer that was never started must do nothing.
  auto never_started = Make(Item(server_.Url("/none")));
  never_started->Pause();
  EXPECT_FALSE(never_started->Transferring());

  const std::string content = testing::TestBytes(1024 * 1024);
  // One MiB at 256 KiB a second takes about four seconds, so the pause falls in the middle of the
  // transfer.
  server_.Serve("/v", {content, 256 * 1024});
  auto streamer = Make(Item(server_.Url("/v")));
  streamer->Start();
  // A second start while the transfer runs starts nothing more.
  streamer->Start();
  ASSERT_TRUE(WaitUntil(
      [&] { return std::filesystem::exists(part()) && std::filesystem::file_size(part()) > 0; }));
  streamer->Pause();
  EXPECT_TRUE(AwaitEnd(*streamer, false).empty());
  // Read only after the transfer has ended, when the file no longer grows; the resume below must
  // ask from exactly this byte.
  const size_t kept = std::filesystem::file_size(part());
  EXPECT_LT(kept, content.size());
  EXPECT_EQ(server_.Requests().size(), 1u);

  // A speed of 0 lifts the limit, so the rest arrives without delay.
  server_.SetSpeed("/v", 0);
  streamer->Start();
  EXPECT_THAT(AwaitEnd(*streamer), ElementsAre(DownloaderStatus::FINISHED));
  EXPECT_EQ(testing::ReadFile(path()), content);
  EXPECT_THAT(server_.RangesAsked("/v"), ElementsAre("", "bytes=" + std::to_string(kept) + "-"));
}

TEST_F(HttpStreamerTest, PauseEndsTheWaitForAnAnswer) {
  MediaHttpServer::File silent{testing::TestBytes(1000)};
  // The server takes the request and then sends no byte of the body, so the streamer is left
  // waiting.
  silent.stall_after = 0;
  server_.Serve("/v", silent);
  Timings slow_stall = GetTimings();
  // The stall limit is put far above the 20 seconds that AwaitEnd allows, so that only the pause
  // can end the wait in time.
  slow_stall.stall_limit = 60s;
  SetTimings(slow_stall);
  auto streamer = Make(Item(server_.Url("/v")));

  streamer->Start();
  ASSERT_TRUE(server_.WaitForRequests("/v", 1));
  streamer->Pause();
  EXPECT_TRUE(AwaitEnd(*streamer, false).empty());
}

TEST_F(HttpStreamerTest, DownloadsThatCannotBeginEndInErrors) {
  std::filesystem::create_directories(scratch_.path());
  std::filesystem::create_directories(scratch_.path() + "/movies");
  WriteFile(scratch_.path() + "/movies/plain", "a file, not a folder");
  server_.Serve("/v", {testing::TestBytes(1000)});
  server_.Script("/broken", {{500, "oops"}});
  // Each case starts from an item that would download and spoils one thing in it, so the reason
  // reported can be traced to that change.
  struct Case {
    const char* name;
    std::function<void(rpc::MediaItem&)> change;
    std::string reason;
  };
  const std::string no_address =
      "The item has no address to download from; refresh it to resolve its page again.";
  const Case cases[] = {
      {"no chunk", [](rpc::MediaItem& item) { item.chunks.clear(); }, no_address},
      {"empty address", [](rpc::MediaItem& item) { item.chunks.front().url = ""; }, no_address},
      {"nobody listening",
       [](rpc::MediaItem& item) {
         item.chunks.front().url = "http://" + testing::RefusingAddress() + "/v";
       },
       "The server cannot be reached: Failed to connect to 127.0.0.1 port "},
      {"no such host",
       [](rpc::MediaItem& item) { item.chunks.front().url = "http://no-such-host.invalid/v"; },
       "The server cannot be reached: Could not resolve host: no-such-host.invalid"},
      {"server error",
       [&](rpc::MediaItem& item) { item.chunks.front().url = server_.Url("/broken"); },
       "The server answered 500 (Internal Server Error) for the download address."},
      {"file beneath a file",
       [&](rpc::MediaItem& item) {
         item.meta.path = scratch_.path() + "/movies/plain/Title.mp4";
         // The note is made again for the new path, so that the case fails for its folder and not
         // for a file the record does not own.
         MarkFileReserved(item);
       },
       "The download cannot be saved: " + scratch_.path() + "/movies/plain is not a folder"},
  };
  // Grows by one with every case. Each failed download must add exactly one status and one reason
  // to the lists, which still hold those of the cases before.
  size_t ended = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rpc::MediaItem item = Item(server_.Url("/v"));
    c.change(item);
    auto streamer = Make(item);
    streamer->Start();
    ASSERT_TRUE(front_end_.WaitForCalls("report_status", ++ended, 20s));
    ASSERT_TRUE(WaitUntil([&] { return !streamer->Transferring(); }));
    EXPECT_EQ(Statuses().back(), DownloaderStatus::ERRORS);
    EXPECT_EQ(Statuses().size(), ended);
    ASSERT_EQ(Reasons().size(), ended);
    EXPECT_THAT(Reasons().back(), ::testing::StartsWith(c.reason));
  }
}

// A download writes and resumes only into its record's own file: inside the
// movie folder, or the very file the engine made for the record before the
// movie folder moved; a file that merely exists at the path, or lies outside
// without that note, keeps its bytes and the download ends ERRORS.
TEST_F(HttpStreamerTest, WritesOnlyIntoTheRecordsOwnFileInsideOrReservedBeforeTheFolderMoved) {
  const std::string content = testing::TestBytes(20 * 1000);
  // This folder lies beside the movie folder, in the place a file would have if the movie folder
  // had been moved after it was made.
  const std::string before = scratch_.path() + "/before";
  std::filesystem::create_directories(before);
  std::filesystem::create_directories(scratch_.path() + "/movies");
  const std::string users = scratch_.path() + "/users.txt";
  WriteFile(users, "the user's own");
  // What the record says about the file: kNone has no note, kExact names the file at the path, and
  // kOther names a different file in the outside folder.
  enum Note { kNone, kExact, kOther };
  struct Case {
    const char* name;
    std::string path;
    Note note;
    bool link;  // the path is a link to users.txt
    // The reason's beginning, when the download is refused.
    std::string refused;
  };
  const std::string inside = scratch_.path() + "/movies/Case.mp4";
  const std::string outside = before + "/Case.mp4";
  const Case cases[] = {
      {"inside, reserved", inside, kExact, false, ""},
      {"reserved before the movie folder moved", outside, kExact, false, ""},
      {"outside, no note", outside, kNone, false,
       "The download file " + outside + " lies outside the movie folder"},
      {"outside, the note names another file", outside, kOther, false,
       "The download file " + outside + " lies outside the movie folder"},
      {"inside, a file the download did not make", inside, kNone, false,
       "The file " + inside + " was not made by this download"},
      {"inside, a link out", inside, kExact, true,
       "The download file " + inside + " is not a regular file"},
      {"reserved outside, yet a link", outside, kExact, true,
       "The download file " + outside + " is not a regular file"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url_path = "/own" + std::to_string(++n);
    server_.Serve(url_path, {content});
    // On a link this removes the link itself and leaves users.txt alone.
    std::filesystem::remove(c.path);
    const std::string on_disk = content.substr(0, 1000);
    if (c.link) {
      std::filesystem::create_symlink(users, c.path);
    } else {
      WriteFile(c.path, on_disk);
    }
    rpc::MediaItem item = Item(server_.Url(url_path));
    item.meta.path = c.path;
    // Item() has already noted its own default path, so that note is taken out before the one of
    // the case is put in.
    item.meta.extend_info.erase(kReservedFileKey);
    if (c.note == kExact) MarkFileReserved(item);
    if (c.note == kOther) item.meta.extend_info[kReservedFileKey] = before + "/Other.mp4";
    const size_t statuses_before = Statuses().size();
    auto streamer = Make(item);
    streamer->Start();
    ASSERT_TRUE(front_end_.WaitForCalls("report_status", statuses_before + 1, 20s));
    ASSERT_TRUE(WaitUntil([&] { return !streamer->Transferring(); }));
    if (c.refused.empty()) {
      EXPECT_EQ(Statuses().back(), DownloaderStatus::FINISHED);
      EXPECT_EQ(testing::ReadFile(c.path), content);
      // An accepted file is resumed, not merely replaced: the 1000 bytes written above are kept
      // and the request begins right after them.
      EXPECT_THAT(server_.RangesAsked(url_path), ElementsAre("bytes=1000-"));
    } else {
      EXPECT_EQ(Statuses().back(), DownloaderStatus::ERRORS);
      ASSERT_FALSE(Reasons().empty());
      EXPECT_THAT(Reasons().back(), ::testing::StartsWith(c.refused));
      // The refusal comes before any request, so the server never hears of the download.
      EXPECT_TRUE(server_.RangesAsked(url_path).empty());
      // Reading through a link would give the content of users.txt, which is checked below for
      // every case.
      if (!c.link) {
        EXPECT_EQ(testing::ReadFile(c.path), on_disk);
      }
    }
    EXPECT_EQ(testing::ReadFile(users), "the user's own");
    std::filesystem::remove(c.path);
  }
}

// Files large enough to be fetched in parts, from a server that sends each
// connection at a limited rate, as media hosts do.
class HttpStreamerPartsTest : public HttpStreamerTest {
 protected:
  // 24 MiB, or 25165824 bytes.
  static constexpr size_t kSize = 24 << 20;

  HttpStreamerPartsTest() : content_(testing::TestBytes(kSize, 7)) {}

  // Every answer carries the entity tag "v1", by which a later request can tell whether the file
  // is still the same version. A rate of 0 means no limit.
  MediaHttpServer::File Throttled(size_t bytes_per_second) const {
    MediaHttpServer::File file{content_, bytes_per_second};
    file.etag = "\"v1\"";
    return file;
  }

  // The record gets kSize as its length, so this is meant for paths that serve a file of exactly
  // that size.
  std::shared_ptr<HttpStreamer> StartDownload(const std::string& url_path) {
    auto streamer = Make(Item(server_.Url(url_path), kSize));
    streamer->Start();
    return streamer;
  }

  // Waits until a report after the first `skipped` calls told of at least
  // `bytes` on disk.
  bool WaitForBytes(int64_t bytes, size_t skipped) {
    // Reports of earlier downloads stay in the list and may already tell of more bytes, so a
    // caller passes the number of calls made before its own Start.
    return front_end_.WaitFor(
        [&](const FrontEndEvents& events) {
          // The minimum keeps the start of the search within the list if it holds fewer calls than
          // were to be skipped.
          return std::any_of(events.begin() + static_cast<long>(std::min(skipped, events.size())),
                             events.end(), [&](const FrontEndEvent& event) {
                               // The method is tested first because std::get throws when the value
                               // is of another type, as with a progress or status report.
                               return event.method == "report_bytesRead" &&
                                      std::get<int64_t>(event.value) >= bytes;
                             });
        },
        20s);
  }

  // Starts a download of `url_path` and pauses it part way; returns the
  // streamer, stopped, with its map on disk.
  std::shared_ptr<HttpStreamer> DownloadPartWay(const std::string& url_path) {
    // Both counts are taken before the start, so the wait and the status check below look only at
    // this download.
    const size_t calls_before = front_end_.Calls().size();
    const size_t statuses_before = Statuses().size();
    auto streamer = StartDownload(url_path);
    // 4 MiB of the 24 are on disk before the pause, so there is something to resume from and still
    // much to fetch.
    EXPECT_TRUE(WaitForBytes(4 << 20, calls_before));
    streamer->Pause();
    EXPECT_TRUE(WaitUntil([&] { return !streamer->Transferring(); }, 20s));
    EXPECT_EQ(Statuses().size(), statuses_before) << "a pause reports no status";
    return streamer;
  }

  // Expects FINISHED to be the only status of the whole test, so it does not fit a test that runs
  // several downloads.
  void ExpectFinished(const HttpStreamer& streamer, const std::string& content) {
    EXPECT_THAT(AwaitEnd(streamer), ElementsAre(DownloaderStatus::FINISHED));
    // Compared with == inside EXPECT_TRUE, so that a failure does not print both 24 MiB strings.
    EXPECT_TRUE(testing::ReadFile(path()) == content) << "the file differs";
    EXPECT_FALSE(std::filesystem::exists(part()));
    EXPECT_FALSE(std::filesystem::exists(PartMapPath(path())));
    EXPECT_TRUE(Reasons().empty());
  }

  // `first` must not exceed the number of requests made so far. Callers pass a count they took
  // earlier from the same path, whose list only grows.
  std::vector<std::string> RangesSince(const std::string& url_path, size_t first) const {
    std::vector<std::string> ranges = server_.RangesAsked(url_path);
    return std::vector<std::string>(ranges.begin() + static_cast<long>(first), ranges.end());
  }

  const std::string content_;
};

TEST_F(HttpStreamerPartsTest, AThrottledLargeFileComesOverSeveralConnectionsByteForByte) {
  // The limit holds for each connection: one alone would need about six seconds for the 24 MiB,
  // which gives the streamer time to open the others.
  server_.Serve("/v", Throttled(4 << 20));
  const auto began = std::chrono::steady_clock::now();
  auto streamer = StartDownload("/v");

  ExpectFinished(*streamer, content_);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  EXPECT_EQ(server_.MostAtOnce(), PartedDownload::kMostConnections);
  // One request for the file, then ranged ones of the same version only.
  std::vector<MediaHttpServer::Request> requests = server_.Requests("/v");
  ASSERT_GE(requests.size(), static_cast<size_t>(PartedDownload::kMostConnections));
  // The first request asks for the whole file without a range, and the ranged ones that follow
  // carry the tag "v1" in If-Range.
  EXPECT_EQ(requests[0].range, "");
  for (size_t i = 1; i < requests.size(); ++i) {
    SCOPED_TRACE(requests[i].range);
    EXPECT_THAT(requests[i].range, ::testing::StartsWith("bytes="));
    // The list is a copy, and operator[] puts an empty string where the header is missing, so a
    // request without If-Range fails the comparison instead of throwing.
    EXPECT_EQ(requests[i].headers["If-Range"], "\"v1\"");
  }
  // The reports are the whole file's, paced as from one connection.
  FrontEndEvents lengths = front_end_.Calls("report_length");
  ASSERT_EQ(lengths.size(), 1u);
  EXPECT_EQ(std::get<int64_t>(lengths[0].value), static_cast<int64_t>(kSize));
  FrontEndEvents progress = front_end_.Calls("report_progress");
  ASSERT_FALSE(progress.empty());
  // At most ten reports a second, with two to spare. For 2.55 seconds the product is cut to 25, so
  // 27 reports are allowed, however many connections took part.
  EXPECT_LE(progress.size(), static_cast<size_t>(seconds * 10) + 2) << seconds << " s";
  double last = 0;
  for (const FrontEndEvent& call : progress) {
    EXPECT_GT(std::get<double>(call.value), last);
    last = std::get<double>(call.value);
  }
  EXPECT_EQ(last, 1.0);
}

TEST_F(HttpStreamerPartsTest, TheOthersTakeOverThePartOfAStalledConnection) {
  // The first answer stalls early in its part, the file's first eighth.
  MediaHttpServer::File stalling = Throttled(8 << 20);
  // The first answer stops after 256 KiB, while its part reaches to 3 MiB, an eighth of 24 MiB.
  // The rest of that part has to come from other connections.
  stalling.stall_after = 256 << 10;
  server_.Serve("/v", stalling);
  auto streamer = StartDownload("/v");

  ExpectFinished(*streamer, content_);
  std::vector<std::string> taken_over;
  for (const std::string& range : server_.RangesAsked("/v")) {
    const ByteRange asked = testing::AskedBytes(range, kSize);
    // A range that begins after byte 0 and before 3145728 lies inside the stalled part. Byte 0 is
    // left out because the first request begins there, and 3145728 because the next part does.
    if (asked.begin > 0 && asked.begin < static_cast<int64_t>(kSize / 8)) {
      taken_over.push_back(range);
    }
  }
  EXPECT_FALSE(taken_over.empty()) << "nobody took over the stalled part";
}

TEST_F(HttpStreamerPartsTest, ServersWithoutRangesOrLengthAndSmallFilesGetOneRequest) {
  MediaHttpServer::File ignores_ranges{content_};
  ignores_ranges.ranges = false;
  MediaHttpServer::File no_length{content_};
  no_length.sized = false;
  // One byte below the least size that is fetched in parts, which tests the boundary itself.
  const std::string small = testing::TestBytes(PartedDownload::kLeastBytes - 1, 3);
  struct Case {
    const char* name;
    MediaHttpServer::File file;
  };
  const Case cases[] = {
      {"ranges ignored", ignores_ranges},
      {"no length", no_length},
      {"small file", {small}},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url_path = ServeAnew(++n, c.file);
    // The single empty entry means one request without a range, even for the two files of 24 MiB.
    ExpectDownloaded(url_path, c.file.content, {""});
    EXPECT_EQ(server_.MostAtOnce(), 1);
    EXPECT_FALSE(std::filesystem::exists(PartMapPath(path())));
  }
}

// Until its last byte is on disk a download lies beside its name: nothing
// at the record's path, a growing "<path>.part" (with the map of a download
// in parts); once whole, the file alone, under its name.
TEST_F(HttpStreamerPartsTest, TheFileTakesItsNameOnlyOnceWhole) {
  // A server that ignores ranges forces the large file over one connection, so both ways of
  // writing the ".part" file are covered.
  MediaHttpServer::File one_request = Throttled(8 << 20);
  one_request.ranges = false;
  struct Case {
    const char* name;
    MediaHttpServer::File file;
    bool parted;
  };
  const Case cases[] = {{"one request", one_request, false},
                        {"in parts", Throttled(2 << 20), true}};
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url_path = ServeAnew(++n, c.file);
    // The case before ended with reports of all 24 MiB; without this count they would satisfy the
    // waits of the next case at once.
    const size_t calls_before = front_end_.Calls().size();
    const size_t statuses_before = Statuses().size();
    auto streamer = StartDownload(url_path);
    for (int64_t bytes : {1 << 20, 4 << 20}) {
      ASSERT_TRUE(WaitForBytes(bytes, calls_before));
      EXPECT_FALSE(std::filesystem::exists(path()));
      ASSERT_TRUE(std::filesystem::exists(part()));
      // Only a download over one connection appends, so that its file size follows the bytes
      // reported. One in parts writes in place, and its size says nothing about progress.
      if (!c.parted) {
        EXPECT_GE(std::filesystem::file_size(part()), static_cast<size_t>(bytes));
      }
      EXPECT_EQ(std::filesystem::exists(PartMapPath(path())), c.parted);
    }
    // The limit is lifted only after the checks above, which need the download to be still
    // unfinished.
    server_.SetSpeed(url_path, 0);
    ASSERT_TRUE(front_end_.WaitForCalls("report_status", statuses_before + 1, 20s));
    ASSERT_TRUE(WaitUntil([&] { return !streamer->Transferring(); }));
    EXPECT_EQ(Statuses().back(), DownloaderStatus::FINISHED);
    EXPECT_TRUE(testing::ReadFile(path()) == content_) << "the file differs";
    EXPECT_FALSE(std::filesystem::exists(part()));
    EXPECT_FALSE(std::filesystem::exists(PartMapPath(path())));
  }
}

// A file put at the record's name while the download ran is the user's:
// the whole download stays beside it, and the failure says why.
TEST_F(HttpStreamerPartsTest, AFilePutAtTheNameMeanwhileIsNotReplaced) {
  MediaHttpServer::File one_request = Throttled(8 << 20);
  one_request.ranges = false;
  const std::string url_path = ServeAnew(1, one_request);
  const size_t calls_before = front_end_.Calls().size();
  auto streamer = StartDownload(url_path);
  ASSERT_TRUE(WaitForBytes(1 << 20, calls_before));
  // After 1 MiB at 8 MiB a second nearly three seconds of transfer remain, so the file appears
  // well before the download wants the name. The folder exists by now, as the ".part" file lies in
  // it.
  WriteFile(path(), "the user's own");
  server_.SetSpeed(url_path, 0);

  EXPECT_THAT(AwaitEnd(*streamer), ElementsAre(DownloaderStatus::ERRORS));
  EXPECT_EQ(testing::ReadFile(path()), "the user's own");
  EXPECT_TRUE(testing::ReadFile(part()) == content_) << "the download is kept whole";
  ASSERT_EQ(Reasons().size(), 1u);
  EXPECT_THAT(Reasons()[0], ::testing::HasSubstr("something was put at " + path()));
}

TEST_F(HttpStreamerPartsTest, StartAfterPauseFetchesOnlyTheRangesTheMapLacks) {
  server_.Serve("/v", Throttled(1 << 20));
  auto streamer = DownloadPartWay("/v");
  // Loaded before the next start, since the map is removed once the download is whole.
  Result<PartMap> map = PartMap::Load(PartMapPath(path()));
  ASSERT_TRUE(map.ok()) << map.status().message();
  EXPECT_EQ(map.value().total(), static_cast<int64_t>(kSize));
  // The 4 MiB were reported before the pause, so the saved map must cover at least as much.
  EXPECT_GE(map.value().done().Covered(), 4 << 20) << "saved when paused, not a second before";
  // The file already has its full size although much of it is missing, so only the map can tell
  // which bytes are there.
  EXPECT_EQ(std::filesystem::file_size(part()), kSize) << "written in place";
  const size_t asked_before = server_.Requests("/v").size();

  server_.SetSpeed("/v", 0);
  streamer->Start();
  ExpectFinished(*streamer, content_);
  const std::vector<std::string> resumed = RangesSince("/v", asked_before);
  ASSERT_FALSE(resumed.empty());
  // What was asked after the resume is held against the gaps of the map. If bytes 0 to 4 MiB were
  // done, a request beginning at 2 MiB would appear in this list and fail the test.
  EXPECT_THAT(testing::AskedOutside(resumed, map.value().done().Missing(kSize), kSize),
              ::testing::IsEmpty());
}

// A map that cannot vouch for the bytes on disk leaves nothing to trust.
TEST_F(HttpStreamerPartsTest, ATornOrForeignMapStartsTheDownloadOver) {
  struct Case {
    const char* name;
    std::function<void(const std::string& map_path)> spoil;
  };
  const Case cases[] = {
      {"torn",
       [](const std::string& map_path) {
         std::filesystem::resize_file(map_path, std::filesystem::file_size(map_path) - 3);
       }},
      {"of another length",
       [](const std::string& map_path) {
         // The map has the right tag and claims every byte of the real file; only its total,
         // 25169920 instead of 25165824, shows that it belongs to another one.
         PartMap foreign(kSize + 4096, {FileValidator::Kind::kETag, "\"v1\""});
         foreign.done().Add(0, kSize);
         ASSERT_TRUE(foreign.Save(map_path).ok());
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url_path = "/case" + std::to_string(++n);
    server_.Serve(url_path, Throttled(1 << 20));
    std::filesystem::remove(path());
    auto streamer = DownloadPartWay(url_path);
    // The streamer has stopped by now, so it does not write the map again over the spoiled one.
    c.spoil(PartMapPath(path()));
    const size_t asked_before = server_.Requests(url_path).size();

    server_.SetSpeed(url_path, 0);
    const size_t statuses_before = Statuses().size();
    streamer->Start();
    ASSERT_TRUE(front_end_.WaitForCalls("report_status", statuses_before + 1, 20s));
    ASSERT_TRUE(WaitUntil([&] { return !streamer->Transferring(); }));
    EXPECT_EQ(Statuses().back(), DownloaderStatus::FINISHED);
    EXPECT_TRUE(testing::ReadFile(path()) == content_);
    const std::vector<std::string> resumed = RangesSince(url_path, asked_before);
    ASSERT_FALSE(resumed.empty());
    // An empty range shows that none of the bytes on disk were counted as done.
    EXPECT_EQ(resumed[0], "") << "starts over from the first byte";
  }
}

// What stands at the map's path may not be a map the download saved: a
// FIFO there must not hold the download's task for ever, nor a link lend it
// another file's map (here one that vouches for every byte of a file of
// zeros). The download starts over at once and trusts no byte on disk.
TEST_F(HttpStreamerPartsTest, AMapThatIsNoRegularFileStartsTheDownloadOverAtOnce) {
  const std::string elsewhere = scratch_.path() + "/elsewhere.part-map";
  // Length and tag both match the served file, so nothing in this map itself would give it away;
  // it must be turned down because it is reached through a link.
  PartMap complete(kSize, {FileValidator::Kind::kETag, "\"v1\""});
  complete.done().Add(0, kSize);
  ASSERT_TRUE(complete.Save(elsewhere).ok());
  struct Case {
    const char* name;
    std::function<bool(const std::string& map_path)> make;
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& map_path) { return ::mkfifo(map_path.c_str(), 0600) == 0; }},
      {"a link to another map",
       [&](const std::string& map_path) {
         return ::symlink(elsewhere.c_str(), map_path.c_str()) == 0;
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string url_path = ServeAnew(++n, Throttled(0));
    std::filesystem::create_directories(scratch_.path() + "/movies");
    // The file has the right size but holds only zeros. A download that followed the linked map
    // would call it complete and fail the comparison below.
    WriteFile(path(), std::string(kSize, '\0'));
    // Both calls fail if something already stands at the path. The first case leaves it free, as
    // its finished download removes the FIFO.
    ASSERT_TRUE(c.make(PartMapPath(path())));

    const size_t statuses_before = Statuses().size();
    auto streamer = Make(Item(server_.Url(url_path), kSize));
    streamer->Start();
    if (!front_end_.WaitForCalls("report_status", statuses_before + 1, 10s)) {
      // Stuck opening the FIFO: its other end lets the task go on.
      const int fd = ::open(PartMapPath(path()).c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      // With O_NONBLOCK the open fails instead of waiting when nobody has the FIFO open for
      // reading, so the descriptor can be negative.
      if (fd >= 0) ::close(fd);
      // Records the failure but does not leave the test, so the wait below can still see the
      // released task end.
      ADD_FAILURE() << "the download did not end";
    }
    ASSERT_TRUE(WaitUntil([&] { return !streamer->Transferring(); }, 20s));
    EXPECT_EQ(Statuses().back(), DownloaderStatus::FINISHED);
    EXPECT_TRUE(testing::ReadFile(path()) == content_) << "the file differs";
    EXPECT_FALSE(std::filesystem::exists(PartMapPath(path())));
    const std::vector<std::string> asked = server_.RangesAsked(url_path);
    ASSERT_FALSE(asked.empty());
    EXPECT_EQ(asked[0], "") << "starts over from the first byte";
  }
  // Removing the map at the download's path must take away the link and not the file it points to.
  EXPECT_EQ(PartMap::Load(elsewhere).value().done().Covered(), static_cast<int64_t>(kSize))
      << "the linked map is left as it was";
}

TEST_F(HttpStreamerPartsTest, AFileReplacedWhilePausedComesWholeNeverMixed) {
  server_.Serve("/v", Throttled(1 << 20));
  auto streamer = DownloadPartWay("/v");
  // As long as the old file but with other bytes, so the length cannot show the change; only the
  // tag "v2" does.
  const std::string replacement = testing::TestBytes(kSize, 99);
  server_.Replace("/v", replacement, "\"v2\"");
  server_.SetSpeed("/v", 0);
  const size_t asked_before = server_.Requests("/v").size();

  streamer->Start();
  ExpectFinished(*streamer, replacement);
  std::vector<MediaHttpServer::Request> requests = server_.Requests("/v");
  ASSERT_GT(requests.size(), asked_before);
  // The resume names the version its bytes came from. Under If-Range a server that now has "v2"
  // sends the whole new file instead of a part that would be joined to old bytes.
  EXPECT_EQ(requests[asked_before].headers["If-Range"], "\"v1\"");
}

// The server answers every ranged request with bytes from before the asked
// range: each part must land where its Content-Range says, or the download
// must start over; appended, the parts would shift the file.
TEST_F(HttpStreamerPartsTest, PartsFromElsewhereThanAskedAreNeverAppended) {
  // Every ranged answer is off by 4096 bytes: asked from 3145728, for example, the server sends
  // from 3141632 on.
  MediaHttpServer::File misplaced = Throttled(16 << 20);
  misplaced.misplaced_by = 4096;
  server_.Serve("/v", misplaced);
  auto streamer = StartDownload("/v");

  // The test leaves open which of the two ways the streamer takes; it demands that the download
  // finishes and that every byte is in its place.
  ExpectFinished(*streamer, content_);
}

}  // namespace
}  // namespace strandway
