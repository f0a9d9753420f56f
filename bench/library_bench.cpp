// The media library at scale, against raw LevelDB doing the same store work
// in the same run: adding 100,000 items (10 lists of 10,000), reopening (the
// start-up status scan), reading records, flattening a 10,000-item list and
// removing it. Prints seconds and the ratio engine / raw for each phase.
//
//   build/bench/bench/library_bench [items_per_list] [lists]

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "models/media_database.h"
#include "models/media_flatten.h"
#include "models/media_source.h"

namespace strandway {
namespace {

using Clock = std::chrono::steady_clock;

// The clock is steady, so a change of the system time during a phase cannot distort the result.
double Seconds(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Both numbers are zero-padded hex, so LevelDB's default byte order sorts keys by list, then item:
// Id(1, 10) gives 00000001-0000-4000-8000-00000000000a. The text is 36 characters and its
// terminator, within the 40 bytes. Item 0xffffff is kept for the list's own record, so item
// numbers must stay below it.
std::string Id(int list, int item) {
  char text[40];
  std::snprintf(text, sizeof text, "%08x-0000-4000-8000-%012x", list, item);
  return text;
}

rpc::MediaItem MakeItem(const std::string& uuid, const std::string& parent) {
  rpc::MediaItem item = NewMediaItem();
  item.meta.uuid = uuid;
  item.meta.parent = parent;
  item.meta.time = "2026-12-16 04:00:00.123456789 +0000 UTC";
  item.meta.title = "TXkgVmlkZW8gd2l0aCBhIGxvbmdlciB0aXRsZQ==";
  item.meta.page = "https://media.example/watch?v=" + uuid;
  item.meta.http_headers = {{"User-Agent", "Mozilla/5.0"}, {"Referer", "https://media.example/"}};
  item.extension = ".mp4";
  item.protocol = "https";
  item.status = rpc::DownloaderStatus::FINISHED;
  rpc::MediaChunk chunk;
  chunk.url = "https://cdn.example/" + uuid + ".mp4?expires=1765000000&signature=abcdef";
  chunk.length = 123456789;
  item.chunks.push_back(chunk);
  return item;
}

rpc::MediaList MakeList(const std::string& uuid) {
  rpc::MediaList list = NewMediaList();
  list.meta.uuid = uuid;
  list.meta.is_list = true;
  list.meta.title = "UGxheWxpc3Q=";
  return list;
}

// The bench's own library, for walking its lists.
class BenchSource : public MediaSource {
 public:
  explicit BenchSource(MediaDatabase* db) : db_(db) {}
  Result<Media> GetMedia(const std::string& uuid) const override { return db_->GetMedia(uuid); }
  std::string MoviePath() const override { return ""; }

 private:
  // Not owned: the database must outlive this object.
  MediaDatabase* db_;
};

// `name` is the phase's name in the "RATIO" line.
void Report(const char* phase, const char* name, double engine, double raw, long operations) {
  // The rate comes from the engine's time alone: 100,000 operations in 2 s against a raw 0.5 s
  // print ratio 4.00 and 50000 ops/s.
  std::printf("%-34s engine %8.3f s  raw %8.3f s  ratio %6.2f  (%.0f ops/s)\n", phase, engine, raw,
              raw > 0 ? engine / raw : 0.0, operations / engine);
  std::printf("RATIO %s %.6g %.6g %.3f\n", name, engine, raw, raw > 0 ? engine / raw : 0.0);
  // Flushed so that each phase shows as soon as it ends, even when the output goes to a pipe.
  std::fflush(stdout);
}

}  // namespace
}  // namespace strandway

int main(int argc, char** argv) {
  using namespace strandway;
  const int per_list = argc > 1 ? std::atoi(argv[1]) : 10000;
  const int lists = argc > 2 ? std::atoi(argv[2]) : 10;
  // Widened before multiplying, so the product is not computed in int.
  const long total = static_cast<long>(per_list) * lists;
  auto dir =
      std::filesystem::temp_directory_path() / ("strandway-bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  // The engine logs every addition in full; the bench keeps that cost but
  // not the output.
  if (!std::freopen("/dev/null", "w", stderr)) return 1;

  // Built before any clock starts, so neither side is charged for making the items. The removal
  // phase reads items[0] again for its keys.
  std::vector<std::vector<rpc::MediaItem>> items(lists);
  for (int l = 0; l < lists; ++l) {
    for (int i = 0; i < per_list; ++i)
      items[l].push_back(MakeItem(Id(l + 1, i), Id(l + 1, 0xffffff)));
  }

  // Raw LevelDB: the same records, encoded the same way, one put each, and
  // each list written once.
  leveldb::DB* raw_db = nullptr;
  leveldb::Options options;
  options.create_if_missing = true;
  if (!leveldb::DB::Open(options, (dir / "raw").string(), &raw_db).ok()) return 1;
  auto start = Clock::now();
  for (int l = 0; l < lists; ++l) {
    rpc::MediaList list = MakeList(Id(l + 1, 0xffffff));
    for (const auto& item : items[l]) {
      // The list record must name its members before it is written below; the raw flatten phase
      // walks these uuids.
      list.items.push_back(item.meta.uuid);
      raw_db->Put(leveldb::WriteOptions(), item.meta.uuid, ToBinary(item).value());
    }
    // Only the list's put waits for the disk, so 10 lists cost 10 synced writes however many items
    // they hold.
    leveldb::WriteOptions sync;
    sync.sync = true;
    raw_db->Put(sync, list.meta.uuid, ToBinary(list).value());
  }
  double raw_add = Seconds(start);

  auto db = std::make_unique<MediaDatabase>((dir / "engine").string());
  if (!db->Serve().ok()) return 1;
  start = Clock::now();
  for (int l = 0; l < lists; ++l) db->AddMediaList(MakeList(Id(l + 1, 0xffffff)), items[l]);
  Report("add items (lists of items)", "library-add-seconds", Seconds(start), raw_add, total);

  // The clock starts before Stop, so the engine's figure covers shutting down as well as starting
  // again.
  start = Clock::now();
  db->Stop();
  // The new object is constructed before the assignment destroys the old one, so the old one has
  // to be stopped first.
  db = std::make_unique<MediaDatabase>((dir / "engine").string());
  if (!db->Serve().ok()) return 1;
  double engine_reopen = Seconds(start);
  start = Clock::now();
  {
    // The block frees the iterator before the clock is read, and well before raw_db is deleted, as
    // LevelDB requires.
    std::unique_ptr<leveldb::Iterator> it(raw_db->NewIterator(leveldb::ReadOptions()));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      rpc::MediaList list;
      FromBinary(it->value().ToString(), &list);
    }
  }
  Report("reopen (status scan)", "library-open-seconds", engine_reopen, Seconds(start), total);

  // A fixed seed makes a rerun of the same build with the same arguments look up the same keys.
  std::mt19937 random(7);
  std::vector<std::string> keys;
  for (int i = 0; i < 100000; ++i) {
    // List ids start at 1, hence the + 1. With 10,000 items per list a draw of 12345 picks item
    // 2345, so each key names a stored item and never a list.
    keys.push_back(
        Id(static_cast<int>(random() % lists) + 1, static_cast<int>(random() % per_list)));
  }
  start = Clock::now();
  for (const auto& key : keys) db->GetMedia(key);
  double engine_get = Seconds(start);
  start = Clock::now();
  for (const auto& key : keys) {
    std::string value;
    raw_db->Get(leveldb::ReadOptions(), key, &value);
    // The value is decoded as both kinds, so each raw lookup pays for one read and two decodes.
    rpc::MediaList list;
    FromBinary(value, &list);
    rpc::MediaItem item;
    FromBinary(value, &item);
  }
  Report("GetMedia", "library-get-seconds", engine_get, Seconds(start),
         static_cast<long>(keys.size()));

  const std::string first = Id(1, 0xffffff);
  start = Clock::now();
  // The temporary source lives until the end of this statement, which covers the whole walk.
  // Reading the list record is part of the measured time.
  Flatten(db->GetMedia(first).value(), BenchSource(db.get()));
  double engine_walk = Seconds(start);
  start = Clock::now();
  {
    std::string value;
    raw_db->Get(leveldb::ReadOptions(), first, &value);
    rpc::MediaList list;
    FromBinary(value, &list);
    for (const auto& member : list.items) {
      // One read per member after the list's own: 10,001 reads for a list of 10,000.
      raw_db->Get(leveldb::ReadOptions(), member, &value);
      rpc::MediaItem item;
      FromBinary(value, &item);
    }
  }
  Report("Flatten a list of items", "library-flatten-seconds", engine_walk, Seconds(start),
         per_list);

  start = Clock::now();
  // The engine gets only the list's uuid, while the raw side below has to name each member itself.
  db->RemoveMedias({first});
  double engine_remove = Seconds(start);
  start = Clock::now();
  {
    leveldb::WriteBatch batch;
    // items[0] holds the members of list 1, the one `first` names. With the list's record the
    // batch has 10,001 deletes for 10,000 items, applied as a single atomic write.
    for (const auto& item : items[0]) batch.Delete(item.meta.uuid);
    batch.Delete(first);
    raw_db->Write(leveldb::WriteOptions(), &batch);
  }
  Report("remove that list", "library-remove-seconds", engine_remove, Seconds(start), per_list);

  db->Stop();
  // LevelDB leaves the opened database to the caller to delete; doing so closes its files before
  // the folder is removed.
  delete raw_db;
  std::filesystem::remove_all(dir);
  return 0;
}
