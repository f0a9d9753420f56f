#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/status.h"
#include "operations/streamer/shared_media_item.h"
#include "operations/streamer/streamer.h"

namespace strandway {

// The kinds of concrete streamer, each serving a family of protocols.
enum class StreamerKind {
  kHttp,  // "http", "https"
  // "http", "https" items whose file is made from what is downloaded: a
  // video and an audio stream to merge, or audio to convert (NeedsMediaJob)
  kMediaJob,
  kHopper,  // segmented streams: any protocol containing "m3u8" or "f4m"
  kRtmp,    // "rtmp", "rtmpe"
};

// Picks the concrete streamer for an item's protocol. Which kind serves which
// protocol is fixed here; how a kind is made is registered with SetMaker by
// the component that implements it, so that this file names no concrete
// streamer and tests can make fakes. Thread-safe.
class StreamerFactory {
 public:
  // Makes a streamer whose record (GetMedia) is `media` itself, shared and
  // never copied or replaced, as BaseStreamer keeps it; null when it cannot.
  using Maker = std::function<std::shared_ptr<Streamer>(std::shared_ptr<SharedMediaItem> media)>;

  StreamerFactory() = default;
  StreamerFactory(const StreamerFactory&) = delete;
  StreamerFactory& operator=(const StreamerFactory&) = delete;

  // The kind that serves `protocol`. The comparison is exact and
  // case-sensitive, after one step: a protocol that contains "m3u8" or "f4m"
  // anywhere counts as "m3u8". Any other protocol fails with
  // "Streamer not found for protocol: <protocol>\n", naming the protocol as
  // given.
  static Result<StreamerKind> KindOf(const std::string& protocol);

  // Makes streamers of `kind` with `maker` from now on, in place of any
  // maker registered before.
  void SetMaker(StreamerKind kind, Maker maker);

  // A new streamer for the item in `media`, chosen by the item's protocol
  // (kMediaJob in place of kHttp for an item that needs it), with `media` as
  // its record. Fails with KindOf's error when no kind serves
  // the protocol or no maker is registered for the kind.
  Result<std::shared_ptr<Streamer>> GetStreamer(std::shared_ptr<SharedMediaItem> media) const;

 private:
  mutable std::mutex mu_;
  std::map<StreamerKind, Maker> makers_;  // guarded by mu_
};

// The process-wide factory, created with the engine's own streamers on first
// use.
StreamerFactory& GetStreamerFactory();

}  // namespace strandway
