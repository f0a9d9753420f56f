#include "models/media_database.h"

#include <leveldb/db.h>
#include <leveldb/env.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <filesystem>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "base/log.h"
#include "models/media_flatten.h"
#include "models/media_source.h"
#include "models/rpc_text.h"
#include "utils/platform/file_space.h"

namespace strandway {
namespace {

// Members added to a list up to which each is looked up in the list itself.
constexpr size_t kFewMembers = 8;

// A folder that holds a library's files but not the CURRENT file that names
// their manifest cannot be opened as it is, and opening it with
// create_if_missing would start an empty library and delete those files.
Status CheckNotHeadless(const std::string& path) {
  std::error_code error;
  std::filesystem::directory_iterator entries(path, error);
  if (error) return Status();  // a new library, or one the store reports on
  bool has_files = false;
  for (const auto& entry : entries) {
    const std::string name = entry.path().filename().string();
    if (name == "CURRENT") return Status();
    const std::string extension = entry.path().extension().string();
    if (name.rfind("MANIFEST-", 0) == 0 || extension == ".ldb" || extension == ".sst" ||
        extension == ".log") {
      has_files = true;
    }
  }
  if (!has_files) return Status();
  return Status::Error("the library's file CURRENT is missing from " + path +
                       ", so its records cannot be read; nothing was changed: restore the "
                       "folder from a backup, or move it aside to start an empty library");
}

bool IsInTransfer(rpc::DownloaderStatus::type status) {
  return status == rpc::DownloaderStatus::PENDING || status == rpc::DownloaderStatus::DOWNLOADING;
}

namespace fs = std::filesystem;

// Room the library's file system must have, beyond the size of the store's
// logs, before the writer reopens the store after a failed write: reopening
// writes the logs' records into a table and a new manifest.
constexpr uintmax_t kRewriteRoom = 1024 * 1024;
// How long reopening waits for reads that still hold the store.
constexpr std::chrono::seconds kReadersLetGo{2};

// The operation that wakes the writer task to try writing again.
constexpr char kRewriteEvent[] = "media.event.rewrite";

// The reason an operation gives when the store refused its write.
std::string UnsavedReason(const std::string& failed) {
  if (SaysDiskFull(failed)) return kLibraryFullText;
  return "the library could not be saved: " + failed;
}

// Keeps LevelDB's account of a recovery in the engine's log: the bytes it
// dropped and why. Its other lines are of no use there.
class RecoveryLogger : public leveldb::Logger {
 public:
  void Logv(const char* format, std::va_list ap) override {
    char line[512];
    std::vsnprintf(line, sizeof line, format, ap);
    const std::string_view text(line);
    if (text.find("dropping") != std::string_view::npos ||
        text.find("orruption") != std::string_view::npos) {
      log::Line("Recovering the library:", text);
    }
  }
};

// Keeps the library's folder as it is at `aside`: its files are linked,
// which costs no room (the store never changes a file it has written except
// by appending to the log and manifest it is writing, which an opening
// replaces), or copied where linking is refused.
Status KeepAside(const std::string& path, const std::string& aside) {
  const std::string partial = aside + ".partial";
  std::error_code error;
  fs::remove_all(partial, error);
  fs::create_directory(partial, error);
  if (error) return Status::Error("cannot make " + partial + ": " + error.message());
  for (const auto& entry : fs::directory_iterator(path, error)) {
    if (!entry.is_regular_file() || entry.path().filename() == "LOCK") continue;
    const fs::path target = fs::path(partial) / entry.path().filename();
    fs::create_hard_link(entry.path(), target, error);
    if (error) fs::copy_file(entry.path(), target, error);
    if (error) break;
  }
  if (!error) fs::rename(partial, aside, error);
  if (error) {
    std::error_code ignored;
    fs::remove_all(partial, ignored);
    return Status::Error("cannot keep a copy of " + path + " in " + aside + ": " + error.message());
  }
  return Status();
}

// True when the library's file system has room to reopen the store.
bool HasRoomToReopen(const std::string& path) {
  uintmax_t logs = 0;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(path, error)) {
    if (entry.path().extension() == ".log") logs += entry.file_size(error);
  }
  std::optional<platform::FileSystemRoom> room = platform::RoomAt(path);
  if (!room) return true;  // the opening says what is wrong
  return room->available >= logs + kRewriteRoom;
}

// The keys of a store, kept end to end in one buffer, with an open-address
// table of their positions built at the first lookup: reading a hundred
// thousand costs no allocation each, and a lookup hashes once.
class StoredKeys {
 public:
  void Add(std::string_view key) {
    bytes_.append(key);
    ends_.push_back(bytes_.size());
  }
  bool Holds(std::string_view key) {
    if (slots_.empty()) Index();
    for (size_t slot = Hash(key) & (slots_.size() - 1);; slot = (slot + 1) & (slots_.size() - 1)) {
      if (slots_[slot] == kEmpty) return false;
      if (At(slots_[slot]) == key) return true;
    }
  }

