// Web pages as users paste them: the command line, the real engine, the real
// resolver and yt-dlp (Debian's, or a stand-in the environment names)
// against pages, feeds and files on a local web server.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "support/child_process.h"
#include "support/command_line_fixture.h"
#include "support/engine_process.h"
#include "support/media_http_server.h"
#include "support/poll.h"
#include "support/scratch_dir.h"

namespace strandway::testing {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using namespace std::chrono_literals;

// The regular files under `folder`, at any depth, by their path relative to
// it, with their contents; the engine's own files are left out.
std::map<std::string, std::string> FilesUnder(const std::string& folder) {
  std::map<std::string, std::string> files;
  std::error_code error;
  // With an error code passed in, a folder that cannot be opened gives an empty map instead of an
  // exception.
  for (const auto& entry : fs::recursive_directory_iterator(folder, error)) {
    if (!entry.is_regular_file()) continue;
    // The engine's configuration, its library and the commands' outputs.
    const std::string name = entry.path().filename().string();
    const std::string extension = entry.path().extension().string();
    // rfind with position 0 can match only at the start, so this tests for a prefix. The last
    // condition drops files lying directly in a folder whose name ends in ".db".
    if (name.rfind("strandway", 0) == 0 || extension == ".stdout" || extension == ".stderr" ||
        entry.path().parent_path().extension() == ".db") {
      continue;
    }
    files[fs::relative(entry.path(), folder).string()] = ReadFile(entry.path().string());
  }
  return files;
}

// The search goes on one character after each match, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t Count(const std::string& text, const std::string& part) {
  size_t count = 0;
  for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++count;
  return count;
}

// The speed is in bytes per second, and the default 0 sends without a limit.
MediaHttpServer::File Typed(std::string content, std::string type, size_t speed = 0) {
  MediaHttpServer::File file(std::move(content), speed);
  file.content_type = std::move(type);
  return file;
}

// The temporary stream closes the file at the end of its statement, so the script is complete
// before it is made executable and run.
void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

// Each test starts the engine itself, with the environment it needs.
class PagesEngineTest : public CommandLineFixture {
 protected:
  void SetUp() override {
    InstallEngine();
    ASSERT_TRUE(web_.ready());
  }

  // Hides the fixture's own StartEngine. The environment is stored first, since the process takes
  // it over when it starts, and a call without arguments clears any earlier one.
  void StartEngine(const std::vector<std::string>& environment = {}) {
    engine_environment_ = environment;
    CommandLineFixture::StartEngine();
  }

  MediaHttpServer web_;
};

TEST_F(PagesEngineTest, PagesShowingAVideoDownloadItsFile) {
  if (FindProgram("yt-dlp").empty()) GTEST_SKIP() << "yt-dlp is not installed";
  StartEngine();
  const std::string clip = TestBytes(300 * 1024, 7);
  web_.Serve("/media/clip.mp4", Typed(clip, "video/mp4"));
  struct Case {
    const char* name;
    std::string html;
    std::string title;
  };
  // The first page gives a relative address, which must be resolved against the page's own. The
  // second has the full address and two titles, of which og:title must win over the "x" in the
  // title element.
  const Case cases[] = {
      {"html5 video element",
       R"(<html><head><title>My Clip Page</title></head><body>)"
       R"(<video controls src="/media/clip.mp4"></video></body></html>)",
       "My Clip Page"},
      {"og:video",
       R"(<html><head><title>x</title><meta property="og:title" content="The OG Title">)"
       R"(<meta property="og:video" content=")" +
           web_.Url("/media/clip.mp4") + R"("></head><body>text</body></html>)",
       "The OG Title"},
  };
  int number = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string page = "/pages/" + std::to_string(++number) + ".html";
    web_.Serve(page, Typed(c.html, "text/html; charset=utf-8"));
    // The first case's file stays in the folder while the second runs, so new files are found by
    // comparing with this list.
    const std::map<std::string, std::string> before = FilesUnder(work_);

    ProgramRun add = Cli({"add", "--wait", web_.Url(page)});
    ASSERT_EQ(add.exit_status, 0) << add.out << add.err << engine_->Stderr();
    EXPECT_THAT(add.out, HasSubstr(c.title));
    std::map<std::string, std::string> made = FilesUnder(work_);
    for (const auto& [name, content] : before) made.erase(name);
    std::string names;
    for (const auto& [name, content] : made) names += name + "\n";
    // Exactly one new file also means that no partial download or other leftover lies beside the
    // result. The names are collected to show what was there if the count is wrong.
    ASSERT_EQ(made.size(), 1u) << names << add.out;
    // The page's title, not yt-dlp's numbering of its videos ("(1)").
    EXPECT_EQ(fs::path(made.begin()->first).filename().string(), c.title + ".mp4");
    // Compared inside EXPECT_TRUE so that a difference does not print 300 KiB of binary data.
    EXPECT_TRUE(made.begin()->second == clip) << made.begin()->first << " differs from the source";
  }
  // yt-dlp's Referer came with the file's request.
  const std::vector<MediaHttpServer::Request> asked = web_.Requests("/media/clip.mp4");
  ASSERT_FALSE(asked.empty());
  const std::map<std::string, std::string>& sent = asked.back().headers;
  ASSERT_EQ(sent.count("Referer"), 1u);
  EXPECT_THAT(sent.at("Referer"), HasSubstr("/pages/"));
}

