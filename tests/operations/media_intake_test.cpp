/*
 * Drives the step that merges what a resolver found into a record already in the media database,
 * and checks the paths, chunks, status and titles that come out. Most tests follow one path: store
 * a record with Original, pass a resolved item or list to HandleMediaItem or HandleMediaList under
 * the stored identifier, then read the record back. fixBySettings is also called directly, to
 * check the choice of format without database or disk. The database and the movie folder are
 * shared by the cases inside a test, so names taken by an earlier case count for the later ones,
 * and the order of some tables matters.
 */
#include "operations/media_intake.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "models/base64.h"
#include "models/media_database.h"
#include "models/reserved_file.h"
#include "support/library_fixture.h"
#include "support/test_records.h"

namespace strandway {
namespace {

using rpc::DownloaderStatus;
using ::testing::EndsWith;
using testing::TestItem;
using testing::TestList;
namespace fs = std::filesystem;

// A resolved item as the conversion gives it: a title, an extension and one
// chunk; no identity yet.
rpc::MediaItem Resolved(const std::string& title, const std::string& extension = ".mp4") {
  rpc::MediaItem item = NewMediaItem();
  // An identifier no stored record has, so that a test can tell whether the intake wrongly let the
  // resolver's identity through.
  item.meta.uuid = "resolved-uuid";
  // Titles travel Base64-encoded in the records; file names are built from the decoded text.
  item.meta.title = EncodeBase64(title);
  item.extension = extension;
  item.chunks.emplace_back().url = "https://cdn.example/video";
  // Marks the settings as not given, so the output format that counts in an intake is the one in
  // the stored record.
  item.__isset.settings = false;
  return item;
}

// The record as it stands before its intake: identity, time, page and settings are its own, and
// the intake has to carry them over. Lists start from such an item too, since HandleMediaList
// turns the stored item into a list.
rpc::MediaItem Original(const std::string& uuid, const std::string& parent = "",
                        const std::string& output_format = "Mp4") {
  rpc::MediaItem item = TestItem(uuid, parent);
  // A fixed time that the tests expect back unchanged, which shows that the intake does not stamp
  // the record anew.
  item.meta.time = "2026-12-01 10:00:00 +0000 UTC";
  item.meta.page = "https://page.example/" + uuid;
  item.settings.output_format = output_format;
  return item;
}

// Three formats: another extension, then two ".m4a" ones.
constexpr char kFormats[] = R"({"formats": [
    {"extension": ".webm", "url": "https://cdn.example/webm", "length": "1"},
    {"extension": ".m4a", "url": "https://cdn.example/audio-1", "length": "2"},
    {"extension": ".m4a", "url": "https://cdn.example/audio-2", "length": "3"}]})";

class MediaIntakeTest : public testing::LibraryFixture {};

TEST_F(MediaIntakeTest, ItemTakesTheNextFreeNameAndKeepsItsIdentity) {
  fs::create_directories(movies());
  // Both the plain title and its first number are taken, so the search has to go on past one
  // collision: Title.mp4, Title1.mp4, then the free Title2.mp4.
  std::ofstream(movies() + "/Title.mp4") << "taken";
  std::ofstream(movies() + "/Title1.mp4") << "taken";
  ASSERT_TRUE(GetMediaDatabase().AddMediaItem(Original("i1")).ok());

  ASSERT_TRUE(HandleMediaItem("i1", Resolved("Title"), "{}").ok());

  rpc::MediaItem item = StoredItem("i1");
  EXPECT_EQ(item.meta.path, movies() + "/Title2.mp4");
  // The name is held by the empty unfinished file; nothing lies at the
  // path until the file is whole.
  EXPECT_FALSE(fs::exists(item.meta.path));
  // Asserted rather than expected, because fs::file_size on the next line throws when the file is
  // missing.
  ASSERT_TRUE(fs::exists(item.meta.path + ".part"));
  EXPECT_EQ(fs::file_size(item.meta.path + ".part"), 0u);
  // The thumbnail is named after the record's identifier, not the title, so it needs no number of
  // its own.
  EXPECT_EQ(item.meta.thumb_path, movies() + "/thumbnails/i1.jpg");
  EXPECT_EQ(item.meta.uuid, "i1");
  EXPECT_EQ(item.meta.time, "2026-12-01 10:00:00 +0000 UTC");
  EXPECT_EQ(item.settings.output_format, "Mp4");
  EXPECT_EQ(item.chunks.size(), 1u);
  // The stored record is updated in place; no second record may appear under the identifier the
  // resolver made up.
  EXPECT_EQ(GetMediaDatabase().GetMedia("resolved-uuid").ok(), false);
}