 private:
  static constexpr size_t kEmpty = static_cast<size_t>(-1);

  static size_t Hash(std::string_view key) { return std::hash<std::string_view>{}(key); }
  std::string_view At(size_t index) const {
    const size_t begin = index == 0 ? 0 : ends_[index - 1];
    return std::string_view(bytes_).substr(begin, ends_[index] - begin);
  }
  // At most half the slots are taken, so that a probe ends soon.
  void Index() {
    size_t size = 16;
    while (size < 2 * ends_.size()) size *= 2;
    slots_.assign(size, kEmpty);
    for (size_t index = 0; index < ends_.size(); ++index) {
      size_t slot = Hash(At(index)) & (size - 1);
      while (slots_[slot] != kEmpty) slot = (slot + 1) & (size - 1);
      slots_[slot] = index;
    }
  }

  std::string bytes_;
  std::vector<size_t> ends_;
  std::vector<size_t> slots_;
};

// True on the writer task, whose observers must never wait for the writer.
thread_local bool on_writer_task = false;

const char kNotOpen[] = "the media database is not open";
const char kMissing[] = "Media doesn't exist in Database";

// This library as the source that walking a list reads from.
class ThisLibrary : public MediaSource {
 public:
  explicit ThisLibrary(MediaDatabase* database) : database_(database) {}
  Result<Media> GetMedia(const std::string& uuid) const override {
    return database_->GetMedia(uuid);
  }
  std::string MoviePath() const override { return ""; }

 private:
  MediaDatabase* database_;
};

// The root's key only ever holds a list.
Status CheckStorable(const Media& media) {
  if (GetMeta(media) == nullptr) return Status::Error("a record without metadata cannot be saved");
  if (GetUUID(media).empty() && !IsList(media)) {
    return Status::Error("an item cannot take the root list's place");
  }
  return Status();
}

}  // namespace

MediaDatabase::MediaDatabase(std::string path, leveldb::Env* env)
    : env_(env), path_(std::move(path)), queue_(std::make_unique<Channel<Operation>>(0)) {}

MediaDatabase::~MediaDatabase() { Stop(); }

std::shared_ptr<leveldb::DB> MediaDatabase::Store() const {
  std::unique_lock lock(store_mu_);
  // Calls that arrive while the engine starts wait for the store to open
  // rather than fail.
  store_state_changed_.wait_for(
      lock, kOpenWait, [&] { return state_ != State::kUnopened && state_ != State::kReopening; });
  return store_;
}

std::string MediaDatabase::UnwritableReason() const {
  std::lock_guard lock(store_mu_);
  return unwritable_;
}

std::mutex& MediaDatabase::LockOf(const std::string& uuid) {
  return record_locks_[std::hash<std::string>{}(uuid) % record_locks_.size()];
}

std::vector<std::unique_lock<std::mutex>> MediaDatabase::LockAll(
    const std::vector<std::string>& uuids) {
  std::set<size_t> indexes;
  for (const std::string& uuid : uuids) {
    indexes.insert(std::hash<std::string>{}(uuid) % record_locks_.size());
  }
  std::vector<std::unique_lock<std::mutex>> locks;
  for (size_t index : indexes) locks.emplace_back(record_locks_[index]);
  return locks;
}

Status MediaDatabase::Serve() {
  writer_ = std::thread(&MediaDatabase::HandleOperations, this);
  return Open();
}

void MediaDatabase::Stop() {
  // The quit operation waits until the writer has finished the save in
  // progress; closing the queue then ends the writer.
  if (writer_.joinable()) queue_->Send(Operation{std::string(events::kMediaEventQuit), {}});
  queue_->Close();
  if (writer_.joinable()) writer_.join();
  Close();
}