TEST_F(PagesEngineTest, AFeedIsAPlaylistWhoseEntriesAllDownloadWithinTheLimit) {
  if (FindProgram("yt-dlp").empty()) GTEST_SKIP() << "yt-dlp is not installed";
  StartEngine();
  // Each file has its own seed, so contents swapped between entries would be noticed.
  const std::map<std::string, std::string> enclosures = {
      {"a.mp4", TestBytes(200 * 1024, 1)},
      {"b.mp4", TestBytes(200 * 1024, 2)},
      {"c.mp3", TestBytes(200 * 1024, 3)},
  };
  // Slow enough for downloads to overlap when more than one may run.
  for (const auto& [name, content] : enclosures) {
    // substr(2) takes the extension: "c.mp3" gives "mp3". At 400 KiB a second each 200 KiB file
    // takes about half a second.
    web_.Serve("/feed/" + name,
               Typed(content, name.substr(2) == "mp3" ? "audio/mpeg" : "video/mp4", 400 * 1024));
  }
  // The limit of one comes first, so that its peak of simultaneous requests is read before the
  // round that allows three can raise it.
  for (int max_downloads : {1, 3}) {
    SCOPED_TRACE("at most " + std::to_string(max_downloads));
    ProgramRun config = Cli({"config", "--max-downloads", std::to_string(max_downloads)});
    ASSERT_EQ(config.exit_status, 0) << config.out << config.err;
    // The title becomes the playlist's folder, so each round has its own: "Feed 1", then "Feed 3".
    const std::string title = "Feed " + std::to_string(max_downloads);
    std::string rss = R"(<?xml version="1.0"?><rss version="2.0"><channel><title>)" + title +
                      "</title><link>" + web_.Url("/") + "</link>";
    // Each entry is titled as its file is named: the files keep the names.
    for (const auto& [name, content] : enclosures) {
      // The title is the file's first letter, so "a.mp4" is titled "a" and expected as "Feed
      // 1/a.mp4". The feed calls every enclosure video/mp4, yet c.mp3 must keep its extension.
      rss += "<item><title>" + name.substr(0, 1) + R"(</title><enclosure url=")" +
             web_.Url("/feed/" + name) + R"(" length=")" + std::to_string(content.size()) +
             R"(" type="video/mp4"/></item>)";
    }
    rss += "</channel></rss>";
    const std::string feed = "/feed" + std::to_string(max_downloads) + ".xml";
    web_.Serve(feed, Typed(rss, "application/rss+xml"));

    ProgramRun add = Cli({"add", "--wait", web_.Url(feed)});
    ASSERT_EQ(add.exit_status, 0) << add.out << add.err << engine_->Stderr();
    EXPECT_THAT(add.out, HasSubstr("All 3 downloads finished."));
    std::map<std::string, std::string> expected;
    for (const auto& [name, content] : enclosures) expected[title + "/" + name] = content;
    std::map<std::string, std::string> made;
    for (const auto& [name, content] : FilesUnder(work_)) {
      // Skips the folder of the other round, which is still there when the second one is checked.
      if (name.rfind(title + "/", 0) == 0) made[name] = content;
    }
    EXPECT_TRUE(made == expected) << made.size() << " files in the playlist's folder";
    // Checked for the limit of one only: where three are allowed, an overlap is possible but
    // depends on timing.
    if (max_downloads == 1) {
      EXPECT_EQ(web_.MostAtOnce(), 1);
    }
  }
}

