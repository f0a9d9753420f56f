// Pages whose best video comes without audio, as the largest video sites
// serve them: the command line, the real engine and the real resolver, with
// a yt-dlp stand-in that prints yt-dlp's description of such a page, against
// files that ffmpeg makes and a local web server serves. What is checked is
// the file a user gets (with ffprobe) and what was fetched for it.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "operations/streamer/byte_ranges.h"
#include "operations/streamer/media_parts.h"
#include "operations/streamer/part_map.h"
#include "support/child_process.h"
#include "support/command_line_fixture.h"
#include "support/download_ranges.h"
#include "support/engine_process.h"
#include "support/media_http_server.h"
#include "support/media_probe.h"
#include "support/poll.h"

namespace strandway::testing {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;
using namespace std::chrono_literals;

constexpr char kSeconds[] = "3";

// The files of the page, as ffmpeg makes them from its test sources.
struct PageFile {
  const char* name;  // served at /media/<name>
  const char* type;  // its content type
  json format;       // what yt-dlp says of it, but its address
};

const std::vector<PageFile>& PageFiles() {
  static const std::vector<PageFile> files = {
      {"c360.mp4",
       "video/mp4",
       {{"format_id", "18"},
        {"ext", "mp4"},
        {"height", 360},
        {"vcodec", "avc1.42001E"},
        {"acodec", "mp4a.40.2"},
        {"tbr", 300}}},
      {"a.m4a",
       "audio/mp4",
       {{"format_id", "140"},
        {"ext", "m4a"},
        {"vcodec", "none"},
        {"acodec", "mp4a.40.2"},
        {"tbr", 64}}},
      {"v480.mp4",
       "video/mp4",
       {{"format_id", "135"},
        {"ext", "mp4"},
        {"height", 480},
        {"vcodec", "avc1.4d401e"},
        {"acodec", "none"},
        {"tbr", 500}}},
      {"v720.mp4",
       "video/mp4",
       {{"format_id", "136"},
        {"ext", "mp4"},
        {"height", 720},
        {"vcodec", "avc1.4d401f"},
        {"acodec", "none"},
        {"tbr", 900}}},
  };
  return files;
}

// The short identifier `strandway add` printed for its page.
std::string AddedId(const std::string& out) {
  std::smatch match;
  return std::regex_search(out, match, std::regex("Added ([0-9a-f]{8})")) ? match[1].str() : "";
}

// The names of the regular files in `folder`, the engine's own left out.
std::set<std::string> FilesIn(const std::string& folder) {
  std::set<std::string> names;
  std::error_code error;
  for (const auto& entry : fs::directory_iterator(folder, error)) {
    const std::string name = entry.path().filename().string();
    const std::string extension = entry.path().extension().string();
    if (!entry.is_regular_file() || name.rfind("strandway", 0) == 0 || extension == ".stdout" ||
        extension == ".stderr") {
      continue;
    }
    names.insert(name);
  }
  return names;
}

void WriteScript(const std::string& path, const std::string& body) {
  std::ofstream(path, std::ios::trunc) << "#!/bin/sh\n" << body;
  fs::permissions(path, fs::perms::owner_all);
}

class SeparateStreamsTest : public CommandLineFixture {
 protected:
  void SetUp() override {
    ffmpeg_ = FindProgram("ffmpeg");
    if (ffmpeg_.empty() || FindProgram("ffprobe").empty()) {
      GTEST_SKIP() << "ffmpeg and ffprobe are needed to make the files and to read the results";
    }
    ASSERT_TRUE(web_.ready());
    fs::create_directories(media_);
    InstallEngine();
    // yt-dlp's description of the page the last argument names: the JSON
    // file of its last path element.
    stand_in_ = dir_.path() + "/yt-dlp";
    WriteScript(stand_in_, "for last; do :; done\ncat '" + dir_.path() +
                               "/pages/'\"$(basename \"$last\")\".json\n");
    fs::create_directories(dir_.path() + "/pages");
    engine_environment_ = {"STRANDWAY_YTDLP=" + stand_in_};
    StartEngine();
  }

  // Runs ffmpeg quietly in the media folder.
  void Ffmpeg(std::vector<std::string> args) {
    args.insert(args.begin(), {ffmpeg_, "-hide_banner", "-loglevel", "error", "-y"});
    ProgramRun run = RunProgram(args, media_, 60s);
    ASSERT_EQ(run.exit_status, 0) << run.err;
  }