Status MediaDatabase::Open() {
  log::Line("Open Database at path: ", path_);
  if (Status headless = CheckNotHeadless(path_); !headless.ok()) {
    SetClosed();
    log::Line("Error occured while opening the Database:", headless.message());
    return headless;
  }
  bool recovered = false;
  Result<leveldb::DB*> store = OpenStore(&recovered);
  if (!store.ok()) {
    SetClosed();
    log::Line("Error occured while opening the Database:", store.status().message());
    return store.status();
  }
  leveldb::DB* opened = store.value();
  // The root is there, and nothing waits or runs, before anyone else can
  // use the store: a download queued in the first moments must not be
  // stopped by this fix, nor a record read as running when nothing runs.
  FixRoot(*opened);
  // The scan reads every record: a library whose records cannot all be
  // read is not served as if it held only the others.
  Result<std::vector<Media>> scanned = FixStatus(*opened);
  if (!scanned.ok()) {
    delete opened;
    SetClosed();
    log::Line("Error occured while opening the Database:", scanned.status().message());
    return scanned.status();
  }
  std::vector<Media> stopped = std::move(scanned).value();
  if (!recovered) LetCopyGo();
  {
    std::lock_guard lock(store_mu_);
    store_.reset(opened);
    state_ = State::kOpen;
    store_state_changed_.notify_all();
  }
  if (!stopped.empty()) {
    NofityObservers(Event{std::string(events::kMediaUpdate), std::move(stopped)});
  }
  return Status();
}

Result<leveldb::DB*> MediaDatabase::OpenStore(bool* recovered) {
  *recovered = false;
  leveldb::Options options;
  options.create_if_missing = true;
  if (env_ != nullptr) options.env = env_;
  // Damage found while opening fails this first try instead of being
  // skipped, and the store keeps checking what it reads while it compacts.
  options.paranoid_checks = true;
  leveldb::DB* opened = nullptr;
  leveldb::Status status = leveldb::DB::Open(options, path_, &opened);
  if (status.ok()) return opened;
  // Damage is what the checks report while the log is read (a write that
  // failed or was cut off, and records appended after it), and damage of
  // the manifest, which the second opening refuses too. Tables are not read
  // while opening; damaged ones are found by the scan that follows.
  if (!status.IsCorruption()) return Status::Error(status.ToString());
  const std::string aside = path_ + kBeforeRecoverySuffix;
  log::Line("The library's log is damaged (", status.ToString(),
            "): its records up to the damage are recovered, and its folder as it was is kept in",
            aside);
  std::error_code error;
  if (fs::exists(aside, error)) {
    // The copy from before an earlier recovery is the older truth.
    log::Line("The copy of the library from before an earlier recovery stays in", aside);
  } else if (Status kept = KeepAside(path_, aside); !kept.ok()) {
    return Status::Error("the library's log is damaged (" + status.ToString() +
                         ") and it is not recovered, as " + kept.message());
  }
  RecoveryLogger logger;
  leveldb::Options recovering = options;
  recovering.paranoid_checks = false;
  recovering.info_log = &logger;
  status = leveldb::DB::Open(recovering, path_, &opened);
  if (!status.ok()) return Status::Error(status.ToString());
  // The recovery wrote what it kept into a table and began a new log: the
  // store opens again with its checks, and without this logger.
  delete opened;
  opened = nullptr;
  status = leveldb::DB::Open(options, path_, &opened);
  if (!status.ok()) return Status::Error(status.ToString());
  log::Line("The library's log is recovered; the folder as it was before is in", aside);
  *recovered = true;
  return opened;
}

void MediaDatabase::LetCopyGo() {
  const std::string aside = path_ + kBeforeRecoverySuffix;
  std::error_code error;
  if (!fs::exists(aside, error)) return;
  fs::remove_all(aside, error);
  if (error) {
    log::Line("The library opened without damage; its copy from before a recovery,", aside,
              ", cannot be removed:", error.message());
  } else {
    log::Line("The library opened without damage: its copy from before a recovery,", aside,
              "is removed");
  }
}

void MediaDatabase::Close() {
  // The store closes when the last reader that still holds it lets go.
  SetClosed();
}

void MediaDatabase::SetClosed() {
  std::lock_guard lock(store_mu_);
  store_.reset();
  state_ = State::kClosed;
  store_state_changed_.notify_all();
}

bool MediaDatabase::HasMedia(const std::string& uuid) {
  {
    std::lock_guard lock(pending_mu_);
    if (pending_.count(uuid) > 0) return true;
  }
  auto store = Store();
  if (!store) return false;
  std::string value;
  return store->Get(leveldb::ReadOptions(), uuid, &value).ok() && !value.empty();
}

Result<Media> MediaDatabase::ReadStored(const std::string& uuid) {
  auto store = Store();
  if (!store) return Status::Error(kNotOpen);
  std::string value;
  leveldb::Status read = store->Get(leveldb::ReadOptions(), uuid, &value);
  if (read.IsNotFound() || (read.ok() && value.empty())) return Status::Error(kMissing);
  if (!read.ok()) return Status::Error(read.ToString());
  return MediaFromBinary(value);
}