// A link that leads nowhere looks like a free name, but making the file
// through it would make one wherever it points: the item takes the next
// name, and nothing appears at the link's end.
TEST_F(MediaIntakeTest, ALinkThatLeadsNowhereIsATakenName) {
  fs::create_directories(movies());
  const std::string elsewhere = dir() + "/elsewhere.mp4";
  // The target does not exist, so fs::exists, which follows links, would answer false for
  // Title.mp4 and make the name look free.
  fs::create_symlink(elsewhere, movies() + "/Title.mp4");
  ASSERT_TRUE(GetMediaDatabase().AddMediaItem(Original("i1")).ok());

  Status handled = HandleMediaItem("i1", Resolved("Title"), "{}");
  ASSERT_TRUE(handled.ok()) << handled.message();

  EXPECT_EQ(StoredItem("i1").meta.path, movies() + "/Title1.mp4");
  // symlink_status looks at the entry itself. With fs::status, a link to a regular file would pass
  // here as well.
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(movies() + "/Title1.mp4.part")));
  EXPECT_FALSE(fs::exists(fs::symlink_status(elsewhere)));
}

// Runs the choice on bare items first, then once through a whole intake to show that the chosen
// extension also reaches the file's name.
TEST_F(MediaIntakeTest, AudioSettingsPickTheFirstM4aFormat) {
  struct Case {
    const char* name;
    std::string output_format;
    std::string json;
    std::string extension;
    std::vector<std::string> chunk_urls;
  };
  // With "Mp3" the first chunk takes the address of the first ".m4a" format, audio-1, skipping the
  // ".webm" before it and ignoring audio-2 after it. Without usable formats the address stays but
  // the extension still becomes ".mp3". The setting is matched with its case: "mp3" changes
  // nothing.
  const std::vector<Case> cases = {
      {"Mp3 with formats",
       "Mp3",
       kFormats,
       ".mp3",
       {"https://cdn.example/audio-1", "https://cdn.example/second"}},
      {"Mp3 without formats",
       "Mp3",
       "{}",
       ".mp3",
       {"https://cdn.example/video", "https://cdn.example/second"}},
      {"Mp3 with unreadable json",
       "Mp3",
       "not json",
       ".mp3",
       {"https://cdn.example/video", "https://cdn.example/second"}},
      {"Mp4", "Mp4", kFormats, ".mp4", {"https://cdn.example/video", "https://cdn.example/second"}},
      {"lower-case mp3",
       "mp3",
       kFormats,
       ".mp4",
       {"https://cdn.example/video", "https://cdn.example/second"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // fixBySettings changes its argument in place, so each case needs a fresh item.
    rpc::MediaItem item = Resolved("Song");
    // A second chunk shows that the replacement touches the first one alone when the formats carry
    // no codec details.
    item.chunks.emplace_back().url = "https://cdn.example/second";
    item.settings.output_format = c.output_format;
    fixBySettings(item, c.json);
    EXPECT_EQ(item.extension, c.extension);
    std::vector<std::string> urls;
    for (const rpc::MediaChunk& chunk : item.chunks) urls.push_back(chunk.url);
    EXPECT_EQ(urls, c.chunk_urls);
  }

  ASSERT_TRUE(GetMediaDatabase().AddMediaItem(Original("i1", "", "Mp3")).ok());
  // The resolved item brings no settings, so "Mp3" can come from the stored record only. The
  // intake has to apply it before it picks a name, or the path would end in ".mp4".
  ASSERT_TRUE(HandleMediaItem("i1", Resolved("Song"), kFormats).ok());
  rpc::MediaItem item = StoredItem("i1");
  EXPECT_EQ(item.meta.path, movies() + "/Song.mp3");
  EXPECT_EQ(item.chunks.at(0).url, "https://cdn.example/audio-1");
  // The length is a string in the JSON, "2", and a number in the chunk. It has to move together
  // with the address, or the chunk would describe another file.
  EXPECT_EQ(item.chunks.at(0).length, 2);
}

// A page as the default resolver describes it: the chosen pair first, then
// the other forms best first.
constexpr char kPage[] = R"({"formats": [
    {"extension": ".mp4", "url": "https://cdn/v1080", "length": "10", "protocol": "https",
     "vcodec": "avc1.640028", "acodec": "none", "height": 1080, "tbr": 4000},
    {"extension": ".webm", "url": "https://cdn/a-opus", "length": "2", "protocol": "https",
     "vcodec": "none", "acodec": "opus", "tbr": 128},
    {"extension": ".mp4", "url": "https://cdn/v720", "length": "7", "protocol": "https",
     "vcodec": "avc1.4d401f", "acodec": "none", "height": 720, "tbr": 2000},
    {"extension": ".m4a", "url": "https://cdn/a-m4a", "length": "3", "protocol": "https",
     "vcodec": "none", "acodec": "mp4a.40.2", "tbr": 128},
    {"extension": ".m4a", "url": "https://cdn/a-m4a-2", "length": "4", "protocol": "https",
     "vcodec": "none", "acodec": "mp4a.40.2", "tbr": 128},
    {"extension": ".webm", "url": "https://cdn/v480", "length": "5", "protocol": "https",
     "vcodec": "vp8", "acodec": "none", "height": 480, "tbr": 900},
    {"extension": ".mp4", "url": "https://cdn/c360", "length": "6", "protocol": "https",
     "vcodec": "avc1.42001E", "acodec": "mp4a.40.2", "height": 360, "tbr": 600},
    {"extension": ".mp4", "url": "https://cdn/hls-240.m3u8", "length": "0", "protocol": "m3u8",
     "vcodec": "avc1", "acodec": "mp4a", "height": 240, "manifest_url": "https://cdn/master.m3u8"}]})";

