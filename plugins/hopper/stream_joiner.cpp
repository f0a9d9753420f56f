#include "hopper/stream_joiner.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/avutil.h>
#include <libavutil/dict.h>
#include <libavutil/error.h>
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <utility>

#include "media/av_support.h"

namespace strandway::hopper {
namespace {

// Timestamps of all streams are compared in flicks: 1/705,600,000 s divides
// evenly into the time bases streams use (1/90,000, 1/44,100, 1/48,000,
// 1/12,800, 1/1,000, frame rates), so offsets move every stream exactly.
constexpr AVRational kFlicks = {1, 705600000};
constexpr int64_t kFlicksPerSecond = 705600000;
// A timestamp further ahead than this of the one expected is a discontinuity.
constexpr int64_t kFarJump = 10 * kFlicksPerSecond;
constexpr int kIoBufferSize = 64 * 1024;
constexpr size_t kCopyBufferSize = 1024 * 1024;
// The demuxers that can read what an HLS server sends: MPEG-TS, fMP4, and
// packed audio. Nothing else is probed, so a segment that is itself a
// playlist or a concat script is never followed to other files or addresses.
constexpr char kInputFormats[] = "mpegts,mov,aac,mp3,ac3,eac3";

constexpr char kStopped[] = "the join was stopped";
// Where the demuxers of packed audio keep the ID3 PRIV frame that gives the
// MPEG-2 time of a segment's first sample.
constexpr char kPackedAudioTimeKey[] = "id3v2_priv.com.apple.streaming.transportStreamTimestamp";

// Packed audio (ADTS, MP3, AC-3) has no timestamps of its own: the demuxer
// counts from 0. The ID3 tag in front of the first segment tells where that
// is on the presentation's 90 kHz clock (33 bits, big endian, in 8 bytes),
// and the demuxer keeps it with bytes outside printable ASCII as "\xNN".
std::optional<int64_t> PackedAudioClock(const AVFormatContext& format) {
  const AVDictionaryEntry* entry = av_dict_get(format.metadata, kPackedAudioTimeKey, nullptr, 0);
  if (!entry) return std::nullopt;
  std::string bytes;
  for (const char* at = entry->value; *at != '\0';) {
    unsigned byte = 0;
    if (at[0] == '\\' && at[1] == 'x' && at[2] != '\0' && at[3] != '\0' &&
        std::from_chars(at + 2, at + 4, byte, 16).ptr == at + 4) {
      at += 4;
    } else {
      byte = static_cast<unsigned char>(*at++);
    }
    bytes.push_back(static_cast<char>(byte));
  }
  if (bytes.size() != 8) return std::nullopt;
  uint64_t time = 0;
  for (char byte : bytes) time = time << 8 | static_cast<unsigned char>(byte);
  return av_rescale_q(static_cast<int64_t>(time & ((uint64_t{1} << 33) - 1)), {1, 90000}, kFlicks);
}

struct InputCloser {
  void operator()(AVFormatContext* format) const { avformat_close_input(&format); }
};
struct OutputCloser {
  void operator()(AVFormatContext* format) const {
    avio_closep(&format->pb);
    avformat_free_context(format);
  }
};
struct IoFreer {
  void operator()(AVIOContext* io) const {
    av_freep(&io->buffer);  // the context may have replaced the buffer it was given
    avio_context_free(&io);
  }
};
struct FileCloser {
  void operator()(std::FILE* file) const { std::fclose(file); }
};
using PacketPtr = AvPacketPtr;
using FilePtr = std::unique_ptr<std::FILE, FileCloser>;

int IsStopped(void* stop) { return static_cast<const std::atomic<bool>*>(stop)->load() ? 1 : 0; }

AVIOInterruptCB InterruptOn(const std::atomic<bool>& stop) {
  return {&IsStopped, const_cast<std::atomic<bool>*>(&stop)};
}

// The result file while it is written: removed unless renamed into place.
class TemporaryFile {
 public:
  explicit TemporaryFile(const std::string& out) : path_(out + ".joining") {}
  ~TemporaryFile() {
    if (path_.empty()) return;
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  const std::string& path() const { return path_; }
  Status MoveTo(const std::string& out) {
    std::error_code error;
    std::filesystem::rename(path_, out, error);
    if (error) {
      return Status::Error("cannot rename " + path_ + " to " + out + ": " + error.message());
    }
    path_.clear();
    return Status();
  }

 private:
  std::string path_;
};

// The files of a track as one byte stream, for a custom AVIOContext. A file
// that cannot be read (or waited for) ends the stream for good: reading on
// from the next file would leave a hole unnoticed.
class SegmentReader {
 public:
  SegmentReader(const TrackFiles& files, const std::atomic<bool>& stop, const FileWait& wait)
      : files_(files), stop_(stop), wait_(wait) {}

