#pragma once

#include <optional>
#include <string>
#include <vector>

namespace strandway::testing {

// The kinds of HLS stream HlsStreamMaker writes.
enum class HlsKind {
  kPlainTs,        // MPEG-TS segments of one second
  kVariants,       // a master playlist of three variants of different bit rates
  kAes128,         // MPEG-TS segments encrypted with AES-128, the key served beside them
  kFmp4,           // fragmented MP4 segments after an EXT-X-MAP
  kByteRange,      // one MPEG-TS file whose segments are byte ranges of it
  kSeparateAudio,  // video and audio in media playlists of their own, joined by a master
  // A master of three video-only variants (96x72, 160x120, 320x240) and one
  // audio rendition they share, listed out of their order.
  kVariantsSeparateAudio,
};

// The kinds of DASH stream HlsStreamMaker writes: video at 1280x720 and
// 640x360 and one audio representation, in segments of one second.
enum class DashKind {
  kNumber,  // SegmentTemplate with $Number$ and a duration
  kTime,    // SegmentTemplate with $Time$ and a SegmentTimeline
  // One file a representation: "manifest.mpd" lists byte ranges of it in a
  // SegmentList, "base.mpd" gives them by the file's sidx box (SegmentBase
  // with an indexRange).
  kSingleFile,
};

// A stream HlsStreamMaker wrote, by the address paths it is served under
// (the folder it was written into being "/").
struct HlsStream {
  // A resource that downloading the stream fetches besides playlists.
  struct Resource {
    std::string path;
    std::string range;  // "bytes=A-B" for a byte range; empty for the whole file
  };

  std::string playlist;  // the address a user downloads: "/plain/index.m3u8"
  // The keys, init sections and segments of the variant a download takes
  // (and of its audio rendition), each once, in their playlists' order.
  std::vector<Resource> resources;
  // The folders of the variants a download must leave alone: "/variants/low/".
  std::vector<std::string> untouched;
};

// What TestSignalArgs encodes: a test picture and a tone.
struct TestSignal {
  std::string picture;  // the lavfi source: "testsrc=size=160x120:rate=25"
  int sample_rate = 44100;
  int seconds = 6;
  std::string audio_bit_rate = "64k";
  // Further video options: a filter, a bit rate.
  std::vector<std::string> video_options;
};

// ffmpeg's arguments (after its quiet options) that encode `signal` into the
// MP4 file `out`: H.264 with a key frame every second, so that HLS segments
// of one second can be cut from it by copying, and AAC.
std::vector<std::string> TestSignalArgs(const TestSignal& signal, const std::string& out);

// Writes short HLS streams into a folder to serve, with the ffmpeg program:
// six seconds of its test pattern (160x120, 25 frames a second, H.264) and a
// tone (AAC), cut into segments of one second. Each kind of stream goes into
// a folder of its own; all are cut from one encoded source.
class HlsStreamMaker {
 public:
  explicit HlsStreamMaker(std::string folder);

  // True when the ffmpeg and ffprobe programs are on the PATH.
  static bool ToolsFound();

  // Writes a stream of `kind`; nothing when ffmpeg fails, with its message in
  // error().
  std::optional<HlsStream> Make(HlsKind kind);
  // Writes a DASH stream of `kind` (ffmpeg's dash muxer), four seconds
  // long; its `playlist` is the manifest, its `resources` the files of the
  // 720-line video and the audio, `untouched` the 360-line video's prefix.
  // The duration to expect is dash_duration().
  std::optional<HlsStream> MakeDash(DashKind kind);
  double dash_duration() const { return dash_duration_; }
  // The duration of the source the streams are cut from, in seconds, as
  // ffprobe reads it; 0 until a stream has been made.
  double source_duration() const { return source_duration_; }
  const std::string& error() const { return error_; }

 private:
  bool MakeSource();
  // Runs ffmpeg with `args` (after its quiet options); false with error_ set
  // when it fails.
  bool Ffmpeg(const std::vector<std::string>& args);
  // The arguments that write what is mapped so far as a VOD HLS stream of
  // one-second segments, with the playlist at the address path `playlist`.
  std::vector<std::string> HlsOutput(const std::string& playlist,
                                     const std::string& segment_pattern,
                                     const std::vector<std::string>& options = {}) const;
  // Adds the resources the media playlist at `playlist` lists to `stream`.
  bool AddResources(const std::string& playlist, HlsStream& stream);
  bool WriteFile(const std::string& path, const std::string& content);
  // Writes base.mpd beside the SegmentList manifest of a kSingleFile stream.
  bool WriteSegmentBaseManifest(const std::string& name);

  const std::string folder_;
  const std::string work_;  // ffmpeg's source, inputs and captured output
  std::string ffmpeg_;
  std::string source_;
  double source_duration_ = 0;
  double dash_duration_ = 0;
  std::string error_;
};

}  // namespace strandway::testing