// The item the description above converts to: the 1080 lines merged with
// the Opus audio.
rpc::MediaItem ResolvedPair() {
  rpc::MediaItem item = Resolved("Clip");
  item.protocol = "https";
  item.chunks.front().url = "https://cdn/v1080";
  // The role tells the video chunk from the audio chunk of a pair that is to be merged. A file
  // that needs no merging has no role, which the tables below write as an empty string.
  item.chunks.front().extend_info[kChunkRole] = kVideoRole;
  item.chunks.emplace_back().url = "https://cdn/a-opus";
  item.chunks.back().extend_info[kChunkRole] = kAudioRole;
  return item;
}

// Checks how the output format and the height cap replace the resolver's pair with other forms of
// the same page, and when the pair is left as it is.
TEST_F(MediaIntakeTest, SettingsChooseAgainAmongThePagesForms) {
  struct Case {
    const char* name;
    std::string output_format;
    // Zero means no cap: the 1080 line stands in the first two cases.
    int max_height;
    std::string protocol;  // of the item
    std::string want_protocol;
    std::string want_extension;
    // Each chunk's address and role.
    std::vector<std::pair<std::string, std::string>> want_chunks;
  };
  const std::vector<std::pair<std::string, std::string>> unchanged = {
      {"https://cdn/v1080", "video"}, {"https://cdn/a-opus", "audio"}};
  // A cap of 720 drops v1080 and leaves v720 as the highest line. The audio forms all have a rate
  // of 128, so the tie goes to the first ".m4a" one, a-m4a, not to a-opus. A cap of 400 also drops
  // v480, and c360 already holds both tracks, so one chunk is enough. For an item whose protocol
  // is dash or m3u8 the chunks stay, yet "Mp3" still sets the extension.
  const Case cases[] = {
      {"the best video stands", "Mp4", 0, "https", "https", ".mp4", unchanged},
      {"no output format is video", "", 0, "https", "https", ".mp4", unchanged},
      {"a cap of 720: the pair within it, the first .m4a among equal audio",
       "Mp4",
       720,
       "https",
       "https",
       ".mp4",
       {{"https://cdn/v720", "video"}, {"https://cdn/a-m4a", "audio"}}},
      {"a cap of 480: VP8 is merged into Matroska",
       "",
       480,
       "https",
       "https",
       ".mkv",
       {{"https://cdn/v480", "video"}, {"https://cdn/a-m4a", "audio"}}},
      {"a cap of 400: the combined file",
       "Mp4",
       400,
       "https",
       "https",
       ".mp4",
       {{"https://cdn/c360", ""}}},
      {"a cap of 300: the higher stream, from its master",
       "Mp4",
       300,
       "https",
       "m3u8",
       ".mp4",
       {{"https://cdn/master.m3u8", ""}}},
      {"Mp3: the first .m4a one among the best audio, alone",
       "Mp3",
       0,
       "https",
       "https",
       ".mp3",
       {{"https://cdn/a-m4a", ""}}},
      {"M4a: the same, whatever the cap",
       "M4a",
       480,
       "https",
       "https",
       ".m4a",
       {{"https://cdn/a-m4a", ""}}},
      {"a stream's plug-in chooses with the cap", "Mp4", 480, "dash", "dash", ".mp4", unchanged},
      {"a stream's plug-in takes the audio", "Mp3", 0, "m3u8", "m3u8", ".mp3", unchanged},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rpc::MediaItem item = ResolvedPair();
    item.protocol = c.protocol;
    item.settings.output_format = c.output_format;
    item.settings.max_height = c.max_height;
    fixBySettings(item, kPage);
    // The protocol can change with the form: under a cap of 300 only the m3u8 entry is left, so an
    // item that came in as https has to leave as m3u8.
    EXPECT_EQ(item.protocol, c.want_protocol);
    EXPECT_EQ(item.extension, c.want_extension);
    std::vector<std::pair<std::string, std::string>> chunks;
    for (const rpc::MediaChunk& chunk : item.chunks) {
      // The chunk is const and may have no role, so it is looked up with find; a missing role is
      // recorded as an empty string to compare with the table.
      auto role = chunk.extend_info.find(kChunkRole);
      chunks.emplace_back(chunk.url, role != chunk.extend_info.end() ? role->second : "");
    }
    EXPECT_EQ(chunks, c.want_chunks);
  }

  // The file's name follows the choice.
  ASSERT_TRUE(GetMediaDatabase().AddMediaItem(Original("i1", "", "M4a")).ok());
  ASSERT_TRUE(HandleMediaItem("i1", ResolvedPair(), kPage).ok());
  rpc::MediaItem item = StoredItem("i1");
  EXPECT_EQ(item.meta.path, movies() + "/Clip.m4a");
  ASSERT_EQ(item.chunks.size(), 1u);
  // The length belongs to a-m4a, "3" in the description; 10 here would mean that the 1080 line's
  // length was left behind.
  EXPECT_EQ(item.chunks.at(0).length, 3);
}

