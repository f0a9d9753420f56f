#pragma once

#include <memory>
#include <string>

#include "base/status.h"
#include "media/av_support.h"
#include "media/file_stream.h"
#include "media/job_watch.h"

namespace strandway {

// A media file being read for one of its streams: the demuxer over the
// file, the stream chosen, the others discarded unread. Only the demuxers
// of media containers and raw audio are used, and the file never makes
// FFmpeg open another file or address. Not thread-safe.
class MediaSource {
 public:
  // Opens and probes `path`. The error is "cannot read <path>: <reason>",
  // or kMediaJobStopped once `watch` says stop; `watch` must outlive the source.
  static Result<std::unique_ptr<MediaSource>> Open(const std::string& path, const JobWatch& watch);
  ~MediaSource();
  MediaSource(const MediaSource&) = delete;
  MediaSource& operator=(const MediaSource&) = delete;

  // Chooses the best stream of `type` (the highest resolution, the most
  // channels; cover art is no video) and discards the others. Returns it,
  // or nullptr when the file has none.
  AVStream* Choose(AVMediaType type);
  AVStream* stream() const { return stream_; }
  const std::string& path() const { return path_; }
  const char* format_name() const;

  // Where the chosen stream starts, in seconds; 0 when unknown.
  double StartSeconds() const;
  // How long the chosen stream (or else the file) lasts, in seconds; 0 when unknown.
  double DurationSeconds() const;

  // Reads the next packet of the chosen stream into `packet` (unreferenced
  // before); false at the end of the file. Errors as Open's.
  Result<bool> Read(AVPacket* packet);

 private:
  MediaSource(std::string path, const JobWatch& watch) : path_(std::move(path)), watch_(watch) {}
  Status OpenDemuxer();
  Status Error(int code) const;

  std::string path_;
  const JobWatch& watch_;
  std::unique_ptr<FileStream> file_;
  AVFormatContext* format_ = nullptr;  // closed before `file_` goes
  AVStream* stream_ = nullptr;
};

}  // namespace strandway
