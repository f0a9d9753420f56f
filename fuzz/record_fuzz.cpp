// Feeds arbitrary bytes to the reading of stored records, as the library
// reads what it finds in its store. Every input gives a record or an error;
// the status and a list's members read alone agree with the whole record's;
// and a record that was read and can be stored again is stored as bytes that
// read back to the same record, byte for byte once more.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "models/media.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

template <class Record>
void CheckRoundTrip(const Record& record, Record fresh) {
  strandway::Result<std::string> stored = strandway::ToBinary(record);
  if (!stored.ok()) return;
  Check(strandway::FromBinary(stored.value(), &fresh).ok());
  strandway::Result<std::string> again = strandway::ToBinary(fresh);
  Check(again.ok() && again.value() == stored.value());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);

  strandway::Result<strandway::Media> media = strandway::MediaFromBinary(bytes);
  strandway::Result<strandway::rpc::DownloaderStatus::type> status =
      strandway::StatusFromBinary(bytes);
  // The library's scan reads the status alone: where it finds one, it is the
  // one the whole record has.
  if (media.ok() && status.ok()) Check(status.value() == strandway::GetStatus(media.value()));
  // The opening's check of list members reads them in place: where both
  // readings succeed, they name the same members.
  strandway::Result<std::vector<std::string_view>> members = strandway::ItemsFromBinary(bytes);
  if (media.ok() && members.ok()) {
    if (const auto* list = std::get_if<strandway::rpc::MediaList>(&media.value())) {
      Check(members.value().size() == list->items.size());
      for (size_t i = 0; i < list->items.size(); ++i) Check(members.value()[i] == list->items[i]);
    }
  }
  if (media.ok()) {
    if (const auto* list = std::get_if<strandway::rpc::MediaList>(&media.value())) {
      Check(list->meta.is_list);
      CheckRoundTrip(*list, strandway::NewMediaList());
    } else {
      const auto& item = std::get<strandway::rpc::MediaItem>(media.value());
      Check(!item.meta.is_list);
      CheckRoundTrip(item, strandway::NewMediaItem());
    }
  }

  strandway::rpc::MediaMeta meta;
  (void)strandway::FromBinary(bytes, &meta);
  return 0;
}
