// A library the engine cannot read whole, or cannot write: the engine says
// what is wrong and exits 1, and never serves an empty or partial library in
// its place nor rewrites what it found. A log damaged at its end, which a
// failed write leaves, is the exception: its records up to the damage are
// recovered, with the folder as it was kept beside it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <string>

#include "models/media.h"
#include "models/media_database.h"
#include "support/engine_process.h"
#include "support/private_mounts.h"
#include "support/scratch_dir.h"

namespace strandway::testing {
namespace {

namespace fs = std::filesystem;

constexpr int kRecords = 200;

// A library of `kRecords` items in the engine's stored form, its log
// compacted into a table file, as a library looks after a few days of use.
void MakeLibrary(const std::string& path) {
  leveldb::Options options;
  options.create_if_missing = true;
  leveldb::DB* opened = nullptr;
  ASSERT_TRUE(leveldb::DB::Open(options, path, &opened).ok());
  std::unique_ptr<leveldb::DB> db(opened);
  for (int i = 0; i < kRecords; ++i) {
    rpc::MediaItem item = NewMediaItem();
    item.meta.uuid = "item-" + std::to_string(i);
    item.meta.title = "VGl0bGU=";
    item.status = i % 2 == 0 ? rpc::DownloaderStatus::FINISHED : rpc::DownloaderStatus::DOWNLOADING;
    ASSERT_TRUE(db->Put(leveldb::WriteOptions(), item.meta.uuid, ToBinary(item).value()).ok());
  }
  db->CompactRange(nullptr, nullptr);
}

// Every file of the folder with its bytes.
std::map<std::string, std::string> FilesOf(const std::string& folder) {
  std::map<std::string, std::string> files;
  for (const auto& entry : fs::directory_iterator(folder)) {
    files[entry.path().filename().string()] = ReadFile(entry.path().string());
  }
  return files;
}

std::string LargestTable(const std::string& folder) {
  std::string largest;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".ldb") continue;
    if (largest.empty() || fs::file_size(entry.path()) > fs::file_size(largest)) {
      largest = entry.path().string();
    }
  }
  return largest;
}

struct Damage {
  const char* name;
  void (*apply)(const std::string& library);
  const char* reason;  // in the engine's log
};

TEST(EngineLibraryDamageTest, ADamagedLibraryIsNamedAndLeftAsItWas) {
  const Damage damages[] = {
      {"CURRENT missing", [](const std::string& library) { fs::remove(library + "/CURRENT"); },
       "the library's file CURRENT is missing"},
      {"table file cut in half",
       [](const std::string& library) {
         const std::string table = LargestTable(library);
         ASSERT_FALSE(table.empty());
         fs::resize_file(table, fs::file_size(table) / 2);
       },
       "the library's records cannot all be read"},
  };
  for (const Damage& damage : damages) {
    SCOPED_TRACE(damage.name);
    ScratchDir dir;
    const std::string library = dir.path() + "/" + kDatabaseDir;
    MakeLibrary(library);
    damage.apply(library);
    const std::map<std::string, std::string> before = FilesOf(library);

    EngineProcess engine(dir.path());
    EXPECT_EQ(engine.WaitForExit(), 1) << engine.Stderr();
    EXPECT_THAT(engine.Stderr(), ::testing::HasSubstr("Start service `MediaDatabase` with error"));
    EXPECT_THAT(engine.Stderr(), ::testing::HasSubstr(damage.reason));
    EXPECT_FALSE(fs::exists(dir.path() + "/strandway_config.json"));
    // The records' files stay, byte for byte; the store's own bookkeeping
    // (its log, its manifest and the CURRENT that names it) may have been
    // written anew by the opening.
    const std::map<std::string, std::string> after = FilesOf(library);
    for (const auto& [name, bytes] : before) {
      if (name.ends_with(".ldb")) {
        EXPECT_EQ(after.count(name) ? after.at(name) : "<gone>", bytes) << name;
      }
    }
    if (std::string(damage.name) == "CURRENT missing") {
      EXPECT_EQ(after, before);
    }
  }
}

