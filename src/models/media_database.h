#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/channel.h"
#include "base/event.h"
#include "base/observable.h"
#include "base/servable.h"
#include "models/media.h"

namespace leveldb {
class DB;
class Env;
class WriteBatch;
}  // namespace leveldb

namespace strandway {

inline constexpr char kDatabaseDir[] = "tamber1.0.db";
// How long a call that arrives before the store is open waits for it.
inline constexpr std::chrono::seconds kOpenWait{10};
// Where the library's folder is copied before its damaged log is recovered;
// removed again by the next opening that finds nothing to recover.
inline constexpr char kBeforeRecoverySuffix[] = ".before-recovery";
// What an operation that needed a write says while the library's file
// system has no room.
inline constexpr char kLibraryFullText[] =
    "the library could not be saved: no space left on device";
// True when `reason` says that a disk was full: a download's own file
// system (the system's "No space left on device"), or the library's. Inline,
// for the front ends, which read the reasons the engine gives.
inline bool SaysDiskFull(std::string_view reason) {
  return reason.find("No space left on device") != std::string_view::npos ||
         reason.find(kLibraryFullText) != std::string_view::npos;
}
// What the reason of a download that filled its disk goes on with: the
// download ends ERRORS, and the bytes it wrote stay for a resume.
inline constexpr char kDiskFullAdvice[] =
    ": start it again to resume; remove it with its files to free the space";
// The first and the longest wait between tries to write the library again
// after a write failed.
inline constexpr std::chrono::milliseconds kFirstRewriteWait{100};
inline constexpr std::chrono::milliseconds kLongestRewriteWait{5000};

// The media library: every item and list, the root list included, stored
// under its identifier in a LevelDB store, and the one publisher of media
// events ("media.add", "media.update", "media.remove") to its observers.
//
// Reads go straight to the store. Saves are queued: SaveMedia and UpdateMedia
// hand the records to the database's writer task, which writes them in one
// synchronous batch and then publishes "media.update". Additions and removals
// write on the caller's task and publish there.
//
// No lost updates: every record has a lock (one of a fixed set, by hash) that
// is held only for short, non-blocking steps. A queued change is kept as the
// record's pending value until the writer task has stored it; reads see the
// pending value, UpdateMedia changes it, and the writer always stores the
// newest one, so two changes of one record never lose each other, and
// membership changes of one list never interleave. Observers run on the
// writer task and may call back into the database, SaveMedia and UpdateMedia
// included, without deadlock.
//
// A write that fails (a full disk) may leave a torn record at the end of the
// store's log, after which nothing more may be appended to it. The library
// is then unwritable: additions, removals and membership changes fail with
// the reason (kLibraryFullText for a full disk), queued saves stay pending
// (reads see them), and the writer task tries again after a wait that
// doubles from kFirstRewriteWait up to kLongestRewriteWait: it reopens the
// store, which recovers the log, and writes every pending value; once that
// succeeds the library is writable again and "media.update" names them.
//
// Opening recovers a damaged log as LevelDB does without its paranoid
// checks (the records up to the damage, the damaged bytes dropped), after a
// copy of the folder is kept at the path with kBeforeRecoverySuffix; damaged
// tables are refused. It drops list members whose records are missing.
//
// Thread-safe. Created unopened; Serve opens it; nothing is stored after Stop.
class MediaDatabase : public Servable {
 public:
  // A change of one record: returns false to leave the record as it is.
  using Change = std::function<bool(Media&)>;

  // `env`, when given, is the store's file system (tests inject faults).
  explicit MediaDatabase(std::string path = kDatabaseDir, leveldb::Env* env = nullptr);
  ~MediaDatabase() override;
  MediaDatabase(const MediaDatabase&) = delete;
  MediaDatabase& operator=(const MediaDatabase&) = delete;

  // Starts the writer task, then opens the store; returns the open error.
  Status Serve() override;
  // Lets the writer finish the save in progress, ends it and closes the store.
  void Stop() override;
  std::string Name() const override { return "MediaDatabase"; }

  // Opens the store (created when missing), makes sure the root list exists
  // and turns PENDING and DOWNLOADING records into STOP (queued saves).
  Status Open();
  void Close();

  static std::string RootId() { return kRootId; }
  bool HasMedia(const std::string& uuid);
  // A new copy of the stored record (its pending value when a queued save has
  // not been written yet). Fails with "Media doesn't exist in Database".
  Result<Media> GetMedia(const std::string& uuid);

  // Stores a new item and files it in its parent list, then publishes
  // "media.add" with the item. Fails, writing nothing, when the parent is not
  // a stored list or the item has the root's identifier.
  Status AddMediaItem(const rpc::MediaItem& item);
  // Stores a new list under its parent and the items under the list, then
  // publishes "media.add" with the list alone.
  Status AddMediaList(const rpc::MediaList& list, const std::vector<rpc::MediaItem>& items);

