/*
 * Ranks a page's forms and picks the one, or the video and audio pair, to download for a quality
 * choice. FactsOfFormat turns a JSON format object into plain facts, and ChooseFormats passes such
 * facts to ChooseAudio or ChooseVideo. Both search with BestOf, which takes a filter and a tuple
 * key and answers with an index into the caller's vector. ChooseVideo falls back to ChooseAudio
 * when no usable form carries video.
 */
#include "models/format_choice.h"

#include <cmath>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <tuple>

#include "utils/text.h"

namespace strandway {
namespace {

constexpr char kNoStream[] = "none";
constexpr char kAudioExtension[] = ".m4a";
// The segmented-stream plug-in joins a stream into MP4.
constexpr char kStreamExtension[] = ".mp4";

bool StartsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (std::string_view prefix : prefixes) {
    if (text.substr(0, prefix.size()) == prefix) return true;
  }
  return false;
}

bool IsStream(const FormatFacts& form) {
  const FormatTransport transport = TransportOf(form);
  return transport == FormatTransport::kHls || transport == FormatTransport::kDash;
}

bool Usable(const FormatFacts& form) {
  return !form.has_drm && TransportOf(form) != FormatTransport::kOther &&
         (HasVideo(form) || HasAudio(form));
}

bool BothFit(const FormatFacts& form) {
  return FitsMp4Video(form.vcodec) && FitsMp4Audio(form.acodec);
}

// The form of `forms` that `take` accepts with the greatest `key`; the first
// of equals.
template <class Take, class Key>
std::optional<size_t> BestOf(const std::vector<FormatFacts>& forms, Take take, Key key) {
  std::optional<size_t> best;
  for (size_t i = 0; i < forms.size(); ++i) {
    if (!Usable(forms[i]) || !take(forms[i])) continue;
    // Tuples compare member by member from the left, with true above false. The strict comparison
    // keeps the earlier of two equal forms, which makes the caller's order count.
    if (!best || key(forms[i]) > key(forms[*best])) best = i;
  }
  return best;
}

// At 1080 lines an "avc1" form of 3000 kbit/s beats a "vp8" one of 5000, since fitting MP4 comes
// before bit rate; a "vp8" form of 1440 lines beats both.
auto VideoKey(const FormatFacts& form) {
  return std::make_tuple(form.height, FitsMp4Video(form.vcodec), form.tbr);
}
auto CombinedKey(const FormatFacts& form) {
  return std::make_tuple(form.height, BothFit(form), form.tbr);
}
// The audio merged with a video: one that fits MP4 keeps the result an MP4.
auto MergedAudioKey(const FormatFacts& form) {
  return std::make_tuple(FitsMp4Audio(form.acodec), form.tbr, form.extension == kAudioExtension);
}
auto AudioKey(const FormatFacts& form) {
  return std::make_tuple(form.tbr, form.extension == kAudioExtension);
}

bool IsFile(const FormatFacts& form) { return TransportOf(form) == FormatTransport::kFile; }
bool IsVideoOnly(const FormatFacts& form) { return HasVideo(form) && !HasAudio(form); }
bool IsAudioOnly(const FormatFacts& form) { return HasAudio(form) && !HasVideo(form); }
bool IsCombined(const FormatFacts& form) { return HasVideo(form) && HasAudio(form); }

FormatPick Single(const std::vector<FormatFacts>& forms, std::optional<size_t> main) {
  FormatPick pick;
  if (!main) return pick;
  pick.main = main;
  pick.manifest = IsStream(forms[*main]);
  pick.extension = pick.manifest ? kStreamExtension : forms[*main].extension;
  return pick;
}

FormatPick ChooseAudio(const std::vector<FormatFacts>& forms) {
  if (auto file = BestOf(
          forms, [](const FormatFacts& f) { return IsFile(f) && IsAudioOnly(f); }, AudioKey)) {
    return Single(forms, file);
  }
  if (auto stream = BestOf(
          forms, [](const FormatFacts& f) { return IsStream(f) && IsAudioOnly(f); }, AudioKey)) {
    return Single(forms, stream);
  }
  // Files and streams compete in one search here: the taller picture wins first, then a file over
  // a stream, then bit rate.
  return Single(forms, BestOf(forms, IsCombined, [](const FormatFacts& f) {
                  return std::make_tuple(f.height, IsFile(f), f.tbr,
                                         f.extension == kAudioExtension);
                }));
}

FormatPick ChooseVideo(const std::vector<FormatFacts>& forms, int max_height) {
  double cap = max_height > 0 ? max_height : 0;
  // Captures `cap` by reference, because the searches further down must see the value it is
  // lowered to when nothing fits.
  auto within = [&cap](const FormatFacts& f) {
    return cap == 0 || f.height == 0 || f.height <= cap;
  };
  if (cap > 0 &&
      !BestOf(
          forms, [&](const FormatFacts& f) { return HasVideo(f) && within(f); }, VideoKey)) {
    // Nothing as low as asked: the lowest there is.
    double lowest = 0;
    // Reached only when no usable video form fits, so none has height 0, and 0 in `lowest` can
    // mean that none was seen yet. With a cap of 360 and forms of 720 and 480 lines, the cap
    // becomes 480.
    for (const FormatFacts& form : forms) {
      if (Usable(form) && HasVideo(form) && (lowest == 0 || form.height < lowest)) {
        lowest = form.height;
      }
    }
    cap = lowest;
  }

  const auto combined = BestOf(
      forms, [&](const FormatFacts& f) { return IsFile(f) && IsCombined(f) && within(f); },
      CombinedKey);
  const auto video = BestOf(
      forms, [&](const FormatFacts& f) { return IsFile(f) && IsVideoOnly(f) && within(f); },
      VideoKey);
  const auto audio = BestOf(
      forms, [](const FormatFacts& f) { return IsFile(f) && IsAudioOnly(f); }, MergedAudioKey);

  FormatPick pick;
  if (video && audio) {
    const FormatFacts& v = forms[*video];
    const FormatFacts& a = forms[*audio];
    // Has the same shape as CombinedKey so that the two compare, with the bit rates added. At 1080
    // lines with fitting codecs, 4000 + 128 beats a combined file of 4100; at equal keys the
    // combined file stays.
    const auto pair_key =
        std::make_tuple(v.height, FitsMp4Video(v.vcodec) && FitsMp4Audio(a.acodec), v.tbr + a.tbr);
    if (!combined || pair_key > CombinedKey(forms[*combined])) {
      pick.main = video;
      pick.audio = audio;
      pick.extension = PairExtension(v, a);
    }
  }
  // A video-only file is taken alone only when there is neither an audio-only nor a combined file:
  // without audio to merge, a 1080-line one loses to a combined one of 720.
  if (!pick.main) pick = Single(forms, combined ? combined : video);

  const auto stream = BestOf(
      forms, [&](const FormatFacts& f) { return IsStream(f) && HasVideo(f) && within(f); },
      CombinedKey);
  // A file of unknown height counts as 0 here, so a stream of 720 lines takes its place.
  if (stream && (!pick.main || forms[*stream].height > forms[*pick.main].height)) {
    return Single(forms, stream);
  }
  if (!pick.main) return ChooseAudio(forms);
  return pick;
}

double PositiveNumber(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return 0;
  const double value = found->get<double>();
  // A NaN compares false with everything and would upset the ranking keys, so only finite values
  // above 0 pass.
  return std::isfinite(value) && value > 0 ? value : 0;
}

std::string Text(const nlohmann::json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

}  // namespace

FormatTransport TransportOf(const FormatFacts& form) {
  const std::string protocol = AsciiLower(form.protocol);
  if (protocol.empty() || protocol == "http" || protocol == "https") return FormatTransport::kFile;
  if (protocol == "m3u8" || protocol == "m3u8_native" || protocol == "hls") {
    return FormatTransport::kHls;
  }
  if (protocol == "dash" || protocol == "http_dash_segments") return FormatTransport::kDash;
  return FormatTransport::kOther;
}

bool HasVideo(const FormatFacts& form) { return form.vcodec != kNoStream; }
bool HasAudio(const FormatFacts& form) { return form.acodec != kNoStream; }

bool FitsMp4Video(std::string_view vcodec) {
  return StartsWithAny(AsciiLower(vcodec), {"avc1", "avc3", "h264", "hvc1", "hev1", "h265", "hevc",
                                            "av01", "av1", "vp09", "vp9"});
}

bool FitsMp4Audio(std::string_view acodec) {
  return StartsWithAny(AsciiLower(acodec), {"mp4a", "aac", "opus", "mp3"});
}

std::string PairExtension(const FormatFacts& video, const FormatFacts& audio) {
  // An empty codec text matches no prefix, so a pair with an untold codec becomes ".mkv".
  return FitsMp4Video(video.vcodec) && FitsMp4Audio(audio.acodec) ? ".mp4" : ".mkv";
}

FormatPick ChooseFormats(const std::vector<FormatFacts>& forms, const QualityChoice& choice) {
  return choice.audio_only ? ChooseAudio(forms) : ChooseVideo(forms, choice.max_height);
}

FormatFacts FactsOfFormat(const nlohmann::json& format) {
  FormatFacts facts;
  if (!format.is_object()) return facts;
  facts.vcodec = Text(format, "vcodec");
  facts.acodec = Text(format, "acodec");
  facts.height = PositiveNumber(format, "height");
  facts.tbr = PositiveNumber(format, "tbr");
  facts.protocol = Text(format, "protocol");
  facts.extension = Text(format, "extension");
  facts.manifest_url = Text(format, "manifest_url");
  auto drm = format.find("has_drm");
  facts.has_drm = drm != format.end() && drm->is_boolean() && drm->get<bool>();
  return facts;
}

}  // namespace strandway
