/*
 * Checks the two steps from a media record to its streamer: the protocol selects a kind, and the
 * maker registered for that kind builds the object. The first test covers the mapping alone, the
 * second uses a fresh factory with makers of its own, and the last uses the program's common
 * factory with the makers it already has. A failure at either step is reported with the same
 * message, which names the protocol and ends in a newline.
 */
#include "operations/streamer/streamer_factory.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "operations/streamer/base_streamer.h"
#include "operations/streamer/http_streamer.h"
#include "operations/streamer/media_job_streamer.h"
#include "operations/streamer/media_parts.h"
#include "support/test_records.h"

namespace strandway {
namespace {

TEST(StreamerFactoryTest, ChoosesTheKindByProtocol) {
  struct Case {
    std::string protocol;
    StreamerKind kind;  // when `error` is empty
    std::string error;
  };
  // Matching is exact, so "HTTP" is refused where "http" is served. "rtsp", "torrent" and "hls"
  // have plug-in libraries in the plug-in table and still get no streamer. The {} in the error
  // rows is only a filler and is not compared.
  const Case cases[] = {
      {"http", StreamerKind::kHttp, ""},
      {"https", StreamerKind::kHttp, ""},
      {"m3u8", StreamerKind::kHopper, ""},
      {"f4m", StreamerKind::kHopper, ""},
      {"dash", StreamerKind::kHopper, ""},
      {"m3u8_native", StreamerKind::kHopper, ""},
      {"http_dash_segments+f4m", StreamerKind::kHopper, ""},
      {"rtmp", StreamerKind::kRtmp, ""},
      {"rtmpe", StreamerKind::kRtmp, ""},
      {"HTTP", {}, "Streamer not found for protocol: HTTP\n"},
      {"M3U8", {}, "Streamer not found for protocol: M3U8\n"},
      {"rtsp", {}, "Streamer not found for protocol: rtsp\n"},
      {"torrent", {}, "Streamer not found for protocol: torrent\n"},
      {"hls", {}, "Streamer not found for protocol: hls\n"},
      {"", {}, "Streamer not found for protocol: \n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    Result<StreamerKind> kind = StreamerFactory::KindOf(c.protocol);
    if (c.error.empty()) {
      ASSERT_TRUE(kind.ok()) << kind.status().message();
      EXPECT_EQ(kind.value(), c.kind);
    } else {
      ASSERT_FALSE(kind.ok());
      EXPECT_EQ(kind.status().message(), c.error);
    }
  }
}

// Gives the test's maker something concrete to build: the inherited constructor takes the shared
// record, and the two overrides do nothing, so no transfer starts.
class IdleStreamer : public BaseStreamer {
 public:
  using BaseStreamer::BaseStreamer;
  void Start() override {}
  void Pause() override {}
};

TEST(StreamerFactoryTest, MakesTheRegisteredStreamerOnTheSharedRecord) {
  StreamerFactory factory;
  auto record = std::make_shared<SharedMediaItem>(testing::TestResolvedItem("a", "https"));
  // The protocol "https" does have a kind, but a new factory has no maker for it, and that alone
  // must be an error.
  Result<std::shared_ptr<Streamer>> none = factory.GetStreamer(record);
  ASSERT_FALSE(none.ok()) << "nothing registered for the kind";
  EXPECT_EQ(none.status().message(), "Streamer not found for protocol: https\n");

  int made = 0;
  factory.SetMaker(StreamerKind::kHttp, [&](std::shared_ptr<SharedMediaItem> media) {
    ++made;
    return std::make_shared<IdleStreamer>(std::move(media));
  });
  Result<std::shared_ptr<Streamer>> streamer = factory.GetStreamer(record);
  ASSERT_TRUE(streamer.ok()) << streamer.status().message();
  // Compares the pointers, not the contents: a later change to the record must be seen by the
  // streamer as well.
  EXPECT_EQ(streamer.value()->GetMedia(), record) << "the record is shared, not copied";
  EXPECT_EQ(streamer.value()->GetUUID(), "a");

  // A protocol no kind serves never reaches a maker.
  record->Set(testing::TestResolvedItem("a", "rtsp"));
  // The same record now holds another protocol, so the factory has to read it anew at each
  // request. The count stays at 1 from the https request.
  EXPECT_FALSE(factory.GetStreamer(record).ok());
  EXPECT_EQ(made, 1);

  // A maker that cannot make its streamer.
  factory.SetMaker(StreamerKind::kHttp, [](auto) { return nullptr; });
  record->Set(testing::TestResolvedItem("a", "http"));
  // The second SetMaker replaced the counting maker. Its null pointer must come out as an error,
  // not as a successful result holding null.
  EXPECT_EQ(factory.GetStreamer(record).status().message(),
            "Streamer not found for protocol: http\n");
}

TEST(StreamerFactoryTest, AnHttpItemWhoseFileIsMadeFromItsDownloadsGetsTheMediaJobStreamer) {
  auto plain = testing::TestResolvedItem("a", "https");
  // Each variant starts as a copy of the plain item and changes one thing, so a wrong choice
  // points at its cause: the pair has chunks with a video and an audio role, the others an output
  // format.
  auto pair = plain;
  rpc::MediaChunk video, audio;
  video.extend_info[kChunkRole] = kVideoRole;
  audio.extend_info[kChunkRole] = kAudioRole;
  pair.chunks = {video, audio};
  auto mp3 = plain;
  mp3.settings.output_format = "Mp3";
  auto m4a = plain;
  m4a.settings.output_format = "M4a";
  auto mp4 = plain;
  // Asking for Mp4 does not by itself call for the media job, unlike Mp3 and M4a.
  mp4.settings.output_format = "Mp4";
  struct Case {
    rpc::MediaItem item;
    bool media_job;
  };
  for (const Case& c :
       {Case{plain, false}, Case{mp4, false}, Case{pair, true}, Case{mp3, true}, Case{m4a, true}}) {
    Result<std::shared_ptr<Streamer>> made =
        GetStreamerFactory().GetStreamer(std::make_shared<SharedMediaItem>(c.item));
    ASSERT_TRUE(made.ok()) << made.status().message();
    // Both casts are tested because one alone would not show that the kinds exclude each other:
    // for each item exactly one of them may succeed.
    const bool is_media_job = dynamic_cast<MediaJobStreamer*>(made.value().get()) != nullptr;
    const bool is_http = dynamic_cast<HttpStreamer*>(made.value().get()) != nullptr;
    EXPECT_EQ(is_media_job, c.media_job) << c.item.settings.output_format << c.item.chunks.size();
    EXPECT_EQ(is_http, !c.media_job);
  }
}

}  // namespace
}  // namespace strandway