Result<Media> MediaDatabase::ReadNewest(const std::string& uuid) {
  {
    std::lock_guard lock(pending_mu_);
    auto it = pending_.find(uuid);
    if (it != pending_.end()) return it->second.value;
  }
  return ReadStored(uuid);
}

Result<Media> MediaDatabase::GetMedia(const std::string& uuid) { return ReadNewest(uuid); }

void MediaDatabase::SetPending(const std::string& uuid, Media value) {
  std::lock_guard lock(pending_mu_);
  pending_[uuid] = Pending{std::move(value), ++next_version_};
}

Status MediaDatabase::WriteBatch(const std::vector<Media>& medias, bool sync) {
  auto store = Store();
  if (!store) return Status::Error(kNotOpen);
  leveldb::WriteBatch batch;
  for (const Media& media : medias) {
    Result<std::string> bytes = ToBinary(media);
    if (!bytes.ok()) {
      // A record that cannot be encoded is refused; the engine goes on.
      log::Line("save media with error:", bytes.status().message());
      return bytes.status();
    }
    batch.Put(GetUUID(media), bytes.value());
  }
  return WriteDirect(*store, batch, sync);
}

Status MediaDatabase::WriteDirect(leveldb::DB& store, leveldb::WriteBatch& batch, bool sync) {
  {
    // After a failed write the log may end in a torn record: whatever is
    // appended after it would be lost at the next opening.
    std::lock_guard lock(store_mu_);
    if (!unwritable_.empty()) return Status::Error(unwritable_);
  }
  leveldb::WriteOptions options;
  options.sync = sync;
  leveldb::Status written = store.Write(options, &batch);
  if (written.ok()) return Status();
  return MarkUnwritable(written.ToString());
}

Status MediaDatabase::MarkUnwritable(const std::string& failed) {
  const std::string reason = UnsavedReason(failed);
  bool first = false;
  {
    std::lock_guard lock(store_mu_);
    first = unwritable_.empty();
    if (first) unwritable_ = reason;
  }
  if (first) {
    log::Line("The library cannot be written (", failed,
              "): it is written again once there is room; until then additions and removals "
              "fail and changes wait");
  }
  return Status::Error(reason);
}

Status MediaDatabase::QueueSave(std::vector<Media> medias) {
  for (const Media& media : medias) {
    if (Status storable = CheckStorable(media); !storable.ok()) return storable;
  }
  for (const Media& media : medias) {
    std::lock_guard lock(LockOf(GetUUID(media)));
    SetPending(GetUUID(media), media);
  }
  return Enqueue(Operation{std::string(events::kMediaUpdate), std::move(medias)});
}

Status MediaDatabase::Enqueue(Operation operation) {
  if (on_writer_task) {
    // An observer on the writer task: it cannot wait for itself. The writer
    // stores this after the operation it is publishing.
    deferred_.push_back(std::move(operation));
    return Status();
  }
  if (!queue_->Send(std::move(operation))) {
    return Status::Error("the media database is stopped");
  }
  return Status();
}

Status MediaDatabase::SaveMedia(const Media& media) { return QueueSave({media}); }

Status MediaDatabase::SaveMedia(const std::vector<rpc::MediaItem>& items) {
  return QueueSave(MuxMediaArray(items));
}

Status MediaDatabase::UpdateMedia(const std::string& uuid, const Change& change) {
  Media changed;
  {
    std::lock_guard lock(LockOf(uuid));
    Result<Media> current = ReadNewest(uuid);
    if (!current.ok()) return current.status();
    changed = std::move(current).value();
    if (!change(changed)) return Status();
    if (GetUUID(changed) != uuid) return Status::Error("a change may not alter an identifier");
    if (Status storable = CheckStorable(changed); !storable.ok()) return storable;
    SetPending(uuid, changed);
  }
  return Enqueue(Operation{std::string(events::kMediaUpdate), {std::move(changed)}});
}

void MediaDatabase::HandleOperations() {
  on_writer_task = true;
  using Clock = std::chrono::steady_clock;
  std::chrono::milliseconds wait = kFirstRewriteWait;
  std::optional<Clock::time_point> next_try;  // set while the library is unwritable
  for (;;) {
    while (!deferred_.empty()) {
      Operation operation = std::move(deferred_.front());
      deferred_.pop_front();
      WriteQueued(operation);
    }
    if (!next_try && !UnwritableReason().empty()) next_try = Clock::now() + wait;
    if (next_try && Clock::now() >= *next_try) {
      if (Rewrite()) {
        wait = kFirstRewriteWait;
        next_try.reset();
      } else {
        wait = std::min(wait * 2, kLongestRewriteWait);
        next_try = Clock::now() + wait;
      }
      continue;
    }
    std::optional<Operation> operation =
        next_try ? queue_->ReceiveFor(*next_try - Clock::now()) : queue_->Receive();
    if (!operation) {
      if (queue_->closed()) return;
      continue;  // time to try writing again
    }
    if (operation->Event == events::kMediaUpdate) WriteQueued(*operation);
  }
}