// A record merged under a list follows the state of that list, for items and for lists inside
// lists. A list that is downloading gives PENDING, so the new entry waits for its turn instead of
// claiming to be running already.
TEST_F(MediaIntakeTest, MergedRecordsTakeTheirListsStatus) {
  struct Case {
    DownloaderStatus::type list_status;
    DownloaderStatus::type want;
  };
  int n = 0;
  for (const Case& c : {Case{DownloaderStatus::DOWNLOADING, DownloaderStatus::PENDING},
                        Case{DownloaderStatus::PAUSE, DownloaderStatus::PAUSE},
                        Case{DownloaderStatus::FINISHED, DownloaderStatus::FINISHED}}) {
    // The trace holds the value before the increment on the next line, so a failure traced as 0
    // concerns the list "l1".
    SCOPED_TRACE(n);
    const std::string list = "l" + std::to_string(++n);
    rpc::MediaList parent = TestList(list);
    parent.status = c.list_status;
    ASSERT_TRUE(
        GetMediaDatabase()
            .AddMediaList(parent, {Original(list + "-item", list), Original(list + "-sub", list)})
            .ok());
    ASSERT_TRUE(HandleMediaItem(list + "-item", Resolved("Song"), "{}").ok());
    EXPECT_EQ(StoredItem(list + "-item").status, c.want);

    rpc::MediaList resolved = NewMediaList();
    resolved.meta.title = EncodeBase64("Sub");
    // The "-sub" record was stored as an item; after this call it is read back as a list, so the
    // intake changes the kind of the record under the same identifier.
    ASSERT_TRUE(HandleMediaList(list + "-sub", resolved, {}).ok());
    EXPECT_EQ(StoredList(list + "-sub").status, c.want);
  }
  // A top-level record takes the root's status.
  rpc::MediaItem top = Original("top");
  // A status the root cannot have passed on: finding STOP afterwards shows that the record's own
  // ERRORS did not survive.
  top.status = DownloaderStatus::ERRORS;
  ASSERT_TRUE(GetMediaDatabase().AddMediaItem(top).ok());
  ASSERT_TRUE(HandleMediaItem("top", Resolved("Top"), "{}").ok());
  EXPECT_EQ(StoredItem("top").status, DownloaderStatus::STOP);
}

