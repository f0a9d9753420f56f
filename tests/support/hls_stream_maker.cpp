/*
 * Makes small HLS and DASH streams on disk by running ffmpeg, and returns with each its playlist
 * path and the files or byte ranges it is made of. The HLS kinds start from one source clip,
 * encoded on first use and kept for later calls: HlsOutput builds the arguments of an output,
 * Ffmpeg runs them, and AddResources reads the written playlist back. DASH streams encode a signal
 * of their own and take their resources from a listing of the folder. Returned paths start with
 * "/" and are relative to folder_. A step that fails returns false or nothing and leaves its
 * reason in error_.
 */
#include "support/hls_stream_maker.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

#include "support/child_process.h"
#include "support/engine_process.h"
#include "support/media_probe.h"

namespace strandway::testing {
namespace {

namespace fs = std::filesystem;

constexpr auto kFfmpegTimeout = std::chrono::seconds(60);
// At one key frame a second this makes six one-second segments; kept short because the variant
// kinds encode the clip three times more.
constexpr int kSecondsLong = 6;
// The AES-128 key and IV of the encrypted stream.
constexpr char kKey[] = "0123456789abcdef";
// Hex text, 32 digits for 16 bytes, as ffmpeg's key info file wants it; the key above is used as
// its 16 raw characters instead.
constexpr char kIv[] = "000102030405060708090a0b0c0d0e0f";

// The value of the attribute `name` of a tag's attribute list.
std::string Attribute(const std::string& line, const std::string& name) {
  // Finds quoted values only: for URI in a tag holding URI="key.bin" the value starts 5 characters
  // after the match (3 for the name, 2 for =") and ends before the next quote. An attribute that
  // is absent or unquoted gives an empty string.
  const size_t at = line.find(name + "=\"");
  if (at == std::string::npos) return "";
  const size_t from = at + name.size() + 2;
  return line.substr(from, line.find('"', from) - from);
}

// The three encodes of the source that the streams of variants are made of.
struct Rendering {
  // Also the folder of the variant's playlist. The master playlists and the `untouched` lists in
  // Make spell these names out, so a rename has to be made there too.
  const char* name;
  // The picture size for -s; the RESOLUTION values in the master playlists repeat it by hand.
  const char* size;
  // The encoder's target for -b:v. The BANDWIDTH values in the master playlists are separate,
  // larger literals and are not computed from it.
  const char* bit_rate;
};
constexpr Rendering kRenderings[] = {
    {"low", "96x72", "60k"}, {"mid", "160x120", "150k"}, {"high", "320x240", "400k"}};

// Lets Make chain several outputs into one command line; order matters there, since ffmpeg applies
// options to the next file named after them.
void Append(std::vector<std::string>& args, const std::vector<std::string>& more) {
  args.insert(args.end(), more.begin(), more.end());
}

}  // namespace

// Input 0 is the picture and input 1 a sine tone. The duration follows both inputs, so it limits
// the output rather than one of them, and `out` has to come last so that every encoding option
// applies to it.
std::vector<std::string> TestSignalArgs(const TestSignal& signal, const std::string& out) {
  std::vector<std::string> args = {
      "-f", "lavfi",
      "-i", signal.picture,
      "-f", "lavfi",
      "-i", "sine=frequency=440:sample_rate=" + std::to_string(signal.sample_rate),
      "-t", std::to_string(signal.seconds)};
  args.insert(args.end(), signal.video_options.begin(), signal.video_options.end());
  // A fixed group of 25 frames with scene-cut detection off puts key frames at regular places, one
  // a second at 25 frames a second. Segments can only be cut cleanly at key frames, so stream
  // copies depend on this. The list ends in -b:a, whose value is the next argument pushed.
  for (const char* arg :
       {"-c:v", "libx264", "-preset", "ultrafast", "-g", "25", "-keyint_min", "25", "-sc_threshold",
        "0", "-pix_fmt", "yuv420p", "-c:a", "aac", "-b:a"}) {
    args.emplace_back(arg);
  }
  args.push_back(signal.audio_bit_rate);
  args.push_back(out);
  return args;
}

// work_ is built from folder_ because the parameter has been moved from by then; this needs
// folder_ to be declared before work_ in the class.
HlsStreamMaker::HlsStreamMaker(std::string folder)
    : folder_(std::move(folder)), work_(folder_ + "/source"), ffmpeg_(FindProgram("ffmpeg")) {}

bool HlsStreamMaker::ToolsFound() {
  return !FindProgram("ffmpeg").empty() && !FindProgram("ffprobe").empty();
}

// Runs in work_, which has to exist by then: MakeSource and MakeDash create it before their first
// call. With -y, output of an earlier call is replaced instead of stopping the run, and the low
// log level keeps the captured text down to real errors.
bool HlsStreamMaker::Ffmpeg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {ffmpeg_, "-hide_banner", "-loglevel", "error", "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramRun run = RunProgram(argv, work_, kFfmpegTimeout);
  if (run.exit_status == 0) return true;
  std::string command;
  for (const std::string& arg : argv) command += arg + " ";
  error_ = command + "failed: " + run.err;
  return false;
}

// `path` is joined to folder_ as it stands, so it needs its leading "/", and its parent folder
// must already exist, since opening a file creates none.
bool HlsStreamMaker::WriteFile(const std::string& path, const std::string& content) {
  std::ofstream out(folder_ + path, std::ios::binary);
  out << content;
  // Flushing before the test brings out errors of a buffered write, such as a full disk, that the
  // insertion alone would not show.
  if (out.flush()) return true;
  error_ = "cannot write " + folder_ + path;
  return false;
}

bool HlsStreamMaker::MakeSource() {
  // A set source_ means the clip is complete. It is assigned only after both the encode and the
  // probe succeed, so a failed attempt is tried again by the next call.
  if (!source_.empty()) return true;
  if (ffmpeg_.empty()) {
    error_ = "ffmpeg is not on the PATH";
    return false;
  }
  std::error_code error;
  fs::create_directories(work_, error);
  const std::string source = work_ + "/source.mp4";
  // A key frame every second, so that every segment is one second long.
  TestSignal signal;
  signal.picture = "testsrc=size=160x120:rate=25";
  signal.seconds = kSecondsLong;
  if (!Ffmpeg(TestSignalArgs(signal, source))) {
    return false;
  }
  std::optional<MediaProbe> probe = ProbeMedia(source, work_, &error_);
  if (!probe) return false;
  source_ = source;
  source_duration_ = probe->duration;
  return true;
}

std::vector<std::string> HlsStreamMaker::HlsOutput(const std::string& playlist,
                                                   const std::string& segment_pattern,
                                                   const std::vector<std::string>& options) const {
  // ffmpeg is not relied on to make the output folder. Segments go beside the playlist, so the
  // playlist can name them by file name alone, which AddResources then joins to the playlist's
  // folder.
  const fs::path file = folder_ + playlist;
  std::error_code error;
  fs::create_directories(file.parent_path(), error);
  // The vod type makes ffmpeg keep every segment in the playlist and close it with an end tag; by
  // default it would list only the last few, and the first of the six segments would be missing
  // from the resources.
  std::vector<std::string> args = {"-f",
                                   "hls",
                                   "-hls_time",
                                   "1",
                                   "-hls_playlist_type",
                                   "vod",
                                   "-hls_segment_filename",
                                   (file.parent_path() / segment_pattern).string()};
  // The caller's options go before the file name, because ffmpeg would apply anything after it to
  // the next output.
  args.insert(args.end(), options.begin(), options.end());
  args.push_back(file.string());
  return args;
}

// Appends to `stream`, in playlist order, so a stream with several playlists is collected by
// calling this once for each. It can only run after ffmpeg has written the playlist.
bool HlsStreamMaker::AddResources(const std::string& playlist, HlsStream& stream) {
  std::ifstream in(folder_ + playlist);
  if (!in) {
    error_ = "ffmpeg wrote no playlist " + folder_ + playlist;
    return false;
  }
  // Keeps the trailing slash: "/plain/index.m3u8" gives "/plain/", and the segment "seg_0.ts"
  // becomes "/plain/seg_0.ts".
  const std::string folder = playlist.substr(0, playlist.rfind('/') + 1);
  // A playlist may repeat a key or map tag, while a player needs to fetch the file only once, so a
  // repeated URI is listed once.
  std::set<std::string> once;  // keys and init sections
  std::string range;
  int64_t next_offset = 0;
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("#EXT-X-KEY:", 0) == 0 || line.rfind("#EXT-X-MAP:", 0) == 0) {
      const std::string uri = Attribute(line, "URI");
      if (!uri.empty() && once.insert(uri).second) stream.resources.push_back({folder + uri, ""});
    } else if (line.rfind("#EXT-X-BYTERANGE:", 0) == 0) {
      // The value is length@offset, and std::stoll stops at the "@". Without an offset the range
      // starts where the previous one ended: "1000@0" gives bytes=0-999, and a following "500"
      // gives bytes=1000-1499. The end is inclusive, hence the minus one.
      const std::string value = line.substr(line.find(':') + 1);
      const int64_t length = std::stoll(value);
      const size_t at = value.find('@');
      const int64_t offset =
          at == std::string::npos ? next_offset : std::stoll(value.substr(at + 1));
      range = "bytes=" + std::to_string(offset) + "-" + std::to_string(offset + length - 1);
      next_offset = offset + length;
    } else if (!line.empty() && line[0] != '#') {
      // A line that is neither empty nor a tag is a segment's URI. The range tag comes before the
      // URI it belongs to, so the range is held until here and then cleared, leaving a next
      // segment without a tag of its own with an empty range, meaning the whole file.
      stream.resources.push_back({folder + line, range});
      range.clear();
    }
  }
  return true;
}

