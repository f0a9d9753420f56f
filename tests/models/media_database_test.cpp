/*
 * Drives a media library kept in LevelDB through its public calls and checks records, list
 * membership, published events and what is still there after reopening. The fixture opens a
 * library in a scratch folder with an EventRecorder as observer; Restart closes it and opens it
 * again on the same folder. Additions and removals are checked as soon as they return, while saves
 * go to a writer task, so tests wait for the update event that follows the write. FillingEnv
 * stands in for a disk that runs full, and WithStore changes the stored records behind the
 * library's back.
 */
#include "models/media_database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <leveldb/db.h>
#include <leveldb/env.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <thread>

#include "support/background_call.h"
#include "support/event_recorder.h"
#include "support/scratch_dir.h"
#include "support/test_records.h"

namespace strandway {
namespace {

using rpc::DownloaderStatus;
using testing::BackgroundCall;
using ::testing::ElementsAre;
using testing::EventRecorder;
using ::testing::UnorderedElementsAreArray;

// Only for events that carry media records; std::get throws for other data. The root list appears
// here as an empty string.
std::vector<std::string> UuidsOf(const Event& event) {
  std::vector<std::string> uuids;
  for (const Media& media : std::get<std::vector<Media>>(event.Data)) {
    uuids.push_back(GetUUID(media));
  }
  return uuids;
}

// The store's file system, made to fill up on demand: while full, a write
// to a file puts down half of its bytes and fails as on a full disk, which
// leaves the torn record a real one leaves. `syncs_left`, when not
// negative, is how many synchronous writes succeed before it is full by
// itself.
class FillingEnv : public leveldb::EnvWrapper {
 public:
  // Calls that are not overridden here go on to the default environment, so reading, renaming and
  // locking work as on a real disk.
  FillingEnv() : EnvWrapper(leveldb::Env::Default()) {}

  // Atomic because the test sets it while the store's writes may run on another thread.
  std::atomic<bool> full{false};
  std::atomic<int> syncs_left{-1};

  // The real file is opened first, and Wrap then puts its own object in the caller's pointer.
  leveldb::Status NewWritableFile(const std::string& name, leveldb::WritableFile** file) override {
    return Wrap(name, target()->NewWritableFile(name, file), file);
  }
  leveldb::Status NewAppendableFile(const std::string& name,
                                    leveldb::WritableFile** file) override {
    return Wrap(name, target()->NewAppendableFile(name, file), file);
  }

 private:
  class File : public leveldb::WritableFile {
   public:
    File(FillingEnv* env, std::string name, leveldb::WritableFile* base)
        : env_(env), name_(std::move(name)), base_(base) {}
    leveldb::Status Append(const leveldb::Slice& data) override {
      if (!Full()) return base_->Append(data);
      // Of a 100-byte record 50 bytes go down. The flush pushes them out of the base file's
      // buffer, so the file really ends in half a record. The results of both calls are dropped
      // because the write is reported as failed anyway.
      base_->Append(leveldb::Slice(data.data(), data.size() / 2));
      base_->Flush();
      return NoSpace();
    }
    leveldb::Status Close() override { return base_->Close(); }
    leveldb::Status Flush() override { return Full() ? NoSpace() : base_->Flush(); }
    leveldb::Status Sync() override {
      if (Full()) return NoSpace();
      // Counts down only from a positive number, so -1 and 0 leave the disk alone. With 1 the
      // current sync brings the count to 0 and marks the disk full, but still goes through; the
      // next write is the first to fail.
      if (env_->syncs_left > 0 && --env_->syncs_left == 0) env_->full = true;
      return base_->Sync();
    }

   private:
    bool Full() const { return env_->full; }
    leveldb::Status NoSpace() const {
      return leveldb::Status::IOError(name_, "No space left on device");
    }
    // Not owned: the environment must outlive the files opened through it.
    FillingEnv* env_;
    std::string name_;
    std::unique_ptr<leveldb::WritableFile> base_;
  };