// A record resolved again keeps what it has on disk and its place in the
// download queue; only a record that is neither queued nor has a file takes
// its list's status.
TEST_F(MediaIntakeTest, RefreshKeepsTheFileAndTheQueue) {
  struct Case {
    const char* name;
    DownloaderStatus::type stored;
    bool has_file;
    DownloaderStatus::type want;
  };
  // The first three have no file and keep their place by status alone. The failed one has a file,
  // which stays, but its ERRORS gives way to STOP.
  const Case cases[] = {
      {"queued, not resolved yet", DownloaderStatus::PENDING, false, DownloaderStatus::PENDING},
      {"started, not resolved yet", DownloaderStatus::DOWNLOADING, false,
       DownloaderStatus::DOWNLOADING},
      {"paused, not resolved yet", DownloaderStatus::PAUSE, false, DownloaderStatus::PAUSE},
      {"finished", DownloaderStatus::FINISHED, true, DownloaderStatus::FINISHED},
      {"downloading", DownloaderStatus::DOWNLOADING, true, DownloaderStatus::DOWNLOADING},
      {"paused", DownloaderStatus::PAUSE, true, DownloaderStatus::PAUSE},
      {"failed half way", DownloaderStatus::ERRORS, true, DownloaderStatus::STOP},
  };
  fs::create_directories(movies());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uuid = "i" + std::to_string(++n);
    rpc::MediaItem stored = Original(uuid);
    stored.status = c.stored;
    // The name differs from the resolved title, so a path chosen anew would show up as "/Title..."
    // instead of "/Old...".
    const std::string file = movies() + "/Old" + std::to_string(n) + ".mp4";
    if (c.has_file) {
      stored.meta.path = file;
      stored.meta.thumb_path = movies() + "/thumbnails/old.jpg";
      std::ofstream(file) << "bytes on disk";
    }
    ASSERT_TRUE(GetMediaDatabase().AddMediaItem(stored).ok());

    ASSERT_TRUE(HandleMediaItem(uuid, Resolved("Title"), "{}").ok());

    rpc::MediaItem item = StoredItem(uuid);
    EXPECT_EQ(item.status, c.want);
    EXPECT_EQ(item.chunks.size(), 1u);
    if (c.has_file) {
      EXPECT_EQ(item.meta.path, file);
      EXPECT_EQ(item.meta.thumb_path, movies() + "/thumbnails/old.jpg");
      // The size is compared, not just the existence: opening the file again for writing would
      // leave it in place but empty.
      EXPECT_EQ(fs::file_size(file), std::string("bytes on disk").size());
    } else {
      // Only the beginning is fixed, because the cases share one folder and the later ones get a
      // number after the title.
      EXPECT_THAT(item.meta.path, ::testing::StartsWith(movies() + "/Title"));
    }
  }
}

