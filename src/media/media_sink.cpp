/*
 * Writes packets into one output file through a libavformat muxer. Create allocates the muxer
 * context, AddStream registers each stream with the time base its packets arrive in, Start creates
 * the file and writes the header, Write fixes up timestamps, and Finish writes the trailer and
 * closes the file. The calls must come in that order: writing the header may change a stream's
 * time base, so Write converts to the one the stream has by then.
 */
#include "media/media_sink.h"

extern "C" {
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <filesystem>
#include <utility>

namespace strandway {
namespace {

// The codec tag of a copied stream is kept where the container knows it for
// the codec (an HEVC's "hvc1" stays "hvc1"); else the muxer chooses.
unsigned CodecTagFor(const AVOutputFormat& muxer, const AVCodecParameters& par) {
  if (!muxer.codec_tag) return par.codec_tag;
  unsigned tag = 0;
  // The source's tag stays when it maps back to the same codec, or when the table has no tag for
  // that codec at all. Otherwise 0 leaves the choice to the muxer.
  if (av_codec_get_id(muxer.codec_tag, par.codec_tag) == par.codec_id ||
      !av_codec_get_tag2(muxer.codec_tag, par.codec_id, &tag)) {
    return par.codec_tag;
  }
  return 0;
}

std::string CodecName(AVCodecID id) {
  const AVCodecDescriptor* codec = avcodec_descriptor_get(id);
  return codec ? codec->name : "unknown";
}

}  // namespace

Result<std::unique_ptr<MediaSink>> MediaSink::Create(const std::string& path,
                                                     const std::string& muxer,
                                                     const JobWatch& watch) {
  std::unique_ptr<MediaSink> sink(new MediaSink(path, watch));
  const AVOutputFormat* format = av_guess_format(muxer.c_str(), nullptr, nullptr);
  if (!format) return Status::Error("cannot write " + path + ": no muxer \"" + muxer + "\"");
  int result = avformat_alloc_output_context2(&sink->format_, format, nullptr, nullptr);
  if (result < 0) return sink->Error(result);
  sink->format_->interrupt_callback = watch.Interrupt();
  return sink;
}

// The context goes first because its `pb` belongs to `file_`, and the file is closed before it is
// removed. `created_` keeps a sink that failed before creating its file from deleting one that was
// already at the path.
MediaSink::~MediaSink() {
  if (format_) avformat_free_context(format_);  // the file's context is the FileStream's
  file_.reset();
  if (created_ && !finished_) {
    std::error_code ignored;
    std::filesystem::remove(path_, ignored);
  }
}

bool MediaSink::WantsGlobalHeader() const {
  return (format_->oformat->flags & AVFMT_GLOBALHEADER) != 0;
}

Result<int> MediaSink::AddStream(const AVCodecParameters& par, AVRational time_base,
                                 const AVStream* from) {
  // Only a definite 0 refuses the codec. A negative answer means the muxer cannot tell, and the
  // stream is let through.
  if (avformat_query_codec(format_->oformat, par.codec_id, FF_COMPLIANCE_NORMAL) == 0) {
    return Status::Error("cannot write " + path_ + ": the " + format_->oformat->name +
                         " container cannot hold " + CodecName(par.codec_id) + " streams");
  }
  AVStream* stream = avformat_new_stream(format_, nullptr);
  if (!stream) return Error(AVERROR(ENOMEM));
  int result = avcodec_parameters_copy(stream->codecpar, &par);
  if (result < 0) return Error(result);
  stream->codecpar->codec_tag = CodecTagFor(*format_->oformat, par);
  stream->time_base = time_base;
  if (from) {
    stream->avg_frame_rate = from->avg_frame_rate;
    stream->r_frame_rate = from->r_frame_rate;
    stream->sample_aspect_ratio = from->sample_aspect_ratio;
    if (const AVDictionaryEntry* language = av_dict_get(from->metadata, "language", nullptr, 0)) {
      av_dict_set(&stream->metadata, "language", language->value, 0);
    }
#if LIBAVFORMAT_VERSION_MAJOR < 61
    // Later versions carry these in the codec parameters, copied above.
    for (int i = 0; i < from->nb_side_data; ++i) {
      const AVPacketSideData& data = from->side_data[i];
      uint8_t* copy = av_stream_new_side_data(stream, data.type, data.size);
      if (!copy) return Error(AVERROR(ENOMEM));
      std::copy(data.data, data.data + data.size, copy);
    }
#endif
  }
  stream->disposition = AV_DISPOSITION_DEFAULT;
  // Pushed in step with the context's streams, so one index serves both arrays. After a failed
  // AddStream the two can differ in length, and the sink must be dropped.
  outputs_.push_back(Output{time_base, AV_NOPTS_VALUE});
  return stream->index;
}

Status MediaSink::Start(const std::string& title) {
  // Asked before the file is created, so a job stopped by now leaves whatever is at the path
  // untouched.
  if (watch_.Stopped()) return Status::Error(kMediaJobStopped);
  if (!title.empty()) av_dict_set(&format_->metadata, "title", title.c_str(), 0);
  Result<std::unique_ptr<FileStream>> file = FileStream::Create(path_);
  if (!file.ok()) return file.status();
  file_ = std::move(file).value();
  created_ = true;
  format_->pb = file_->io();
  int result = avformat_write_header(format_, nullptr);
  if (result < 0) return Error(result);
  return Status();
}

Status MediaSink::Write(AVPacket* packet, int index) {
  Output& output = outputs_[static_cast<size_t>(index)];
  AVStream* stream = format_->streams[index];
  if (packet->dts == AV_NOPTS_VALUE) packet->dts = packet->pts;
  av_packet_rescale_ts(packet, output.time_base, stream->time_base);
  // A packet without time follows the one before; rounding into a coarser
  // time base must not make two DTS equal, which the muxers refuse.
  if (output.last_dts != AV_NOPTS_VALUE &&
      (packet->dts == AV_NOPTS_VALUE || packet->dts <= output.last_dts)) {
    // From 1/90000 to 1/1000, DTS 90 and 120 both become 1; the second is then raised to 2.
    packet->dts = output.last_dts + 1;
  }
  if (packet->pts != AV_NOPTS_VALUE && packet->dts != AV_NOPTS_VALUE) {
    // A DTS raised above may have passed the PTS, and muxers refuse a PTS below its DTS.
    packet->pts = std::max(packet->pts, packet->dts);
  }
  output.last_dts = packet->dts;
  packet->stream_index = index;
  packet->pos = -1;
  // The muxer queues packets to interleave the streams by DTS, and takes over the packet's
  // reference even when it fails.
  int result = av_interleaved_write_frame(format_, packet);
  if (result < 0) return Error(result);
  return Status();
}

Status MediaSink::Finish() {
  if (watch_.Stopped()) return Status::Error(kMediaJobStopped);
  int result = av_write_trailer(format_);
  if (result < 0) return Error(result);
  // Closing can still fail, so `finished_` is set only after it; on an earlier return the
  // destructor removes the file.
  if (Status closed = file_->Close(); !closed.ok()) return closed;
  finished_ = true;
  return Status();
}

// An interrupted FFmpeg call comes back as an ordinary error code, so the watch is asked first to
// report the stop instead.
Status MediaSink::Error(int code) const {
  if (watch_.Stopped()) return Status::Error(kMediaJobStopped);
  return Status::Error("cannot write " + path_ + ": " + AvErrorText(code));
}

}  // namespace strandway
