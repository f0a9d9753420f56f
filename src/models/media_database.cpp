#include "models/media_database.h"

#include <leveldb/db.h>
#include <leveldb/write_batch.h>

#include <algorithm>
#include <filesystem>
#include <set>
#include <unordered_set>

#include "base/log.h"
#include "models/media_flatten.h"
#include "models/media_source.h"
#include "models/rpc_text.h"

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

MediaDatabase::MediaDatabase(std::string path)
    : path_(std::move(path)), queue_(std::make_unique<Channel<Operation>>(0)) {}

MediaDatabase::~MediaDatabase() { Stop(); }

std::shared_ptr<leveldb::DB> MediaDatabase::Store() const {
  std::unique_lock lock(store_mu_);
  // Calls that arrive while the engine starts wait for the store to open
  // rather than fail.
  store_state_changed_.wait_for(lock, kOpenWait, [&] { return state_ != State::kUnopened; });
  return store_;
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
  leveldb::Options options;
  options.create_if_missing = true;
  // Damage found while opening fails the opening instead of being skipped.
  options.paranoid_checks = true;
  leveldb::DB* opened = nullptr;
  leveldb::Status status = leveldb::DB::Open(options, path_, &opened);
  if (!status.ok()) {
    SetClosed();
    log::Line("Error occured while opening the Database:", status.ToString());
    return Status::Error(status.ToString());
  }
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
  leveldb::WriteOptions options;
  options.sync = sync;
  leveldb::Status written = store->Write(options, &batch);
  return written.ok() ? Status() : Status::Error(written.ToString());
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
  for (;;) {
    while (!deferred_.empty()) {
      Operation operation = std::move(deferred_.front());
      deferred_.pop_front();
      WriteQueued(operation);
    }
    std::optional<Operation> operation = queue_->Receive();
    if (!operation) return;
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
    std::lock_guard lock(pending_mu_);
    for (const Media& media : written) pending_.erase(GetUUID(media));
    // A failed write drops the operation: nothing is published.
    if (!status.ok()) return;
  }
  NofityObservers(Event{std::string(events::kMediaUpdate), std::move(written)});
}

Status MediaDatabase::ChangeMembership(const std::string& list_uuid,
                                       const std::vector<std::string>& members, bool add) {
  std::lock_guard lock(LockOf(list_uuid));
  Result<Media> current = ReadNewest(list_uuid);
  if (!current.ok()) return current.status();
  auto* list = std::get_if<rpc::MediaList>(&current.value());
  if (list == nullptr) return Status::Error("record " + list_uuid + " is not a list");
  if (add && members.size() > kFewMembers) {
    // Thousands of entries join a playlist at once: each is looked up in a
    // set, not in the list.
    std::unordered_set<std::string> filed(list->items.begin(), list->items.end());
    for (const std::string& member : members) {
      if (filed.insert(member).second) list->items.push_back(member);
    }
  } else if (add) {
    // A few, one of them most often: looked up in place, as a set of a long
    // list would copy every member.
    for (const std::string& member : members) {
      if (std::find(list->items.begin(), list->items.end(), member) == list->items.end()) {
        list->items.push_back(member);
      }
    }
  } else {
    for (const std::string& member : members) RemoveItem(*list, member);
  }
  Status written = WriteBatch({*list}, /*sync=*/true);
  if (!written.ok()) return written;
  // A queued save of this list that is not written yet must store the new
  // membership too.
  std::lock_guard pending_lock(pending_mu_);
  auto it = pending_.find(list_uuid);
  if (it != pending_.end()) it->second.value = *list;
  return Status();
}

Status MediaDatabase::AddMediasToList(const std::vector<Media>& medias,
                                      const std::string& list_uuid) {
  std::vector<std::string> uuids;
  leveldb::WriteBatch puts;
  for (const Media& media : medias) {
    const std::string& uuid = GetUUID(media);
    // A record without metadata fails to encode below.
    if (uuid.empty()) return Status::Error("Root can't be replaced");
    if (uuid == list_uuid) return Status::Error("a record cannot be filed in itself");
    Result<std::string> bytes = ToBinary(media);
    if (!bytes.ok()) return bytes.status();
    uuids.push_back(uuid);
    puts.Put(uuid, bytes.value());
  }
  // The list is written first, then the records, as two separate writes.
  if (Status filed = ChangeMembership(list_uuid, uuids, /*add=*/true); !filed.ok()) return filed;
  auto store = Store();
  if (!store) return Status::Error(kNotOpen);
  auto locks = LockAll(uuids);
  leveldb::Status put = store->Write(leveldb::WriteOptions(), &puts);
  return put.ok() ? Status() : Status::Error(put.ToString());
}

