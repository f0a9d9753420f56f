#include "models/media_source.h"

#include <gtest/gtest.h>

#include <fstream>

#include "models/config_manager.h"
#include "support/scratch_dir.h"
#include "support/working_dir.h"

namespace strandway {
namespace {

using testing::ScratchDir;
using testing::WorkingDirectory;

TEST(LibraryMediaSourceTest, MovieFolderComesFromTheConfigurationInForce) {
  ScratchDir scratch;
  WorkingDirectory inside(scratch.path());
  EXPECT_EQ(LibraryMediaSource().MoviePath(), "") << "before any configuration";

  std::ofstream(kConfigFileName) << R"({"movie_path": "D:\\Movies", "max_downloads": 3})";
  ::testing::internal::CaptureStdout();  // loading prints its own lines
  GetConfigManager().Load();
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(LibraryMediaSource().MoviePath(), "D:\\Movies");

  rpc::Configuration changed = *GetConfigManager().GetConfiguration();
  changed.movie_path = "relative/movies";
  ::testing::internal::CaptureStdout();
  GetConfigManager().UpdateConfiguration(changed);
  ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(LibraryMediaSource().MoviePath(), "relative/movies");

  // The configuration is the process's own: the tests after this one find no
  // movie folder, as before this one.
  changed.movie_path = "";
  ::testing::internal::CaptureStdout();
  GetConfigManager().UpdateConfiguration(changed);
  ::testing::internal::GetCapturedStdout();
}

}  // namespace
}  // namespace strandway
