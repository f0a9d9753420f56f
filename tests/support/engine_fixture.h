#pragma once

#include <gtest/gtest.h>
#include <thrift/protocol/TProtocol.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "strandway_types.h"
#include "support/engine_process.h"
#include "support/raw_connection.h"
#include "support/recording_front_end.h"
#include "support/scratch_dir.h"
#include "support/thrift_bytes.h"

namespace strandway::testing {

// A one-way call `name` ("DatabaseService:add_media_by_url") with its
// generated argument record.
template <class Args>
std::string OneWayCall(const std::string& name, const Args& args) {
  return MessageBytes(name, apache::thrift::protocol::T_ONEWAY, 1,
                      [&args](apache::thrift::protocol::TProtocol& out) { args.write(&out); });
}

// The real engine, installed with the test resolver in a scratch folder and
// run there, with a recording front end registered and one connection for
// the test's calls. The engine is started by the test (StartEngine), and
// may be killed and started again in the same folders.
class EngineFixture : public ::testing::Test {
 protected:
  // Starts the engine with a configuration of `movies_` and `max_downloads`,
  // and the timings `timings` names (as the engine's timing variable reads
  // them; empty: its own), then registers the front end.
  ::testing::AssertionResult StartEngine(int64_t max_downloads = 3,
                                         const std::string& timings = "");

  bool Send(const std::string& bytes);
  // Writes a resolver description and returns a page address that makes the
  // resolver print it.
  std::string Page(const std::string& json);
  // A page whose description is one media file at `url` named `title`; it
  // names itself as its page, as a resolver does, so that it resolves again.
  std::string MediaPage(const std::string& title, const std::string& url);
  // Adds the page and returns the record pushed for it.
  std::optional<rpc::MediaItem> AddPage(const std::string& page);
  // Adds a page for each media file address, titled after the address's
  // last part, and resolves them; returns the resolved records in order.
  // Added pages are queued for download at once.
  std::vector<rpc::MediaItem> AddMediaPages(const std::vector<std::string>& urls);
  // Calls DownloadService `method` ("start_tasks") for `uuids`.
  bool Download(const std::string& method, std::vector<std::string> uuids);
  // Asks for the records to be resolved and waits until each is pushed with
  // its chunks; returns them in the order asked.
  std::vector<rpc::MediaItem> Resolve(const std::vector<std::string>& uuids);
  // Waits until a pushed item satisfies `match`, and returns the last such.
  std::optional<rpc::MediaItem> WaitForItem(
      const std::function<bool(const rpc::MediaItem&)>& match,
      std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // Waits until the item `uuid` is pushed with `status`.
  bool WaitForStatus(const std::string& uuid, rpc::DownloaderStatus::type status,
                     std::chrono::milliseconds timeout = std::chrono::seconds(30));
  // The statuses pushed for `uuid`, in order, repeats left out.
  std::vector<rpc::DownloaderStatus::type> PushedStatuses(const std::string& uuid) const;

  ScratchDir dir_;
  const std::string bin_ = dir_.path() + "/bin";
  const std::string work_ = dir_.path() + "/work";
  const std::string movies_ = dir_.path() + "/movies";
  RecordingFrontEnd front_;
  std::unique_ptr<EngineProcess> engine_;
  std::unique_ptr<RawConnection> connection_;

 private:
  std::string engine_path_;
  int pages_ = 0;
};

}  // namespace strandway::testing
