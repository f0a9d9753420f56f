#include "operations/media_refresh.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "models/base64.h"
#include "models/media_database.h"
#include "support/canned_http_server.h"
#include "support/engine_process.h"
#include "support/library_fixture.h"
#include "support/test_records.h"

namespace strandway {
namespace {

using rpc::DownloaderStatus;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::TestItem;
namespace fs = std::filesystem;

// The resolver's description of one video.
std::string VideoJson(const std::string& title, const std::string& url = "https://cdn.example/v",
                      const std::string& formats = "[]") {
  // The title goes in as base64 and the length as a quoted string, the forms in which the refresh
  // takes them. The url and formats arguments are pasted in unescaped, so url must need no JSON
  // escaping and formats must be a complete JSON array.
  std::ostringstream json;
  json << R"({"uuid": "u", "title": ")" << EncodeBase64(title)
       << R"(", "page": "https://page.example/v", "thumbnail": "https://img.example/t.jpg",)"
       << R"( "formats": )" << formats << R"(, "best-format": {"extension": ".mp4", "url": ")"
       << url << R"(", "length": "1000"}})";
  return json.str();
}

// Stored titles are base64. Text that does not decode gives a marker instead of reaching value()
// on a failed result, so a comparison fails with a readable message.
std::string Title(const rpc::MediaItem& item) {
  Result<std::string> title = DecodeBase64(item.meta.title);
  return title.ok() ? title.value() : "<not base64>";
}