  // Makes the page's four files (three seconds of the test picture and a
  // tone): the 720- and 480-line videos without audio, the audio alone in
  // M4A, and a 360-line video with audio; serves them under /media/.
  void MakePageFiles() {
    const std::vector<std::string> h264 = {"-c:v",     "libx264", "-preset", "ultrafast",
                                           "-pix_fmt", "yuv420p", "-g",      "25"};
    std::vector<std::string> args = {
        "-t", kSeconds, "-f", "lavfi", "-i", "testsrc=size=1280x720:rate=25",
        "-t", kSeconds, "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100"};
    auto output = [&](std::vector<std::string> options, const std::string& name) {
      args.insert(args.end(), options.begin(), options.end());
      args.push_back(name);
    };
    std::vector<std::string> v720 = {"-map", "0:v", "-an"};
    v720.insert(v720.end(), h264.begin(), h264.end());
    output(v720, "v720.mp4");
    std::vector<std::string> v480 = {"-map", "0:v", "-an", "-vf", "scale=640:480"};
    v480.insert(v480.end(), h264.begin(), h264.end());
    output(v480, "v480.mp4");
    output({"-map", "1:a", "-vn", "-c:a", "aac", "-b:a", "64k"}, "a.m4a");
    std::vector<std::string> c360 = {"-map", "0:v", "-map", "1:a", "-vf", "scale=640:360"};
    c360.insert(c360.end(), h264.begin(), h264.end());
    c360.insert(c360.end(), {"-c:a", "aac", "-b:a", "64k"});
    output(c360, "c360.mp4");
    Ffmpeg(args);
    if (HasFailure()) return;
    for (const PageFile& file : PageFiles()) {
      MediaHttpServer::File served(ReadFile(media_ + "/" + file.name));
      served.content_type = file.type;
      web_.Serve(std::string("/media/") + file.name, served);
    }
    std::string error;
    std::optional<MediaProbe> source = ProbeMedia(media_ + "/c360.mp4", work_, &error);
    ASSERT_TRUE(source) << error;
    duration_ = source->duration;
  }

  // Writes the page `name` (served at /pages/<name>) and yt-dlp's
  // description of it, titled `title`, listing every file of the page.
  std::string WritePage(const std::string& name, const std::string& title) {
    json formats = json::array();
    for (const PageFile& file : PageFiles()) {
      json format = file.format;
      format["url"] = web_.Url(std::string("/media/") + file.name);
      format["protocol"] = "https";
      format["filesize"] = fs::file_size(media_ + "/" + file.name);
      formats.push_back(format);
    }
    const json info = {{"id", name},
                       {"title", title},
                       {"webpage_url", web_.Url("/pages/" + name)},
                       {"formats", formats}};
    std::ofstream(dir_.path() + "/pages/" + name + ".json") << info.dump();
    MediaHttpServer::File page("<html><head><title>" + title + "</title></head></html>");
    page.content_type = "text/html; charset=utf-8";
    web_.Serve("/pages/" + name, page);
    return web_.Url("/pages/" + name);
  }

  // The /media/ files asked for from the `from`th request on.
  std::set<std::string> MediaAskedSince(size_t from) const {
    std::set<std::string> asked;
    const std::vector<MediaHttpServer::Request> requests = web_.Requests();
    for (size_t i = from; i < requests.size(); ++i) {
      if (requests[i].path.rfind("/media/", 0) == 0) asked.insert(requests[i].path.substr(7));
    }
    return asked;
  }

  // The sizes of the audio packets of `file`, in their order.
  std::vector<int> AudioPacketSizes(const std::string& file) {
    ProgramRun run = RunProgram({FindProgram("ffprobe"), "-v", "error", "-select_streams", "a:0",
                                 "-show_entries", "packet=size", "-of", "csv=p=0", file},
                                work_, 30s);
    EXPECT_EQ(run.exit_status, 0) << run.err;
    std::vector<int> sizes;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
      if (!line.empty()) sizes.push_back(std::stoi(line));
    }
    return sizes;
  }

  MediaProbe Probe(const std::string& file) {
    std::string error;
    std::optional<MediaProbe> probe = ProbeMedia(file, work_, &error);
    EXPECT_TRUE(probe) << error << "\n" << engine_->Stderr();
    return probe.value_or(MediaProbe{});
  }

  std::string ffmpeg_;
  std::string stand_in_;
  const std::string media_ = dir_.path() + "/media";
  double duration_ = 0;
  MediaHttpServer web_;
};