  leveldb::Status Wrap(const std::string& name, leveldb::Status opened,
                       leveldb::WritableFile** file) {
    // The new object takes ownership of the real file and closes it when LevelDB deletes the
    // wrapper. After a failed opening the pointer is left alone.
    if (opened.ok()) *file = new File(this, name, *file);
    return opened;
  }
};

// A file that is missing gives an empty string, so callers that depend on the content check for
// that first.
std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

class MediaDatabaseTest : public ::testing::Test {
 protected:
  // This first opening happens before a test can set env_. A test that wants FillingEnv sets it
  // and then calls Restart.
  MediaDatabaseTest() { Start(); }
  // The writer task has to end first: recorder_ is declared after db_, so it is destroyed before
  // it. Some tests have stopped the library already, so Stop has to bear a second call.
  ~MediaDatabaseTest() override { db_->Stop(); }

  void Start() {
    // Replacing the library before the recorder keeps the old library from outliving the observer
    // registered with it.
    db_ = std::make_unique<MediaDatabase>(path_, env_);
    recorder_ = std::make_unique<EventRecorder>();
    // Registered before Serve, so that events published while the library opens are recorded too.
    // The recorder is new, so events from before a restart are gone.
    db_->RegistObserver(recorder_.get());
    ASSERT_TRUE(db_->Serve().ok());
  }
  void Restart() {
    // The store must be closed before it is opened again, since LevelDB locks its folder against a
    // second opening.
    db_->Stop();
    Start();
  }

  rpc::MediaList Root() { return std::get<rpc::MediaList>(db_->GetMedia("").value()); }
  std::vector<std::string> Members(const std::string& uuid) {
    return std::get<rpc::MediaList>(db_->GetMedia(uuid).value()).items;
  }
  // Waits until the writer task has stored everything queued before.
  void Settle() {
    // Each call files a marker of its own, settle-0, settle-1 and so on, and waits for the update
    // event that names it alone. The markers stay in the root list, so a test that compares the
    // root's members exactly should not call this.
    rpc::MediaItem marker = testing::TestItem("settle-" + std::to_string(settles_++), "");
    ASSERT_TRUE(db_->AddMediaItem(marker).ok());
    ASSERT_TRUE(db_->SaveMedia(Media(marker)).ok());
    ASSERT_TRUE(recorder_->WaitUntil([&](const std::vector<Event>& events) {
      for (const Event& event : events) {
        if (event.Type == events::kMediaUpdate && UuidsOf(event) == std::vector{marker.meta.uuid})
          return true;
      }
      return false;
    }));
  }

  // Opens the store as it is, without the library, for `use`.
  void WithStore(const std::function<void(leveldb::DB&)>& use) {
    // Releases LevelDB's lock on the folder. The library stays stopped afterwards, and the store
    // closes when this function returns, so the caller calls Start next and does not keep the
    // reference.
    db_->Stop();
    leveldb::DB* raw = nullptr;
    ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), path_, &raw).ok());
    std::unique_ptr<leveldb::DB> store(raw);
    use(*store);
  }
  // Looks through everything recorded since the last start, so an event that has already arrived
  // counts. Returns false if the wait gives up.
  bool UpdateNames(const std::string& uuid) {
    return recorder_->WaitUntil([&](const std::vector<Event>& events) {
      for (const Event& event : events) {
        if (event.Type != events::kMediaUpdate) continue;
        for (const std::string& named : UuidsOf(event)) {
          if (named == uuid) return true;
        }
      }
      return false;
    });
  }

  testing::ScratchDir dir_;
  std::string path_ = dir_.path() + "/tamber1.0.db";
  // Declared before db_ and so destroyed after it, since the open store keeps using its
  // environment.
  FillingEnv filling_;
  leveldb::Env* env_ = nullptr;
  std::unique_ptr<MediaDatabase> db_;
  std::unique_ptr<EventRecorder> recorder_;
  int settles_ = 0;
};

