/*
 * Reads the packets of one stream of a media file through libavformat. Open gives the demuxer a
 * FileStream's I/O context and probes the streams, Choose picks one and has the others discarded,
 * and Read returns its packets until the end. Choose must come before Read: with no stream chosen,
 * Read skips every packet and reports the end of the file.
 */
#include "media/media_source.h"

extern "C" {
#include <libavutil/channel_layout.h>
}

#include <utility>

namespace strandway {
namespace {

// The demuxers of media files as they are downloaded: MP4 and its kin,
// Matroska and WebM, MPEG-TS, FLV, Ogg, and raw or packed audio. Playlists,
// manifests and concat scripts, which would lead FFmpeg to other files or
// addresses, are not among them.
constexpr char kInputFormats[] =
    "mov,matroska,mpegts,flv,ogg,aac,mp3,ac3,eac3,flac,wav,w64,aiff,caf,asf,avi,mpeg";

}  // namespace

Result<std::unique_ptr<MediaSource>> MediaSource::Open(const std::string& path,
                                                       const JobWatch& watch) {
  if (watch.Stopped()) return Status::Error(kMediaJobStopped);
  std::unique_ptr<MediaSource> source(new MediaSource(path, watch));
  if (Status status = source->OpenDemuxer(); !status.ok()) return status;
  return source;
}

MediaSource::~MediaSource() {
  if (format_) avformat_close_input(&format_);
}

Status MediaSource::OpenDemuxer() {
  Result<std::unique_ptr<FileStream>> file = FileStream::OpenToRead(path_);
  if (!file.ok()) return file.status();
  file_ = std::move(file).value();

  AVFormatContext* format = avformat_alloc_context();
  if (!format) return Error(AVERROR(ENOMEM));
  format->pb = file_->io();
  // Marks `pb` as the caller's, so closing the context leaves it to `file_`, which is destroyed
  // after the destructor's body has run.
  format->flags |= AVFMT_FLAG_CUSTOM_IO;
  format->interrupt_callback = watch_.Interrupt();
  AVDictionary* options = nullptr;
  av_dict_set(&options, "format_whitelist", kInputFormats, 0);
  av_dict_set(&options, "protocol_whitelist", "none", 0);
  int result = avformat_open_input(&format, nullptr, nullptr, &options);
  // avformat_open_input leaves the options it did not use in the dictionary, so they are taken
  // over here, before the error return, to be freed on both paths.
  AvDictionaryPtr left(options);
  if (result < 0) return Error(result);  // `format` is freed already
  // Set only after a successful open, or the destructor would close a context that is already
  // freed. From here on, the destructor cleans up after a failure.
  format_ = format;
  result = avformat_find_stream_info(format_, nullptr);
  if (result < 0) return Error(result);
  return Status();
}

const char* MediaSource::format_name() const { return format_->iformat->name; }

AVStream* MediaSource::Choose(AVMediaType type) {
  AVStream* best = nullptr;
  // Size decides first and bit rate only breaks ties: 1920x1080 (2073600) beats 1280x720 (921600)
  // at any bit rate. The product is taken in 64 bits so that it cannot overflow an int.
  auto score = [type](const AVStream& st) {
    const AVCodecParameters& par = *st.codecpar;
    int64_t size = type == AVMEDIA_TYPE_VIDEO ? int64_t{par.width} * par.height
                                              : int64_t{par.ch_layout.nb_channels};
    return std::make_pair(size, par.bit_rate);
  };
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    AVStream* st = format_->streams[i];
    const AVCodecParameters& par = *st->codecpar;
    if (par.codec_type != type || par.codec_id == AV_CODEC_ID_NONE) continue;
    if (st->disposition & AV_DISPOSITION_ATTACHED_PIC) continue;
    if (type == AVMEDIA_TYPE_AUDIO && (par.ch_layout.nb_channels <= 0 || par.sample_rate <= 0)) {
      continue;
    }
    // Strictly greater, so of equal streams the first in the file wins.
    if (!best || score(*st) > score(*best)) best = st;
  }
  // Set on every stream at each call, so a second Choose undoes the first. When none fits, all are
  // discarded and `stream_` becomes null.
  for (unsigned i = 0; i < format_->nb_streams; ++i) {
    format_->streams[i]->discard = format_->streams[i] == best ? AVDISCARD_DEFAULT : AVDISCARD_ALL;
  }
  stream_ = best;
  return best;
}

// A start_time of 4500 in a time base of 1/90000 gives 0.05 s.
double MediaSource::StartSeconds() const {
  if (!stream_ || stream_->start_time == AV_NOPTS_VALUE) return 0;
  return static_cast<double>(stream_->start_time) * av_q2d(stream_->time_base);
}

double MediaSource::DurationSeconds() const {
  if (stream_ && stream_->duration != AV_NOPTS_VALUE && stream_->duration > 0) {
    return static_cast<double>(stream_->duration) * av_q2d(stream_->time_base);
  }
  // The file's duration counts in AV_TIME_BASE units, microseconds: 12500000 gives 12.5 s.
  if (format_->duration != AV_NOPTS_VALUE && format_->duration > 0) {
    return static_cast<double>(format_->duration) / AV_TIME_BASE;
  }
  return 0;
}

Result<bool> MediaSource::Read(AVPacket* packet) {
  while (true) {
    if (watch_.Stopped()) return Status::Error(kMediaJobStopped);
    int result = av_read_frame(format_, packet);
    if (result == AVERROR_EOF) {
      // A demuxer may take a failed read for the end of the file.
      int io_error = format_->pb ? format_->pb->error : 0;
      if (io_error < 0 && io_error != AVERROR_EOF) return Error(io_error);
      return false;
    }
    if (result < 0) return Error(result);
    // Packets of other streams may still arrive despite the discard setting; each is unreferenced
    // before the packet is reused, or its data would leak.
    if (stream_ && packet->stream_index == stream_->index) return true;
    av_packet_unref(packet);
  }
}

Status MediaSource::Error(int code) const {
  if (watch_.Stopped()) return Status::Error(kMediaJobStopped);
  return Status::Error("cannot read " + path_ + ": " + AvErrorText(code));
}

}  // namespace strandway