// Adds bare records and a resolver log to the library fixture. The log path is built from dir(),
// which works in a member initializer because the base class is constructed first.
class MediaRefreshTest : public testing::LibraryFixture {
 protected:
  // A bare top-level item for `page`, as an added page address is stored.
  void AddBare(const std::string& uuid, const std::string& page,
               const std::string& output_format = "") {
    rpc::MediaItem item = TestItem(uuid);
    item.meta.page = page;
    item.settings.output_format = output_format;
    // A failed assertion here leaves this helper but not the calling test, which then goes on
    // without the record.
    ASSERT_TRUE(GetMediaDatabase().AddMediaItem(item).ok());
  }
  // Returns the log's lines in the order written. A log that was not created gives an empty
  // vector, so callers check the size before they index.
  std::vector<std::string> ResolverLog() {
    std::vector<std::string> lines;
    std::ifstream in(log_path_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  // Has to run before the refresh whose resolver runs are to be counted, since the path is handed
  // over through the environment.
  void LogResolverRuns() { ::setenv("STRANDWAY_RESOLVER_LOG", log_path_.c_str(), 1); }

  std::string log_path_ = dir() + "/resolver.log";
};

TEST_F(MediaRefreshTest, BareItemBecomesTheResolvedItem) {
  AddBare("i1", Page("print", VideoJson("Clip")));
  ::testing::internal::CaptureStdout();  // the conversion names the protocol
  ASSERT_TRUE(RefreshMediaItem("i1").ok());
  ::testing::internal::GetCapturedStdout();

  rpc::MediaItem item = StoredItem("i1");
  EXPECT_EQ(Title(item), "Clip");
  // The file name comes from the title and the best format's extension, \"Clip\" plus \".mp4\",
  // while the thumbnail is named after the uuid.
  EXPECT_EQ(item.meta.path, movies() + "/Clip.mp4");
  EXPECT_EQ(item.meta.thumb_path, movies() + "/thumbnails/i1.jpg");
  // With an empty formats array the best format is what remains to download, as one chunk; its
  // length \"1000\" has become a number.
  ASSERT_EQ(item.chunks.size(), 1u);
  EXPECT_EQ(item.chunks[0].url, "https://cdn.example/v");
  EXPECT_EQ(item.chunks[0].length, 1000);
  EXPECT_TRUE(IsParsed(item));
}

TEST_F(MediaRefreshTest, FailuresAreRecordedOnTheRecord) {
  struct Case {
    const char* name;
    std::string page;
    // The call's result and the record are separate: a resolver that fails still gives a
    // successful return, with the failure found on the record alone.
    bool returns_error;
    std::string reason;  // a part of the recorded reason
  };
  const std::vector<Case> cases = {
      {"resolver fails", Page("fail", VideoJson("Clip")), false, "video parse failed!"},
      {"resolver hangs up with garbage", Page("garbage"), true, "parse error"},
      {"page reports an error", Page("print", R"({"uuid": "u", "error": "Private video"})"), true,
       "Private video"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new uuid for each case, i1 to i3, so an error recorded by an earlier case cannot satisfy a
    // later one.
    const std::string uuid = "i" + std::to_string(++n);
    AddBare(uuid, c.page);
    EXPECT_EQ(RefreshMediaItem(uuid).ok(), !c.returns_error);
    rpc::MediaItem item = StoredItem(uuid);
    EXPECT_EQ(item.status, DownloaderStatus::ERRORS);
    EXPECT_THAT(item.meta.extend_info["error"], HasSubstr(c.reason));
  }
  // Lists record failures the same way.
  rpc::MediaList list = testing::TestList("l1");
  list.meta.page = Page("fail");
  ASSERT_TRUE(GetMediaDatabase().AddMediaList(list, {}).ok());
  // The same function accepts a list's uuid, and as with the first case above the call succeeds
  // although the list ends in the error state.
  EXPECT_TRUE(RefreshMediaItem("l1").ok());
  EXPECT_EQ(StoredList("l1").status, DownloaderStatus::ERRORS);
  EXPECT_EQ(StoredList("l1").meta.extend_info["error"], "video parse failed!");
}

TEST_F(MediaRefreshTest, BatchRefreshesOneRecordAfterAnother) {
  LogResolverRuns();
  AddBare("a", Page("slow", VideoJson("A")));
  AddBare("c", Page("slow", VideoJson("C")));
  ::testing::internal::CaptureStdout();
  // The uuid in the middle has no record. It must neither stop the batch nor start a resolver, so
  // \"c\" is still refreshed and the log holds two lines for each of two runs.
  RefreshMediaItems({"a", "unknown", "c"});
  ::testing::internal::GetCapturedStdout();

  std::vector<std::string> runs = ResolverLog();
  ASSERT_EQ(runs.size(), 4u);
  EXPECT_THAT(runs[0], HasSubstr("start")) << runs[0];
  EXPECT_THAT(runs[1], HasSubstr("end"));
  // Cutting \"start \" (6 characters) and \"end \" (4) leaves what identifies the run. Equal rests
  // mean that the second line closes the first run; overlapping runs would put another start
  // there.
  EXPECT_EQ(runs[0].substr(6), runs[1].substr(4)) << "the first run ends before the next";
  EXPECT_THAT(runs[2], HasSubstr("start"));
  EXPECT_THAT(runs[3], HasSubstr("end"));
  EXPECT_TRUE(IsParsed(StoredItem("a")));
  EXPECT_TRUE(IsParsed(StoredItem("c")));
}

TEST_F(MediaRefreshTest, ThumbnailIsWhateverImageTheServerAnswers) {
  const std::string jpeg = "\xFF\xD8\xFF\xE0" + std::string(100000, 'j');
  const std::string placeholder = "GIF89a" + std::string(100, 'g');
  testing::CannedHttpServer server(
      {{"/missing.jpg", {404, placeholder}}, {"/thumb.jpg", {200, jpeg}}});
  ASSERT_TRUE(server.ready());
  struct Case {
    const char* uuid;
    std::string thumbnail;
    std::string want;  // file contents; empty: no file
  };
  const std::vector<Case> cases = {
      {"error-image", server.Url("/missing.jpg"), placeholder},
      {"image", server.Url("/thumb.jpg"), jpeg},
      {"short", "http", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    rpc::MediaItem item = TestItem(c.uuid);
    item.thumbnail = c.thumbnail;
    item.meta.thumb_path = movies() + "/thumbs/" + c.uuid + ".jpg";
    ASSERT_TRUE(GetMediaDatabase().AddMediaItem(item).ok());
    size_t updates = recorder_.OfType("media.update").size();

    ASSERT_TRUE(RefreshMediaItemThumbnail(c.uuid).ok());
    EXPECT_EQ(testing::ReadFile(item.meta.thumb_path), c.want);
    if (!c.want.empty()) {
      EXPECT_TRUE(recorder_.WaitUntil([&](const std::vector<Event>& events) {
        return std::count_if(events.begin(), events.end(), [](const Event& event) {
                 return event.Type == "media.update";
               }) > static_cast<long>(updates);
      })) << "the record is saved so that front ends show the image";
    }
  }
  EXPECT_EQ(server.requests(), 2);
  EXPECT_FALSE(fs::exists(movies() + "/thumbs/image.jpg.part"));
}

// A page can name anything as its thumbnail: an error page, or a body beyond
// any image (an endless one is cut at the same bound). Nothing of it is
// kept, the older image stays, and the log says why.
TEST_F(MediaRefreshTest, ThumbnailThatIsNoImageOrTooLargeIsNotKept) {
  std::string huge = "\x89PNG\r\n\x1A\n";
  huge.resize(kThumbnailMostBytes + 1, 'p');
  testing::CannedHttpServer server(
      {{"/page.jpg", {404, "<html>no such image</html>"}}, {"/huge.png", {200, huge}}});
  ASSERT_TRUE(server.ready());
  struct Case {
    const char* uuid;
    const char* path;
    const char* why;
  };
  const Case cases[] = {
      {"page", "/page.jpg", "the body is not an image (it starts with 3c 68 74 6d 6c 3e 6e 6f)"},
      {"huge", "/huge.png", "the body is longer than 16777216 bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    rpc::MediaItem item = TestItem(c.uuid);
    item.thumbnail = server.Url(c.path);
    item.meta.thumb_path = movies() + "/thumbs/" + c.uuid + ".jpg";
    fs::create_directories(movies() + "/thumbs");
    std::ofstream(item.meta.thumb_path) << "old image";
    ASSERT_TRUE(GetMediaDatabase().AddMediaItem(item).ok());

    ::testing::internal::CaptureStderr();
    Status refreshed = RefreshMediaItemThumbnail(c.uuid);
    const std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(refreshed.message(), c.why);
    EXPECT_THAT(log, HasSubstr("RefreshMediaItemThumbnail read body"));
    EXPECT_THAT(log, HasSubstr(c.why));
    EXPECT_EQ(testing::ReadFile(item.meta.thumb_path), "old image");
    EXPECT_FALSE(fs::exists(item.meta.thumb_path + ".part"));
  }
}

TEST_F(MediaRefreshTest, FailedThumbnailKeepsTheOldImage) {
  rpc::MediaItem item = TestItem("i1");
  // Port 1 on the loopback address normally has no listener, so the download fails at connecting.
  // The old image can survive only if nothing touches the target file before the new data is
  // there.
  item.thumbnail = "http://127.0.0.1:1/t.jpg";
  item.meta.thumb_path = dir() + "/t.jpg";
  std::ofstream(item.meta.thumb_path) << "old image";
  ASSERT_TRUE(GetMediaDatabase().AddMediaItem(item).ok());
  EXPECT_FALSE(RefreshMediaItemThumbnail("i1").ok());
  EXPECT_EQ(testing::ReadFile(item.meta.thumb_path), "old image");
}

TEST_F(MediaRefreshTest, ExpiredItemGetsNewAddressesAndKeepsItsPlace) {
  // An audio format beside the best format, whose url is set to \"x\" below. The \"Mp3\" output
  // setting has to pick the audio address, so a wrong choice would show as \"x\".
  const std::string formats =
      R"([{"extension": ".m4a", "url": "https://cdn.example/audio", "length": "7"}])";
  AddBare("i1", Page("print", VideoJson("Old")), "Mp3");
  ::testing::internal::CaptureStdout();
  ASSERT_TRUE(RefreshMediaItem("i1").ok());
  ASSERT_TRUE(GetMediaDatabase()
                  .UpdateMedia("i1",
                               [&](Media& media) {
                                 auto& item = std::get<rpc::MediaItem>(media);
                                 item.status = DownloaderStatus::DOWNLOADING;
                                 item.meta.page = Page("print", VideoJson("New", "x", formats));
                                 return true;
                               })
                  .ok());
  // Taken after the update, so it holds the DOWNLOADING status and the paths from the first
  // resolve. The refresh must replace title and addresses but leave these, since a download may
  // already be writing to that path.
  const rpc::MediaItem before = StoredItem("i1");

  ASSERT_TRUE(RefreshMediaItemExpired("i1").ok());
  ::testing::internal::GetCapturedStdout();
  rpc::MediaItem after = StoredItem("i1");
  EXPECT_EQ(Title(after), "New");
  EXPECT_EQ(after.chunks.at(0).url, "https://cdn.example/audio");
  EXPECT_EQ(after.extension, ".mp3");
  EXPECT_EQ(after.meta.path, before.meta.path);
  EXPECT_EQ(after.meta.thumb_path, before.meta.thumb_path);
  EXPECT_EQ(after.status, DownloaderStatus::DOWNLOADING);
  EXPECT_EQ(after.settings, before.settings);
  EXPECT_EQ(after.meta.time, before.meta.time);

  // A page that now describes a playlist changes nothing.
  ASSERT_TRUE(GetMediaDatabase()
                  .UpdateMedia("i1",
                               [&](Media& media) {
                                 GetMeta(media)->page =
                                     Page("print", R"({"uuid": "u", "title": "", "page": "p",
                                                  "entries": [{"page": "https://e.example/1"}]})");
                                 return true;
                               })
                  .ok());
  // Comparing whole records shows that no field moved, although the call reports success for the
  // playlist page.
  const rpc::MediaItem unchanged = StoredItem("i1");
  ASSERT_TRUE(RefreshMediaItemExpired("i1").ok());
  EXPECT_EQ(StoredItem("i1"), unchanged);
  EXPECT_FALSE(RefreshMediaItemExpired("unknown").ok());
}

}  // namespace
}  // namespace strandway