// Two intakes of one record, with the output format changed to "Mp3" between them. The name made
// for the first choice may be given up only while nothing has been downloaded under it and no
// download is running.
TEST_F(MediaIntakeTest, AChoiceChangedBeforeTheDownloadBeganNamesTheFileAnew) {
  struct Case {
    const char* name;
    DownloaderStatus::type stored;
    std::string written;  // into the file made for the first choice
    std::string part;     // a file begun beside it
    bool renamed;
  };
  // Each of the last three cases blocks the renaming for a reason of its own: bytes at the path, a
  // file begun beside it, or the status DOWNLOADING with both still empty.
  const Case cases[] = {
      {"queued", DownloaderStatus::PENDING, "", "", true},
      {"stopped", DownloaderStatus::STOP, "", "", true},
      {"bytes in the file", DownloaderStatus::PAUSE, "bytes", "", false},
      {"a part begun", DownloaderStatus::PAUSE, "", ".source.part", false},
      {"downloading", DownloaderStatus::DOWNLOADING, "", "", false},
  };
  fs::create_directories(movies());
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uuid = "c" + std::to_string(++n);
    // Each case has its own title, so a name taken by an earlier case cannot add a number to the
    // expected one.
    const std::string title = "Talk " + std::to_string(n);
    ASSERT_TRUE(GetMediaDatabase().AddMediaItem(Original(uuid)).ok());
    ASSERT_TRUE(HandleMediaItem(uuid, Resolved(title), "{}").ok());
    const std::string first = StoredItem(uuid).meta.path;
    ASSERT_EQ(first, movies() + "/" + title + ".mp4");
    if (!c.written.empty()) std::ofstream(first) << c.written;
    if (!c.part.empty()) std::ofstream(first + c.part) << "part";
    // Stands in for a change of settings after the first intake. The status is set here as well,
    // because the first intake has already given the record one.
    ASSERT_TRUE(GetMediaDatabase()
                    .UpdateMedia(uuid,
                                 [&](Media& media) {
                                   auto& item = std::get<rpc::MediaItem>(media);
                                   item.status = c.stored;
                                   item.settings.output_format = "Mp3";
                                   return true;
                                 })
                    .ok());

    ASSERT_TRUE(HandleMediaItem(uuid, Resolved(title), "{}").ok());
    const rpc::MediaItem item = StoredItem(uuid);
    // The extension follows the new choice in every case, even where the path keeps its old ".mp4"
    // ending because a download has begun.
    EXPECT_EQ(item.extension, ".mp3");
    if (c.renamed) {
      EXPECT_EQ(item.meta.path, movies() + "/" + title + ".mp3");
      EXPECT_TRUE(fs::exists(item.meta.path + ".part"));
      EXPECT_FALSE(fs::exists(first + ".part")) << "the empty file of the first choice is left";
      // The new path has to be noted in the record as reserved too; renaming the path without the
      // note would fail here.
      EXPECT_TRUE(FileReserved(item));
    } else {
      // The record has to go on pointing at the old name, or the bytes already written would
      // belong to no record.
      EXPECT_EQ(item.meta.path, first);
      EXPECT_TRUE(fs::exists(first + ".part"));
    }
  }
}

TEST_F(MediaIntakeTest, ListFolderAndItemsComeUnderTheStoredRecord) {
  // Two folders of that title exist, so the list is numbered like a file would be: Music, Music1,
  // then Music2.
  fs::create_directories(movies() + "/Music");
  fs::create_directories(movies() + "/Music1");
  ASSERT_TRUE(GetMediaDatabase().AddMediaItem(Original("l1")).ok());

  rpc::MediaList list = NewMediaList();
  list.meta.uuid = "resolved-uuid";
  list.meta.title = EncodeBase64("Music");
  list.meta.is_list = true;
  std::vector<rpc::MediaItem> items;
  for (const char* uuid : {"e1", "e2"}) {
    rpc::MediaItem entry = NewMediaItem();
    entry.meta.uuid = uuid;
    // The entries name the resolver's list as their parent. The intake has to replace that with
    // "l1", since no record is stored under "resolved-uuid".
    entry.meta.parent = "resolved-uuid";
    items.push_back(entry);
    AddItem(list, uuid);
  }
  ASSERT_TRUE(HandleMediaList("l1", list, items).ok());

  rpc::MediaList stored = StoredList("l1");
  EXPECT_EQ(stored.meta.path, movies() + "/Music2");
  EXPECT_FALSE(fs::exists(stored.meta.path)) << "no folder is made for a list";
  EXPECT_EQ(stored.meta.time, "2026-12-01 10:00:00 +0000 UTC");
  // The order of the entries is part of the list and has to survive the merge.
  EXPECT_EQ(stored.items, (std::vector<std::string>{"e1", "e2"}));
  for (const char* uuid : {"e1", "e2"}) {
    rpc::MediaItem entry = StoredItem(uuid);
    EXPECT_EQ(entry.meta.parent, "l1");
    EXPECT_EQ(entry.settings.output_format, "Mp4");
  }
}