// A podcast's kind of feed: every enclosure is ".../N/media.mp4", one
// comes twice, and one title is longer than a file name may be. The entries
// are named after the feed's titles, the long one cut at a character, and
// the repeated enclosure is one entry.
TEST_F(PagesEngineTest, AFeedsEntriesAreNamedAfterItsTitles) {
  if (FindProgram("yt-dlp").empty()) GTEST_SKIP() << "yt-dlp is not installed";
  StartEngine();
  std::string long_title;  // 3,000 characters of 2 bytes each
  // The two bytes are one character in UTF-8, so the title has 6,000 bytes. The name expected
  // below keeps 234 of them, which is 117 whole characters, and with ".mp4" comes to 238, under
  // the 255 bytes that Linux file systems commonly allow.
  for (int i = 0; i < 3000; ++i) long_title += "\xc3\xa9";
  // The last item repeats the address of the first under another title. The first title must name
  // the file, and "Feed one again" must not appear.
  const std::vector<std::pair<std::string, std::string>> items = {
      {"Feed one", "1"}, {"Feed two", "2"}, {long_title, "3"}, {"Feed one again", "1"}};
  std::map<std::string, std::string> contents;
  std::string rss = R"(<?xml version="1.0"?><rss version="2.0"><channel><title>Casts</title>)"
                    "<link>" +
                    web_.Url("/") + "</link>";
  for (const auto& [title, number] : items) {
    const std::string path = "/casts/" + number + "/media.mp4";
    // The repeated number reuses the file already served, so both items point at the same address
    // and content.
    if (contents.count(number) == 0) {
      contents[number] = TestBytes(64 * 1024, static_cast<uint32_t>(std::stoi(number)));
      web_.Serve(path, Typed(contents[number], "video/mp4"));
    }
    rss += "<item><title>" + title + R"(</title><enclosure url=")" + web_.Url(path) +
           R"(" type="video/mp4"/></item>)";
  }
  rss += "</channel></rss>";
  web_.Serve("/casts.xml", Typed(rss, "application/rss+xml"));

  ProgramRun add = Cli({"add", "--wait", web_.Url("/casts.xml")});
  ASSERT_EQ(add.exit_status, 0) << add.out << add.err << engine_->Stderr();
  // Three, though the feed lists four items.
  EXPECT_THAT(add.out, HasSubstr("All 3 downloads finished."));
  // 234 bytes at most leave room for the files a download keeps beside it.
  const std::map<std::string, std::string> expected = {
      {"Casts/Feed one.mp4", contents["1"]},
      {"Casts/Feed two.mp4", contents["2"]},
      {"Casts/" + long_title.substr(0, 234) + ".mp4", contents["3"]},
  };
  std::map<std::string, std::string> made;
  std::string names;
  for (const auto& [name, content] : FilesUnder(work_)) {
    if (name.rfind("Casts/", 0) != 0) continue;
    made[name] = content;
    names += name + "\n";
  }
  // Any surplus file in the folder fails this as well, such as a second copy of the repeated
  // enclosure.
  EXPECT_TRUE(made == expected) << names;
}