TEST_F(MediaDatabaseTest, NewStoreHoldsExactlyTheRoot) {
  db_->Stop();
  leveldb::DB* raw = nullptr;
  ASSERT_TRUE(leveldb::DB::Open(leveldb::Options(), path_, &raw).ok());
  std::unique_ptr<leveldb::DB> store(raw);
  // Declared after the store, so it is destroyed first; LevelDB requires its iterators to be gone
  // before the database closes.
  std::unique_ptr<leveldb::Iterator> it(store->NewIterator(leveldb::ReadOptions()));
  std::vector<std::string> keys;
  std::string root_bytes;
  for (it->SeekToFirst(); it->Valid(); it->Next()) {
    keys.push_back(it->key().ToString());
    root_bytes = it->value().ToString();
  }
  // The root is stored under the empty key. With exactly one key found, root_bytes is known to be
  // the root's record.
  ASSERT_THAT(keys, ElementsAre(""));
  rpc::MediaList root;
  ASSERT_TRUE(FromBinary(root_bytes, &root).ok());
  EXPECT_EQ(root.meta.title, "Root");
  EXPECT_TRUE(root.meta.is_list);
}

TEST_F(MediaDatabaseTest, RestartStopsInterruptedDownloadsAndKeepsTheRest) {
  // For each record, the status before the restart and the one expected after it.
  const std::map<std::string, std::pair<DownloaderStatus::type, DownloaderStatus::type>> cases = {
      {"pending", {DownloaderStatus::PENDING, DownloaderStatus::STOP}},
      {"downloading", {DownloaderStatus::DOWNLOADING, DownloaderStatus::STOP}},
      {"paused", {DownloaderStatus::PAUSE, DownloaderStatus::PAUSE}},
      {"finished", {DownloaderStatus::FINISHED, DownloaderStatus::FINISHED}},
  };
  for (const auto& [uuid, statuses] : cases) {
    ASSERT_TRUE(db_->AddMediaItem(testing::TestItem(uuid, "", statuses.first)).ok());
  }
  rpc::MediaList root_before = Root();
  Restart();

  // Stopped before the library opens; observers hear of it at once.
  ASSERT_TRUE(
      recorder_->WaitUntil([](const std::vector<Event>& events) { return !events.empty(); }));
  // Gathered over all update events, so it does not matter whether the stopped downloads share an
  // event or in what order they come. Paused and finished records must not be named, as nothing
  // about them changed.
  std::vector<std::string> updated;
  for (const Event& event : recorder_->OfType(std::string(events::kMediaUpdate))) {
    for (const std::string& uuid : UuidsOf(event)) updated.push_back(uuid);
  }
  EXPECT_THAT(updated, UnorderedElementsAreArray({"pending", "downloading"}));
  for (const auto& [uuid, statuses] : cases) {
    SCOPED_TRACE(uuid);
    EXPECT_EQ(GetStatus(db_->GetMedia(uuid).value()), statuses.second);
  }
  // Stopping a download changes its own record only, not its place in the root.
  EXPECT_EQ(Root(), root_before);
}

TEST_F(MediaDatabaseTest, AddsListsAndItemsWithOneEventForTheList) {
  rpc::MediaList list = testing::TestList("list", "");
  // The items name "x" as their parent, which does not exist. They are filed under the list they
  // are passed with all the same.
  ASSERT_TRUE(db_->AddMediaList(list, {testing::TestItem("a", "x"), testing::TestItem("b", "x"),
                                       testing::TestItem("c", "x")})
                  .ok());
  EXPECT_THAT(Root().items, ElementsAre("list"));
  EXPECT_THAT(Members("list"), ElementsAre("a", "b", "c"));
  for (const char* uuid : {"a", "b", "c"}) EXPECT_FALSE(IsList(db_->GetMedia(uuid).value()));
  auto added = recorder_->OfType(std::string(events::kMediaAdd));
  ASSERT_EQ(added.size(), 1u);
  EXPECT_THAT(UuidsOf(added[0]), ElementsAre("list"));

  // Adding an item already filed files it once.
  ASSERT_TRUE(db_->AddMediaItem(testing::TestItem("a", "list")).ok());
  EXPECT_THAT(Members("list"), ElementsAre("a", "b", "c"));
}

