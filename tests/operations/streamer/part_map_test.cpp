#include "operations/streamer/part_map.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <string>

#include "support/engine_process.h"
#include "support/scratch_dir.h"

namespace strandway {
namespace {

PartMap Sample() {
  PartMap map(100 << 20, {FileValidator::Kind::kETag, "\"abc\""});
  map.done().Add(0, 4096);
  // The second argument is an end, not a length: 50 MiB plus 60 MiB would pass the total of 100
  // MiB, and such a map does not load.
  map.done().Add(50 << 20, 60 << 20);
  return map;
}

TEST(PartMapTest, SavedMapsLoadAsTheyWere) {
  testing::ScratchDir dir;
  const std::string path = PartMapPath(dir.path() + "/movie.mp4");
  EXPECT_EQ(path, dir.path() + "/movie.mp4.part-map");
  const PartMap map = Sample();
  ASSERT_TRUE(map.Save(path).ok());
  EXPECT_FALSE(std::filesystem::exists(path + ".tmp"));

  Result<PartMap> loaded = PartMap::Load(path);
  ASSERT_TRUE(loaded.ok()) << loaded.status().message();
  EXPECT_EQ(loaded.value().total(), map.total());
  EXPECT_EQ(loaded.value().validator(), map.validator());
  EXPECT_EQ(loaded.value().done().Ranges(), map.done().Ranges());

  // A later save replaces it whole.
  PartMap later = Sample();
  // Fills the gap between the two ranges, so a stale file from the first save would fail the
  // comparison.
  later.done().Add(4096, 50 << 20);
  ASSERT_TRUE(later.Save(path).ok());
  EXPECT_EQ(PartMap::Load(path).value().done().Ranges(), later.done().Ranges());
}

// Every way a map can be unfit vouches for nothing: each must fail to load.
TEST(PartMapTest, TornForeignOrInconsistentMapsDoNotLoad) {
  testing::ScratchDir dir;
  const std::string good = Sample().Encode();
  std::string flipped = good;
  // The size stays the same, so the content has to give the change away.
  flipped[20] ^= 0x01;
  // The encoding is whole here; just the end, 1001 against a total of 1000, is wrong.
  PartMap past_end(1000, {});
  past_end.done().Add(0, 1001);
  struct Case {
    const char* name;
    std::string bytes;
  };
  const Case cases[] = {
      {"empty", ""},
      {"torn in the middle", good.substr(0, good.size() / 2)},
      {"torn before the checksum", good.substr(0, good.size() - 1)},
      {"a byte changed", flipped},
      {"trailing bytes", good + "x"},
      {"another kind of file", std::string(good.size(), 'a')},
      {"no length", PartMap(0, {}).Encode()},
      {"a range past the length", past_end.Encode()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/map";
    // The unnamed stream closes at the end of this statement, so the bytes are on disk before the
    // load.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << c.bytes;
    EXPECT_FALSE(PartMap::Load(path).ok());
  }
  EXPECT_FALSE(PartMap::Load(dir.path() + "/missing").ok());
}

TEST(PartMapTest, AFailedSaveLeavesThePreviousMap) {
  testing::ScratchDir dir;
  const std::string path = dir.path() + "/movie.mp4.part-map";
  ASSERT_TRUE(Sample().Save(path).ok());
  // The temporary file cannot be made where a folder stands in its way.
  std::filesystem::create_directory(path + ".tmp");
  // A total of 5 tells this map from the sample's 100 MiB.
  PartMap other(5, {});
  EXPECT_FALSE(other.Save(path).ok());
  EXPECT_EQ(PartMap::Load(path).value().total(), Sample().total());
}

// Runs `call` on a task of its own and waits a bounded time for it. A call
// still waiting then is stuck on a FIFO at `fifo`: the FIFO's other end is
// opened, which releases it, so that the test fails instead of hanging.
bool EndsSoon(const std::function<void()>& call, const std::string& fifo) {
  std::future<void> done = std::async(std::launch::async, call);
  if (done.wait_for(std::chrono::seconds(5)) == std::future_status::ready) return true;
  for (int flags : {O_RDONLY, O_WRONLY}) {
    const int fd = ::open(fifo.c_str(), flags | O_NONBLOCK | O_CLOEXEC);
    if (fd >= 0) ::close(fd);
  }
  done.wait();
  return false;
}

// What stands at a map's path need not be a file Save wrote: none of these
// may hold the download's task, nor lend it another file's map.
TEST(PartMapTest, AnythingButARegularFileIsRefusedAtOnce) {
  testing::ScratchDir dir;
  const std::string good = dir.path() + "/good.part-map";
  ASSERT_TRUE(Sample().Save(good).ok());
  struct Case {
    const char* name;
    std::function<bool(const std::string& path)> make;  // false: not permitted here
  };
  const Case cases[] = {
      {"a FIFO", [](const std::string& path) { return ::mkfifo(path.c_str(), 0600) == 0; }},
      {"a link to a good map",
       [&](const std::string& path) { return ::symlink(good.c_str(), path.c_str()) == 0; }},
      {"a folder", [](const std::string& path) { return std::filesystem::create_directory(path); }},
      {"a device",
       [](const std::string& path) {
         return ::mknod(path.c_str(), S_IFCHR | 0600, ::makedev(1, 3)) == 0;  // null
       }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.path() + "/" + std::to_string(++n) + ".part-map";
    if (!c.make(path)) {
      EXPECT_EQ(std::string(c.name), "a device") << std::strerror(errno);
      continue;  // making devices takes a privilege
    }
    Result<PartMap> loaded = Status::Error("not loaded");
    ASSERT_TRUE(EndsSoon([&] { loaded = PartMap::Load(path); }, path));
    EXPECT_FALSE(loaded.ok());
    EXPECT_THAT(loaded.status().message(), ::testing::HasSubstr(path + " is not a regular file"));

    // The temporary file of a save in its place fails the save at once.
    const std::string beside = dir.path() + "/" + std::to_string(n) + "-saved.part-map";
    ASSERT_TRUE(c.make(beside + ".tmp"));
    Status saved;
    ASSERT_TRUE(EndsSoon([&] { saved = Sample().Save(beside); }, beside + ".tmp"));
    EXPECT_FALSE(saved.ok());
    EXPECT_FALSE(std::filesystem::exists(beside));
  }
  EXPECT_TRUE(PartMap::Load(good).ok()) << "a link's target is left as it was";
}

}  // namespace
}  // namespace strandway