// Each choice a user can make of such a page, from the best merged video to
// its audio alone: the file it makes, and the files it fetched (the one
// video it takes, and the audio).
TEST_F(SeparateStreamsTest, EachChoiceFetchesItsFormsAndMakesAWholeFile) {
  MakePageFiles();
  ASSERT_FALSE(HasFailure());
  struct Case {
    std::string page;
    std::vector<std::string> choice;
    std::string file;
    std::string status;
    int height;  // 0: no video
    std::set<std::string> fetched;
  };
  const Case cases[] = {
      {"best", {}, "Best.mp4", "FINISHED", 720, {"v720.mp4", "a.m4a"}},
      {"capped", {"--quality", "480"}, "Capped.mp4", "FINISHED", 480, {"v480.mp4", "a.m4a"}},
      {"mp3", {"--audio", "mp3"}, "Mp3.mp3", "CONVERTED", 0, {"a.m4a"}},
      {"m4a", {"--audio", "m4a"}, "M4a.m4a", "CONVERTED", 0, {"a.m4a"}},
  };
  const std::vector<int> source_packets = AudioPacketSizes(media_ + "/a.m4a");
  ASSERT_FALSE(source_packets.empty());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    const std::string page = WritePage(c.page, fs::path(c.file).stem().string());
    const std::set<std::string> before = FilesIn(work_);
    const size_t asked_before = web_.Requests().size();
    std::vector<std::string> args = {"add", "--wait"};
    args.insert(args.end(), c.choice.begin(), c.choice.end());
    args.push_back(page);

    ProgramRun add = Cli(args);
    ASSERT_EQ(add.exit_status, 0) << add.out << add.err << engine_->Stderr();
    EXPECT_THAT(add.out, HasSubstr(c.status));
    // The result alone: no part, source or output file is left beside it.
    std::set<std::string> made = FilesIn(work_);
    for (const std::string& name : before) made.erase(name);
    EXPECT_THAT(made, ElementsAre(c.file));
    EXPECT_EQ(MediaAskedSince(asked_before), c.fetched);

    const MediaProbe probe = Probe(work_ + "/" + c.file);
    EXPECT_NEAR(probe.duration, duration_, 0.5);
    EXPECT_EQ(probe.height, c.height);
    if (c.height > 0) {
      EXPECT_THAT(probe.format, HasSubstr("mp4"));
      EXPECT_THAT(probe.stream_types, UnorderedElementsAre("video", "audio"));
    } else if (c.file.ends_with(".mp3")) {
      EXPECT_EQ(probe.format, "mp3");
      EXPECT_THAT(probe.stream_types, ElementsAre("audio"));
    } else {
      // The source's AAC, copied: the same packets, not encoded again.
      EXPECT_THAT(probe.format, HasSubstr("m4a"));
      EXPECT_THAT(probe.codecs, ElementsAre("aac"));
      EXPECT_EQ(AudioPacketSizes(work_ + "/" + c.file), source_packets);
    }
  }
}

// The configured format is what a plain `add` gets: a direct video file
// becomes an MP3 of its audio.
TEST_F(SeparateStreamsTest, TheConfiguredMp3IsWhatAPlainAddOfAVideoFileGives) {
  MakePageFiles();
  ASSERT_FALSE(HasFailure());
  ProgramRun config = Cli({"config", "--output-format", "Mp3"});
  ASSERT_EQ(config.exit_status, 0) << config.out << config.err;

  ProgramRun add = Cli({"add", "--wait", web_.Url("/media/c360.mp4")});
  ASSERT_EQ(add.exit_status, 0) << add.out << add.err << engine_->Stderr();
  EXPECT_THAT(add.out, HasSubstr("CONVERTED"));
  EXPECT_THAT(FilesIn(work_), ElementsAre("c360.mp3"));
  const MediaProbe probe = Probe(work_ + "/c360.mp3");
  EXPECT_EQ(probe.format, "mp3");
  EXPECT_THAT(probe.stream_types, ElementsAre("audio"));
  EXPECT_NEAR(probe.duration, duration_, 0.5);
}

