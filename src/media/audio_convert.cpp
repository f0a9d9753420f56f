/*
 * Turns the audio stream of a media file into an MP3 or M4A file, by copying its packets or by
 * decoding and encoding them again. ConvertAudio opens the source, chooses the audio stream and
 * decides by its codec: one that already fits the output goes to CopyAudio, the rest to
 * AudioEncoding. There, packets become frames, pass through a resampler where formats differ,
 * gather in a sample queue and leave it in encoder-sized frames for the sink. The stages can hold
 * samples back, so at the end they are emptied in that same order before the sink is finished.
 */
#include "media/audio_convert.h"

extern "C" {
#include <libavutil/channel_layout.h>
#include <libavutil/mathematics.h>
#include <libavutil/samplefmt.h>
}

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <utility>

#include "media/av_support.h"
#include "media/job_watch.h"
#include "media/media_sink.h"
#include "media/media_source.h"

namespace strandway {
namespace {

// "-q:a 2" of the ffmpeg command: LAME's VBR preset V2, about 190 kbit/s.
constexpr int kMp3VbrQuality = 2;
// The AAC made from other codecs, by channel: as good as the Opus or MP3
// commonly served alongside video, so that re-encoding loses little.
constexpr int64_t kAacBitsPerChannel = 96000;

// The sources' timestamps that start late (MPEG-TS counts on from its
// program clock) begin the file at 0; encoder delay before 0 is kept.
int64_t StartShift(const MediaSource& source) {
  double start = source.StartSeconds();
  // A source that starts at or before 0 is not shifted, which is what keeps the encoder delay.
  if (start <= 0) return 0;
  // Goes from seconds through microseconds to the stream's ticks: a start of 1.4 s becomes
  // 1400000, and in a 1/90000 time base 126000 ticks.
  return av_rescale_q(std::llround(start * AV_TIME_BASE), AV_TIME_BASE_Q,
                      source.stream()->time_base);
}

// Falls back from pts to dts, and to 0 when the packet has neither. The result serves only the
// progress report, so a rough value does no harm to the output.
double Seconds(const AVPacket& packet, AVRational time_base) {
  int64_t time = packet.pts != AV_NOPTS_VALUE ? packet.pts : packet.dts;
  return time == AV_NOPTS_VALUE ? 0 : static_cast<double>(time) * av_q2d(time_base);
}

// Copies the source's audio packets unchanged into the muxer `muxer`. AAC
// goes through the filter that turns ADTS frames (MPEG-TS, raw AAC) into
// MP4's form and passes MP4's own form through as it is.
Status CopyAudio(MediaSource& source, const AudioInput& in, const char* muxer, JobWatch& watch) {
  const AVStream& stream = *source.stream();
  AvBsfPtr filter;
  const AVCodecParameters* parameters = stream.codecpar;
  AVRational time_base = stream.time_base;
  if (stream.codecpar->codec_id == AV_CODEC_ID_AAC) {
    AVBSFContext* made = nullptr;
    int result = av_bsf_alloc(av_bsf_get_by_name("aac_adtstoasc"), &made);
    // The filter is owned before the result is looked at, so every return below frees it. It also
    // stays null for codecs other than AAC, which is how the loop further down tells the two cases
    // apart.
    filter.reset(made);
    if (result >= 0) result = avcodec_parameters_copy(made->par_in, stream.codecpar);
    if (result >= 0) {
      // The input parameters and time base have to be set before av_bsf_init, which works out
      // par_out and time_base_out from them.
      made->time_base_in = stream.time_base;
      result = av_bsf_init(made);
    }
    if (result < 0) {
      return Status::Error("cannot read " + source.path() + ": " + AvErrorText(result));
    }
    // The muxer has to be told of the stream as it leaves the filter, not as it enters.
    // `parameters` points into the filter's context, which lives until the function returns.
    parameters = made->par_out;
    time_base = made->time_base_out;
  }

  Result<std::unique_ptr<MediaSink>> created = MediaSink::Create(in.out_path, muxer, watch);
  if (!created.ok()) return created.status();
  MediaSink& sink = *created.value();
  Result<int> added = sink.AddStream(*parameters, time_base, &stream);
  if (!added.ok()) return added.status();
  if (Status status = sink.Start(in.title); !status.ok()) return status;

  int64_t shift = StartShift(source);
  AvPacketPtr packet(av_packet_alloc());
  if (!packet) return Status::Error("cannot read " + source.path() + ": out of memory");
  // Writes out all that the filter has ready. EAGAIN means it wants more input and EOF that it has
  // been flushed; both end the round without an error. It reuses `packet`, which is possible
  // because a successful av_bsf_send_packet takes the contents and leaves the packet blank.
  auto drain = [&]() -> Status {
    while (true) {
      int result = av_bsf_receive_packet(filter.get(), packet.get());
      if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return Status();
      if (result == AVERROR_INVALIDDATA) continue;  // a damaged frame is left out
      if (result < 0) {
        return Status::Error("cannot read " + source.path() + ": " + AvErrorText(result));
      }
      if (Status status = sink.Write(packet.get(), added.value()); !status.ok()) return status;
    }
  };
  while (true) {
    Result<bool> read = source.Read(packet.get());
    if (!read.ok()) return read.status();
    if (!read.value()) break;
    // Both timestamps move by the same amount, so the distance between them stays. A missing one
    // is left alone: AV_NOPTS_VALUE is a marker, and subtracting from it would make it look like a
    // real time.
    if (packet->pts != AV_NOPTS_VALUE) packet->pts -= shift;
    if (packet->dts != AV_NOPTS_VALUE) packet->dts -= shift;
    // The packet is already shifted, so its time counts from the start of the audio and nothing
    // more is subtracted, unlike in AudioEncoding::Run.
    watch.Reached(Seconds(*packet, stream.time_base));
    if (!filter) {
      if (Status status = sink.Write(packet.get(), added.value()); !status.ok()) return status;
      continue;
    }
    int result = av_bsf_send_packet(filter.get(), packet.get());
    if (result < 0) {
      // A refused packet still belongs to the caller, so it is released here before the loop goes
      // on or returns.
      av_packet_unref(packet.get());
      if (result == AVERROR_INVALIDDATA) continue;
      return Status::Error("cannot read " + source.path() + ": " + AvErrorText(result));
    }
    // The filter is emptied after each packet, as it may refuse the next one with EAGAIN while
    // output is waiting.
    if (Status status = drain(); !status.ok()) return status;
  }
  if (filter) {
    // A null packet marks the end of the stream, so the last drain runs until EOF.
    av_bsf_send_packet(filter.get(), nullptr);
    if (Status status = drain(); !status.ok()) return status;
  }
  if (Status status = sink.Finish(); !status.ok()) return status;
  // Reached stops at 0.99; the full 1.0 is reported only now that the sink has finished the file.
  watch.Done();
  return Status();
}

// A channel layout with its order known: the decoders of some containers
// tell only the number of channels.
AVChannelLayout Known(const AVChannelLayout& layout) {
  AVChannelLayout known{};
  // A custom order is replaced as well, by the default layout for its channel count. OpenEncoder
  // and Take both compare layouts that went through here, so two channels of unspecified order
  // count as stereo and need no resampler. The caller owns the result and must uninit it.
  if (layout.order == AV_CHANNEL_ORDER_UNSPEC || layout.order == AV_CHANNEL_ORDER_CUSTOM) {
    av_channel_layout_default(&known, layout.nb_channels);
  } else {
    av_channel_layout_copy(&known, &layout);
  }
  return known;
}

// The encoder's sample format nearest the decoder's: the same when the
// encoder takes it, else planar float, else the encoder's first.
AVSampleFormat PickFormat(const AVCodec& encoder, AVSampleFormat wanted) {
  // Without a list the encoder states no limits, and the decoder's format is tried as it is.
  if (!encoder.sample_fmts) return wanted;
  for (const AVSampleFormat* format = encoder.sample_fmts; *format != AV_SAMPLE_FMT_NONE;
       ++format) {
    if (*format == wanted) return wanted;
  }
  // A second pass, so that planar float is taken only after the whole list has been searched for
  // an exact match.
  for (const AVSampleFormat* format = encoder.sample_fmts; *format != AV_SAMPLE_FMT_NONE;
       ++format) {
    if (*format == AV_SAMPLE_FMT_FLTP) return AV_SAMPLE_FMT_FLTP;
  }
  return encoder.sample_fmts[0];
}

// The encoder's sample rate nearest the source's, the higher one of two as near.
int PickRate(const AVCodec& encoder, int wanted) {
  if (!encoder.supported_samplerates) return wanted;
  int best = 0;
  for (const int* rate = encoder.supported_samplerates; *rate != 0; ++rate) {
    if (*rate == wanted) return wanted;
    int distance = std::abs(*rate - wanted), best_distance = std::abs(best - wanted);
    // The test for 0 comes first because `best` holds no rate until the first round. With 44100
    // and 48000 on offer, 96000 gives 48000, and 46050, which is 1950 away from both, gives 48000
    // too.
    if (best == 0 || distance < best_distance || (distance == best_distance && *rate > best)) {
      best = *rate;
    }
  }
  return best;
}

// The source's layout when the encoder takes it; else mono for mono and
// stereo for the rest, as the MP3 encoder takes nothing else.
AVChannelLayout PickLayout(const AVCodec& encoder, const AVChannelLayout& wanted) {
  AVChannelLayout layout{};
  if (encoder.ch_layouts) {
    // The list ends with an entry of zero channels. A 5.1 source offered only mono and stereo
    // finds no match here and falls through to stereo.
    for (const AVChannelLayout* offered = encoder.ch_layouts; offered->nb_channels != 0;
         ++offered) {
      if (av_channel_layout_compare(offered, &wanted) == 0) {
        av_channel_layout_copy(&layout, &wanted);
        return layout;
      }
    }
  } else if (wanted.nb_channels <= 2) {
    av_channel_layout_copy(&layout, &wanted);
    return layout;
  }
  av_channel_layout_default(&layout, wanted.nb_channels == 1 ? 1 : 2);
  return layout;
}

// Decodes the source's audio and encodes it again: decoder, resampler
// (only when the encoder needs another format, rate or layout), a queue
// that cuts the samples into the encoder's frame size, encoder, muxer.
class AudioEncoding {
 public:
  AudioEncoding(MediaSource& source, const AudioInput& in, JobWatch& watch)
      : source_(source), in_(in), watch_(watch) {}
  // The layout is a plain struct that may own memory, so it is released by hand; the other FFmpeg
  // objects have owning pointers. Copying is ruled out below, as two copies would release the same
  // layout.
  ~AudioEncoding() { av_channel_layout_uninit(&swr_layout_); }
  AudioEncoding(const AudioEncoding&) = delete;
  AudioEncoding& operator=(const AudioEncoding&) = delete;