  static int Read(void* opaque, uint8_t* buffer, int size) {
    return static_cast<SegmentReader*>(opaque)->ReadSome(buffer, size);
  }
  // Why the stream ended early; success while it has not.
  const Status& failure() const { return failure_; }
  // The wait for a file failed: its reason is the join's.
  bool wait_failed() const { return wait_failed_; }

 private:
  int ReadSome(uint8_t* buffer, int size) {
    while (true) {
      if (!failure_.ok()) return wait_failed_ ? AVERROR_EXIT : AVERROR(EIO);
      if (stop_) return AVERROR_EXIT;
      if (!file_) {
        if (next_ == files_.size()) return AVERROR_EOF;
        const std::string& path = files_[next_++];
        if (wait_) {
          if (Status waited = wait_(path); !waited.ok()) {
            wait_failed_ = true;
            failure_ = std::move(waited);
            return AVERROR_EXIT;
          }
        }
        file_.reset(std::fopen(path.c_str(), "rb"));
        if (!file_) return Fail("cannot open " + path + ": " + std::strerror(errno));
      }
      size_t count = std::fread(buffer, 1, static_cast<size_t>(size), file_.get());
      if (count > 0) return static_cast<int>(count);
      if (std::ferror(file_.get())) {
        return Fail("cannot read " + files_[next_ - 1] + ": " + std::strerror(errno));
      }
      file_.reset();  // at its end: on to the next file
    }
  }

  int Fail(const std::string& error) {
    failure_ = Status::Error("cannot read the downloaded stream: " + error);
    return AVERROR(EIO);
  }

  const TrackFiles& files_;
  const std::atomic<bool>& stop_;
  const FileWait& wait_;
  size_t next_ = 0;
  FilePtr file_;
  Status failure_;
  bool wait_failed_ = false;
};

// Where the packets of one input stream go, and how its timestamps run.
struct StreamRoute {
  int output = -1;                    // index of the output stream; -1 for a stream left out
  int64_t last_dts = AV_NOPTS_VALUE;  // after the track's offset, stream time base
  int64_t step = 0;                   // the expected distance to the next packet's DTS
};

// One track being read: its demuxer over the chain of files, the streams
// taken from it, and the offset that keeps its timestamps continuous.
class TrackInput {
 public:
  // Opens the files of `files` as one stream and finds its streams.
  static Result<std::unique_ptr<TrackInput>> Open(const TrackFiles& files,
                                                  const std::atomic<bool>& stop,
                                                  const FileWait& wait) {
    std::unique_ptr<TrackInput> input(new TrackInput(files, stop, wait));
    if (Status status = input->OpenDemuxer(); !status.ok()) return status;
    return input;
  }

  AVStream* stream(int index) const { return format_->streams[index]; }
  StreamRoute& route(int index) { return routes_[static_cast<size_t>(index)]; }

  // The first stream of `type` that can be copied; -1 when there is none.
  int FindStream(AVMediaType type) const {
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      const AVStream* st = format_->streams[i];
      if (st->codecpar->codec_type != type || st->codecpar->codec_id == AV_CODEC_ID_NONE) continue;
      if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;  // cover art from an ID3 tag
      return static_cast<int>(i);
    }
    return -1;
  }

  // True for fMP4 input, whose AAC is already in the form MP4 keeps.
  bool IsMp4() const { return std::strncmp(format_->iformat->name, "mov,", 4) == 0; }