std::optional<HlsStream> HlsStreamMaker::Make(HlsKind kind) {
  if (!MakeSource()) return std::nullopt;
  HlsStream stream;
  // Repackages the source without encoding, which keeps its key frames and so its one-second cuts.
  // The output arguments must follow the input and codec options.
  auto copy_to_hls = [&](const std::string& playlist, const std::string& segment_pattern,
                         const std::vector<std::string>& options = {}) {
    std::vector<std::string> args = {"-i", source_, "-c", "copy"};
    Append(args, HlsOutput(playlist, segment_pattern, options));
    stream.playlist = playlist;
    return Ffmpeg(args) && AddResources(playlist, stream);
  };

  switch (kind) {
    case HlsKind::kPlainTs:
      if (!copy_to_hls("/plain/index.m3u8", "seg_%d.ts")) return std::nullopt;
      break;
    case HlsKind::kAes128: {
      // The same file as "/source/aes.keyinfo" below, since work_ is folder_ plus "/source". The
      // key and this file are written before ffmpeg runs because it reads both to encrypt the
      // segments.
      const std::string key_info = work_ + "/aes.keyinfo";
      std::error_code error;
      fs::create_directories(folder_ + "/aes", error);
      // The key's address as the playlist gives it, the key's file, the IV.
      if (!WriteFile("/aes/key.bin", kKey) ||
          !WriteFile("/source/aes.keyinfo",
                     std::string("key.bin\n") + folder_ + "/aes/key.bin\n" + kIv + "\n") ||
          !copy_to_hls("/aes/index.m3u8", "seg_%d.ts", {"-hls_key_info_file", key_info})) {
        return std::nullopt;
      }
      break;
    }
    case HlsKind::kFmp4:
      // The playlist names init.mp4 in its map tag, which stands before the segments, so it
      // becomes the first resource.
      if (!copy_to_hls("/fmp4/index.m3u8", "seg_%d.m4s",
                       {"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4"})) {
        return std::nullopt;
      }
      break;
    case HlsKind::kByteRange:
      // All segments share one file, so the resources repeat the path "/range/all.ts" and differ
      // only in their ranges.
      if (!copy_to_hls("/range/index.m3u8", "all.ts", {"-hls_flags", "single_file"})) {
        return std::nullopt;
      }
      break;
    case HlsKind::kSeparateAudio: {
      // One run writes two outputs. Options count only for the next output file, which is why the
      // mapping and the copy codec are given again for the audio.
      std::vector<std::string> args = {"-i", source_, "-map", "0:v", "-c", "copy"};
      Append(args, HlsOutput("/split/video/index.m3u8", "seg_%d.ts"));
      Append(args, {"-map", "0:a", "-c", "copy"});
      Append(args, HlsOutput("/split/audio/index.m3u8", "seg_%d.ts"));
      stream.playlist = "/split/index.m3u8";
      // The master playlist is written by hand after the run: HlsOutput has already created the
      // folders below "/split", so its own folder exists. The resources list the video segments
      // first, then the audio.
      if (!Ffmpeg(args) || !AddResources("/split/video/index.m3u8", stream) ||
          !AddResources("/split/audio/index.m3u8", stream) ||
          !WriteFile(stream.playlist,
                     "#EXTM3U\n"
                     "#EXT-X-VERSION:3\n"
                     "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Tone\",LANGUAGE=\"en\","
                     "DEFAULT=YES,AUTOSELECT=YES,URI=\"audio/index.m3u8\"\n"
                     "#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=160x120,AUDIO=\"aud\"\n"
                     "video/index.m3u8\n")) {
        return std::nullopt;
      }
      break;
    }
    case HlsKind::kVariantsSeparateAudio: {
      // Three video-only encodes of the source and its audio copied into
      // a playlist of its own.
      std::vector<std::string> args = {"-i", source_};
      for (const Rendering& r : kRenderings) {
        Append(args, {"-map", "0:v", "-c:v", "libx264", "-preset", "ultrafast", "-g", "25",
                      "-keyint_min", "25", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-s",
                      r.size, "-b:v", r.bit_rate});
        Append(args, HlsOutput(std::string("/abr/") + r.name + "/index.m3u8", "seg_%d.ts"));
      }
      Append(args, {"-map", "0:a", "-c", "copy"});
      Append(args, HlsOutput("/abr/audio/index.m3u8", "seg_%d.ts"));
      stream.playlist = "/abr/index.m3u8";
      // The master lists mid, high, low, so a player that simply takes the first or the last entry
      // does not get the highest bandwidth.
      if (!Ffmpeg(args) ||
          !WriteFile(stream.playlist,
                     "#EXTM3U\n"
                     "#EXT-X-VERSION:3\n"
                     "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",NAME=\"Tone\",DEFAULT=YES,"
                     "AUTOSELECT=YES,URI=\"audio/index.m3u8\"\n"
                     "#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=160x120,AUDIO=\"aud\"\n"
                     "mid/index.m3u8\n"
                     "#EXT-X-STREAM-INF:BANDWIDTH=700000,RESOLUTION=320x240,AUDIO=\"aud\"\n"
                     "high/index.m3u8\n"
                     "#EXT-X-STREAM-INF:BANDWIDTH=150000,RESOLUTION=96x72,AUDIO=\"aud\"\n"
                     "low/index.m3u8\n")) {
        return std::nullopt;
      }
      // The resources of the highest variant; a test that takes another
      // names its own.
      if (!AddResources("/abr/high/index.m3u8", stream) ||
          !AddResources("/abr/audio/index.m3u8", stream)) {
        return std::nullopt;
      }
      // Path prefixes of the variants that are not in the resources. The audio folder is left out
      // because its segments are shared by all three variants.
      stream.untouched = {"/abr/low/", "/abr/mid/"};
      break;
    }
    case HlsKind::kVariants: {
      // Three encodes of the source at other sizes and bit rates, the audio
      // copied; the master lists them out of their order of bandwidth.
      std::vector<std::string> args = {"-i", source_};
      for (const Rendering& r : kRenderings) {
        // Mapping the whole input puts picture and sound into the same segments, unlike the
        // variants above. Each size is encoded with the same key frame spacing, so the variants
        // are cut at the same times.
        Append(args,
               {"-map",      "0",       "-c:a", "copy",        "-c:v", "libx264",       "-preset",
                "ultrafast", "-g",      "25",   "-keyint_min", "25",   "-sc_threshold", "0",
                "-pix_fmt",  "yuv420p", "-s",   r.size,        "-b:v", r.bit_rate});
        Append(args, HlsOutput(std::string("/variants/") + r.name + "/index.m3u8", "seg_%d.ts"));
      }
      stream.playlist = "/variants/index.m3u8";
      stream.untouched = {"/variants/low/", "/variants/mid/"};
      if (!Ffmpeg(args) || !AddResources("/variants/high/index.m3u8", stream) ||
          !WriteFile(stream.playlist,
                     "#EXTM3U\n"
                     "#EXT-X-STREAM-INF:BANDWIDTH=700000,RESOLUTION=320x240\n"
                     "high/index.m3u8\n"
                     "#EXT-X-STREAM-INF:BANDWIDTH=150000,RESOLUTION=96x72\n"
                     "low/index.m3u8\n"
                     "#EXT-X-STREAM-INF:BANDWIDTH=300000,RESOLUTION=160x120\n"
                     "mid/index.m3u8\n")) {
        return std::nullopt;
      }
      break;
    }
  }
  return stream;
}

