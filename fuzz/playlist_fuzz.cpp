// Feeds arbitrary text to the HLS playlist reader. Every input must give a
// value: no crash, no exception, no sanitizer report, and a playlist that
// keeps the reader's contract; the variant and audio choices are made on
// every master playlist read.

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <string>
#include <string_view>
#include <tuple>
#include <variant>

#include "hopper/playlist.h"

namespace {

using namespace strandway::hopper;

const std::string kBase = "https://cdn.example.com/live/a/index.m3u8?token=1";

void Check(bool holds) {
  if (!holds) std::abort();
}

bool IsHttpAddress(const std::string& uri) {
  return uri.starts_with("http://") || uri.starts_with("https://");
}

void CheckMaster(const MasterPlaylist& master) {
  Check(!master.variants.empty());
  for (const Rendition& rendition : master.renditions) {
    Check(rendition.uri.empty() || IsHttpAddress(rendition.uri));
  }
  int64_t lowest = std::numeric_limits<int64_t>::max();
  int64_t highest = std::numeric_limits<int64_t>::min();
  for (const Variant& variant : master.variants) {
    Check(IsHttpAddress(variant.uri) && variant.bandwidth >= 0);
    lowest = std::min(lowest, variant.bandwidth);
    highest = std::max(highest, variant.bandwidth);
    if (const std::optional<Rendition> audio = AudioRenditionOf(master, variant)) {
      Check(audio->type == "AUDIO" && audio->group_id == variant.audio_group &&
            !audio->uri.empty());
    }
  }
  const size_t count = master.variants.size();
  const size_t best = ChooseVariant(master.variants, "best");
  const size_t worst = ChooseVariant(master.variants, "worst");
  const size_t middle = ChooseVariant(master.variants, "middle");
  Check(best < count && worst < count && middle < count);
  // "best" and "worst" go by resolution first, "middle" by bandwidth alone.
  auto quality = [&master](size_t i) {
    const Variant& v = master.variants[i];
    return std::make_tuple(VariantHeight(v), VariantWidth(v), v.bandwidth);
  };
  for (size_t i = 0; i < count; ++i) {
    Check(quality(worst) <= quality(i) && quality(i) <= quality(best));
  }
  Check(lowest <= master.variants[middle].bandwidth &&
        master.variants[middle].bandwidth <= highest);
  // Within a cap, the best fits it unless nothing does, and then it is the lowest.
  const int cap = VariantHeight(master.variants[middle]);
  const size_t capped = ChooseVariant(master.variants, "best", cap);
  Check(capped < count);
  Check(VariantHeight(master.variants[capped]) <= cap || cap <= 0);
}

void CheckMedia(const MediaPlaylist& media) {
  Check(media.segments.size() <= kMaxSegments);
  Check(std::isfinite(media.target_duration) && media.target_duration >= 0);
  for (const InitSection& map : media.maps) {
    Check(IsHttpAddress(map.uri));
    Check(!map.range ||
          (map.range->offset >= 0 && map.range->length > 0 &&
           map.range->offset <= std::numeric_limits<int64_t>::max() - map.range->length));
  }
  for (size_t i = 0; i < media.segments.size(); ++i) {
    const MediaSegment& segment = media.segments[i];
    Check(IsHttpAddress(segment.uri));
    Check(std::isfinite(segment.duration) && segment.duration >= 0);
    Check(segment.sequence == media.media_sequence + static_cast<int64_t>(i));
    Check(segment.map >= -1 && segment.map < static_cast<int64_t>(media.maps.size()));
    if (segment.range) {
      Check(segment.range->offset >= 0 && segment.range->length > 0 &&
            segment.range->offset <= std::numeric_limits<int64_t>::max() - segment.range->length);
    }
    if (segment.key.method == SegmentKey::Method::kAes128) Check(IsHttpAddress(segment.key.uri));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);

  // The first line on its own as an address in a playlist.
  const std::string reference(text.substr(0, text.find('\n')));
  const strandway::Result<std::string> resolved = ResolveHttpUri(kBase, reference);
  Check(!resolved.ok() || IsHttpAddress(resolved.value()));
  Check(resolved.ok() || !resolved.status().message().empty());

  const strandway::Result<Playlist> parsed = ParsePlaylist(text, kBase);
  if (!parsed.ok()) {
    Check(!parsed.status().message().empty());
    return 0;
  }
  if (const auto* master = std::get_if<MasterPlaylist>(&parsed.value())) {
    CheckMaster(*master);
  } else {
    CheckMedia(std::get<MediaPlaylist>(parsed.value()));
  }
  return 0;
}