// A long playlist touches every record lock at once: adding, saving and
// removing it must work (and stay within what ThreadSanitizer can follow).
TEST_F(MediaDatabaseTest, AListOfAThousandEntriesIsAddedSavedAndRemoved) {
  std::vector<rpc::MediaItem> items;
  for (int i = 0; i < 1000; ++i) items.push_back(testing::TestItem("e" + std::to_string(i), ""));
  ASSERT_TRUE(db_->AddMediaList(testing::TestList("long", ""), items).ok());
  EXPECT_EQ(Members("long").size(), 1000u);
  ASSERT_TRUE(db_->SaveMedia(items).ok());
  // Lets the writer task finish the thousand saves first, so that the removal does not run beside
  // them.
  Settle();
  ASSERT_TRUE(db_->RemoveMedias({"long"}).ok());
  EXPECT_FALSE(db_->HasMedia("e999"));
}

TEST_F(MediaDatabaseTest, RefusesRecordsThatWouldBeLostOrReplaceTheRoot) {
  // A parent that does not exist, a parent that is an item, and an empty id, which is the root's
  // own key, are all refused, and no record is left behind.
  EXPECT_FALSE(db_->AddMediaItem(testing::TestItem("orphan", "no-such-list")).ok());
  EXPECT_FALSE(db_->HasMedia("orphan"));
  ASSERT_TRUE(db_->AddMediaItem(testing::TestItem("item", "")).ok());
  EXPECT_FALSE(db_->AddMediaItem(testing::TestItem("inside-item", "item")).ok());
  EXPECT_FALSE(db_->HasMedia("inside-item"));
  EXPECT_FALSE(db_->AddMediaItem(testing::TestItem("", "")).ok());
  EXPECT_FALSE(db_->SaveMedia(Media(testing::TestItem("", ""))).ok());
  EXPECT_TRUE(IsList(db_->GetMedia("").value()));
  // The one event belongs to "item"; refused additions publish nothing.
  EXPECT_EQ(recorder_->OfType(std::string(events::kMediaAdd)).size(), 1u);
}

TEST_F(MediaDatabaseTest, RemovingAListRemovesEverythingUnderIt) {
  ASSERT_TRUE(db_->AddMediaList(testing::TestList("list", ""),
                                {testing::TestItem("a", ""), testing::TestItem("b", "")})
                  .ok());
  ASSERT_TRUE(
      db_->AddMediaList(testing::TestList("sub", "list"), {testing::TestItem("c", "")}).ok());
  ASSERT_TRUE(db_->AddMediaItem(testing::TestItem("keep", "")).ok());

  // Only the outer list is named. Its items, the list inside it and that list's item go with it.
  ASSERT_TRUE(db_->RemoveMedias({"list"}).ok());
  for (const char* uuid : {"list", "a", "b", "sub", "c"}) EXPECT_FALSE(db_->HasMedia(uuid)) << uuid;
  EXPECT_THAT(Root().items, ElementsAre("keep"));
  auto removed = recorder_->OfType(std::string(events::kMediaRemove));
  ASSERT_EQ(removed.size(), 1u);
  // The event carries the parent that lost a member, here the root, and not the removed records.
  // Its data already shows the list after the removal.
  ASSERT_THAT(UuidsOf(removed[0]), ElementsAre(""));
  EXPECT_THAT(std::get<rpc::MediaList>(std::get<std::vector<Media>>(removed[0].Data)[0]).items,
              ElementsAre("keep"));
}