void MediaDatabase::WriteQueued(const Operation& operation) {
  std::vector<std::string> uuids;
  for (const Media& media : operation.Object) {
    const std::string& uuid = GetUUID(media);
    if (std::find(uuids.begin(), uuids.end(), uuid) == uuids.end()) uuids.push_back(uuid);
  }
  std::vector<Media> written;
  {
    auto locks = LockAll(uuids);
    {
      std::lock_guard lock(pending_mu_);
      for (const std::string& uuid : uuids) {
        // Gone when a later operation already stored the newest value, or
        // the record was removed meanwhile.
        auto it = pending_.find(uuid);
        if (it != pending_.end()) written.push_back(it->second.value);
      }
    }
    if (written.empty()) return;
    Status status = WriteBatch(written, /*sync=*/true);
    // While the library cannot be written the values stay pending, and are
    // written once it can; a record that cannot be encoded is dropped.
    if (!status.ok() && !UnwritableReason().empty()) return;
    std::lock_guard lock(pending_mu_);
    for (const Media& media : written) pending_.erase(GetUUID(media));
    if (!status.ok()) return;
  }
  NofityObservers(Event{std::string(events::kMediaUpdate), std::move(written)});
}

bool MediaDatabase::CanWrite() {
  if (!HasRoomToReopen(path_)) return false;
  // The file system's own word: a block written and flushed through the
  // store's file system.
  leveldb::Env* env = env_ != nullptr ? env_ : leveldb::Env::Default();
  const std::string probe = path_ + "/WRITE-PROBE";
  leveldb::WritableFile* opened = nullptr;
  if (!env->NewWritableFile(probe, &opened).ok()) return false;
  std::unique_ptr<leveldb::WritableFile> file(opened);
  leveldb::Status written = file->Append(std::string(4096, '\0'));
  if (written.ok()) written = file->Sync();
  if (written.ok()) written = file->Close();
  file.reset();
  env->RemoveFile(probe);
  return written.ok();
}