TEST_F(MediaIntakeTest, ListTitlesThatNameNoFolderUseTheIdentifier) {
  struct Case {
    const char* uuid;
    std::string title;
    std::string want;
  };
  fs::create_directories(movies());
  // Each title ends without a usable folder name: one cannot be decoded, ".." would mean the
  // parent folder, one is empty, and "/" has nothing left once the separator is removed. The
  // identifier takes its place, so the path cannot become the movie folder itself or lie above it.
  const std::vector<Case> cases = {
      {"not-base64", "%%%", movies() + "/not-base64"},
      {"dot-dot", EncodeBase64(".."), movies() + "/dot-dot"},
      {"empty", "", movies() + "/empty"},
      {"only-removed", EncodeBase64("/"), movies() + "/only-removed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    ASSERT_TRUE(GetMediaDatabase().AddMediaItem(Original(c.uuid)).ok());
    rpc::MediaList list = NewMediaList();
    list.meta.title = c.title;
    ::testing::internal::CaptureStdout();
    ASSERT_TRUE(HandleMediaList(c.uuid, list, {}).ok());
    std::string printed = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(StoredList(c.uuid).meta.path, c.want);
    // Tests whether the output begins with "error:". Just the title that is not Base64 is
    // reported; the other three fall back to the identifier without such a line.
    EXPECT_EQ(printed.rfind("error:", 0) == 0, c.title == "%%%") << printed;
  }
}

// Choosing a free name and claiming it must be one step for other threads. If they were apart, two
// intakes could both find Same.mp4 free and take it.
TEST_F(MediaIntakeTest, ConcurrentIntakesNeverShareAPath) {
  constexpr int kIntakes = 24;
  for (int i = 0; i < kIntakes; ++i) {
    ASSERT_TRUE(GetMediaDatabase().AddMediaItem(Original("i" + std::to_string(i))).ok());
    ASSERT_TRUE(GetMediaDatabase().AddMediaItem(Original("l" + std::to_string(i))).ok());
  }
  std::vector<std::thread> intakes;
  for (int i = 0; i < kIntakes; ++i) {
    // The counter is captured by value, as the loop changes it while the threads run. The returned
    // statuses are dropped here; the checks after the join look at the stored records instead.
    intakes.emplace_back([i] {
      HandleMediaItem("i" + std::to_string(i), Resolved("Same"), "{}");
      rpc::MediaList list = NewMediaList();
      list.meta.title = EncodeBase64("Same");
      HandleMediaList("l" + std::to_string(i), list, {});
    });
  }
  // The records are read only after every intake has ended.
  for (std::thread& intake : intakes) intake.join();

  std::set<std::string> files;
  std::set<std::string> folders;
  for (int i = 0; i < kIntakes; ++i) {
    std::string file = StoredItem("i" + std::to_string(i)).meta.path;
    EXPECT_TRUE(fs::exists(file + ".part")) << file;
    files.insert(file);
    folders.insert(StoredList("l" + std::to_string(i)).meta.path);
  }
  EXPECT_EQ(files.size(), size_t{kIntakes});
  // No folder is made for a list, so looking at the disk alone could not keep these 24 paths
  // apart.
  EXPECT_EQ(folders.size(), size_t{kIntakes});
}

TEST_F(MediaIntakeTest, ManyIntakesOfOneTitleGetNumbersThatNeverGrow) {
  // Title.mp4, Title1.mp4, Title2.mp4, ...: never Title12.mp4, whose names
  // would pass 255 bytes by the 110th.
  constexpr int kIntakes = 130;
  std::set<std::string> files;
  for (int i = 0; i < kIntakes; ++i) {
    const std::string uuid = "i" + std::to_string(i);
    ASSERT_TRUE(GetMediaDatabase().AddMediaItem(Original(uuid)).ok());
    Status handled = HandleMediaItem(uuid, Resolved("Title"), "{}");
    ASSERT_TRUE(handled.ok()) << handled.message();
    std::string file = StoredItem(uuid).meta.path;
    EXPECT_TRUE(fs::exists(file + ".part")) << file;
    EXPECT_LE(fs::path(file).filename().string().size(), 255u);
    files.insert(file);
  }
  EXPECT_EQ(files.size(), size_t{kIntakes});
  // The intakes run one after another and the first gets the plain title, so intake i gets the
  // number i, and the 130th ends at 129.
  EXPECT_EQ(StoredItem("i129").meta.path, movies() + "/Title129.mp4");
}

// Names taken on disk, each case by an intake of its own: the free name is
// numbered from the title, before the extension at the end of the file's
// name only, and a title too long for a file name is cut at a character.
TEST_F(MediaIntakeTest, FreeNamesAreNumberedFromTheTitleAndFitTheLimit) {
  std::string long_title;  // 3,000 characters of 3 bytes each
  for (int i = 0; i < 3000; ++i) long_title += "\xe2\x82\xac";
  // The folder's own name contains ".mp4", so a number put before the first ".mp4" of the whole
  // path would change the folder: "old1.mp4 clips".
  const std::string clips = movies() + "/old.mp4 clips";
  rpc::MediaList folder = TestList("clips");
  folder.meta.path = clips;
  ASSERT_TRUE(GetMediaDatabase().AddMediaList(folder, {}).ok());
  struct Case {
    const char* uuid;
    std::string title;
    std::string parent;
    std::vector<std::string> taken;  // made before the intake
    std::string want;                // the file's name
  };
  // The arithmetic of the long names: 239 less 4 bytes for ".mp4" leaves 235, and 78 characters of
  // 3 bytes make 234, as a 79th would need 237. The number then fits without a further cut: 234 +
  // 1 + 4 = 239. "long again" gets its number because "long" has run before it and holds the plain
  // name.
  const std::vector<Case> cases = {
      {"extension inside", "big.mp4 cut", "", {"big.mp4 cut.mp4"}, movies() + "/big.mp4 cut1.mp4"},
      {"folder with .mp4", "Clip", "clips", {"old.mp4 clips/Clip.mp4"}, clips + "/Clip1.mp4"},
      {"unfinished", "Cut", "", {"Cut.mp4.part"}, movies() + "/Cut1.mp4"},
      // 239 bytes at most, which leaves room for the download's files
      // beside it: 78 whole characters.
      {"long", long_title, "", {}, movies() + "/" + long_title.substr(0, 234) + ".mp4"},
      {"long again", long_title, "", {}, movies() + "/" + long_title.substr(0, 234) + "1.mp4"},
  };
  fs::create_directories(clips);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    for (const std::string& taken : c.taken) std::ofstream(movies() + "/" + taken) << "taken";
    ASSERT_TRUE(GetMediaDatabase().AddMediaItem(Original(c.uuid, c.parent)).ok());
    ASSERT_TRUE(HandleMediaItem(c.uuid, Resolved(c.title), "{}").ok());
    rpc::MediaItem item = StoredItem(c.uuid);
    EXPECT_EQ(item.meta.path, c.want);
    EXPECT_TRUE(fs::exists(item.meta.path + ".part")) << "the unfinished file holds the name";
    EXPECT_LT(fs::path(item.meta.path).filename().string().size(), 255u);
    // Only the file's name is cut. The title in the record keeps its 9,000 bytes.
    EXPECT_EQ(DecodeBase64(item.meta.title).value(), c.title) << "the record keeps it whole";
  }
}