TEST_F(MediaDatabaseTest, RemovalEventNamesEachParentOnce) {
  ASSERT_TRUE(db_->AddMediaList(testing::TestList("list", ""),
                                {testing::TestItem("a", ""), testing::TestItem("b", ""),
                                 testing::TestItem("c", "")})
                  .ok());
  struct Case {
    const char* what;
    std::vector<std::string> uuids;
    std::vector<std::string> parents;
  };
  // The rows run one after the other on the same list. Asking to remove the root or an unknown id
  // succeeds, changes nothing and still publishes an event, with no parents in it. Removing a and
  // b names their list once and leaves c.
  const Case cases[] = {
      {"root and unknown", {"", "unknown"}, {}},
      {"two items of one list", {"a", "b"}, {"list"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The recorder keeps earlier events, so each row counts from where the last one ended.
    size_t before = recorder_->OfType(std::string(events::kMediaRemove)).size();
    ASSERT_TRUE(db_->RemoveMedias(c.uuids).ok());
    auto removed = recorder_->OfType(std::string(events::kMediaRemove));
    ASSERT_EQ(removed.size(), before + 1);
    EXPECT_EQ(UuidsOf(removed.back()), c.parents);
  }
  EXPECT_THAT(Members("list"), ElementsAre("c"));
  EXPECT_TRUE(db_->HasMedia(""));
}

// Holds the writer task inside its first notification until released.
class GateObserver : public Observer {
 public:
  void Notify(const Event& event) override {
    // Additions pass straight through; only updates come from saves that the gate is meant to
    // hold.
    if (event.Type != events::kMediaUpdate) return;
    std::unique_lock lock(mu_);
    entered_ = true;
    changed_.notify_all();
    // Waiting releases the mutex, which lets WaitEntered and Open take it. Once open, the gate
    // stays open, so later updates do not stop here.
    changed_.wait(lock, [&] { return open_; });
  }
  bool WaitEntered() {
    std::unique_lock lock(mu_);
    // The limit turns a missing event into a failed test instead of a hang.
    return changed_.wait_for(lock, std::chrono::seconds(10), [&] { return entered_; });
  }
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    changed_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable changed_;
  bool entered_ = false;
  bool open_ = false;
};

TEST_F(MediaDatabaseTest, SaveReturnsAtHandOffAndTheEventFollowsTheWrite) {
  ASSERT_TRUE(db_->AddMediaItem(testing::TestItem("x", "")).ok());
  ASSERT_TRUE(db_->AddMediaItem(testing::TestItem("y", "")).ok());
  GateObserver gate;
  db_->RegistObserver(&gate);

  rpc::MediaItem x = testing::TestItem("x", "", DownloaderStatus::PAUSE);
  ASSERT_TRUE(db_->SaveMedia(Media(x)).ok());
  ASSERT_TRUE(gate.WaitEntered());  // written, and the writer is publishing
  // The writer is busy: the next save waits for it to take the operation.
  BackgroundCall second([db = db_.get()] {
    return db->SaveMedia(Media(testing::TestItem("y", "", DownloaderStatus::PAUSE))).ok();
  });
  // The second save has to be still blocked after 200 ms; if it were only put in a queue, it would
  // have returned by now.
  EXPECT_FALSE(second.DoneWithin(std::chrono::milliseconds(200)));
  gate.Open();
  ASSERT_TRUE(second.DoneWithin(std::chrono::seconds(10)));
  EXPECT_TRUE(second.Get());
  ASSERT_TRUE(recorder_->WaitUntil([](const std::vector<Event>& events) {
    int updates = 0;
    for (const Event& event : events) updates += event.Type == events::kMediaUpdate;
    // Both saves publish an event of their own, so exactly two updates are expected.
    return updates == 2;
  }));
  // What the events carry is what a fresh store read gives. Restarting also
  // ends the writer task before the gate goes.
  Restart();
  EXPECT_EQ(GetStatus(db_->GetMedia("x").value()), DownloaderStatus::PAUSE);
  EXPECT_EQ(GetStatus(db_->GetMedia("y").value()), DownloaderStatus::PAUSE);
}

// Observers run on the writer task and may save from there.
class ChainingObserver : public Observer {
 public:
  explicit ChainingObserver(MediaDatabase* db) : db_(db) {}
  void Notify(const Event& event) override {
    // Reacts to x alone. The changes made below publish updates for y and z, and answering those
    // as well would go on without end.
    if (event.Type != events::kMediaUpdate || UuidsOf(event) != std::vector<std::string>{"x"}) {
      return;
    }
    // A save made on the writer task cannot wait for that same task to take it, or the two would
    // block each other for good.
    db_->UpdateMedia("y", [](Media& media) {
      SetStatus(media, DownloaderStatus::FINISHED);
      return true;
    });
    db_->SaveMedia(Media(testing::TestItem("z", "", DownloaderStatus::ERRORS)));
  }

 private:
  MediaDatabase* db_;
};

TEST_F(MediaDatabaseTest, ObserversMaySaveWithoutDeadlock) {
  for (const char* uuid : {"x", "y", "z"})
    ASSERT_TRUE(db_->AddMediaItem(testing::TestItem(uuid, "")).ok());
  ChainingObserver chaining(db_.get());
  // Registered before x is saved, since the chain starts from that one event.
  db_->RegistObserver(&chaining);
  ASSERT_TRUE(db_->SaveMedia(Media(testing::TestItem("x", "", DownloaderStatus::PAUSE))).ok());
  ASSERT_TRUE(recorder_->WaitUntil([](const std::vector<Event>& events) {
    std::vector<std::string> order;
    for (const Event& event : events) {
      if (event.Type == events::kMediaUpdate) order.push_back(UuidsOf(event)[0]);
    }
    // The chained changes are written after x and in the order in which they were asked for.
    return order == std::vector<std::string>{"x", "y", "z"};
  }));
  Restart();  // the writer task is done with the observer before it goes
  EXPECT_EQ(GetStatus(db_->GetMedia("y").value()), DownloaderStatus::FINISHED);
  EXPECT_EQ(GetStatus(db_->GetMedia("z").value()), DownloaderStatus::ERRORS);
}

// Many tasks change one list at once: some file new members, some remove
// members they filed before, some update the list's own fields. Nothing may
// be lost and no member may appear twice.
TEST_F(MediaDatabaseTest, ConcurrentChangesOfOneListLoseNothing) {
  ASSERT_TRUE(db_->AddMediaList(testing::TestList("list", ""), {}).ok());
  // Each adder files 60 members and removes the 20 whose number divides by three, so 4 * 40 = 160
  // remain. The updaters raise the counter 3 * 60 = 180 times.
  constexpr int kAdders = 4;
  constexpr int kPerAdder = 60;
  constexpr int kUpdaters = 3;
  constexpr int kUpdatesEach = 60;
  std::vector<std::thread> tasks;
  std::atomic<int> failures{0};
  for (int a = 0; a < kAdders; ++a) {
    // The adder's number is copied because the loop variable moves on while the thread runs.
    tasks.emplace_back([&, a] {
      for (int i = 0; i < kPerAdder; ++i) {
        std::string uuid = "m" + std::to_string(a) + "-" + std::to_string(i);
        if (!db_->AddMediaItem(testing::TestItem(uuid, "list")).ok()) ++failures;
        // Every third member is removed again by the task that added it.
        if (i % 3 == 0 && !db_->RemoveMedias({uuid}).ok()) ++failures;
      }
    });
  }
  for (int u = 0; u < kUpdaters; ++u) {
    tasks.emplace_back([&] {
      for (int i = 0; i < kUpdatesEach; ++i) {
        Status updated = db_->UpdateMedia("list", [](Media& media) {
          auto& info = GetMeta(media)->extend_info;
          // Reads the old count and writes the next one inside the callback. If two updates could
          // start from the same record, one step would be lost and the total would fall short of
          // 180.
          info["count"] = std::to_string(std::stoi(info.count("count") ? info["count"] : "0") + 1);
          return true;
        });
        if (!updated.ok()) ++failures;
      }
    });
  }
  for (std::thread& task : tasks) task.join();
  // Waits for the updates that are still with the writer task. Its marker goes to the root and not
  // to the list under test.
  Settle();

  EXPECT_EQ(failures.load(), 0);
  std::vector<std::string> expected;
  for (int a = 0; a < kAdders; ++a) {
    for (int i = 0; i < kPerAdder; ++i) {
      if (i % 3 != 0) expected.push_back("m" + std::to_string(a) + "-" + std::to_string(i));
    }
  }
  // The first round asks the running library and the second asks after a restart, so a change that
  // never reached the disk shows in the second.
  for (bool reopened : {false, true}) {
    SCOPED_TRACE(reopened ? "after reopening" : "before reopening");
    auto list = std::get<rpc::MediaList>(db_->GetMedia("list").value());
    EXPECT_THAT(list.items, UnorderedElementsAreArray(expected));
    EXPECT_EQ(list.meta.extend_info["count"], std::to_string(kUpdaters * kUpdatesEach));
    if (!reopened) Restart();
  }
}

}  // namespace
}  // namespace strandway

