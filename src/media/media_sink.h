#pragma once

#include <memory>
#include <string>
#include <vector>

#include "base/status.h"
#include "media/av_support.h"
#include "media/file_stream.h"
#include "media/job_watch.h"

namespace strandway {

// A media file being written by one of FFmpeg's muxers: its streams are
// added first, then the file is created, packets written and the file
// completed. Until Finish succeeds, the file is removed again when the
// sink goes. Not thread-safe.
class MediaSink {
 public:
  // A sink writing `path` with the muxer `muxer` ("mp4", "matroska", "mp3",
  // "ipod"...). Errors name the path; `watch` must outlive the sink.
  static Result<std::unique_ptr<MediaSink>> Create(const std::string& path,
                                                   const std::string& muxer, const JobWatch& watch);
  ~MediaSink();
  MediaSink(const MediaSink&) = delete;
  MediaSink& operator=(const MediaSink&) = delete;

  // Whether the muxer needs codecs' global headers (extradata) rather than
  // headers in the stream: an encoder for it gets AV_CODEC_FLAG_GLOBAL_HEADER.
  bool WantsGlobalHeader() const;

  // Adds a stream of the codec described by `par` whose packets come in
  // `time_base`; `from` (may be null) gives the stream's language, frame
  // rate and side data (a video's rotation). Fails, naming the codec, when
  // the container cannot hold it. Returns the new stream's index.
  Result<int> AddStream(const AVCodecParameters& par, AVRational time_base,
                        const AVStream* from = nullptr);
  // Creates the file and writes its header, with `title` (when not empty).
  Status Start(const std::string& title);
  // Writes `packet` (its data taken, the packet left blank) to stream
  // `index`, its timestamps in the time base given to AddStream.
  Status Write(AVPacket* packet, int index);
  // Writes the rest and completes the file.
  Status Finish();

 private:
  struct Output {
    AVRational time_base{};             // of the packets handed in
    int64_t last_dts = AV_NOPTS_VALUE;  // in the muxer's time base for the stream
  };
  MediaSink(std::string path, const JobWatch& watch) : path_(std::move(path)), watch_(watch) {}
  Status Error(int code) const;

  std::string path_;
  const JobWatch& watch_;
  AVFormatContext* format_ = nullptr;
  std::unique_ptr<FileStream> file_;
  std::vector<Output> outputs_;
  bool created_ = false;   // the file at `path_` is this sink's
  bool finished_ = false;  // and complete
};

}  // namespace strandway
