// Download reports through the streamers' report client to the real engine:
// stored in the record and forwarded to the registered front ends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

#include "operations/streamer/report_client.h"
#include "support/engine_process.h"
#include "support/raw_connection.h"
#include "support/recording_front_end.h"
#include "support/scratch_dir.h"
#include "support/thrift_bytes.h"

namespace strandway::testing {
namespace {

using apache::thrift::protocol::T_ONEWAY;
using rpc::DownloaderStatus;

std::string Call(const std::string& name, const std::string& argument) {
  return MessageBytes(name, T_ONEWAY, 1, StringArgument(argument));
}

TEST(EngineReportTest, ReportsReachTheRecordAndTheFrontEndsAfterARefusedOne) {
  ScratchDir dir;
  EngineProcess engine(dir.path());
  ASSERT_TRUE(engine.WaitUntilServing());
  RecordingFrontEnd front_end;
  ASSERT_TRUE(front_end.listening());
  RawConnection control(kEnginePort);
  ASSERT_TRUE(control.Send(Call("ControlService:regist_client", front_end.address()) +
                           Call("DatabaseService:add_media_by_url", "https://media.example/a")));
  ASSERT_TRUE(front_end.WaitForCalls("media_item_info", 1));
  const std::string uuid = front_end.Calls("media_item_info")[0].items.at(0).meta.uuid;

  ReportClient client("127.0.0.1", kEnginePort);
  ASSERT_TRUE(client.Open());
  // A report the engine refuses ends the connection it came on...
  client.ReportLength("no-such-record", 1);
  ASSERT_TRUE(engine.WaitForStderr("RPC connection closed: handler error"));
  // ...and the client connects again for the next ones.
  client.ReportLength(uuid, 4096);
  client.ReportStatus(uuid, DownloaderStatus::DOWNLOADING);
  client.ReportProgress(uuid, 0.25);

  ASSERT_TRUE(front_end.WaitForCalls("report_progress", 1)) << engine.Stderr();
  FrontEndEvents reports = front_end.Calls("report_status");
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].uuid, uuid);
  EXPECT_EQ(reports[0].value, decltype(reports[0].value)(DownloaderStatus::DOWNLOADING));
  EXPECT_EQ(front_end.Calls("report_length").size(), 0u);
  // The stored length comes back to the front end with the saved record.
  EXPECT_TRUE(front_end.WaitFor([&](const FrontEndEvents& events) {
    for (const FrontEndEvent& event : events) {
      for (const rpc::MediaItem& item : event.items) {
        if (item.meta.uuid == uuid && item.length == 4096) return true;
      }
    }
    return false;
  }));
  EXPECT_TRUE(engine.WaitForStderr("Length reported " + uuid + " 4096"));
}

}  // namespace
}  // namespace strandway::testing