  // The earliest presentation time of the streams taken on the
  // presentation's clock, in flicks; nothing when no stream is taken.
  std::optional<int64_t> StartTime() const {
    std::optional<int64_t> start;
    for (unsigned i = 0; i < format_->nb_streams; ++i) {
      const AVStream* st = format_->streams[i];
      if (routes_[i].output < 0) continue;
      // Demuxers of raw audio leave it unknown, counting from 0.
      int64_t time = st->start_time == AV_NOPTS_VALUE
                         ? clock_
                         : av_rescale_q(st->start_time, st->time_base, kFlicks) + clock_;
      if (!start || time < *start) start = time;
    }
    return start;
  }
  // Makes `origin` on the presentation's clock time 0 of the output.
  void set_origin(int64_t origin) { offset_ = clock_ - origin; }

  // The next packet of a stream taken, its timestamps made continuous;
  // nothing at the end.
  Result<std::optional<PacketPtr>> NextPacket() {
    while (true) {
      PacketPtr packet(av_packet_alloc());
      if (!packet) return Status::Error("cannot read the downloaded stream: out of memory");
      int result = av_read_frame(format_.get(), packet.get());
      // A demuxer may take a failed read for the end of its input.
      if (result == AVERROR_EOF && reader_.failure().ok()) return std::optional<PacketPtr>();
      if (result < 0) return ReadError(result);
      if (routes_[static_cast<size_t>(packet->stream_index)].output < 0) continue;
      MakeContinuous(*packet);
      return std::optional<PacketPtr>(std::move(packet));
    }
  }

 private:
  TrackInput(const TrackFiles& files, const std::atomic<bool>& stop, const FileWait& wait)
      : stop_(stop), reader_(files, stop, wait) {}

  Status OpenDemuxer() {
    auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBufferSize));
    if (!buffer) return Status::Error("cannot read the downloaded stream: out of memory");
    io_.reset(avio_alloc_context(buffer, kIoBufferSize, 0, &reader_, &SegmentReader::Read, nullptr,
                                 nullptr));
    if (!io_) {
      av_free(buffer);
      return Status::Error("cannot read the downloaded stream: out of memory");
    }
    AVFormatContext* format = avformat_alloc_context();
    if (!format) return Status::Error("cannot read the downloaded stream: out of memory");
    format->pb = io_.get();
    format->flags |= AVFMT_FLAG_CUSTOM_IO;
    format->interrupt_callback = InterruptOn(stop_);

    AVDictionary* options = nullptr;
    av_dict_set(&options, "format_whitelist", kInputFormats, 0);
    // Whatever the demuxer would open besides the stream itself is refused.
    av_dict_set(&options, "protocol_whitelist", "none", 0);
    AvDictionaryPtr options_owner;
    int result = avformat_open_input(&format, nullptr, nullptr, &options);
    options_owner.reset(options);
    if (result < 0) return ReadError(result);  // `format` is freed already
    format_.reset(format);

    result = avformat_find_stream_info(format, nullptr);
    if (result < 0) return ReadError(result);
    routes_.resize(format->nb_streams);
    if (std::optional<int64_t> clock = PackedAudioClock(*format)) clock_ = *clock;
    return Status();
  }

  Status ReadError(int result) const {
    if (reader_.wait_failed()) return reader_.failure();
    if (stop_) return Status::Error(kStopped);
    if (!reader_.failure().ok()) return reader_.failure();
    return Status::Error("cannot read the downloaded stream: " + AvErrorText(result));
  }

  // Moves the track's timeline so that this packet follows the last one of
  // its stream when its DTS went back or jumped far ahead: segments after a
  // discontinuity restart their clock. All streams of the track move
  // together, keeping them in sync with each other.
  void MakeContinuous(AVPacket& packet) {
    StreamRoute& route = routes_[static_cast<size_t>(packet.stream_index)];
    AVRational time_base = stream(packet.stream_index)->time_base;
    int64_t offset = av_rescale_q(offset_, kFlicks, time_base);

    if (packet.dts == AV_NOPTS_VALUE) packet.dts = packet.pts;
    int64_t dts = 0;
    if (packet.dts != AV_NOPTS_VALUE) {
      dts = packet.dts + offset;
    } else if (route.last_dts != AV_NOPTS_VALUE) {
      dts = route.last_dts + std::max<int64_t>(route.step, 1);
    }  // else the first packet has no time: it starts the output
    if (route.last_dts != AV_NOPTS_VALUE) {
      int64_t expected = route.last_dts + std::max<int64_t>(route.step, 1);
      int64_t far = av_rescale_q(kFarJump, kFlicks, time_base);
      if (dts <= route.last_dts || dts > expected + far) {
        offset_ += av_rescale_q(expected - dts, time_base, kFlicks);
        offset += expected - dts;
        dts = expected;
      }
    }

    if (packet.pts == AV_NOPTS_VALUE) {
      packet.pts = dts;
    } else {
      packet.pts = std::max(packet.pts + offset, dts);
    }
    packet.dts = dts;

    if (packet.duration > 0) {
      route.step = packet.duration;
    } else if (route.last_dts != AV_NOPTS_VALUE) {
      route.step = dts - route.last_dts;
    }
    route.last_dts = dts;
  }