namespace strandway {
namespace {

TEST_F(MediaDatabaseTest, WhileTheDiskIsFullWritesFailSayingSoOrWaitAndResumeByThemselves) {
  // Reopens the same folder through FillingEnv; the fixture's constructor had opened it without.
  env_ = &filling_;
  Restart();
  ASSERT_TRUE(db_->AddMediaItem(testing::TestItem("before", "")).ok());
  ASSERT_TRUE(db_->AddMediaList(testing::TestList("list", ""), {testing::TestItem("member")}).ok());

  filling_.full = true;
  Status refused = db_->AddMediaItem(testing::TestItem("refused", ""));
  EXPECT_EQ(refused.message(), kLibraryFullText);
  EXPECT_EQ(db_->UnwritableReason(), kLibraryFullText);
  EXPECT_EQ(db_->AddMediaList(testing::TestList("list2", ""), {}).message(), kLibraryFullText);
  // A removal needs a write at once, so it is refused like an addition, and the member is still
  // there afterwards.
  EXPECT_EQ(db_->RemoveMedias({"member"}).message(), kLibraryFullText);
  EXPECT_TRUE(db_->HasMedia("member"));
  // A change of a stored record waits; reads see it meanwhile.
  ASSERT_TRUE(db_->UpdateMedia("before",
                               [](Media& media) {
                                 SetStatus(media, DownloaderStatus::FINISHED);
                                 return true;
                               })
                  .ok());
  EXPECT_EQ(GetStatus(db_->GetMedia("before").value()), DownloaderStatus::FINISHED);

  // Room again: the waiting change is written without anyone asking.
  filling_.full = false;
  // The event follows the write, so its arrival shows that the waiting change is on disk. Nothing
  // has called the library since the room came back.
  ASSERT_TRUE(UpdateNames("before"));
  EXPECT_EQ(db_->UnwritableReason(), "");
  ASSERT_TRUE(db_->AddMediaItem(testing::TestItem("after", "")).ok());

  Restart();
  // Neither "refused" nor "list2" appears: an addition that failed must not turn up once there is
  // room again.
  EXPECT_THAT(Root().items, ElementsAre("before", "list", "after"));
  EXPECT_THAT(Members("list"), ElementsAre("member"));
  EXPECT_EQ(GetStatus(db_->GetMedia("before").value()), DownloaderStatus::FINISHED);
  EXPECT_FALSE(db_->HasMedia("refused"));
  // The half-written records of the full disk must not make the next opening treat the log as
  // damaged and set a copy aside.
  EXPECT_FALSE(std::filesystem::exists(path_ + kBeforeRecoverySuffix));
}

TEST_F(MediaDatabaseTest, AListItsItemsAndItsPlaceInTheParentAreOneWrite) {
  env_ = &filling_;
  Restart();
  // The disk fills after the next write, as it can between two writes.
  filling_.syncs_left = 1;
  std::vector<rpc::MediaItem> items;
  for (int i = 0; i < 20; ++i) items.push_back(testing::TestItem("e" + std::to_string(i)));
  const bool added = db_->AddMediaList(testing::TestList("list", ""), items).ok();
  // Either all of it is stored or none of it: no list names a record that
  // is not there.
  EXPECT_EQ(db_->HasMedia("list"), added);
  // The result of the addition is left open; what counts is that the root names nothing that
  // cannot be read.
  for (const std::string& member : Root().items) EXPECT_TRUE(db_->HasMedia(member)) << member;
  if (added) {
    EXPECT_EQ(Members("list").size(), items.size());
    for (const std::string& member : Members("list")) EXPECT_TRUE(db_->HasMedia(member));
  }
}

TEST_F(MediaDatabaseTest, OpeningDropsMembersWhoseRecordsAreMissingAndSaysSo) {
  ASSERT_TRUE(db_->AddMediaList(testing::TestList("list", ""),
                                {testing::TestItem("kept"), testing::TestItem("lost")})
                  .ok());
  ASSERT_TRUE(db_->AddMediaItem(testing::TestItem("solo", "")).ok());
  ASSERT_TRUE(db_->AddMediaItem(testing::TestItem("gone", "")).ok());
  // What an addition cut off between the list's write and its records' left.
  WithStore([](leveldb::DB& store) {
    // Taken out of the store directly, so the lists still name them: "lost" is missing from "list"
    // and "gone" from the root.
    ASSERT_TRUE(store.Delete(leveldb::WriteOptions(), "lost").ok());
    ASSERT_TRUE(store.Delete(leveldb::WriteOptions(), "gone").ok());
  });
  ::testing::internal::CaptureStderr();
  // The repair is part of opening, so the capture of the error output has to begin before this
  // call.
  Start();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(Root().items, ElementsAre("list", "solo"));
  EXPECT_THAT(Members("list"), ElementsAre("kept"));
  EXPECT_THAT(logged, ::testing::HasSubstr("records that the library does not hold"));
  EXPECT_TRUE(UpdateNames("list"));
  // Opened once more to see that the members that were dropped do not come back.
  Restart();
  EXPECT_THAT(Root().items, ElementsAre("list", "solo"));
  EXPECT_THAT(Members("list"), ElementsAre("kept"));
}

// The newest log file of a store folder.
std::string NewestLog(const std::string& folder) {
  std::string newest;
  for (const auto& entry : std::filesystem::directory_iterator(folder)) {
    if (entry.path().extension() != ".log") continue;
    // LevelDB pads the numbers in its log names with zeros, so comparing the paths as text finds
    // the highest number. A folder without a log gives an empty string.
    if (newest.empty() || entry.path().string() > newest) newest = entry.path().string();
  }
  return newest;
}

TEST_F(MediaDatabaseTest, ADamagedLogIsRecoveredAfterTheFolderIsKeptAside) {
  // These records are stored before the damage and have to survive the recovery.
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(db_->AddMediaItem(testing::TestItem("kept" + std::to_string(i), "")).ok());
  }
  std::string log_name;
  std::string damaged;
  WithStore([&](leveldb::DB& store) {
    ASSERT_TRUE(
        store.Put(leveldb::WriteOptions(), "torn", ToBinary(testing::TestItem("torn", "")).value())
            .ok());
  });
  // The last record's bytes spoilt, as a failed write followed by more
  // writes leaves them.
  const std::string log = NewestLog(path_);
  ASSERT_FALSE(log.empty());
  damaged = FileBytes(log);
  ASSERT_FALSE(damaged.empty());
  // Flipping bits with a mask other than 0 is sure to change the byte, so the record no longer
  // matches its checksum. The length of the file stays the same.
  damaged.back() = static_cast<char>(damaged.back() ^ 0x55);
  std::ofstream(log, std::ios::binary | std::ios::trunc) << damaged;
  log_name = std::filesystem::path(log).filename().string();

  ::testing::internal::CaptureStderr();
  Start();
  const std::string logged = ::testing::internal::GetCapturedStderr();
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(db_->HasMedia("kept" + std::to_string(i))) << i;
  // Only the spoilt record is lost, and the log output has to say that something was dropped.
  EXPECT_FALSE(db_->HasMedia("torn"));
  EXPECT_THAT(logged, ::testing::HasSubstr("The library's log is damaged"));
  EXPECT_THAT(logged, ::testing::HasSubstr("dropping"));
  const std::string aside = path_ + kBeforeRecoverySuffix;
  // The copy holds the spoilt bytes unchanged, which shows that it was made before the recovery
  // touched the log.
  EXPECT_EQ(FileBytes(aside + "/" + log_name), damaged);

  // The next opening finds nothing to recover and lets the copy go.
  ASSERT_TRUE(db_->AddMediaItem(testing::TestItem("later", "")).ok());
  Restart();
  EXPECT_FALSE(std::filesystem::exists(aside));
  EXPECT_TRUE(db_->HasMedia("later"));
  // Read after the copy is gone, so the recovered records live in the store itself.
  EXPECT_TRUE(db_->HasMedia("kept0"));
}

}  // namespace
}  // namespace strandway
