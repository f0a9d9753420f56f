#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// Which of a page's forms is downloaded for a download's quality choice.
// The one ranking of forms: the resolver uses it to describe a page's best
// (video at the best quality), the intake to choose again by a record's own
// choice (a height cap, audio only). Pure functions, no I/O; thread-safe.
namespace strandway {

// What is known of one form of a page, as a resolver's format object says
// it ("vcodec", "acodec", "height", "tbr", "protocol", "extension",
// "manifest_url", "has_drm").
struct FormatFacts {
  // The codec texts ("avc1.64001F", "opus"); "none" when the form has no
  // such stream. An empty text says nothing, and such a form is taken to
  // carry the stream (a plain file of a page's <video> does).
  std::string vcodec;
  std::string acodec;
  double height = 0;  // lines of the picture; 0 when not told
  double tbr = 0;     // total bit rate in kbit/s; 0 when not told
  // "http" or "https" (or empty): a file; "m3u8", "m3u8_native" or "hls":
  // an HLS stream; "dash" or "http_dash_segments": a DASH stream. Any other
  // protocol is never chosen.
  std::string protocol;
  std::string extension;  // with its dot: ".m4a"
  // The HLS master or DASH manifest a stream's form comes from; empty when
  // the form's own address is that.
  std::string manifest_url;
  bool has_drm = false;  // never chosen
};

// How a form is fetched.
enum class FormatTransport { kFile, kHls, kDash, kOther };
FormatTransport TransportOf(const FormatFacts& form);

bool HasVideo(const FormatFacts& form);
bool HasAudio(const FormatFacts& form);

// Codecs an MP4 file holds by stream copy: H.264, H.265, AV1 and VP9
// video; AAC, Opus and MP3 audio. Codec texts as yt-dlp gives them, in any
// letter case ("avc1.4d401e", "h264", "vp09.00.40.08", "mp4a.40.2").
bool FitsMp4Video(std::string_view vcodec);
bool FitsMp4Audio(std::string_view acodec);

// The file extension of a video-only form merged with an audio-only one:
// ".mp4" when both codecs fit MP4, else ".mkv".
std::string PairExtension(const FormatFacts& video, const FormatFacts& audio);

// A download's choice: video at the best quality within `max_height` lines
// (0: no cap), or the audio only.
struct QualityChoice {
  int max_height = 0;
  bool audio_only = false;
};

// What a choice takes of a page's forms, as indexes into the forms given.
struct FormatPick {
  // The form to download ("best-format"); none when no form serves the
  // choice (no forms, or only video ones for audio).
  std::optional<size_t> main;
  // With a video-only `main`: the audio-only form merged with it
  // ("audio-format"). Both are then files.
  std::optional<size_t> audio;
  // `main` is an HLS or DASH stream: the item is its manifest, and the
  // segmented-stream plug-in chooses the variant or representations.
  bool manifest = false;
  // The item's extension: PairExtension for a pair, ".mp4" for a stream
  // (the plug-in joins it into MP4), else the form's own.
  std::string extension;
};

// Chooses as yt-dlp's default (bestvideo*+bestaudio/best) does, among the
// forms that are files, HLS or DASH streams, without DRM:
// - video: the best video-only file within the cap with the best
//   audio-only file, when that pair beats the best combined file within the
//   cap (by height, then bit rate); forms whose codecs fit MP4 come first
//   at equal height. A stream (HLS or DASH) higher than the files chosen so
//   is taken instead, as its manifest; at equal height a file comes first.
//   Without pair or combined file, the best video-only file; without any
//   form with video, the audio. Forms of unknown height count as within the
//   cap; when no form with video is within it, the lowest ones are taken.
// - audio only: the best audio-only file (by bit rate; the first ".m4a" one
//   among equals), else the best audio-only stream, else the best combined
//   form, whose audio is then taken.
// Ties go to the form listed first: list forms best first.
FormatPick ChooseFormats(const std::vector<FormatFacts>& forms, const QualityChoice& choice);

// The facts of a resolver's format object (members of other kinds count as
// absent). A value that is not an object gives empty facts.
FormatFacts FactsOfFormat(const nlohmann::json& format);

}  // namespace strandway