TEST_F(PagesEngineTest, OfTwoHundredEntriesFiftyFailAndTheRestFinishWithinTheLimit) {
  std::string info = R"({"_type":"playlist","title":"Two hundred","entries":[)";
  std::map<std::string, std::string> served;
  for (int i = 1; i <= 200; ++i) {
    const std::string name = "e" + std::to_string(i) + ".mp4";
    if (i > 1) info += ",";
    // Entries of type "url" carry just an address, without title or formats, so each still has to
    // be resolved on its own after the playlist is read.
    info += R"({"_type":"url","url":")" + web_.Url("/many/" + name) + R"("})";
    // Every fourth one is not there: its page fails to resolve.
    if (i % 4 == 0) continue;
    // Only the 150 entries that exist are recorded here, and this map is later the exact list of
    // files expected on disk. At 256 KiB a second, 16 KiB take about a sixteenth of a second,
    // enough for downloads to overlap.
    served[name] = TestBytes(16 * 1024, static_cast<uint32_t>(i));
    web_.Serve("/many/" + name, Typed(served[name], "video/mp4", 256 * 1024));
  }
  info += "]}";
  std::ofstream(dir_.path() + "/playlist.json") << info;
  const std::string stand_in = dir_.path() + "/yt-dlp";
  // The script ignores its arguments and prints the same playlist at each call. The quotes keep
  // the path whole if it contains spaces.
  WriteScript(stand_in, "cat '" + dir_.path() + "/playlist.json'\n");
  // The script must exist by now, and since it takes yt-dlp's place this test needs no installed
  // copy and has no skip.
  StartEngine({"STRANDWAY_YTDLP=" + stand_in});
  web_.Serve("/many.html", Typed("<html></html>", "text/html"));

  ProgramRun add = Cli({"add", "--wait", web_.Url("/many.html")}, 300s);
  // One failed entry is enough for a failing exit status, even though 150 others finish.
  EXPECT_EQ(add.exit_status, 1) << add.out << add.err;
  EXPECT_THAT(add.out, HasSubstr("50 of 200 downloads failed."));
  // Each named in the summary, with its reason.
  EXPECT_EQ(Count(add.out, ": The server answered 404 (Not Found)"), 50u);
  // This test configures no limit, so three is what the engine must keep to without being told.
  EXPECT_LE(web_.MostAtOnce(), 3) << "more downloads ran than the limit";
  std::map<std::string, std::string> made;
  // Reading from the playlist's own folder makes the keys bare names such as "e1.mp4", the same as
  // in the map of served files.
  for (const auto& [name, content] : FilesUnder(work_ + "/Two hundred")) made[name] = content;
  EXPECT_EQ(made.size(), served.size());
  EXPECT_TRUE(made == served) << "a finished entry differs from its source";
}

TEST_F(PagesEngineTest, AYtDlpThatHangsFailsItsItemAndTheEngineGoesOn) {
  const std::string stand_in = dir_.path() + "/yt-dlp";
  WriteScript(stand_in, "sleep 600\n");
  // The script would sleep for ten minutes, so only the one-second limit can end it within the
  // test. The same number returns in the message checked below.
  StartEngine({"STRANDWAY_YTDLP=" + stand_in, "STRANDWAY_YTDLP_TIMEOUT=1"});
  web_.Serve("/stuck.html", Typed("<html></html>", "text/html"));
  web_.Serve("/media/fine.mp4", Typed(TestBytes(1000, 9), "video/mp4"));

  ProgramRun add = Cli({"add", "--wait", web_.Url("/stuck.html")});
  EXPECT_EQ(add.exit_status, 1) << add.out << add.err;
  EXPECT_THAT(add.out, HasSubstr("yt-dlp did not finish reading the page within 1 second."));
  ProgramRun fine = Cli({"add", "--wait", web_.Url("/media/fine.mp4")});
  EXPECT_EQ(fine.exit_status, 0) << fine.out << fine.err << engine_->Stderr();
}

}  // namespace
}  // namespace strandway::testing
