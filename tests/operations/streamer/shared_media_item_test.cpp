/*
 * Checks how a shared item merges its status with that of a copy set over it. A held DOWNLOADING
 * wins against STOP and PENDING but gives way to PAUSE, FINISHED and ERRORS, while the chunks are
 * taken from the copy either way.
 */
#include "operations/streamer/shared_media_item.h"

#include <gtest/gtest.h>

#include "support/test_records.h"

namespace strandway {
namespace {

using rpc::DownloaderStatus;

// A copy saved before the download began must not count a running download
// out; anything that ends or pauses it must.
TEST(SharedMediaItemTest, ARunningDownloadKeepsItsStatusAgainstOlderCopies) {
  struct Case {
    DownloaderStatus::type held, copy, expected;
  };
  // The last two cases hold something other than DOWNLOADING, so the copy's status is taken, even
  // the STOP that a running download would have refused.
  const Case cases[] = {
      {DownloaderStatus::DOWNLOADING, DownloaderStatus::STOP, DownloaderStatus::DOWNLOADING},
      {DownloaderStatus::DOWNLOADING, DownloaderStatus::PENDING, DownloaderStatus::DOWNLOADING},
      {DownloaderStatus::DOWNLOADING, DownloaderStatus::PAUSE, DownloaderStatus::PAUSE},
      {DownloaderStatus::DOWNLOADING, DownloaderStatus::FINISHED, DownloaderStatus::FINISHED},
      {DownloaderStatus::DOWNLOADING, DownloaderStatus::ERRORS, DownloaderStatus::ERRORS},
      {DownloaderStatus::PENDING, DownloaderStatus::STOP, DownloaderStatus::STOP},
      {DownloaderStatus::STOP, DownloaderStatus::PENDING, DownloaderStatus::PENDING},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.held << " given " << c.copy);
    SharedMediaItem shared(testing::TestItem("u", "", c.held));
    // A resolved item brings chunks of its own, which show that the copy was taken even where its
    // status was not.
    rpc::MediaItem copy = testing::TestResolvedItem("u", "http", "", c.copy);
    shared.Set(copy);
    EXPECT_EQ(shared.GetStatus(), c.expected);
    EXPECT_EQ(shared.Get()->chunks, copy.chunks) << "the rest of the copy is taken";
  }

  SharedMediaItem shared(testing::TestItem("u", "", DownloaderStatus::DOWNLOADING));
  // Setting the status directly is not subject to the rule: PENDING replaces DOWNLOADING here,
  // though a copy with PENDING did not.
  shared.SetStatus(DownloaderStatus::PENDING);
  EXPECT_EQ(shared.GetStatus(), DownloaderStatus::PENDING);
}

}  // namespace
}  // namespace strandway
