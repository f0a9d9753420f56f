#include "operations/streamer/streamer_factory.h"

#include <fmt/format.h>

#include <utility>

#include "operations/streamer/hopper_streamer.h"
#include "operations/streamer/http_streamer.h"
#include "operations/streamer/media_job_streamer.h"
#include "operations/streamer/media_parts.h"
#include "operations/streamer/rtmp_streamer.h"

namespace strandway {
namespace {

Status NotFound(const std::string& protocol) {
  return Status::Error(fmt::format("Streamer not found for protocol: {}\n", protocol));
}

}  // namespace

Result<StreamerKind> StreamerFactory::KindOf(const std::string& protocol) {
  std::string p = protocol;
  if (p.find("m3u8") != std::string::npos || p.find("f4m") != std::string::npos) p = "m3u8";
  if (p == "m3u8" || p == "f4m" || p == "dash") return StreamerKind::kHopper;
  if (p == "http" || p == "https") return StreamerKind::kHttp;
  if (p == "rtmp" || p == "rtmpe") return StreamerKind::kRtmp;
  return NotFound(protocol);
}

void StreamerFactory::SetMaker(StreamerKind kind, Maker maker) {
  std::lock_guard lock(mu_);
  makers_[kind] = std::move(maker);
}

Result<std::shared_ptr<Streamer>> StreamerFactory::GetStreamer(
    std::shared_ptr<SharedMediaItem> media) const {
  const std::string protocol = media->Get()->protocol;
  Result<StreamerKind> found_kind = KindOf(protocol);
  if (!found_kind.ok()) return found_kind.status();
  StreamerKind kind = found_kind.value();
  if (kind == StreamerKind::kHttp && NeedsMediaJob(*media->Get())) kind = StreamerKind::kMediaJob;
  Maker maker;
  {
    std::lock_guard lock(mu_);
    auto found = makers_.find(kind);
    if (found != makers_.end()) maker = found->second;
  }
  // Made outside the lock: a maker is another component's code.
  std::shared_ptr<Streamer> streamer = maker ? maker(std::move(media)) : nullptr;
  if (!streamer) return NotFound(protocol);
  return streamer;
}

StreamerFactory& GetStreamerFactory() {
  static auto* factory = [] {
    auto* made = new StreamerFactory();
    made->SetMaker(StreamerKind::kHttp, [](std::shared_ptr<SharedMediaItem> media) {
      return std::make_shared<HttpStreamer>(std::move(media));
    });
    made->SetMaker(StreamerKind::kMediaJob, [](std::shared_ptr<SharedMediaItem> media) {
      return std::make_shared<MediaJobStreamer>(std::move(media));
    });
    made->SetMaker(StreamerKind::kHopper,
                   [](auto media) { return std::make_shared<HopperStreamer>(std::move(media)); });
    made->SetMaker(StreamerKind::kRtmp,
                   [](auto media) { return std::make_shared<RtmpStreamer>(std::move(media)); });
    return made;
  }();
  return *factory;
}

}  // namespace strandway
