/*
 * Checks the JSON text that the two description functions build from a media item for the plug-in
 * libraries. Variants of a few base items go into one table, each with the function to call and
 * the complete text wanted. Whole strings are compared, so key order, spacing and escaping count
 * as much as the values.
 */
#include "operations/streamer/plugin_task_description.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "models/base64.h"
#include "models/base64.h"
#include "support/test_records.h"

namespace strandway {
namespace {

// An item with a first chunk, as the resolver gives it for a stream.
rpc::MediaItem StreamItem(const std::string& url, std::map<std::string, std::string> chunk_info) {
  rpc::MediaItem item = testing::TestItem("0b6e2f3c-8f0a-4d4e-9a55-2c1d7e9f4a10");
  item.meta.page = "https://page.example/watch?v=1";
  // Short enough to follow by eye: "abc" becomes "YWJj" in the "savePath" of the rtmp cases, while
  // the segmented cases replace it with a plain path.
  item.meta.path = "abc";
  rpc::MediaChunk chunk;
  chunk.url = url;
  chunk.extend_info = std::move(chunk_info);
  item.chunks.push_back(chunk);
  return item;
}

TEST(PluginTaskDescriptionTest, DescriptionsByteForByte) {
  struct Case {
    const char* name;
    // Holding the function in the case lets both kinds of description share one table and one
    // loop.
    std::function<std::string(const rpc::MediaItem&)> describe;
    rpc::MediaItem item;
    std::string want;
  };
  // The "port" entry is there to be left out: the wanted text has "app" and "playpath" values but
  // no port.
  rpc::MediaItem rtmp = StreamItem(
      "rtmpe://cdn.example/vod", {{"app", "vod"}, {"playpath", "mp4:clip.mp4"}, {"port", "1935"}});
  rpc::MediaItem rtmp_bare = StreamItem("", {});
  // With no chunk to read, the address, "app" and "file" must come out as empty strings, with
  // their keys still present.
  rtmp_bare.chunks.clear();
  rtmp_bare.meta.page = "https://page.example/a&b";

  // The segmented variants below start as copies of this item or of another variant, so a change
  // here reaches all of them.
  rpc::MediaItem hls = StreamItem("https://cdn.example/master.m3u8", {});
  hls.meta.path = "/movies/Clip.mp4";
  rpc::MediaItem hls_headers = hls;
  // Byte order puts "User-Agent" before "referer", because uppercase letters sort before lowercase
  // ones. An item without headers gives null, not an empty object.
  hls_headers.meta.http_headers = {{"referer", "https://page.example/"},
                                   {"User-Agent", "Mozilla/5.0 <X11>"}};
  rpc::MediaItem hls_escaped = hls;
  hls_escaped.meta.page = "https://page.example/watch?v=1&list=2";
  hls_escaped.meta.path = "/movies/Tom & \"Jerry\" <1>.mp4";
  // The record holds the title as base64 and the description must carry it decoded, whereas the
  // path is plain in both.
  hls_escaped.meta.title = EncodeBase64("Tom & \"Jerry\" <1>");
  rpc::MediaItem hls_capped = hls;
  // The generated setter marks the optional settings as present; assigning to a member of
  // `settings` alone would not.
  hls_capped.__set_settings({});
  hls_capped.settings.max_height = 720;
  rpc::MediaItem hls_mp3 = hls;
  hls_mp3.__set_settings({});
  // The mixed case is deliberate input: "Mp3" must come out as "mp3" under "selection".
  hls_mp3.settings.output_format = "Mp3";
  // Copied from the capped item, so it carries both settings: "audio" is added and "height" stays
  // 720.
  rpc::MediaItem hls_m4a = hls_capped;
  hls_m4a.settings.output_format = "M4a";
  rpc::MediaItem hls_bare = hls;
  hls_bare.chunks.clear();
  // The byte 0xff can never occur in UTF-8, so U+FFFD, the bytes ef bf bd, must take its place.
  // The wanted path is an ordinary literal because a raw one would keep the \x escapes as text.
  hls_bare.meta.path = "/movies/\xff.mp4";

  const Case cases[] = {
      {"rtmp: keys in byte order, chunk entries, base64 path", RtmpTaskDescription, rtmp,
       R"({"connection":{"app":"vod","media":"","pageUrl":"https://page.example/watch?v=1",)"
       R"("swfUrl":"","tcUrl":"rtmpe://cdn.example/vod","ttl":"false"},)"
       R"("options":{"savePath":"YWJj","type":"0"},)"
       R"("play":{"file":"mp4:clip.mp4","live":"false","start":"0"},)"
       R"("uuid":"0b6e2f3c-8f0a-4d4e-9a55-2c1d7e9f4a10"})"},
      {"rtmp without a chunk", RtmpTaskDescription, rtmp_bare,
       R"({"connection":{"app":"","media":"","pageUrl":"https://page.example/a\u0026b",)"
       R"("swfUrl":"","tcUrl":"","ttl":"false"},)"
       R"("options":{"savePath":"YWJj","type":"0"},)"
       R"("play":{"file":"","live":"false","start":"0"},)"
       R"("uuid":"0b6e2f3c-8f0a-4d4e-9a55-2c1d7e9f4a10"})"},
      {"segmented without headers", HopperTaskDescription, hls,
       R"({"headers":null,"pageurl":"https://page.example/watch?v=1","path":"/movies/Clip.mp4",)"
       R"("selection":{"bitrate":"best"},"title":"","url":"https://cdn.example/master.m3u8",)"
       R"("uuid":"0b6e2f3c-8f0a-4d4e-9a55-2c1d7e9f4a10"})"},
      {"segmented, capped at 720 lines", HopperTaskDescription, hls_capped,
       R"({"headers":null,"pageurl":"https://page.example/watch?v=1","path":"/movies/Clip.mp4",)"
       R"("selection":{"bitrate":"best","height":720},"title":"","url":"https://cdn.example/master.m3u8",)"
       R"("uuid":"0b6e2f3c-8f0a-4d4e-9a55-2c1d7e9f4a10"})"},
      {"segmented, audio as MP3", HopperTaskDescription, hls_mp3,
       R"({"headers":null,"pageurl":"https://page.example/watch?v=1","path":"/movies/Clip.mp4",)"
       R"("selection":{"audio":"mp3","bitrate":"best"},"title":"","url":"https://cdn.example/master.m3u8",)"
       R"("uuid":"0b6e2f3c-8f0a-4d4e-9a55-2c1d7e9f4a10"})"},
      {"segmented, audio as M4A: the cap stays", HopperTaskDescription, hls_m4a,
       R"({"headers":null,"pageurl":"https://page.example/watch?v=1","path":"/movies/Clip.mp4",)"
       R"("selection":{"audio":"m4a","bitrate":"best","height":720},"title":"",)"
       R"("url":"https://cdn.example/master.m3u8",)"
       R"("uuid":"0b6e2f3c-8f0a-4d4e-9a55-2c1d7e9f4a10"})"},
      {"segmented with two headers, names in byte order", HopperTaskDescription, hls_headers,
       R"({"headers":{"User-Agent":"Mozilla/5.0 \u003cX11\u003e","referer":"https://page.example/"},)"
       R"("pageurl":"https://page.example/watch?v=1","path":"/movies/Clip.mp4",)"
       R"("selection":{"bitrate":"best"},"title":"","url":"https://cdn.example/master.m3u8",)"
       R"("uuid":"0b6e2f3c-8f0a-4d4e-9a55-2c1d7e9f4a10"})"},
      {"segmented: ampersands, angle brackets and quotes escaped", HopperTaskDescription,
       hls_escaped,
       R"({"headers":null,"pageurl":"https://page.example/watch?v=1\u0026list=2",)"
       R"("path":"/movies/Tom \u0026 \"Jerry\" \u003c1\u003e.mp4",)"
       R"("selection":{"bitrate":"best"},"title":"Tom \u0026 \"Jerry\" \u003c1\u003e","url":"https://cdn.example/master.m3u8",)"
       R"("uuid":"0b6e2f3c-8f0a-4d4e-9a55-2c1d7e9f4a10"})"},
      {"segmented without a chunk, a path that is not UTF-8", HopperTaskDescription, hls_bare,
       R"({"headers":null,"pageurl":"https://page.example/watch?v=1",)"
       "\"path\":\"/movies/\xef\xbf\xbd.mp4\","
       R"("selection":{"bitrate":"best"},"title":"","url":"",)"
       R"("uuid":"0b6e2f3c-8f0a-4d4e-9a55-2c1d7e9f4a10"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.describe(c.item), c.want);
  }
}

}  // namespace
}  // namespace strandway