  Status Run(const char* encoder_name, const char* muxer);

 private:
  Status OpenDecoder();
  Status OpenEncoder(const char* encoder_name);
  Status Decode(const AVPacket* packet);
  Status Take(AVFrame& frame);
  Status Resample(const uint8_t** data, int samples);
  Status Encode(bool last);
  Status Send(const AVFrame* frame);

  // A requested stop takes precedence over FFmpeg's code, so that the caller gets exactly
  // kMediaJobStopped instead of the error that the stop may have caused. WriteError does the same.
  Status ReadError(int code) const {
    if (watch_.Stopped()) return Status::Error(kMediaJobStopped);
    return Status::Error("cannot decode the audio of " + source_.path() + ": " + AvErrorText(code));
  }
  Status WriteError(int code) const {
    if (watch_.Stopped()) return Status::Error(kMediaJobStopped);
    return Status::Error("cannot encode the audio into " + in_.out_path + ": " + AvErrorText(code));
  }

  MediaSource& source_;
  const AudioInput& in_;
  JobWatch& watch_;
  AvCodecContextPtr decoder_;
  AvCodecContextPtr encoder_;
  std::unique_ptr<MediaSink> sink_;
  // The stream's index in the sink, valid once OpenEncoder has added the stream.
  int output_ = -1;
  AvPacketPtr packet_{av_packet_alloc()};   // read from the source
  AvPacketPtr encoded_{av_packet_alloc()};  // made by the encoder
  AvFramePtr decoded_{av_frame_alloc()};
  AvFramePtr resampled_{av_frame_alloc()};
  AvFramePtr frame_{av_frame_alloc()};  // one frame of the encoder's size
  AvAudioFifoPtr queue_;
  int frame_size_ = 0;
  int64_t next_pts_ = 0;  // in samples
  // The resampler, and the input it was made for.
  SwrPtr swr_;
  AVSampleFormat swr_format_ = AV_SAMPLE_FMT_NONE;
  int swr_rate_ = 0;
  AVChannelLayout swr_layout_{};
};

Status AudioEncoding::Run(const char* encoder_name, const char* muxer) {
  // The packets and frames are allocated by the member initialisers, which cannot report a
  // failure, so it is checked here before any use.
  if (!packet_ || !encoded_ || !decoded_ || !resampled_ || !frame_)
    return WriteError(AVERROR(ENOMEM));
  if (Status status = OpenDecoder(); !status.ok()) return status;
  // The order matters: the encoder takes its rate, format and layout from the opened decoder,
  // needs the sink to learn whether it wants a global header, and adds its stream to the sink
  // before Start.
  Result<std::unique_ptr<MediaSink>> created = MediaSink::Create(in_.out_path, muxer, watch_);
  if (!created.ok()) return created.status();
  sink_ = std::move(created).value();
  if (Status status = OpenEncoder(encoder_name); !status.ok()) return status;
  if (Status status = sink_->Start(in_.title); !status.ok()) return status;

  const AVRational time_base = source_.stream()->time_base;
  const double start = std::max(source_.StartSeconds(), 0.0);
  while (true) {
    Result<bool> read = source_.Read(packet_.get());
    if (!read.ok()) return read.status();
    if (!read.value()) break;
    // These packets keep the source's own timestamps, so the start is taken off for the report:
    // with a start of 10 s, a packet at 12.5 s counts as 2.5 s.
    watch_.Reached(Seconds(*packet_, time_base) - start);
    Status decoded = Decode(packet_.get());
    av_packet_unref(packet_.get());
    if (!decoded.ok()) return decoded;
  }
  // Empties the stages from front to back: the decoder's delayed frames, the resampler's tail, the
  // queue's last short frame, then the encoder. Any other order would leave samples behind in an
  // earlier stage.
  if (Status status = Decode(nullptr); !status.ok()) return status;
  if (swr_) {
    if (Status status = Resample(nullptr, 0); !status.ok()) return status;
  }
  if (Status status = Encode(true); !status.ok()) return status;
  if (Status status = Send(nullptr); !status.ok()) return status;
  if (Status status = sink_->Finish(); !status.ok()) return status;
  watch_.Done();
  return Status();
}

Status AudioEncoding::OpenDecoder() {
  const AVStream& stream = *source_.stream();
  const AVCodec* codec = avcodec_find_decoder(stream.codecpar->codec_id);
  if (!codec) {
    return Status::Error("cannot decode the audio of " + source_.path() + ": no decoder for " +
                         avcodec_get_name(stream.codecpar->codec_id));
  }
  decoder_.reset(avcodec_alloc_context3(codec));
  if (!decoder_) return ReadError(AVERROR(ENOMEM));
  int result = avcodec_parameters_to_context(decoder_.get(), stream.codecpar);
  if (result < 0) return ReadError(result);
  decoder_->pkt_timebase = stream.time_base;
  result = avcodec_open2(decoder_.get(), codec, nullptr);
  if (result < 0) return ReadError(result);
  return Status();
}

Status AudioEncoding::OpenEncoder(const char* encoder_name) {
  const AVCodec* codec = avcodec_find_encoder_by_name(encoder_name);
  if (!codec) {
    return Status::Error("cannot encode the audio into " + in_.out_path + ": FFmpeg has no " +
                         encoder_name + " encoder");
  }
  encoder_.reset(avcodec_alloc_context3(codec));
  if (!encoder_) return WriteError(AVERROR(ENOMEM));
  AVCodecContext& encoder = *encoder_;
  AVChannelLayout source_layout = Known(decoder_->ch_layout);
  AVChannelLayout layout = PickLayout(*codec, source_layout);
  av_channel_layout_uninit(&source_layout);
  int result = av_channel_layout_copy(&encoder.ch_layout, &layout);
  av_channel_layout_uninit(&layout);
  if (result < 0) return WriteError(result);
  // The encoder settles on these values before a frame is decoded. Frames that turn out different
  // are converted to them in Take.
  encoder.sample_rate = PickRate(*codec, decoder_->sample_rate);
  encoder.sample_fmt = PickFormat(*codec, decoder_->sample_fmt);
  // One tick per sample, so that next_pts_ can simply count samples.
  encoder.time_base = {1, encoder.sample_rate};
  if (codec->id == AV_CODEC_ID_MP3) {
    encoder.flags |= AV_CODEC_FLAG_QSCALE;
    encoder.global_quality = kMp3VbrQuality * FF_QP2LAMBDA;
  } else {
    // The first two channels get 96000 bit/s each and any further ones two thirds of that, 64000.
    // Mono gets 96000, stereo 192000, and six channels 192000 + 4 * 64000 = 448000.
    encoder.bit_rate = kAacBitsPerChannel * std::min(encoder.ch_layout.nb_channels, 2) +
                       kAacBitsPerChannel * 2 / 3 * std::max(encoder.ch_layout.nb_channels - 2, 0);
  }
  // This flag must be set before avcodec_open2, which is where the encoder produces its header
  // data.
  if (sink_->WantsGlobalHeader()) encoder.flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  result = avcodec_open2(encoder_.get(), codec, nullptr);
  if (result < 0) return WriteError(result);

  // An encoder that takes frames of any size reports 0 and is fed 1024 samples at a time. The
  // queue starts with room for four frames and grows when a write needs more.
  frame_size_ = encoder.frame_size > 0 ? encoder.frame_size : 1024;
  queue_.reset(
      av_audio_fifo_alloc(encoder.sample_fmt, encoder.ch_layout.nb_channels, frame_size_ * 4));
  if (!queue_) return WriteError(AVERROR(ENOMEM));
  frame_->format = encoder.sample_fmt;
  frame_->sample_rate = encoder.sample_rate;
  // The buffer is allocated for a full frame. Encode lowers nb_samples only for the last one, so
  // the buffer always has enough room.
  frame_->nb_samples = frame_size_;
  if ((result = av_channel_layout_copy(&frame_->ch_layout, &encoder.ch_layout)) < 0 ||
      (result = av_frame_get_buffer(frame_.get(), 0)) < 0) {
    return WriteError(result);
  }

  AVCodecParameters* parameters = avcodec_parameters_alloc();
  if (!parameters) return WriteError(AVERROR(ENOMEM));
  result = avcodec_parameters_from_context(parameters, encoder_.get());
  Result<int> added =
      result < 0 ? WriteError(result) : sink_->AddStream(*parameters, encoder.time_base);
  // The parameters are freed whether or not the stream was added, so AddStream must not keep the
  // pointer.
  avcodec_parameters_free(&parameters);
  if (!added.ok()) return added.status();
  output_ = added.value();
  return Status();
}

// Feeds one packet, or null to flush the decoder, and takes out every frame it then has ready.
// Emptying it each time is what lets the next send be accepted.
Status AudioEncoding::Decode(const AVPacket* packet) {
  int result = avcodec_send_packet(decoder_.get(), packet);
  // A damaged packet is left out, as a player would; the rest still decodes.
  if (result < 0 && result != AVERROR_INVALIDDATA && result != AVERROR_EOF) {
    return ReadError(result);
  }
  while (true) {
    result = avcodec_receive_frame(decoder_.get(), decoded_.get());
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return Status();
    if (result == AVERROR_INVALIDDATA) continue;
    if (result < 0) return ReadError(result);
    Status taken = Take(*decoded_);
    av_frame_unref(decoded_.get());
    if (!taken.ok()) return taken;
    // Encoding after each frame keeps less than one encoder frame in the queue between calls,
    // however long the source is.
    if (Status status = Encode(false); !status.ok()) return status;
  }
}

Status AudioEncoding::Take(AVFrame& frame) {
  AVChannelLayout layout = Known(frame.ch_layout);
  const AVCodecContext& encoder = *encoder_;
  bool same = frame.format == encoder.sample_fmt && frame.sample_rate == encoder.sample_rate &&
              av_channel_layout_compare(&layout, &encoder.ch_layout) == 0;
  // Matching frames go straight to the queue only while no resampler exists. Once one has been
  // made, later frames go through a resampler even if they match the encoder.
  if (same && !swr_) {
    av_channel_layout_uninit(&layout);
    int result = av_audio_fifo_write(queue_.get(), reinterpret_cast<void**>(frame.extended_data),
                                     frame.nb_samples);
    return result < 0 ? WriteError(result) : Status();
  }
  // A source whose format changes midway gets a resampler for the new one.
  if (!swr_ || swr_format_ != frame.format || swr_rate_ != frame.sample_rate ||
      av_channel_layout_compare(&layout, &swr_layout_) != 0) {
    SwrContext* made = nullptr;
    int result = swr_alloc_set_opts2(&made, const_cast<AVChannelLayout*>(&encoder.ch_layout),
                                     encoder.sample_fmt, encoder.sample_rate, &layout,
                                     static_cast<AVSampleFormat>(frame.format), frame.sample_rate,
                                     0, nullptr);
    // Owned before swr_init, so that a resampler that fails to start is still freed.
    swr_.reset(made);
    if (result >= 0) result = swr_init(made);
    if (result < 0) {
      av_channel_layout_uninit(&layout);
      return WriteError(result);
    }
    swr_format_ = static_cast<AVSampleFormat>(frame.format);
    swr_rate_ = frame.sample_rate;
    av_channel_layout_uninit(&swr_layout_);
    swr_layout_ = layout;  // owned from here on
  } else {
    av_channel_layout_uninit(&layout);
  }
  return Resample(const_cast<const uint8_t**>(frame.extended_data), frame.nb_samples);
}

Status AudioEncoding::Resample(const uint8_t** data, int samples) {
  // An upper bound that includes what the resampler still holds from earlier calls. Null data with
  // 0 samples, as Run passes at the end, asks for that remainder.
  int room = swr_get_out_samples(swr_.get(), samples);
  if (room <= 0) return Status();
  // The frame's nb_samples serves as its capacity here, not as the number of samples in it. The
  // buffer is replaced only when it is too small; the count actually produced is `made`, and only
  // that many are queued.
  if (resampled_->nb_samples < room) {
    av_frame_unref(resampled_.get());
    resampled_->format = encoder_->sample_fmt;
    resampled_->sample_rate = encoder_->sample_rate;
    resampled_->nb_samples = room;
    int result = av_channel_layout_copy(&resampled_->ch_layout, &encoder_->ch_layout);
    if (result >= 0) result = av_frame_get_buffer(resampled_.get(), 0);
    if (result < 0) return WriteError(result);
  }
  int made = swr_convert(swr_.get(), resampled_->extended_data, room, data, samples);
  if (made < 0) return WriteError(made);
  int result =
      av_audio_fifo_write(queue_.get(), reinterpret_cast<void**>(resampled_->extended_data), made);
  return result < 0 ? WriteError(result) : Status();
}

Status AudioEncoding::Encode(bool last) {
  // Only whole frames are taken until the end, when `last` lets the remainder out. With a frame
  // size of 1024, 2348 samples leave as 1024, 1024 and 300, with timestamps 0, 1024 and 2048.
  while (av_audio_fifo_size(queue_.get()) >= frame_size_ ||
         (last && av_audio_fifo_size(queue_.get()) > 0)) {
    // The encoder may still refer to the previous frame's data. This gives the frame a buffer of
    // its own in that case, so that the read below does not overwrite samples in use.
    int result = av_frame_make_writable(frame_.get());
    if (result < 0) return WriteError(result);
    int samples = std::min(av_audio_fifo_size(queue_.get()), frame_size_);
    result =
        av_audio_fifo_read(queue_.get(), reinterpret_cast<void**>(frame_->extended_data), samples);
    if (result < 0) return WriteError(result);
    frame_->nb_samples = samples;
    frame_->pts = next_pts_;
    next_pts_ += samples;
    if (Status status = Send(frame_.get()); !status.ok()) return status;
  }
  return Status();
}

// Hands one frame to the encoder and writes every packet it returns, which may be none, as
// encoders look ahead. A null frame flushes it, after which no more frames may be sent.
Status AudioEncoding::Send(const AVFrame* frame) {
  int result = avcodec_send_frame(encoder_.get(), frame);
  if (result < 0) return WriteError(result);
  while (true) {
    result = avcodec_receive_packet(encoder_.get(), encoded_.get());
    if (result == AVERROR(EAGAIN) || result == AVERROR_EOF) return Status();
    if (result < 0) return WriteError(result);
    if (Status status = sink_->Write(encoded_.get(), output_); !status.ok()) return status;
  }
}

}  // namespace

Status ConvertAudio(const AudioInput& in, const MediaJob& job) {
  QuietMediaLibraries();
  // Declared before the source and the encoding, and so destroyed after them, as the encoding
  // keeps a reference to it.
  JobWatch watch(job);
  Result<std::unique_ptr<MediaSource>> opened = MediaSource::Open(in.source_path, watch);
  if (!opened.ok()) return opened.status();
  MediaSource& source = *opened.value();
  if (!source.Choose(AVMEDIA_TYPE_AUDIO)) {
    return Status::Error("cannot read " + in.source_path + ": it holds no audio stream");
  }
  // With an unknown duration Reached reports nothing, and the job hears only the final 1.0.
  watch.set_duration(source.DurationSeconds());
  AVCodecID codec = source.stream()->codecpar->codec_id;
  if (in.output == AudioOutput::kMp3) {
    // An MP3 is kept as it is: encoding it again would only lose quality.
    if (codec == AV_CODEC_ID_MP3) return CopyAudio(source, in, "mp3", watch);
    AudioEncoding encoding(source, in, watch);
    return encoding.Run("libmp3lame", "mp3");
  }
  if (codec == AV_CODEC_ID_AAC) return CopyAudio(source, in, "ipod", watch);
  AudioEncoding encoding(source, in, watch);
  return encoding.Run("aac", "ipod");
}

}  // namespace strandway