TEST(EngineLibraryDamageTest, ALibraryOnAReadOnlyMountIsRefusedAndKept) {
  if (!EnterPrivateMounts()) GTEST_SKIP() << "mounting needs root: " << std::strerror(errno);
  ScratchDir dir;
  const std::string library = dir.path() + "/" + kDatabaseDir;
  MakeLibrary(library);
  const std::map<std::string, std::string> before = FilesOf(library);
  TestMount read_only = TestMount::ReadOnly(library);
  if (!read_only.ok() && (errno == EPERM || errno == EACCES)) {
    GTEST_SKIP() << "mounting is not permitted here: " << std::strerror(errno);
  }
  ASSERT_TRUE(read_only.ok()) << std::strerror(errno);

  EngineProcess engine(dir.path());
  const std::optional<int> exit_status = engine.WaitForExit();
  ASSERT_TRUE(read_only.Unmount());
  EXPECT_EQ(exit_status, 1) << engine.Stderr();
  EXPECT_THAT(engine.Stderr(), ::testing::HasSubstr("Read-only file system"));
  EXPECT_EQ(FilesOf(library), before);

  // Writable again, the library opens with every record.
  EngineProcess again(dir.path());
  ASSERT_TRUE(again.WaitUntilServing()) << again.Stderr();
  again.Signal(SIGTERM);
  EXPECT_EQ(again.WaitForExit(), 0);
  leveldb::DB* opened = nullptr;
  ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), library, &opened).ok());
  std::unique_ptr<leveldb::DB> db(opened);
  for (int i = 0; i < kRecords; ++i) {
    std::string value;
    EXPECT_TRUE(db->Get(leveldb::ReadOptions(), "item-" + std::to_string(i), &value).ok()) << i;
  }
}

// The newest log file of a store folder.
std::string NewestLog(const std::string& folder) {
  std::string newest;
  for (const auto& entry : fs::directory_iterator(folder)) {
    if (entry.path().extension() != ".log") continue;
    if (newest.empty() || entry.path().string() > newest) newest = entry.path().string();
  }
  return newest;
}

// A log whose last record is spoilt, as a write that failed on a full disk
// followed by more writes leaves it: the engine opens the library with the
// records before the damage, keeps the folder as it was beside it, and lets
// that copy go at the next opening that finds nothing to recover.
TEST(EngineLibraryDamageTest, ADamagedLogIsRecoveredWithTheFolderKeptAside) {
  ScratchDir dir;
  const std::string library = dir.path() + "/" + kDatabaseDir;
  MakeLibrary(library);
  {
    leveldb::DB* opened = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), library, &opened).ok());
    std::unique_ptr<leveldb::DB> db(opened);
    for (const char* uuid : {"late-0", "late-1", "torn"}) {
      rpc::MediaItem item = NewMediaItem();
      item.meta.uuid = uuid;
      ASSERT_TRUE(db->Put(leveldb::WriteOptions(), uuid, ToBinary(item).value()).ok());
    }
  }
  const std::string log = NewestLog(library);
  ASSERT_FALSE(log.empty());
  std::string damaged = ReadFile(log);
  ASSERT_FALSE(damaged.empty());
  damaged.back() = static_cast<char>(damaged.back() ^ 0x55);
  std::ofstream(log, std::ios::binary | std::ios::trunc) << damaged;

  const std::string aside = library + kBeforeRecoverySuffix;
  {
    EngineProcess engine(dir.path());
    ASSERT_TRUE(engine.WaitUntilServing()) << engine.Stderr();
    // The server listens before the library opens.
    EXPECT_TRUE(engine.WaitForStderr("The library's log is recovered")) << engine.Stderr();
    EXPECT_THAT(engine.Stderr(), ::testing::HasSubstr("The library's log is damaged"));
    engine.Signal(SIGTERM);
    EXPECT_EQ(engine.WaitForExit(), 0);
  }
  EXPECT_EQ(ReadFile(aside + "/" + fs::path(log).filename().string()), damaged);
  {
    leveldb::DB* opened = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), library, &opened).ok());
    std::unique_ptr<leveldb::DB> db(opened);
    std::string value;
    for (int i = 0; i < kRecords; ++i) {
      EXPECT_TRUE(db->Get(leveldb::ReadOptions(), "item-" + std::to_string(i), &value).ok()) << i;
    }
    EXPECT_TRUE(db->Get(leveldb::ReadOptions(), "late-0", &value).ok());
    EXPECT_TRUE(db->Get(leveldb::ReadOptions(), "late-1", &value).ok());
    EXPECT_TRUE(db->Get(leveldb::ReadOptions(), "torn", &value).IsNotFound());
  }

  EngineProcess again(dir.path());
  ASSERT_TRUE(again.WaitUntilServing()) << again.Stderr();
  EXPECT_TRUE(again.WaitForStderr("its copy from before a recovery")) << again.Stderr();
  again.Signal(SIGTERM);
  EXPECT_EQ(again.WaitForExit(), 0);
  EXPECT_FALSE(fs::exists(aside));
}

}  // namespace
}  // namespace strandway::testing
