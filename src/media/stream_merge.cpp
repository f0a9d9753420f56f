#include "media/stream_merge.h"

extern "C" {
#include <libavutil/mathematics.h>
}

#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include "media/av_support.h"
#include "media/job_watch.h"
#include "media/media_sink.h"
#include "media/media_source.h"

namespace strandway {
namespace {

// Sources whose first timestamps lie further apart than this are on clocks
// of their own; closer ones share the presentation's clock.
constexpr double kSharedClockSpan = 10;

// One source of the merge: its stream, where it goes, and the packet read
// ahead, so that the two are written in the order of their timestamps and
// the muxer holds few packets at a time.
struct Track {
  std::unique_ptr<MediaSource> source;
  int output = -1;
  int64_t shift = 0;  // subtracted from every timestamp, in the stream's time base
  AvPacketPtr packet{av_packet_alloc()};  // reused for every packet
  bool waiting = false;                   // `packet` holds the next one
  bool ended = false;
};

Result<std::unique_ptr<MediaSource>> OpenWith(const std::string& path, AVMediaType type,
                                              const JobWatch& watch) {
  Result<std::unique_ptr<MediaSource>> source = MediaSource::Open(path, watch);
  if (!source.ok()) return source;
  if (!source.value()->Choose(type)) {
    return Status::Error("cannot read " + path + ": it holds no " +
                         (type == AVMEDIA_TYPE_VIDEO ? "video" : "audio") + " stream");
  }
  return source;
}

// Moves sources that start late to 0: together when they share a clock (an
// audio that starts 0.05 s after the video stays 0.05 s after it), each by
// itself when not. Sources that start at or before 0 (encoder delay) stay.
void AlignStarts(Track& video, Track& audio) {
  double video_start = video.source->StartSeconds();
  double audio_start = audio.source->StartSeconds();
  double video_shift = std::max(video_start, 0.0);
  double audio_shift = std::max(audio_start, 0.0);
  if (std::abs(video_start - audio_start) <= kSharedClockSpan) {
    video_shift = audio_shift = std::max(std::min(video_start, audio_start), 0.0);
  }
  auto in_stream = [](const Track& track, double seconds) {
    return av_rescale_q(std::llround(seconds * AV_TIME_BASE), AV_TIME_BASE_Q,
                        track.source->stream()->time_base);
  };
  video.shift = in_stream(video, video_shift);
  audio.shift = in_stream(audio, audio_shift);
}

// Reads ahead on `track` when it has no packet waiting.
Status Fill(Track& track) {
  if (track.waiting || track.ended) return Status();
  AVPacket* packet = track.packet.get();
  if (!packet) return Status::Error("cannot read " + track.source->path() + ": out of memory");
  Result<bool> read = track.source->Read(packet);
  if (!read.ok()) return read.status();
  if (!read.value()) {
    track.ended = true;
    return Status();
  }
  if (packet->pts != AV_NOPTS_VALUE) packet->pts -= track.shift;
  if (packet->dts != AV_NOPTS_VALUE) packet->dts -= track.shift;
  track.waiting = true;
  return Status();
}

int64_t OrderTime(const AVPacket& packet) {
  return packet.dts != AV_NOPTS_VALUE ? packet.dts : packet.pts;
}

Status CopyPackets(Track& video, Track& audio, MediaSink& sink, JobWatch& watch) {
  while (true) {
    if (Status status = Fill(video); !status.ok()) return status;
    if (Status status = Fill(audio); !status.ok()) return status;
    Track* first = nullptr;
    for (Track* track : {&video, &audio}) {
      if (!track->waiting) continue;
      if (!first) {
        first = track;
        continue;
      }
      int64_t time = OrderTime(*track->packet);
      int64_t best = OrderTime(*first->packet);
      AVRational base = track->source->stream()->time_base;
      AVRational best_base = first->source->stream()->time_base;
      if (time != AV_NOPTS_VALUE &&
          (best == AV_NOPTS_VALUE || av_compare_ts(time, base, best, best_base) < 0)) {
        first = track;
      }
    }
    if (!first) return Status();
    AVPacket& packet = *first->packet;
    if (int64_t time = OrderTime(packet); time != AV_NOPTS_VALUE) {
      watch.Reached(static_cast<double>(time) * av_q2d(first->source->stream()->time_base));
    }
    first->waiting = false;
    if (Status status = sink.Write(&packet, first->output); !status.ok()) return status;
  }
}

}  // namespace

Status MergeStreams(const MergeInput& in, const MediaJob& job) {
  QuietMediaLibraries();
  JobWatch watch(job);
  Track video, audio;
  {
    Result<std::unique_ptr<MediaSource>> source =
        OpenWith(in.video_path, AVMEDIA_TYPE_VIDEO, watch);
    if (!source.ok()) return source.status();
    video.source = std::move(source).value();
  }
  {
    Result<std::unique_ptr<MediaSource>> source =
        OpenWith(in.audio_path, AVMEDIA_TYPE_AUDIO, watch);
    if (!source.ok()) return source.status();
    audio.source = std::move(source).value();
  }
  watch.set_duration(std::max(video.source->DurationSeconds(), audio.source->DurationSeconds()));

  Result<std::unique_ptr<MediaSink>> created =
      MediaSink::Create(in.out_path, in.container.empty() ? "mp4" : in.container, watch);
  if (!created.ok()) return created.status();
  MediaSink& sink = *created.value();
  for (Track* track : {&video, &audio}) {
    const AVStream& stream = *track->source->stream();
    Result<int> added = sink.AddStream(*stream.codecpar, stream.time_base, &stream);
    if (!added.ok()) return added.status();
    track->output = added.value();
  }
  AlignStarts(video, audio);
  if (Status status = sink.Start(in.title); !status.ok()) return status;
  if (Status status = CopyPackets(video, audio, sink, watch); !status.ok()) return status;
  if (Status status = sink.Finish(); !status.ok()) return status;
  watch.Done();
  return Status();
}

}  // namespace strandway
