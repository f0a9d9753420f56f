// Feeds arbitrary text to the conversion of the resolver's output. Every
// input must give a value: no crash, no exception, no sanitizer report, and
// a result that keeps the conversion's contract.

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