// An entry of a feed whose enclosures are all ".../N/media.mp4": the title
// the feed gave the entry stays when the resolver found only a file's name,
// and gives way to a title of the entry's own page.
TEST_F(MediaIntakeTest, AnEntryKeepsItsListsTitleOverAFileName) {
  struct Case {
    const char* uuid;
    bool title_from_file_name;
    std::string stored_title;
    std::string want;
    std::string want_file;
  };
  // The stored title wins in the first case only, where the resolver's title is a mere file name
  // and the entry has a title to keep. The third has none, so "media" is used after all; the
  // second case already holds media.mp4, hence media1.mp4.
  const Case cases[] = {
      {"file-name", true, "Feed one", "Feed one", "Feed one.mp4"},
      {"page-title", false, "Feed two", "media", "media.mp4"},
      {"no-list-title", true, "", "media", "media1.mp4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uuid);
    rpc::MediaItem entry = Original(c.uuid);
    // An entry without a title is stored with an empty field, which is what makes the intake fall
    // back to the resolved title.
    entry.meta.title = c.stored_title.empty() ? "" : EncodeBase64(c.stored_title);
    ASSERT_TRUE(GetMediaDatabase().AddMediaItem(entry).ok());
    ASSERT_TRUE(HandleMediaItem(c.uuid, Resolved("media"), "{}", c.title_from_file_name).ok());
    rpc::MediaItem item = StoredItem(c.uuid);
    EXPECT_EQ(DecodeBase64(item.meta.title).value(), c.want);
    EXPECT_EQ(item.meta.path, movies() + "/" + c.want_file);
  }
}

// An intake completes a record that exists already. For an identifier the database does not hold,
// it has to fail and must not add one.
TEST_F(MediaIntakeTest, UnknownRecordsChangeNothing) {
  EXPECT_FALSE(HandleMediaItem("missing", Resolved("Title"), "{}").ok());
  EXPECT_FALSE(HandleMediaList("missing", NewMediaList(), {}).ok());
  EXPECT_FALSE(fs::exists(movies() + "/Title.mp4"));
  EXPECT_FALSE(GetMediaDatabase().HasMedia("missing"));
}

}  // namespace
}  // namespace strandway
