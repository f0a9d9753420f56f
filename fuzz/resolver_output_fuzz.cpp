// Feeds arbitrary text to the conversion of the resolver's output. Every
// input must give a value: no crash, no exception, no sanitizer report, and
// a result that keeps the conversion's contract. The description as
// ParseDescription keeps it must read as the whole document does: the same
// texts are accepted, and the item, list and "Mp3" audio chunk made from
// either are the same.

#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "models/media_database.h"
#include "models/resolver_output.h"

namespace {

std::string& RunFolder() {
  static auto* folder = new std::string();
  return *folder;
}

void RemoveRunFolder() {
  std::error_code ignored;
  std::filesystem::remove_all(RunFolder(), ignored);
}

void Check(bool holds) {
  if (!holds) std::abort();
}

using Json = nlohmann::json;

// The chunk an "Mp3" item takes: the first object of "formats" with the
// audio extension; its error text, or its address and length.
std::string AudioChunk(const Json& description) {
  auto formats = description.find("formats");
  if (formats == description.end() || !formats->is_array()) return "no formats";
  for (const Json& format : *formats) {
    if (!format.is_object()) continue;
    auto extension = format.find("extension");
    if (extension == format.end() || *extension != ".m4a") continue;
    strandway::Result<strandway::rpc::MediaChunk> chunk = strandway::YouFormatToMediaChunk(format);
    if (!chunk.ok()) return chunk.status().message();
    return chunk.value().url + " " + std::to_string(chunk.value().length) + " " +
           Json(chunk.value().extend_info).dump();
  }
  return "no audio";
}

// The same conversions from the whole document and from the kept parts.
void CheckSameReading(const Json& whole, const Json& kept) {
  Check(whole.type() == kept.type());
  if (!whole.is_object()) return;
  Check(AudioChunk(whole) == AudioChunk(kept));
  auto item = strandway::YouToMediaItem(whole);
  auto item_kept = strandway::YouToMediaItem(kept);
  Check(item.status().message() == item_kept.status().message());
  if (item.ok()) {
    // Made a moment apart.
    item_kept.value().meta.time = item.value().meta.time;
    Check(item.value() == item_kept.value());
  }
  auto list = strandway::YouToMediaList(whole);
  auto list_kept = strandway::YouToMediaList(kept);
  Check(list.status().message() == list_kept.status().message());
  if (list.ok()) {
    const auto& items = list.value().second;
    const auto& items_kept = list_kept.value().second;
    Check(list.value().first.meta.path == list_kept.value().first.meta.path);
    Check(items.size() == items_kept.size());
    for (size_t i = 0; i < items.size(); ++i) Check(items[i].meta.page == items_kept[i].meta.page);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // Paths are proposed from the library, which must be open or every lookup
  // would wait for it: an empty one in a folder of this run's own. The
  // working directory changes back at once, since the fuzzer's own paths
  // (corpus, dictionary, artifacts) are relative to it; the conversion only
  // asks whether paths there exist.
  std::string folder = (std::filesystem::temp_directory_path() / "strandway-fuzz-XXXXXX").string();
  if (::mkdtemp(folder.data()) == nullptr) std::abort();
  RunFolder() = folder;
  std::atexit(RemoveRunFolder);
  const std::filesystem::path previous = std::filesystem::current_path();
  if (::chdir(folder.c_str()) != 0) std::abort();
  // The store's name is relative to the folder; that holds, since the
  // library is empty and only read from now on, which needs no new files.
  if (!strandway::GetMediaDatabase().Open().ok()) std::abort();
  if (::chdir(previous.c_str()) != 0) std::abort();
  // The conversion prints a line for every item it makes.
  if (std::freopen("/dev/null", "w", stdout) == nullptr) std::abort();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The text as a format too: the chunk's numbers are reached from a small
  // object, not only at the end of a whole item description.
  const nlohmann::json format = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (format.is_object()) strandway::YouFormatToMediaChunk(format);
  const strandway::Result<Json> kept = strandway::ParseDescription(text);
  Check(kept.ok() == !format.is_discarded());
  if (kept.ok()) CheckSameReading(format, kept.value());
  // And the numbers directly: the text as the length, its first bytes as the
  // port (any double, infinities and NaN included, which parsed text never
  // holds). Such a format always converts.
  double port = 0;
  std::memcpy(&port, data, std::min(size, sizeof port));
  Check(strandway::YouFormatToMediaChunk({{"url", "rtmp://e/live"},
                                          {"length", text},
                                          {"protocol", "rtmp"},
                                          {"app", "live"},
                                          {"playpath", "clip"},
                                          {"port", port}})
            .ok());

  const strandway::ConvertedMedia converted = strandway::YouToMedia(text);
  if (!converted.media) {
    Check(converted.items.empty() && converted.text.empty());
    return 0;
  }
  Check(converted.status.ok() && converted.text == text);
  if (const auto* list = std::get_if<strandway::rpc::MediaList>(&*converted.media)) {
    Check(list->meta.is_list && list->items.size() == converted.items.size());
    for (size_t i = 0; i < converted.items.size(); ++i) {
      Check(converted.items[i].meta.parent == list->meta.uuid);
      Check(converted.items[i].meta.uuid == list->items[i]);
    }
  } else {
    Check(converted.items.empty());
  }
  return 0;
}