// Killed while both streams of a pair are under way, and again after one of
// them is complete, the engine restarted and the download started again each
// time: each stream goes on from its bytes on disk, a complete one is not
// asked for again, and the merge makes the whole file.
TEST_F(SeparateStreamsTest, AKilledEngineResumesBothStreamsOfAPairAfterARestart) {
  MakePageFiles();
  ASSERT_FALSE(HasFailure());
  const std::string page = WritePage("killed", "Killed");
  const std::string video = "/media/v720.mp4";
  const std::string audio = "/media/a.m4a";
  const std::map<std::string, std::string> parts = {{video, work_ + "/Killed.mp4.video.part"},
                                                    {audio, work_ + "/Killed.mp4.audio.part"}};
  std::map<std::string, int64_t> totals;
  for (const auto& [path, part] : parts) {
    totals[path] = static_cast<int64_t>(fs::file_size(media_ + path.substr(6)));
    // Some five seconds each.
    web_.SetSpeed(path, static_cast<size_t>(totals[path] / 5));
  }
  ProgramRun add = Cli({"add", page});
  ASSERT_EQ(add.exit_status, 0) << add.out << add.err;
  const std::string id = AddedId(add.out);
  ASSERT_FALSE(id.empty()) << add.out;
  auto bytes = [](const std::string& file) {
    std::error_code error;
    const auto size = fs::file_size(file, error);
    return error ? int64_t{0} : static_cast<int64_t>(size);
  };
  // What each part's bytes on disk (or its map, where it keeps one) vouch
  // for at a kill: the rest is all that may be asked for after it.
  struct Kept {
    std::vector<ByteRange> missing;
    size_t asked = 0;  // requests before the kill
  };
  auto kill = [&] {
    engine_->Signal(SIGKILL);
    EXPECT_TRUE(engine_->WaitForExit().has_value());
    std::map<std::string, Kept> kept;
    for (const auto& [path, part] : parts) {
      Result<PartMap> map = PartMap::Load(PartMapPath(part));
      kept[path].missing = map.ok() ? map.value().done().Missing(totals[path])
                                    : std::vector<ByteRange>{{bytes(part), totals[path]}};
      kept[path].asked = web_.Requests(path).size();
    }
    return kept;
  };
  // The ranges of `path` asked for after the kill that left `kept`, up to
  // the `until`th request.
  auto asked_after = [&](const std::string& path, const Kept& kept, size_t until) {
    std::vector<std::string> ranges = web_.RangesAsked(path);
    ranges.resize(until);
    ranges.erase(ranges.begin(), ranges.begin() + static_cast<long>(kept.asked));
    return ranges;
  };

  // Both under way, a good part of each still to come.
  ASSERT_TRUE(PollUntil(
      [&] {
        for (const auto& [path, part] : parts) {
          if (bytes(part) < totals[path] / 10) return false;
        }
        return true;
      },
      30s))
      << Cli({"ls"}).out << engine_->Stderr();
  const std::map<std::string, Kept> first = kill();
  for (const auto& [path, part] : parts) {
    ASSERT_GT(first.at(path).missing.size(), 0u) << path << " was complete at the first kill";
  }

  // The audio now at full speed: killed once it is complete and while the
  // video is still under way.
  web_.SetSpeed(audio, 0);
  StartEngine();
  ASSERT_FALSE(HasFailure());
  ProgramRun start = Cli({"start", id});
  ASSERT_EQ(start.exit_status, 0) << start.out << start.err;
  const int64_t video_kept = bytes(parts.at(video));
  ASSERT_TRUE(PollUntil(
      [&] { return PartComplete(parts.at(audio)) && bytes(parts.at(video)) > video_kept; }, 30s))
      << Cli({"ls"}).out << engine_->Stderr();
  const std::map<std::string, Kept> second = kill();
  ASSERT_EQ(second.at(audio).missing.size(), 0u);
  ASSERT_GT(second.at(video).missing.size(), 0u) << "the video was complete at the second kill";

  web_.SetSpeed(video, 0);
  StartEngine();
  ASSERT_FALSE(HasFailure());
  start = Cli({"start", id});
  ASSERT_EQ(start.exit_status, 0) << start.out << start.err;
  ASSERT_TRUE(LsShows(id + "  FINISHED")) << Cli({"ls"}).out << engine_->Stderr();
  EXPECT_THAT(FilesIn(work_), ElementsAre("Killed.mp4"));
  const MediaProbe probe = Probe(work_ + "/Killed.mp4");
  EXPECT_EQ(probe.height, 720);
  EXPECT_THAT(probe.stream_types, UnorderedElementsAre("video", "audio"));
  EXPECT_NEAR(probe.duration, duration_, 0.5);
  for (const auto& [path, part] : parts) {
    SCOPED_TRACE(path);
    const std::vector<std::string> resumed =
        asked_after(path, first.at(path), second.at(path).asked);
    EXPECT_FALSE(resumed.empty());
    EXPECT_THAT(AskedOutside(resumed, first.at(path).missing, totals[path]), IsEmpty());
    EXPECT_THAT(AskedOutside(asked_after(path, second.at(path), web_.Requests(path).size()),
                             second.at(path).missing, totals[path]),
                IsEmpty());
  }
  EXPECT_EQ(web_.Requests(audio).size(), second.at(audio).asked)
      << "the complete audio was asked for again";
  EXPECT_TRUE(web_.Requests("/media/v480.mp4").empty());
  EXPECT_TRUE(web_.Requests("/media/c360.mp4").empty());
}

}  // namespace
}  // namespace strandway::testing