  const std::atomic<bool>& stop_;
  // Destroyed in reverse: the demuxer before its I/O context, both before the reader.
  SegmentReader reader_;
  std::unique_ptr<AVIOContext, IoFreer> io_;
  std::unique_ptr<AVFormatContext, InputCloser> format_;
  std::vector<StreamRoute> routes_;
  int64_t offset_ = 0;  // flicks added to every timestamp of the track
  int64_t clock_ = 0;   // where the demuxer's time 0 is on the presentation's clock
};

// The MP4 file being written.
class Mp4Output {
 public:
  Mp4Output(std::string path, const std::atomic<bool>& stop)
      : path_(std::move(path)), stop_(stop) {}

  Status Create(const std::string& title) {
    AVFormatContext* format = nullptr;
    int result = avformat_alloc_output_context2(&format, nullptr, "mp4", path_.c_str());
    if (result < 0) return WriteError(result);
    format_.reset(format);
    if (!title.empty()) av_dict_set(&format->metadata, "title", title.c_str(), 0);
    format->interrupt_callback = InterruptOn(stop_);
    return Status();
  }

  // Adds a stream copied from `input`, through the filter MP4 needs for AAC
  // when `adts_aac` is set. Returns its index.
  Result<int> AddStream(const AVStream& input, bool adts_aac) {
    Target target;
    target.time_base = input.time_base;
    const AVCodecParameters* parameters = input.codecpar;
    if (adts_aac) {
      AVBSFContext* filter = nullptr;
      int result = av_bsf_alloc(av_bsf_get_by_name("aac_adtstoasc"), &filter);
      if (result < 0) return FilterError(result);
      target.filter.reset(filter);
      result = avcodec_parameters_copy(filter->par_in, input.codecpar);
      if (result < 0) return FilterError(result);
      filter->time_base_in = input.time_base;
      result = av_bsf_init(filter);
      if (result < 0) return FilterError(result);
      target.time_base = filter->time_base_out;
      parameters = filter->par_out;
    }
    target.stream = avformat_new_stream(format_.get(), nullptr);
    if (!target.stream) return WriteError(AVERROR(ENOMEM));
    int result = avcodec_parameters_copy(target.stream->codecpar, parameters);
    if (result < 0) return WriteError(result);
    target.stream->codecpar->codec_tag = 0;
    target.stream->time_base = target.time_base;
    targets_.push_back(std::move(target));
    return static_cast<int>(targets_.size() - 1);
  }

  Status Start() {
    int result = avio_open2(&format_->pb, path_.c_str(), AVIO_FLAG_WRITE,
                            &format_->interrupt_callback, nullptr);
    if (result < 0) return WriteError(result);
    result = avformat_write_header(format_.get(), nullptr);
    if (result < 0) return WriteError(result);
    return Status();
  }

  // Writes a packet of output stream `index`, in the input stream's time base.
  Status Write(int index, PacketPtr packet) {
    Target& target = targets_[static_cast<size_t>(index)];
    if (!target.filter) return Mux(index, *packet);
    int result = av_bsf_send_packet(target.filter.get(), packet.get());
    if (result < 0) return FilterError(result);
    return Drain(index);
  }

  // Flushes the filters and completes the file.
  Status Finish() {
    for (size_t i = 0; i < targets_.size(); ++i) {
      if (!targets_[i].filter) continue;
      int result = av_bsf_send_packet(targets_[i].filter.get(), nullptr);
      if (result < 0) return FilterError(result);
      if (Status status = Drain(static_cast<int>(i)); !status.ok()) return status;
    }
    int result = av_write_trailer(format_.get());
    if (result < 0) return WriteError(result);
    result = avio_closep(&format_->pb);
    if (result < 0) return WriteError(result);
    return Status();
  }