Status MediaDatabase::AddMediaItem(const rpc::MediaItem& item) {
  log::Line("Add item to db:", item);
  if (Status added = AddMediasToList({item}, item.meta.parent); !added.ok()) return added;
  NofityObservers(Event{std::string(events::kMediaAdd), std::vector<Media>{item}});
  return Status();
}

Status MediaDatabase::AddMediaList(const rpc::MediaList& list,
                                   const std::vector<rpc::MediaItem>& items) {
  log::Line("Add list to db:", list, items);
  if (Status added = AddMediasToList({list}, list.meta.parent); !added.ok()) return added;
  // The items are filed under this list, which is thus their parent whatever
  // they said. Their membership is written once for all of them.
  std::vector<Media> members;
  for (rpc::MediaItem item : items) {
    item.meta.parent = list.meta.uuid;
    members.emplace_back(std::move(item));
  }
  if (!members.empty()) AddMediasToList(members, list.meta.uuid);
  Result<Media> stored = GetMedia(list.meta.uuid);
  Media added = stored.ok() ? std::move(stored).value() : Media(list);
  NofityObservers(Event{std::string(events::kMediaAdd), std::vector<Media>{std::move(added)}});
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
    leveldb::Status deleted = store->Write(leveldb::WriteOptions(), &batch);
    if (!deleted.ok()) return Status::Error(deleted.ToString());
    // A queued save must not bring a removed record back.
    std::lock_guard lock(pending_mu_);
    for (const std::string& key : keys) pending_.erase(key);
  }
  if (Status unfiled = ChangeMembership(parent, {uuid}, /*add=*/false); !unfiled.ok()) {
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
  for (const std::string& uuid : uuids) {
    Result<rpc::MediaList> parent = RemoveMedia(uuid);
    if (parent.ok() && HasMedia(parent.value().meta.uuid)) {
      parents[parent.value().meta.uuid] = parent.value();
    }
  }
  std::vector<Media> changed;
  for (auto& [uuid, parent] : parents) changed.emplace_back(std::move(parent));
  NofityObservers(Event{std::string(events::kMediaRemove), std::move(changed)});
  return Status();
}

void MediaDatabase::FixRoot(leveldb::DB& store) {
  std::string value;
  if (store.Get(leveldb::ReadOptions(), RootId(), &value).ok() && !value.empty()) return;
  leveldb::WriteOptions sync;
  sync.sync = true;
  store.Put(sync, RootId(), ToBinary(NewMediaListRoot()).value());
}

Result<std::vector<Media>> MediaDatabase::FixStatus(leveldb::DB& store) {
  std::vector<Media> stopped;
  leveldb::WriteBatch batch;
  {
    leveldb::ReadOptions read;
    read.verify_checksums = true;
    std::unique_ptr<leveldb::Iterator> it(store.NewIterator(read));
    for (it->SeekToFirst(); it->Valid(); it->Next()) {
      // Most records are at rest: their status alone tells, and only the
      // others are read whole.
      const std::string_view value(it->value().data(), it->value().size());
      Result<rpc::DownloaderStatus::type> peeked = StatusFromBinary(value);
      if (peeked.ok() && !IsInTransfer(peeked.value())) continue;
      Result<Media> media = MediaFromBinary(value);
      if (!media.ok() || !IsInTransfer(GetStatus(media.value()))) continue;
      SetStatus(media.value(), rpc::DownloaderStatus::STOP);
      Result<std::string> bytes = ToBinary(media.value());
      if (!bytes.ok()) continue;
      batch.Put(it->key(), bytes.value());
      stopped.push_back(std::move(media).value());
    }
    if (!it->status().ok()) {
      return Status::Error("the library's records cannot all be read (" + it->status().ToString() +
                           "): restore its folder from a backup, or move the folder aside to "
                           "start an empty library");
    }
  }
  leveldb::WriteOptions sync;
  sync.sync = true;
  if (leveldb::Status written = store.Write(sync, &batch); !written.ok()) {
    // The records stay as they were; they are stopped at the next opening.
    log::Line("Error occured while stopping interrupted downloads:", written.ToString());
    return std::vector<Media>();
  }
  return stopped;
}

MediaDatabase& GetMediaDatabase() {
  static auto* database = new MediaDatabase();
  return *database;
}

}  // namespace strandway
