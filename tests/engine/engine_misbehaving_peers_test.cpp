// Peers misbehaving all at once while the engine downloads: a front end that
// stops reading, one that registers and vanishes, a media server that stalls
// in the middle of a body and a resolver that hangs. The other downloads and
// the pushes to the front end that reads go on, and the engine still stops
// when asked. Front ends that neither accept nor read hold up no download.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "support/engine_fixture.h"
#include "support/media_http_server.h"
#include "support/recording_front_end.h"
#include "support/stalled_front_end.h"
#include "support/tar_pit_front_end.h"

namespace strandway::testing {
namespace {

using rpc::DownloaderStatus;

class EngineMisbehavingPeersTest : public EngineFixture {
 protected:
  bool Register(const std::string& address) {
    return Send(MessageBytes("ControlService:regist_client", apache::thrift::protocol::T_ONEWAY, 1,
                             StringArgument(address)));
  }

  MediaHttpServer server_;
};

TEST_F(EngineMisbehavingPeersTest, EveryOtherDownloadAndPushGoesOn) {
  ASSERT_TRUE(StartEngine(8));
  StalledFrontEnd stalled;
  auto vanishing = std::make_unique<RecordingFrontEnd>();
  ASSERT_TRUE(stalled.listening() && vanishing->listening());
  ASSERT_TRUE(Register(stalled.address()));
  ASSERT_TRUE(Register(vanishing->address()));
  // The configuration goes to every front end: the vanishing one has been
  // reached once it has it.
  ASSERT_TRUE(
      Send(MessageBytes("ConfigService:query_config", apache::thrift::protocol::T_ONEWAY, 1)));
  ASSERT_TRUE(vanishing->WaitForCalls("media_config_info", 1)) << engine_->Stderr();
  vanishing.reset();

  MediaHttpServer::File stalling(TestBytes(1024 * 1024, 70));
  stalling.stall_after = 64 * 1024;
  server_.Serve("/stalls", stalling);
  std::vector<std::string> contents;
  std::vector<std::string> urls = {server_.Url("/stalls")};
  for (uint32_t i = 0; i < 5; ++i) {
    contents.push_back(TestBytes(1024 * 1024 + i, 71 + i));
    const std::string path = "/clip" + std::to_string(i);
    server_.Serve(path, {contents.back(), 512 * 1024});
    urls.push_back(server_.Url(path));
  }
  // Queued as soon as it is added, so the engine runs the resolver for it.
  ASSERT_TRUE(AddPage("http://resolver.test/hang"));

  const std::vector<rpc::MediaItem> items = AddMediaPages(urls);
  ASSERT_EQ(items.size(), urls.size()) << engine_->Stderr();
  for (size_t i = 1; i < items.size(); ++i) {
    ASSERT_TRUE(
        WaitForStatus(items[i].meta.uuid, DownloaderStatus::FINISHED, std::chrono::seconds(40)))
        << engine_->Stderr();
    EXPECT_EQ(ReadFile(items[i].meta.path), contents[i - 1]);
    const FrontEndEvents progress = front_.Calls("report_progress");
    EXPECT_TRUE(std::any_of(progress.begin(), progress.end(), [&](const FrontEndEvent& call) {
      return call.uuid == items[i].meta.uuid;
    }));
  }
  EXPECT_TRUE(stalled.WaitForAccepted(1));

  engine_->Signal(SIGTERM);
  EXPECT_EQ(engine_->WaitForExit(std::chrono::seconds(20)), 0) << engine_->Stderr();
}

TEST_F(EngineMisbehavingPeersTest, FrontEndsThatNeitherAcceptNorReadHoldUpNoDownload) {
  // Progress is forwarded often enough for a download of half a second.
  ASSERT_TRUE(StartEngine(3, "report_throttle=100"));
  const rpc::Configuration config = front_.Calls("media_config_info").back().config;
  std::vector<std::unique_ptr<TarPitFrontEnd>> pits;
  for (int i = 0; i < 5; ++i) {
    pits.push_back(std::make_unique<TarPitFrontEnd>());
    ASSERT_TRUE(pits.back()->listening());
    ASSERT_TRUE(Register(pits.back()->address()));
  }
  // A configuration far larger than what their connections hold, then the
  // one in force again: writing to them waits for the write time-out.
  rpc::Configuration big = config;
  big.__set_output_format(std::string(4 << 20, 'f'));
  const size_t configs = front_.Calls("media_config_info").size();
  const auto update = [](const rpc::Configuration& c) {
    return MessageBytes("ConfigService:update_config", apache::thrift::protocol::T_ONEWAY, 1,
                        ConfigurationArgument(c));
  };
  ASSERT_TRUE(Send(update(big) + update(config)));
  ASSERT_TRUE(front_.WaitForCalls("media_config_info", configs + 2, std::chrono::seconds(10)))
      << engine_->Stderr();

  const auto start = std::chrono::steady_clock::now();
  const std::string content = TestBytes(100 * 1024, 90);
  server_.Serve("/clip", {content, 200 * 1024});
  const std::vector<rpc::MediaItem> items = AddMediaPages({server_.Url("/clip")});
  ASSERT_EQ(items.size(), 1u) << engine_->Stderr();
  const std::string uuid = items[0].meta.uuid;
  const auto left = std::chrono::seconds(10) - (std::chrono::steady_clock::now() - start);
  ASSERT_TRUE(WaitForStatus(uuid, DownloaderStatus::FINISHED,
                            std::chrono::duration_cast<std::chrono::milliseconds>(left)))
      << engine_->Stderr();
  EXPECT_EQ(ReadFile(items[0].meta.path), content);
  const FrontEndEvents progress = front_.Calls("report_progress");
  EXPECT_TRUE(std::any_of(progress.begin(), progress.end(),
                          [&](const FrontEndEvent& call) { return call.uuid == uuid; }));

  // Stopping waits at most for a connection attempt to one of them.
  engine_->Signal(SIGTERM);
  EXPECT_EQ(engine_->WaitForExit(std::chrono::seconds(15)), 0) << engine_->Stderr();
}

}  // namespace
}  // namespace strandway::testing