 private:
  struct Target {
    AVStream* stream = nullptr;
    AvBsfPtr filter;
    AVRational time_base{};             // of the packets handed to the muxer
    int64_t last_dts = AV_NOPTS_VALUE;  // in the output stream's time base
  };

  Status Drain(int index) {
    Target& target = targets_[static_cast<size_t>(index)];
    PacketPtr packet(av_packet_alloc());
    if (!packet) return WriteError(AVERROR(ENOMEM));
    while (true) {
      int result = av_bsf_receive_packet(target.filter.get(), packet.get());
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return Status();
      if (result == AVERROR_INVALIDDATA) continue;  // a damaged frame is left out
      if (result < 0) return FilterError(result);
      if (Status status = Mux(index, *packet); !status.ok()) return status;
    }
  }

  Status Mux(int index, AVPacket& packet) {
    Target& target = targets_[static_cast<size_t>(index)];
    av_packet_rescale_ts(&packet, target.time_base, target.stream->time_base);
    // Rounding into a coarser time base must not make two DTS equal.
    if (target.last_dts != AV_NOPTS_VALUE && packet.dts <= target.last_dts) {
      packet.dts = target.last_dts + 1;
    }
    packet.pts = std::max(packet.pts, packet.dts);
    target.last_dts = packet.dts;
    packet.stream_index = index;
    packet.pos = -1;
    int result = av_interleaved_write_frame(format_.get(), &packet);
    if (result < 0) return WriteError(result);
    return Status();
  }

  Status WriteError(int result) const {
    if (stop_) return Status::Error(kStopped);
    return Status::Error("cannot write " + path_ + ": " + AvErrorText(result));
  }
  Status FilterError(int result) const {
    return Status::Error("cannot convert the AAC audio for MP4: " + AvErrorText(result));
  }

  std::string path_;
  const std::atomic<bool>& stop_;
  std::unique_ptr<AVFormatContext, OutputCloser> format_;
  std::vector<Target> targets_;
};

// The tracks' first timestamps become 0. Tracks whose clocks start close
// together share one origin, keeping an audio rendition in sync with the
// video; a track on a clock of its own starts at 0 by itself.
void AlignStarts(const std::vector<std::unique_ptr<TrackInput>>& inputs) {
  std::optional<int64_t> earliest;
  for (const auto& input : inputs) {
    std::optional<int64_t> start = input->StartTime();
    if (start && (!earliest || *start < *earliest)) earliest = start;
  }
  if (!earliest) return;
  for (const auto& input : inputs) {
    int64_t start = input->StartTime().value_or(*earliest);
    input->set_origin(start - *earliest > kFarJump ? start : *earliest);
  }
}

// Picks the streams of each track (at most two) and adds their outputs.
Status RouteStreams(const std::vector<std::unique_ptr<TrackInput>>& inputs, Mp4Output& output) {
  bool separate_audio = inputs.size() > 1;
  for (size_t track = 0; track < inputs.size(); ++track) {
    TrackInput& input = *inputs[track];
    std::vector<int> chosen;
    if (track == 0) chosen.push_back(input.FindStream(AVMEDIA_TYPE_VIDEO));
    if (track == 1 || !separate_audio) chosen.push_back(input.FindStream(AVMEDIA_TYPE_AUDIO));
    int taken = 0;
    for (int index : chosen) {
      if (index < 0) continue;
      const AVStream& stream = *input.stream(index);
      bool adts_aac = stream.codecpar->codec_id == AV_CODEC_ID_AAC && !input.IsMp4();
      Result<int> added = output.AddStream(stream, adts_aac);
      if (!added.ok()) return added.status();
      input.route(index).output = added.value();
      ++taken;
    }
    if (taken == 0) {
      return Status::Error(track == 1 ? "the downloaded audio track holds no audio"
                                      : "the downloaded stream holds no video or audio");
    }
  }
  return Status();
}