  // Queues a write of records that are already filed, returning once the
  // writer task has taken it; "media.update" follows the write.
  Status SaveMedia(const Media& media);
  Status SaveMedia(const std::vector<rpc::MediaItem>& items);
  // Reads the newest value of one record, applies `change` and queues the
  // result like SaveMedia, as one step: concurrent updates of a record are
  // applied one after the other. `change` runs under the record's lock and
  // must not call the database. Fails when the record does not exist.
  Status UpdateMedia(const std::string& uuid, const Change& change);

  // Removes records (a list with the items under it) and their places in
  // their parents, then publishes "media.remove" with each parent that lost
  // a member, read back after the removal. Unknown identifiers and the root
  // are skipped. Fails with the reason when the library cannot be written.
  Status RemoveMedias(const std::vector<std::string>& uuids);

  // Empty while the library can be written; the reason otherwise.
  std::string UnwritableReason() const;

  void RegistObserver(Observer* observer) { observers_.RegistObserver(observer); }
  void UnregistObserver(Observer* observer) { observers_.UnregistObserver(observer); }
  void NofityObservers(const Event& event) { observers_.NofityObservers(event); }

 private:
  struct Pending {
    Media value;
    uint64_t version;
  };
  // Identifiers whose pending values the writer task is to store, in order.
  using Operation = MediaOperation;

  std::shared_ptr<leveldb::DB> Store() const;
  std::mutex& LockOf(const std::string& uuid);
  // Locks the records' locks in a fixed order; the same order everywhere.
  std::vector<std::unique_lock<std::mutex>> LockAll(const std::vector<std::string>& uuids);

  Result<Media> ReadStored(const std::string& uuid);
  // REQUIRES: the record's lock held.
  Result<Media> ReadNewest(const std::string& uuid);
  // REQUIRES: the record's lock held.
  void SetPending(const std::string& uuid, Media value);
  Status WriteBatch(const std::vector<Media>& medias, bool sync);
  Status QueueSave(std::vector<Media> medias);
  Status Enqueue(Operation operation);

  // Writes `batch` with a synchronous flush unless the library is
  // unwritable; a failure makes it unwritable. Either way the error says why.
  Status WriteDirect(leveldb::DB& store, leveldb::WriteBatch& batch, bool sync);
  // Makes the library unwritable after `failed`; returns the reason.
  Status MarkUnwritable(const std::string& failed);
  // Removes members of a stored list and writes it at once.
  Status RemoveMembers(const std::string& list_uuid, const std::vector<std::string>& members);
  // Files `record` in the stored list `parent_uuid` and `members` (a new
  // list's items) in `record`, storing all of them in one write.
  Status AddRecords(const std::string& parent_uuid, Media record, std::vector<Media> members);
  Result<rpc::MediaList> RemoveMedia(const std::string& uuid);

  // Opens the store at path_, recovering a damaged log (see above); says
  // whether it did.
  Result<leveldb::DB*> OpenStore(bool* recovered);
  // Removes the copy kept before a recovery, after an opening without one.
  void LetCopyGo();
  static void FixRoot(leveldb::DB& store);
  // Stores every PENDING or DOWNLOADING record as STOP and drops list
  // members whose records are missing; returns the records changed, or an
  // error when the store cannot be read through.
  static Result<std::vector<Media>> FixStatus(leveldb::DB& store);
  void HandleOperations();
  void WriteQueued(const Operation& operation);
  // Lets the writer task know that a write of another task failed.
  void WakeWriter();
  // True when the library's file system takes a write again.
  bool CanWrite();
  // On the writer task: reopens the store and writes every pending value.
  // True once the library is writable again.
  bool Rewrite();

  leveldb::Env* const env_;

  const std::string path_;
  Observable observers_;

  void SetClosed();

  // kReopening: the writer task closes and opens the store again; calls
  // wait for it as for the first opening.
  enum class State { kUnopened, kOpen, kReopening, kClosed };
  mutable std::mutex store_mu_;
  mutable std::condition_variable store_state_changed_;
  State state_ = State::kUnopened;      // guarded by store_mu_
  std::shared_ptr<leveldb::DB> store_;  // guarded by store_mu_; null unless open
  std::string unwritable_;              // guarded by store_mu_; the reason, if any

  // Records are locked by stripe. A write of many records holds every stripe
  // at once, so there are well fewer than the 64 locks one thread may hold
  // under ThreadSanitizer, which aborts the program past that bound.
  std::array<std::mutex, 32> record_locks_;
  std::mutex pending_mu_;
  std::map<std::string, Pending> pending_;  // guarded by pending_mu_
  uint64_t next_version_ = 0;               // guarded by pending_mu_

  // The hand-off to the writer task. It exists from the start, so that a
  // save that arrives before Serve waits for the writer instead of failing.
  const std::unique_ptr<Channel<Operation>> queue_;
  std::thread writer_;  // started by Serve, ended by Stop
  // Saves asked for by observers on the writer task; touched by it alone.
  std::deque<Operation> deferred_;
};

MediaDatabase& GetMediaDatabase();

}  // namespace strandway
