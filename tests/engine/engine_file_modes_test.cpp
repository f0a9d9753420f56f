// What the engine puts on disk has the modes of any program's files: folders
// 0777 and files 0666, less the user's file-creation mask, so that the
// user's other programs (a player, a file server) may read them.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "support/engine_fixture.h"
#include "support/media_http_server.h"
#include "support/poll.h"

namespace strandway::testing {
namespace {

using rpc::DownloaderStatus;
using namespace std::chrono_literals;

// Sets the process's file-creation mask, which the engine it starts
// inherits, for one test.
class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }
  ScopedUmask(const ScopedUmask&) = delete;
  ScopedUmask& operator=(const ScopedUmask&) = delete;

 private:
  mode_t previous_;
};

mode_t ModeOf(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) != 0) return 07777;
  return info.st_mode & 07777;
}

class EngineFileModesTest : public EngineFixture {
 protected:
  MediaHttpServer server_;
};

TEST_F(EngineFileModesTest, FoldersFilesMapAndConfigurationTakeTheUsualModesLessTheMask) {
  ScopedUmask mask(022);
  // Large enough to be fetched in parts, slowly at first: its map is seen.
  const std::string content = TestBytes(17 * 1024 * 1024, 5);
  server_.Serve("/big.mp4", {content, 1024 * 1024});
  // The movie folder does not exist yet: the engine makes it.
  ASSERT_FALSE(std::filesystem::exists(movies_));
  ASSERT_TRUE(StartEngine(1));
  std::vector<rpc::MediaItem> items = AddMediaPages({server_.Url("/big.mp4")});
  ASSERT_EQ(items.size(), 1u) << engine_->Stderr();
  const std::string path = items[0].meta.path;
  const std::string map = path + ".part-map";
  ASSERT_TRUE(PollUntil([&] { return std::filesystem::exists(map); }, 10s)) << engine_->Stderr();
  EXPECT_EQ(ModeOf(movies_), 0755u);
  EXPECT_EQ(ModeOf(map), 0644u);
  server_.SetSpeed("/big.mp4", 0);
  ASSERT_TRUE(WaitForStatus(items[0].meta.uuid, DownloaderStatus::FINISHED)) << engine_->Stderr();
  EXPECT_EQ(ModeOf(path), 0644u);

  // A configuration file the engine makes is no program.
  const std::string config = work_ + "/strandway_config.json";
  std::filesystem::remove(config);
  engine_->Signal(SIGTERM);
  EXPECT_EQ(engine_->WaitForExit(), 0);
  EXPECT_EQ(ModeOf(config), 0644u);
}

}  // namespace
}  // namespace strandway::testing