// Reads the manifest ffmpeg wrote for a single-file stream and writes a second one, base.mpd,
// beside it; manifest.mpd stays unchanged. Needs the media files complete, since the ranges are
// taken from their bytes.
bool HlsStreamMaker::WriteSegmentBaseManifest(const std::string& name) {
  const std::string folder = folder_ + "/" + name;
  std::string text;
  {
    std::ifstream in(folder + "/manifest.mpd");
    std::stringstream all;
    all << in.rdbuf();
    text = all.str();
  }
  // Each representation's SegmentList becomes a SegmentBase whose index is
  // the file's sidx box, found among its top-level boxes.
  std::string out;
  // Everything before `pos` has been copied or replaced. Each round handles one representation,
  // and the text after the last one is added when the loop ends.
  size_t pos = 0;
  for (;;) {
    const size_t base = text.find("<BaseURL>", pos);
    const size_t list = text.find("<SegmentList", pos);
    const size_t list_end = text.find("</SegmentList>", pos);
    if (base == std::string::npos || list == std::string::npos || list_end == std::string::npos) {
      break;
    }
    // Skips the 9 characters of "<BaseURL>"; the name runs to the next tag.
    const size_t name_from = base + 9;
    const std::string file = text.substr(name_from, text.find('<', name_from) - name_from);
    std::ifstream media(folder + "/" + file, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(media)), std::istreambuf_iterator<char>());
    size_t at = 0;
    int64_t sidx_from = -1, sidx_to = -1;
    // Each top-level box starts with a 4-byte big-endian size, which counts the header, and a
    // 4-byte type. With boxes of 28 and 800 bytes in front, a sidx of 100 bytes is found at 828:
    // its index range is 828-927 and the initialization range 0-827.
    while (at + 8 <= bytes.size()) {
      // The casts to unsigned char keep bytes from 0x80 up from being sign-extended and spoiling
      // the other bits.
      const uint32_t size = static_cast<uint32_t>(static_cast<unsigned char>(bytes[at])) << 24 |
                            static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 1])) << 16 |
                            static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 2])) << 8 |
                            static_cast<uint32_t>(static_cast<unsigned char>(bytes[at + 3]));
      // A size below 8 cannot cover the box's own header; a size of 0 would also keep the loop at
      // the same place for ever.
      if (size < 8) break;
      if (bytes.compare(at + 4, 4, "sidx") == 0) {
        sidx_from = static_cast<int64_t>(at);
        sidx_to = static_cast<int64_t>(at + size - 1);
        break;
      }
      at += size;
    }
    // -1 means that no index was found. 0 is refused as well, because the initialization range is
    // the bytes before the index and would be empty.
    if (sidx_from <= 0) {
      error_ = "ffmpeg wrote no sidx box into " + folder + "/" + file;
      return false;
    }
    out += text.substr(pos, list - pos);
    out += "<SegmentBase indexRange=\"" + std::to_string(sidx_from) + "-" +
           std::to_string(sidx_to) + "\"><Initialization range=\"0-" +
           std::to_string(sidx_from - 1) + "\"/></SegmentBase>";
    // Moves past the 14 characters of "</SegmentList>", so the old list is dropped from the
    // output.
    pos = list_end + 14;
  }
  out += text.substr(pos);
  return WriteFile("/" + name + "/base.mpd", out);
}

