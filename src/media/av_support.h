#pragma once

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavcodec/bsf.h>
#include <libavformat/avformat.h>
#include <libavutil/audio_fifo.h>
#include <libavutil/dict.h>
#include <libswresample/swresample.h>
}

#include <memory>
#include <string>

// Owners of FFmpeg's objects and its error texts, for the media operations.
namespace strandway {

// FFmpeg's text for the error code `code` (an AVERROR).
std::string AvErrorText(int code);

// Keeps FFmpeg's libraries from writing into the process's standard error:
// their failures reach the caller as error values instead. Process-wide and
// idempotent.
void QuietMediaLibraries();

struct AvPacketFree {
  void operator()(AVPacket* packet) const { av_packet_free(&packet); }
};
struct AvFrameFree {
  void operator()(AVFrame* frame) const { av_frame_free(&frame); }
};
struct AvCodecContextFree {
  void operator()(AVCodecContext* codec) const { avcodec_free_context(&codec); }
};
struct AvBsfFree {
  void operator()(AVBSFContext* filter) const { av_bsf_free(&filter); }
};
struct SwrFree {
  void operator()(SwrContext* resampler) const { swr_free(&resampler); }
};
struct AvAudioFifoFree {
  void operator()(AVAudioFifo* fifo) const { av_audio_fifo_free(fifo); }
};
struct AvDictionaryFree {
  void operator()(AVDictionary* dictionary) const { av_dict_free(&dictionary); }
};
using AvPacketPtr = std::unique_ptr<AVPacket, AvPacketFree>;
using AvFramePtr = std::unique_ptr<AVFrame, AvFrameFree>;
using AvCodecContextPtr = std::unique_ptr<AVCodecContext, AvCodecContextFree>;
using AvBsfPtr = std::unique_ptr<AVBSFContext, AvBsfFree>;
using SwrPtr = std::unique_ptr<SwrContext, SwrFree>;
using AvAudioFifoPtr = std::unique_ptr<AVAudioFifo, AvAudioFifoFree>;
using AvDictionaryPtr = std::unique_ptr<AVDictionary, AvDictionaryFree>;

}  // namespace strandway
