// The command line's server as the engine sees it: the engine's own client
// for front ends connects to it, and every push lands in the inbox in order.

#include "cli/front_end_server.h"

#include <gtest/gtest.h>

#include <thread>

#include "cli/push_inbox.h"
#include "models/media.h"
#include "operations/mixed_client.h"

namespace strandway::cli {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// Waits at most five seconds for the next push. The tests mostly read the result with std::get,
// which throws if a push of another kind is there, so a wrong order fails the test.
PushInbox::Taken Next(PushInbox& inbox) { return inbox.Take(Clock::now() + milliseconds(5000)); }

TEST(FrontEndServerTest, PushesOfTheEngineArriveInOrder) {
  auto inbox = std::make_shared<PushInbox>();
  Result<std::unique_ptr<FrontEndServer>> server = FrontEndServer::Start(inbox);
  ASSERT_TRUE(server.ok()) << server.status().message();
  // Dials the address the server reports, so the test relies on no fixed one.
  auto client = MixedClient::Dial(server.value()->address());
  ASSERT_TRUE(client.ok()) << client.status().message();

  rpc::MediaItem item = NewMediaItem();
  item.meta.uuid = "u1";
  rpc::Configuration config;
  config.max_downloads = 2;
  Status sent = client.value()->MediaItemInfo({item});
  ASSERT_TRUE(sent.ok()) << sent.message();
  ASSERT_TRUE(client.value()->MediaConfigInfo(config).ok());
  ASSERT_TRUE(client.value()->ReportProgress("u1", 0.25).ok());
  ASSERT_TRUE(client.value()->ReportStatus("u1", rpc::DownloaderStatus::FINISHED).ok());
  // Closing produces the last push the test expects; without it the final Next would run into its
  // time limit.
  client.value()->Close();

  PushInbox::Taken taken = Next(*inbox);
  ASSERT_EQ(taken.end, PushInbox::End::kPush);
  // The connection itself is announced before anything sent over it.
  EXPECT_TRUE(std::get<ConnectionPush>(taken.push).open);
  taken = Next(*inbox);
  // An ASSERT, because the next line reads the first element.
  ASSERT_EQ(std::get<ItemsPush>(taken.push).items.size(), 1u);
  EXPECT_EQ(std::get<ItemsPush>(taken.push).items[0].meta.uuid, "u1");
  EXPECT_EQ(std::get<ConfigPush>(Next(*inbox).push).config.max_downloads, 2);
  const ReportPush progress = std::get<ReportPush>(Next(*inbox).push);
  EXPECT_EQ(progress.kind, ReportPush::Kind::kProgress);
  // 0.25 has an exact binary form, so comparing for equality is sound.
  EXPECT_EQ(progress.number, 0.25);
  const ReportPush status = std::get<ReportPush>(Next(*inbox).push);
  EXPECT_EQ(status.kind, ReportPush::Kind::kStatus);
  EXPECT_EQ(status.status, rpc::DownloaderStatus::FINISHED);
  EXPECT_FALSE(std::get<ConnectionPush>(Next(*inbox).push).open);
}

TEST(FrontEndServerTest, StopEndsConnectionsTheEngineKeepsOpen) {
  auto inbox = std::make_shared<PushInbox>();
  Result<std::unique_ptr<FrontEndServer>> server = FrontEndServer::Start(inbox);
  ASSERT_TRUE(server.ok());
  auto client = MixedClient::Dial(server.value()->address());
  ASSERT_TRUE(client.ok());
  // Waiting for this push makes sure the server has taken the connection before Stop is called.
  ASSERT_TRUE(std::get<ConnectionPush>(Next(*inbox).push).open);
  // Returns although the engine never closes its side.
  server.value()->Stop();
  // Stopping still reports the end of the connection to the inbox.
  EXPECT_FALSE(std::get<ConnectionPush>(Next(*inbox).push).open);
}

TEST(PushInboxTest, AnInterruptEndsWaitsForGood) {
  PushInbox inbox;
  EXPECT_EQ(inbox.Take(Clock::now() + milliseconds(20)).end, PushInbox::End::kTimedOut);
  // The delay lets Take start waiting first. Should the interrupt come earlier, the result is the
  // same, since an interrupt lasts.
  std::thread interrupter([&] {
    std::this_thread::sleep_for(milliseconds(20));
    inbox.Interrupt();
  });
  // Bounded: without the interrupt this would end after ten seconds.
  const auto started = Clock::now();
  EXPECT_EQ(inbox.Take(Clock::now() + milliseconds(10000)).end, PushInbox::End::kInterrupted);
  EXPECT_LT(Clock::now() - started, milliseconds(9000));
  // A joinable std::thread ends the process when destroyed, so the checks before this are EXPECTs,
  // which do not leave the test early.
  interrupter.join();
  inbox.Put(ConnectionPush{true});
  // An interrupt takes precedence over a push that is already waiting.
  EXPECT_EQ(inbox.Take(Clock::now() + milliseconds(20)).end, PushInbox::End::kInterrupted);
}

TEST(PushInboxTest, AWakeUpEndsOneWaitAndDiscardDropsOnlyPushes) {
  PushInbox inbox;
  // A wake-up given before the wait ends it at once, and only it.
  inbox.Wake();
  inbox.Put(ConnectionPush{true});
  // The wake-up is reported ahead of the waiting push, which stays for the next Take.
  EXPECT_EQ(inbox.Take(Clock::now() + milliseconds(10000)).end, PushInbox::End::kWoken);
  EXPECT_EQ(inbox.Take(Clock::now() + milliseconds(20)).end, PushInbox::End::kPush);
  std::thread waker([&] {
    std::this_thread::sleep_for(milliseconds(20));
    inbox.Wake();
  });
  const auto started = Clock::now();
  EXPECT_EQ(inbox.Take(Clock::now() + milliseconds(10000)).end, PushInbox::End::kWoken);
  EXPECT_LT(Clock::now() - started, milliseconds(9000));
  waker.join();

  inbox.Put(ConnectionPush{false});
  inbox.Put(ConnectionPush{false});
  inbox.Wake();
  inbox.Discard();
  // Discard removed both pushes but kept the wake-up. The timeout that follows shows that no push
  // was left and that the wake-up was used once.
  EXPECT_EQ(inbox.Take(Clock::now() + milliseconds(20)).end, PushInbox::End::kWoken);
  EXPECT_EQ(inbox.Take(Clock::now() + milliseconds(20)).end, PushInbox::End::kTimedOut);
}

}  // namespace
}  // namespace strandway::cli