// Does not use the shared source clip, so it checks for ffmpeg and creates the working folder
// itself.
std::optional<HlsStream> HlsStreamMaker::MakeDash(DashKind kind) {
  if (ffmpeg_.empty()) {
    error_ = "ffmpeg is not on the PATH";
    return std::nullopt;
  }
  const std::string name = kind == DashKind::kNumber ? "dash_number"
                           : kind == DashKind::kTime ? "dash_time"
                                                     : "dash_single";
  const std::string folder = folder_ + "/" + name;
  std::error_code error;
  fs::create_directories(folder, error);
  fs::create_directories(work_, error);
  constexpr int kDashSeconds = 4;
  // The picture is mapped twice and the tone once, which numbers the streams: 0 is the 1280x720
  // video at 800k, 1 the same picture scaled to 640x360 at 300k, and 2 the audio. The per-stream
  // options and the file names tested below rely on this order.
  std::vector<std::string> args = {"-f",
                                   "lavfi",
                                   "-i",
                                   "testsrc=size=1280x720:rate=25",
                                   "-f",
                                   "lavfi",
                                   "-i",
                                   "sine=frequency=440:sample_rate=44100",
                                   "-t",
                                   std::to_string(kDashSeconds),
                                   "-map",
                                   "0:v",
                                   "-map",
                                   "0:v",
                                   "-map",
                                   "1:a",
                                   "-c:v",
                                   "libx264",
                                   "-preset",
                                   "ultrafast",
                                   "-g",
                                   "25",
                                   "-keyint_min",
                                   "25",
                                   "-sc_threshold",
                                   "0",
                                   "-pix_fmt",
                                   "yuv420p",
                                   "-b:v:0",
                                   "800k",
                                   "-b:v:1",
                                   "300k",
                                   "-filter:v:1",
                                   "scale=640:360",
                                   "-c:a",
                                   "aac",
                                   "-b:a",
                                   "64k",
                                   "-f",
                                   "dash",
                                   "-seg_duration",
                                   "1",
                                   "-use_template",
                                   "1",
                                   "-adaptation_sets",
                                   "id=0,streams=v id=1,streams=a"};
  if (kind == DashKind::kNumber) {
    Append(args, {"-use_timeline", "0"});
  } else if (kind == DashKind::kSingleFile) {
    Append(args,
           {"-single_file", "1", "-global_sidx", "1", "-use_template", "0", "-use_timeline", "0"});
  } else {
    // Names segments by start time instead of by number, so a client has to work out the addresses
    // from the timeline.
    Append(args, {"-use_timeline", "1", "-media_seg_name",
                  "chunk-stream$RepresentationID$-$Time$.$ext$"});
  }
  args.push_back(folder + "/manifest.mpd");
  if (!Ffmpeg(args)) return std::nullopt;
  HlsStream stream;
  stream.playlist = "/" + name + "/manifest.mpd";
  // ffmpeg names a track's first segment after its encoder delay (AAC's
  // "-1024") while its timeline starts it at 0: the file takes the name the
  // manifest gives it.
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string file = entry.path().filename().string();
    // A negative time shows as a double hyphen: "chunk-stream2--1024.m4s" is cut at position 13
    // and becomes "chunk-stream2-0.m4s". This has to happen before the folder is listed for the
    // resources.
    const size_t negative = file.find("--");
    if (file.rfind("chunk-stream", 0) == 0 && negative != std::string::npos) {
      fs::rename(entry.path(), folder + "/" + file.substr(0, negative) + "-0.m4s", error);
    }
  }
  if (kind == DashKind::kSingleFile && !WriteSegmentBaseManifest(name)) return std::nullopt;
  // Representations 0 and 1 are the videos, 2 the audio.
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    files.push_back(entry.path().filename().string());
  }
  // Directory order is unspecified, so sorting makes the result repeatable. The order is that of
  // the text, not of playback: chunks come before the init segments.
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    if (file.rfind("init-stream0.", 0) == 0 || file.rfind("chunk-stream0-", 0) == 0 ||
        file.rfind("init-stream2.", 0) == 0 || file.rfind("chunk-stream2-", 0) == 0 ||
        file == "manifest-stream0.mp4" || file == "manifest-stream2.mp4") {
      stream.resources.push_back({"/" + name + "/" + file, ""});
    }
  }
  // Prefixes for the smaller video in each of the layouts, whether it is split into an init
  // segment and chunks or kept in one file.
  stream.untouched = {"/" + name + "/init-stream1.", "/" + name + "/chunk-stream1-",
                      "/" + name + "/manifest-stream1."};
  // Also checks that the finished manifest can be read; if it cannot, no stream is returned. When
  // the probe reports no positive duration, the encoded length of 4 seconds is used.
  std::optional<MediaProbe> probe = ProbeMedia(folder + "/manifest.mpd", work_, &error_);
  if (!probe) return std::nullopt;
  dash_duration_ = probe->duration > 0 ? probe->duration : kDashSeconds;
  return stream;
}

}  // namespace strandway::testing