bool MediaDatabase::Rewrite() {
  if (!CanWrite()) return false;
  std::shared_ptr<leveldb::DB> old;
  {
    std::lock_guard lock(store_mu_);
    if (state_ == State::kClosed) return false;
    old = std::move(store_);
    state_ = State::kReopening;
  }
  // Calls wait for the store meanwhile; those that hold it let go within
  // their read. The store can only be opened again once it is closed.
  const auto deadline = std::chrono::steady_clock::now() + kReadersLetGo;
  while (old && old.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  if (old && old.use_count() > 1) {
    std::lock_guard lock(store_mu_);
    store_ = std::move(old);
    state_ = State::kOpen;
    store_state_changed_.notify_all();
    return false;
  }
  old.reset();
  bool recovered = false;
  Result<leveldb::DB*> opened = OpenStore(&recovered);
  {
    std::lock_guard lock(store_mu_);
    // Without a store, calls fail as "not open" until the next try opens it.
    if (opened.ok()) store_.reset(opened.value());
    state_ = State::kOpen;
    store_state_changed_.notify_all();
  }
  if (!opened.ok()) {
    log::Line("The library cannot be opened again yet:", opened.status().message());
    return false;
  }
  std::vector<std::string> uuids;
  {
    std::lock_guard lock(pending_mu_);
    for (const auto& [uuid, pending] : pending_) uuids.push_back(uuid);
  }
  std::vector<Media> written;
  {
    auto locks = LockAll(uuids);
    std::unordered_map<std::string, uint64_t> versions;
    {
      std::lock_guard lock(pending_mu_);
      for (const std::string& uuid : uuids) {
        auto it = pending_.find(uuid);
        if (it == pending_.end()) continue;
        written.push_back(it->second.value);
        versions[uuid] = it->second.version;
      }
    }
    leveldb::WriteBatch batch;
    std::vector<Media> encoded;
    for (const Media& media : written) {
      Result<std::string> bytes = ToBinary(media);
      if (!bytes.ok()) {
        log::Line("save media with error:", bytes.status().message());
        continue;
      }
      batch.Put(GetUUID(media), bytes.value());
      encoded.push_back(media);
    }
    auto store = Store();
    if (!store) return false;
    {
      std::lock_guard lock(store_mu_);
      unwritable_.clear();
    }
    if (!WriteDirect(*store, batch, /*sync=*/true).ok()) return false;
    std::lock_guard lock(pending_mu_);
    for (const Media& media : written) pending_.erase(GetUUID(media));
    written = std::move(encoded);
  }
  log::Line("The library can be written again:", written.size(), "waiting changes are written");
  if (!written.empty()) {
    NofityObservers(Event{std::string(events::kMediaUpdate), std::move(written)});
  }
  return true;
}

void MediaDatabase::WakeWriter() {
  // Only a caller that is not the writer, and holds no record lock: the
  // hand-off waits for the writer, which may wait for those locks.
  if (on_writer_task || UnwritableReason().empty()) return;
  queue_->Send(Operation{std::string(kRewriteEvent), {}});
}

Status MediaDatabase::RemoveMembers(const std::string& list_uuid,
                                    const std::vector<std::string>& members) {
  std::lock_guard lock(LockOf(list_uuid));
  Result<Media> current = ReadNewest(list_uuid);
  if (!current.ok()) return current.status();
  auto* list = std::get_if<rpc::MediaList>(&current.value());
  if (list == nullptr) return Status::Error("record " + list_uuid + " is not a list");
  for (const std::string& member : members) RemoveItem(*list, member);
  Status written = WriteBatch({*list}, /*sync=*/true);
  if (!written.ok()) return written;
  // A queued save of this list that is not written yet must store the new
  // membership too.
  std::lock_guard pending_lock(pending_mu_);
  auto it = pending_.find(list_uuid);
  if (it != pending_.end()) it->second.value = *list;
  return Status();
}

namespace {

// Adds `members` to `list`, each once.
void AddMembers(rpc::MediaList& list, const std::vector<std::string>& members) {
  if (members.size() > kFewMembers) {
    // Thousands of entries join a playlist at once: each is looked up in a
    // set, not in the list.
    std::unordered_set<std::string> filed(list.items.begin(), list.items.end());
    for (const std::string& member : members) {
      if (filed.insert(member).second) list.items.push_back(member);
    }
    return;
  }
  // A few, one of them most often: looked up in place, as a set of a long
  // list would copy every member.
  for (const std::string& member : members) {
    if (std::find(list.items.begin(), list.items.end(), member) == list.items.end()) {
      list.items.push_back(member);
    }
  }
}

}  // namespace

Status MediaDatabase::AddRecords(const std::string& parent_uuid, Media record,
                                 std::vector<Media> members) {
  const std::string uuid = GetUUID(record);
  // A record without metadata fails to encode below.
  if (uuid.empty()) return Status::Error("Root can't be replaced");
  if (uuid == parent_uuid) return Status::Error("a record cannot be filed in itself");
  std::vector<std::string> member_uuids;
  for (const Media& member : members) {
    if (GetUUID(member).empty()) return Status::Error("Root can't be replaced");
    if (GetUUID(member) == uuid) return Status::Error("a record cannot be filed in itself");
    member_uuids.push_back(GetUUID(member));
  }
  if (!members.empty()) {
    auto* list = std::get_if<rpc::MediaList>(&record);
    if (list == nullptr) return Status::Error("record " + uuid + " is not a list");
    AddMembers(*list, member_uuids);
  }
  std::vector<std::string> locked = member_uuids;
  locked.push_back(uuid);
  locked.push_back(parent_uuid);
  auto locks = LockAll(locked);
  Result<Media> current = ReadNewest(parent_uuid);
  if (!current.ok()) return current.status();
  auto* parent = std::get_if<rpc::MediaList>(&current.value());
  if (parent == nullptr) return Status::Error("record " + parent_uuid + " is not a list");
  AddMembers(*parent, {uuid});

  // The parent, the record and its members in one write: an interrupted
  // addition leaves no list naming a record that is not stored.
  leveldb::WriteBatch batch;
  for (const Media* media : {&current.value(), &record}) {
    Result<std::string> bytes = ToBinary(*media);
    if (!bytes.ok()) return bytes.status();
    batch.Put(GetUUID(*media), bytes.value());
  }
  for (const Media& member : members) {
    Result<std::string> bytes = ToBinary(member);
    if (!bytes.ok()) return bytes.status();
    batch.Put(GetUUID(member), bytes.value());
  }
  auto store = Store();
  if (!store) return Status::Error(kNotOpen);
  // The batch goes to the log as one record, then an empty synced write
  // puts the log on the disk up to and with it: the addition is as lasting
  // as a synced write of the batch itself, which LevelDB takes a third
  // longer over for a list of thousands of items.
  if (Status written = WriteDirect(*store, batch, /*sync=*/false); !written.ok()) return written;
  leveldb::WriteBatch nothing;
  if (Status synced = WriteDirect(*store, nothing, /*sync=*/true); !synced.ok()) return synced;
  // Queued saves of the parent or the record that are not written yet must
  // store the new membership too.
  std::lock_guard pending_lock(pending_mu_);
  if (auto it = pending_.find(parent_uuid); it != pending_.end()) it->second.value = *parent;
  if (auto it = pending_.find(uuid); it != pending_.end()) it->second.value = record;
  return Status();
}

Status MediaDatabase::AddMediaItem(const rpc::MediaItem& item) {
  log::Line("Add item to db:", item);
  Status added = AddRecords(item.meta.parent, item, {});
  WakeWriter();
  if (!added.ok()) return added;
  NofityObservers(Event{std::string(events::kMediaAdd), std::vector<Media>{item}});
  return Status();
}

Status MediaDatabase::AddMediaList(const rpc::MediaList& list,
                                   const std::vector<rpc::MediaItem>& items) {
  log::Line("Add list to db:", list, items);
  // The items are filed under this list, which is thus their parent whatever
  // they said.
  std::vector<Media> members;
  for (rpc::MediaItem item : items) {
    item.meta.parent = list.meta.uuid;
    members.emplace_back(std::move(item));
  }
  Status added = AddRecords(list.meta.parent, list, std::move(members));
  WakeWriter();
  if (!added.ok()) return added;
  Result<Media> stored = GetMedia(list.meta.uuid);
  Media added_list = stored.ok() ? std::move(stored).value() : Media(list);
  NofityObservers(Event{std::string(events::kMediaAdd), std::vector<Media>{std::move(added_list)}});
  return Status();
}

Result<rpc::MediaList> MediaDatabase::RemoveMedia(const std::string& uuid) {
  if (uuid.empty()) return Status::Error("Root can't be removed");
  if (!HasMedia(uuid)) return Status::Error("The media to be removed doesn't exist");
  Result<Media> media = GetMedia(uuid);
  if (!media.ok()) return media.status();
  const std::string parent = GetMeta(media.value())->parent;

  // The keys to delete: for a list, every item under it at any depth, the
  // list itself and its direct members (sub-lists included).
  std::vector<std::string> keys;
  if (const auto* list = std::get_if<rpc::MediaList>(&media.value())) {
    for (const rpc::MediaItem& item : Flatten(*list, ThisLibrary(this))) {
      keys.push_back(item.meta.uuid);
    }
    keys.push_back(uuid);
    keys.insert(keys.end(), list->items.begin(), list->items.end());
  } else {
    keys.push_back(uuid);
  }
  keys.erase(std::remove(keys.begin(), keys.end(), std::string(kRootId)), keys.end());
  {
    auto store = Store();
    if (!store) return Status::Error(kNotOpen);
    auto locks = LockAll(keys);
    leveldb::WriteBatch batch;
    for (const std::string& key : keys) batch.Delete(key);
    if (Status deleted = WriteDirect(*store, batch, /*sync=*/false); !deleted.ok()) return deleted;
    // A queued save must not bring a removed record back.
    std::lock_guard lock(pending_mu_);
    for (const std::string& key : keys) pending_.erase(key);
  }
  if (Status unfiled = RemoveMembers(parent, {uuid}); !unfiled.ok()) {
    return unfiled;
  }
  log::Line("Media is removed from Database:", uuid);
  Result<Media> parent_record = GetMedia(parent);
  if (!parent_record.ok()) return parent_record.status();
  if (const auto* parent_list = std::get_if<rpc::MediaList>(&parent_record.value())) {
    return *parent_list;
  }
  return Status::Error("record " + parent + " is not a list");
}

Status MediaDatabase::RemoveMedias(const std::vector<std::string>& uuids) {
  std::map<std::string, rpc::MediaList> parents;
  Status unsaved;
  for (const std::string& uuid : uuids) {
    Result<rpc::MediaList> parent = RemoveMedia(uuid);
    if (parent.ok() && HasMedia(parent.value().meta.uuid)) {
      parents[parent.value().meta.uuid] = parent.value();
    }
    if (!parent.ok() && unsaved.ok() && !UnwritableReason().empty()) unsaved = parent.status();
  }
  WakeWriter();
  std::vector<Media> changed;
  for (auto& [uuid, parent] : parents) changed.emplace_back(std::move(parent));
  NofityObservers(Event{std::string(events::kMediaRemove), std::move(changed)});
  // Unknown records are skipped; a removal the library could not write says why.
  return unsaved;
}

void MediaDatabase::FixRoot(leveldb::DB& store) {
  std::string value;
  if (store.Get(leveldb::ReadOptions(), RootId(), &value).ok() && !value.empty()) return;
  leveldb::WriteOptions sync;
  sync.sync = true;
  store.Put(sync, RootId(), ToBinary(NewMediaListRoot()).value());
}

Result<std::vector<Media>> MediaDatabase::FixStatus(leveldb::DB& store) {
  std::vector<Media> changed;
  leveldb::WriteBatch batch;
  StoredKeys keys;
  std::vector<std::pair<std::string, Media>> lists;  // with their key, as read
  // Records that name members, as stored: whether their members are all
  // held is known once every key has been read.
  struct Named {
    std::string key;
    std::string value;
    bool at_rest;
  };
  std::vector<Named> named;
  // An item in transfer is stored as stopped; a list waits for the check of
  // its members.
  auto fix = [&](const std::string& key, Media media) {
    if (IsList(media)) {
      lists.emplace_back(key, std::move(media));
      return;
    }
    if (!IsInTransfer(GetStatus(media))) return;
    SetStatus(media, rpc::DownloaderStatus::STOP);
    Result<std::string> bytes = ToBinary(media);
    if (!bytes.ok()) return;
    batch.Put(key, bytes.value());
    changed.push_back(std::move(media));
  };
  {
    leveldb::ReadOptions read;
    read.verify_checksums = true;
    std::unique_ptr<leveldb::Iterator> it(store.NewIterator(read));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      keys.Add(std::string_view(it->key().data(), it->key().size()));
      // Most records are items at rest: their status alone tells, and only
      // the others are read whole. A list's stored form names its "Items".
      const std::string_view value(it->value().data(), it->value().size());
      bool names_items = false;
      Result<rpc::DownloaderStatus::type> peeked = StatusFromBinary(value, &names_items);
      const bool at_rest = peeked.ok() && !IsInTransfer(peeked.value());
      if (names_items) {
        named.push_back(Named{it->key().ToString(), std::string(value), at_rest});
        continue;
      }
      if (at_rest) continue;
      Result<Media> media = MediaFromBinary(value);
      if (media.ok()) fix(it->key().ToString(), std::move(media).value());
    }
    if (!it->status().ok()) {
      return Status::Error("the library's records cannot all be read (" + it->status().ToString() +
                           "): restore its folder from a backup, or move the folder aside to "
                           "start an empty library");
    }
  }
  for (const Named& record : named) {
    // A record at rest whose members are all held is left as it is, unread:
    // a list of thousands of entries costs no copy of each.
    Result<std::vector<std::string_view>> members = ItemsFromBinary(record.value);
    if (record.at_rest && members.ok() &&
        std::all_of(members.value().begin(), members.value().end(),
                    [&](std::string_view member) { return keys.Holds(member); })) {
      continue;
    }
    Result<Media> media = MediaFromBinary(record.value);
    if (media.ok()) fix(record.key, std::move(media).value());
  }
  for (auto& [key, media] : lists) {
    auto& list = std::get<rpc::MediaList>(media);
    bool list_changed = false;
    if (IsInTransfer(list.status)) {
      list.status = rpc::DownloaderStatus::STOP;
      list_changed = true;
    }
    // An addition that was cut off by an engine of old, which wrote a list
    // before its new members, can have left a member that was never stored.
    std::vector<std::string> missing;
    for (const std::string& member : list.items) {
      if (!keys.Holds(member)) missing.push_back(member);
    }
    if (!missing.empty()) {
      log::Line("The list", key.empty() ? std::string("Root") : key, "names", missing.size(),
                "records that the library does not hold; they are dropped from it:", missing);
      const std::unordered_set<std::string> gone(missing.begin(), missing.end());
      std::erase_if(list.items, [&](const std::string& member) { return gone.count(member) > 0; });
      list_changed = true;
    }
    if (!list_changed) continue;
    Result<std::string> bytes = ToBinary(media);
    if (!bytes.ok()) continue;
    batch.Put(key, bytes.value());
    changed.push_back(std::move(media));
  }
  leveldb::WriteOptions sync;
  sync.sync = true;
  if (leveldb::Status written = store.Write(sync, &batch); !written.ok()) {
    // The records stay as they were; they are mended at the next opening.
    log::Line("Error occured while stopping interrupted downloads:", written.ToString());
    return std::vector<Media>();
  }
  return changed;
}

MediaDatabase& GetMediaDatabase() {
  static auto* database = new MediaDatabase();
  return *database;
}

}  // namespace strandway
