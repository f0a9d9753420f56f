/*
 * Checks the string helpers that turn an HTTP answer or an address into a file name, a media kind
 * or a title. The tests need no network or disk: they hand literal headers, types and URLs to the
 * helpers and compare what comes back. Tables of cases set the input as the trace, so that a
 * failing row names itself. LastPathSegment and SplitFileName are tested as a chain, the result of
 * the first being the input of the second.
 */
#include "resolver/media_naming.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

namespace strandway::resolver {
namespace {

TEST(MediaNamingTest, FileNameFromDisposition) {
  struct Case {
    const char* header;
    // nullopt means that the header gives no usable name. An empty or ".." filename counts as
    // none, so callers never get an empty string to write to.
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {"attachment; filename=\"clip.mp4\"", "clip.mp4"},
      {"attachment; filename=clip.mp4", "clip.mp4"},
      {"inline; FILENAME = \"a; b.mp4\"", "a; b.mp4"},
      {"attachment; filename=\"say \\\"hi\\\".mp4\"", "say \"hi\".mp4"},
      // The encoded form wins, wherever it stands.
      {"attachment; filename*=UTF-8''caf%C3%A9%20night.mp4; filename=\"cafe.mp4\"",
       "caf\xC3\xA9 night.mp4"},
      {"attachment; filename=\"cafe.mp4\"; filename*=UTF-8''caf%C3%A9.mp4", "caf\xC3\xA9.mp4"},
      // A name never leads out of the folder it is written to.
      {"attachment; filename=\"../../etc/passwd\"", "passwd"},
      {"attachment; filename=\"C:\\\\temp\\\\x.mp4\"", "x.mp4"},
      {"attachment; filename=\"..\"", std::nullopt},
      {"attachment; filename=\"\"", std::nullopt},
      {"attachment", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(FileNameFromDisposition(c.header), c.name);
  }
}

TEST(MediaNamingTest, LastPathSegmentAndSplit) {
  struct Case {
    const char* url;
    const char* segment;
    const char* stem;
    // Keeps its dot, and is empty when there is none, so that stem plus extension gives back the
    // segment.
    const char* extension;
  };
  // Query and fragment are cut off and percent codes decoded: "100%25.mp3" becomes "100%.mp3",
  // while "%zz" is no hex pair and stays as it stands. A dot that opens or ends the name starts no
  // extension.
  const Case cases[] = {
      {"http://host/media/clip.mp4", "clip.mp4", "clip", ".mp4"},
      {"https://host/a/b/My%20Clip.final.webm?token=x#t=10", "My Clip.final.webm", "My Clip.final",
       ".webm"},
      {"http://host/download", "download", "download", ""},
      {"http://host/dir/", "", "", ""},
      {"http://host", "", "", ""},
      {"http://host/.hidden", ".hidden", ".hidden", ""},
      {"http://host/name.", "name.", "name.", ""},
      {"http://host/100%25.mp3", "100%.mp3", "100%", ".mp3"},
      {"http://host/bad%zzname.mp4", "bad%zzname.mp4", "bad%zzname", ".mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const std::string segment = LastPathSegment(c.url);
    EXPECT_EQ(segment, c.segment);
    NameParts parts = SplitFileName(segment);
    EXPECT_EQ(parts.stem, c.stem);
    EXPECT_EQ(parts.extension, c.extension);
  }
}

TEST(MediaNamingTest, KindsOfAnswer) {
  EXPECT_EQ(MediaType("Text/HTML; charset=utf-8"), "text/html");
  EXPECT_TRUE(IsMediaType("video/mp4"));
  EXPECT_TRUE(IsMediaType("audio/x-unknown"));
  EXPECT_FALSE(IsMediaType("text/html"));
  EXPECT_FALSE(IsMediaType("application/rss+xml"));
  EXPECT_TRUE(IsUntypedContent(""));
  EXPECT_TRUE(IsUntypedContent("application/octet-stream"));
  EXPECT_FALSE(IsUntypedContent("text/plain"));
  EXPECT_TRUE(IsMediaExtension(".MKV"));
  EXPECT_TRUE(IsMediaExtension(".m4a"));
  EXPECT_FALSE(IsMediaExtension(".zip"));
  // The dot belongs to the extension, in the form SplitFileName returns it.
  EXPECT_FALSE(IsMediaExtension("mp4"));
  EXPECT_TRUE(IsHlsType("application/vnd.apple.mpegurl"));
  EXPECT_TRUE(IsHlsType("application/x-mpegurl"));
  EXPECT_TRUE(IsHlsAddress("https://cdn/live/INDEX.M3U8?sig=1"));
  // Only the end of the path counts, in either case and without the query.
  EXPECT_FALSE(IsHlsAddress("https://cdn/live/index.m3u8.mp4"));
  EXPECT_TRUE(IsDashType("application/dash+xml"));
  EXPECT_FALSE(IsDashType("application/xml"));
  EXPECT_TRUE(IsDashAddress("https://cdn/vod/Manifest.MPD?token=1#t=5"));
  EXPECT_FALSE(IsDashAddress("https://cdn/vod/manifest.mpd/init.mp4"));
  EXPECT_EQ(ExtensionForType("video/mp4"), ".mp4");
  EXPECT_EQ(ExtensionForType("audio/mpeg"), ".mp3");
  EXPECT_EQ(ExtensionForType("application/octet-stream"), "");
}

TEST(MediaNamingTest, PlaylistTitle) {
  struct Case {
    const char* url;
    const char* title;
  };
  // "index" and "master" say nothing about the content, so the folder above names the playlist.
  const Case cases[] = {
      {"https://cdn/shows/Episode%201.m3u8", "Episode 1"},
      {"https://cdn/shows/episode-1/index.m3u8", "episode-1"},
      {"https://cdn/shows/episode-1/Master.m3u8?x=1", "episode-1"},
      {"https://cdn/playlist.m3u8", "playlist"},
      {"https://cdn/", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(PlaylistTitle(c.url), c.title);
  }
}

}  // namespace
}  // namespace strandway::resolver
