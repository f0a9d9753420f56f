/*
 * Checks that adding, starting and pausing tasks through the handler reaches the shared scheduler,
 * seen in its queue and in the stored status of the items.
 */
#include "events/download_service_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "models/media_database.h"
#include "operations/stream_scheduler.h"
#include "support/fake_streamer.h"
#include "support/library_fixture.h"
#include "support/test_records.h"

namespace strandway {
namespace {

using rpc::DownloaderStatus;
using ::testing::ElementsAre;

class DownloadServiceHandlerTest : public testing::LibraryFixture {
 protected:
  // Runs before fakes_ and handler_ are destroyed, so the scheduler is stopped while the fake
  // streamers are still there.
  ~DownloadServiceHandlerTest() override { GetStreamScheduler().Stop(); }

  std::vector<std::string> Queue() {
    std::vector<std::string> uuids;
    for (const auto& streamer : GetStreamScheduler().Streamers()) {
      uuids.push_back(streamer->GetUUID());
    }
    return uuids;
  }

  testing::FakeStreamers fakes_;
  DownloadServiceHandler handler_;
};

TEST_F(DownloadServiceHandlerTest, HandsTheCallsToTheScheduler) {
  for (const char* uuid : {"a", "b"}) {
    ASSERT_TRUE(GetMediaDatabase().AddMediaItem(testing::TestResolvedItem(uuid)).ok());
  }
  // With a limit of 0 the tasks stay in the queue, where their order can be read.
  GetStreamScheduler().SetMaxDownloadingStreamers(0);  // nothing starts
  ASSERT_TRUE(GetStreamScheduler().Serve().ok());

  EXPECT_TRUE(handler_.AddTasks({"a"}).ok());
  AwaitNotifications();
  EXPECT_THAT(Queue(), ElementsAre("a"));
  EXPECT_EQ(StoredItem("a").status, DownloaderStatus::PENDING);

  EXPECT_TRUE(handler_.StartTasks({"b"}).ok());
  // A started task goes ahead of the one already waiting, although it came later.
  EXPECT_THAT(Queue(), ElementsAre("b", "a"));

  EXPECT_TRUE(handler_.PauseTasks({"a", "b"}).ok());
  AwaitNotifications();
  EXPECT_TRUE(Queue().empty());
  EXPECT_EQ(StoredItem("a").status, DownloaderStatus::PAUSE);
  EXPECT_EQ(StoredItem("b").status, DownloaderStatus::PAUSE);
}

}  // namespace
}  // namespace strandway
