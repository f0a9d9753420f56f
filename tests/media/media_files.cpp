/*
 * Makes the sample media by running the ffmpeg program and reads media files back through FFmpeg's
 * libraries. A request for a file looks up its recipe by name, adds the output path, runs ffmpeg
 * and remembers the path, so later requests within the same object reuse the file. Reading opens
 * the container, gathers format, duration, tags and stream parameters, then walks the packets to
 * record their sizes per stream. Failures to make a file are reported to GoogleTest here, while
 * failures to read one go back to the caller as text.
 */
#include "media/media_files.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>

#include "support/child_process.h"

namespace strandway::testing {
namespace {

const std::vector<std::string> kPicture = {"-f", "lavfi", "-i",
                                           "testsrc=size=160x120:rate=15:duration=2"};
const std::vector<std::string> kTone = {"-f", "lavfi", "-i", "sine=frequency=440:duration=2"};
// superfast still makes B-frames, whose timestamps a copy must keep in order.
const std::vector<std::string> kH264 = {"-c:v",      "libx264",  "-preset",
                                        "superfast", "-pix_fmt", "yuv420p"};
const std::vector<std::string> kVp9 = {"-c:v",      "libvpx-vp9", "-deadline", "realtime",
                                       "-cpu-used", "8",          "-b:v",      "200k"};

// Keeps the order of the parts, which matters to ffmpeg: options apply to the next file named, so
// inputs must come before the encoder settings for the output.
std::vector<std::string> Join(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> all;
  for (const auto& part : parts) all.insert(all.end(), part.begin(), part.end());
  return all;
}

// Each recipe stops short of the output path, which Get appends; ffmpeg then picks the container
// from the extension in the name. With two inputs and no -map, ffmpeg's default selection takes
// one video and one audio stream.
const std::map<std::string, std::vector<std::string>>& Recipes() {
  static const std::map<std::string, std::vector<std::string>> recipes = {
      {"video.mp4", Join({kPicture, kH264, {"-an"}})},
      {"video.webm", Join({kPicture, kVp9, {"-an"}})},
      {"audio.m4a", Join({kTone, {"-c:a", "aac", "-b:a", "64k"}})},
      {"audio.webm", Join({kTone, {"-c:a", "libopus", "-b:a", "48k"}})},
      {"audio.mp3", Join({kTone, {"-c:a", "libmp3lame", "-q:a", "4"}})},
      {"surround.wav",
       {"-f", "lavfi", "-i", "sine=frequency=440:duration=2:sample_rate=96000", "-ac", "6", "-c:a",
        "pcm_s16le"}},
      {"combined.mp4", Join({kPicture, kTone, kH264, {"-c:a", "aac", "-b:a", "64k"}})},
      {"combined.ts", Join({kPicture, kTone, kH264, {"-c:a", "aac", "-b:a", "64k"}})},
  };
  return recipes;
}

// The length of the ADTS header in front of an AAC frame; 0 when there is none.
int AdtsHeaderSize(const AVPacket& packet) {
  // Looks for the 12-bit sync word, 0xff followed by a high nibble of 0xf, in a packet long enough
  // for the shortest header. The codec is not consulted, so the result has meaning for AAC packets
  // only.
  if (packet.size < 7 || packet.data[0] != 0xff || (packet.data[1] & 0xf0) != 0xf0) return 0;
  return (packet.data[1] & 0x01) ? 7 : 9;  // without or with a CRC
}

}  // namespace

int MediaFacts::Count(const std::string& type) const {
  return static_cast<int>(std::count_if(streams.begin(), streams.end(),
                                        [&](const Stream& s) { return s.type == type; }));
}

// Gives the first match in stream order. The pointer leads into `streams`, so it lasts only as
// long as this object and its unchanged list.
const MediaFacts::Stream* MediaFacts::Find(const std::string& type) const {
  for (const Stream& stream : streams) {
    if (stream.type == type) return &stream;
  }
  return nullptr;
}

std::optional<MediaFacts> ReadMediaFacts(const std::string& path, std::string* error) {
  AVFormatContext* format = nullptr;
  // On failure avformat_open_input frees the context itself, so there is nothing to close here;
  // once it has succeeded, every way out must close it.
  if (int result = avformat_open_input(&format, path.c_str(), nullptr, nullptr); result < 0) {
    *error = "cannot open " + path;
    return std::nullopt;
  }
  MediaFacts facts;
  if (avformat_find_stream_info(format, nullptr) < 0) {
    avformat_close_input(&format);
    *error = "cannot read the streams of " + path;
    return std::nullopt;
  }
  facts.format = format->iformat->name;
  if (format->duration != AV_NOPTS_VALUE) {
    // The container's duration counts in units of AV_TIME_BASE, a millionth of a second: 2000000
    // becomes 2.0. An unknown duration stays 0.
    facts.duration = static_cast<double>(format->duration) / AV_TIME_BASE;
  }
  // Handing the previous entry back to av_dict_get continues the walk after it, and a null result
  // ends the loop.
  for (const AVDictionaryEntry* tag = nullptr;
       (tag = av_dict_get(format->metadata, "", tag, AV_DICT_IGNORE_SUFFIX));) {
    facts.tags[tag->key] = tag->value;
  }
  for (unsigned i = 0; i < format->nb_streams; ++i) {
    const AVCodecParameters& par = *format->streams[i]->codecpar;
    MediaFacts::Stream stream;
    const char* type = av_get_media_type_string(par.codec_type);
    // FFmpeg returns null for a media type it has no name for, and a std::string must not be built
    // from null.
    stream.type = type ? type : "unknown";
    stream.codec = avcodec_get_name(par.codec_id);
    stream.sample_rate = par.sample_rate;
    stream.channels = par.ch_layout.nb_channels;
    const AVStream& st = *format->streams[i];
    if (st.start_time != AV_NOPTS_VALUE) {
      // Timestamps count in the stream's own time base. In MPEG-TS that is 1/90000 s, so a start
      // of 126000 means 1.4 seconds.
      stream.start = static_cast<double>(st.start_time) * av_q2d(st.time_base);
    }
    // Added for every stream without skipping, so positions here equal FFmpeg's stream indexes,
    // which the packet loop relies on.
    facts.streams.push_back(stream);
  }
  AVPacket* packet = av_packet_alloc();
  while (av_read_frame(format, packet) >= 0) {
    MediaFacts::Stream& stream = facts.streams[static_cast<size_t>(packet->stream_index)];
    stream.packet_sizes.push_back(packet->size);
    stream.payload_sizes.push_back(packet->size - AdtsHeaderSize(*packet));
    // Releases this packet's data before the same AVPacket is filled again; without it each pass
    // would leak a buffer.
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  avformat_close_input(&format);
  return facts;
}

bool MediaFiles::Available() { return !FindProgram("ffmpeg").empty(); }

bool MediaFiles::Ffmpeg(const std::vector<std::string>& args) const {
  // -y lets ffmpeg overwrite an existing file without asking, and the log level keeps its output
  // to errors, which become the failure message below.
  std::vector<std::string> argv = {FindProgram("ffmpeg"), "-hide_banner", "-loglevel", "error",
                                   "-y"};
  argv.insert(argv.end(), args.begin(), args.end());
  ProgramRun run = RunProgram(argv, scratch_.path(), std::chrono::seconds(60));
  EXPECT_EQ(run.exit_status, 0) << run.err;
  return run.exit_status == 0;
}

std::string MediaFiles::Get(const std::string& name) {
  if (auto made = made_.find(name); made != made_.end()) return made->second;
  auto recipe = Recipes().find(name);
  if (recipe == Recipes().end()) {
    ADD_FAILURE() << "no recipe for " << name;
    return "";
  }
  std::vector<std::string> args = recipe->second;
  args.push_back(Path(name));
  if (!Ffmpeg(args)) return "";
  // Recorded only after ffmpeg succeeded, so a failed file is tried again on the next request.
  // This write is also why calls from several threads need outside ordering.
  made_[name] = Path(name);
  return Path(name);
}

}  // namespace strandway::testing