// A packet read ahead from each track, so that the tracks are written in
// the order of their timestamps and the muxer holds few packets at a time.
struct Pending {
  PacketPtr packet;
  int64_t time = 0;  // DTS in flicks
  bool ended = false;
};

Status CopyPackets(std::vector<std::unique_ptr<TrackInput>>& inputs, Mp4Output& output,
                   const std::atomic<bool>& stop) {
  std::vector<Pending> pending(inputs.size());
  while (true) {
    if (stop) return Status::Error(kStopped);
    std::optional<size_t> first;
    for (size_t i = 0; i < inputs.size(); ++i) {
      Pending& next = pending[i];
      if (!next.packet && !next.ended) {
        Result<std::optional<PacketPtr>> read = inputs[i]->NextPacket();
        if (!read.ok()) return read.status();
        if (!read.value()) {
          next.ended = true;
          continue;
        }
        next.packet = std::move(*read.value());
        next.time = av_rescale_q(next.packet->dts,
                                 inputs[i]->stream(next.packet->stream_index)->time_base, kFlicks);
      }
      if (next.packet && (!first || next.time < pending[*first].time)) first = i;
    }
    if (!first) return Status();
    PacketPtr packet = std::move(pending[*first].packet);
    int index = inputs[*first]->route(packet->stream_index).output;
    if (Status status = output.Write(index, std::move(packet)); !status.ok()) return status;
  }
}

}  // namespace

Status JoinToMp4(const std::vector<TrackFiles>& tracks, const std::string& out,
                 const std::atomic<bool>& stop, const FileWait& wait, const std::string& title) {
  QuietMediaLibraries();
  if (stop) return Status::Error(kStopped);
  if (tracks.empty()) return Status::Error("there is no downloaded stream to join");

  // A video track and an audio track at most; any further track is not read.
  std::vector<std::unique_ptr<TrackInput>> inputs;
  for (size_t track = 0; track < tracks.size() && track < 2; ++track) {
    Result<std::unique_ptr<TrackInput>> input = TrackInput::Open(tracks[track], stop, wait);
    if (!input.ok()) return input.status();
    inputs.push_back(std::move(input).value());
  }

  TemporaryFile temporary(out);
  // Closed before the temporary file is renamed or removed.
  {
    Mp4Output output(temporary.path(), stop);
    if (Status status = output.Create(title); !status.ok()) return status;
    if (Status status = RouteStreams(inputs, output); !status.ok()) return status;
    AlignStarts(inputs);
    if (Status status = output.Start(); !status.ok()) return status;
    if (Status status = CopyPackets(inputs, output, stop); !status.ok()) return status;
    if (Status status = output.Finish(); !status.ok()) return status;
  }
  if (stop) return Status::Error(kStopped);
  return temporary.MoveTo(out);
}

Status Concatenate(const TrackFiles& files, const std::string& out, const std::atomic<bool>& stop,
                   const FileWait& wait) {
  if (stop) return Status::Error(kStopped);
  TemporaryFile temporary(out);
  {
    FilePtr target(std::fopen(temporary.path().c_str(), "wb"));
    if (!target) {
      return Status::Error("cannot create " + temporary.path() + ": " + std::strerror(errno));
    }
    std::unique_ptr<char[]> buffer(new char[kCopyBufferSize]);
    for (const std::string& path : files) {
      if (wait) {
        if (Status waited = wait(path); !waited.ok()) return waited;
      }
      FilePtr source(std::fopen(path.c_str(), "rb"));
      if (!source) return Status::Error("cannot open " + path + ": " + std::strerror(errno));
      while (true) {
        if (stop) return Status::Error(kStopped);
        size_t count = std::fread(buffer.get(), 1, kCopyBufferSize, source.get());
        if (count > 0 && std::fwrite(buffer.get(), 1, count, target.get()) != count) {
          return Status::Error("cannot write " + temporary.path() + ": " + std::strerror(errno));
        }
        if (count < kCopyBufferSize) {
          if (std::ferror(source.get())) {
            return Status::Error("cannot read " + path + ": " + std::strerror(errno));
          }
          break;
        }
      }
    }
    if (std::fclose(target.release()) != 0) {
      return Status::Error("cannot write " + temporary.path() + ": " + std::strerror(errno));
    }
  }
  return temporary.MoveTo(out);
}

}  // namespace strandway::hopper
