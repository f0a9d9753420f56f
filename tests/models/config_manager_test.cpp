/*
 * Checks configuration text in both directions and the manager that keeps one configuration in
 * memory and in a file. The parse and format tests work on plain strings, and the round-trip test
 * joins the two. The manager tests each get a file path in a fresh folder, put text there with
 * WriteFile, run the manager inside Printed to catch what it prints, and compare memory with
 * GetConfiguration and disk with ReadFile. Load has to come before Save or Stop has anything to
 * write. The last test lets several tasks update one manager and expects file and memory to agree.
 */
#include "models/config_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/background_call.h"
#include "support/scratch_dir.h"
#include "support/test_records.h"

namespace strandway {
namespace {

using namespace std::chrono_literals;
using testing::BackgroundCall;
using ::testing::Contains;
using testing::ScratchDir;
using ::testing::StartsWith;

// The exact bytes of the default configuration: one key a line, tabs for indentation, no newline
// after the closing brace. Both the formatter test and the test that saves a new file compare
// against it, so a changed default or layout shows in both.
const char kDefaultText[] =
    "{\n\t\"movie_path\": \"\",\n\t\"max_downloads\": 3,\n\t\"output_format\": "
    "\"Mp4\",\n\t\"max_height\": 0\n}";

// Each row gives a text and the whole record expected from it, so a row also pins the fields its
// text leaves out. TestConfig takes the folder, the download count, the format and the height cap,
// in that order.
TEST(ParseConfigurationTest, Accepts) {
  struct Case {
    const char* name;
    const char* text;
    rpc::Configuration want;
  };
  // The later of two spellings of a key wins, whatever the letter case: counts 1, 2, 3 under two
  // spellings give 3. A null does not count as a value, so 480 followed by null stays 480. In the
  // row with -2 and 9223372036854775807, the first only has to be accepted and the second, the
  // largest signed 64-bit number, is kept.
  const Case cases[] = {
      {"all keys", R"({"movie_path": "/srv/movies", "max_downloads": 5, "output_format": "Mkv"})",
       testing::TestConfig("/srv/movies", 5, "Mkv")},
      {"height cap", R"({"output_format": "Mp4", "max_height": 720})",
       testing::TestConfig("", 0, "Mp4", 720)},
      {"file written before the height cap: the best", R"({"max_downloads": 2})",
       testing::TestConfig("", 2, "", 0)},
      {"height cap in any letter case, null", R"({"MAX_HEIGHT": 480, "Max_Height": null})",
       testing::TestConfig("", 0, "", 480)},
      {"keys in any letter case",
       R"({"Movie_Path": "/m", "MAX_DOWNLOADS": 2, "output_FORMAT": "Avi"})",
       testing::TestConfig("/m", 2, "Avi")},
      {"unknown keys ignored",
       R"({"max_downloads": 1, "theme": "dark", "extra": {"a": [1, 2.5, null]}, "n": 1.5})",
       testing::TestConfig("", 1, "")},
      {"missing keys stay empty", R"({"output_format": "Mp4"})", testing::TestConfig("", 0, "Mp4")},
      {"empty object", "{}", testing::TestConfig("", 0, "")},
      {"null alone", "null", testing::TestConfig("", 0, "")},
      {"null fields stay empty",
       R"({"movie_path": null, "max_downloads": null, "output_format": "Mp4"})",
       testing::TestConfig("", 0, "Mp4")},
      {"negative and largest counts",
       R"({"max_downloads": -2, "MAX_DOWNLOADS": 9223372036854775807})",
       testing::TestConfig("", 9223372036854775807, "")},
      {"repeated key keeps the later value", R"({"max_downloads": 1, "max_downloads": 2})",
       testing::TestConfig("", 2, "")},
      {"repeated key in another letter case", R"({"MAX_DOWNLOADS": 1, "max_downloads": 2})",
       testing::TestConfig("", 2, "")},
      {"key coming back after another spelling",
       R"({"max_downloads": 1, "Max_Downloads": 2, "max_downloads": 3})",
       testing::TestConfig("", 3, "")},
      {"text beyond ASCII and escapes", R"({"movie_path": "C:\\Filme\\\u00e4 \"neu\""})",
       testing::TestConfig("C:\\Filme\\\xc3\xa4 \"neu\"", 0, "")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<rpc::Configuration> parsed = ParseConfiguration(c.text);
    // Ends the test at the first row that fails, because value() has nothing to give for a text
    // that did not parse.
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    EXPECT_EQ(parsed.value(), c.want);
  }
}

// A rejected text must come with some message. The wording is left open, so the parser's messages
// can change without touching this table.
TEST(ParseConfigurationTest, Rejects) {
  struct Case {
    const char* name;
    const char* text;
  };
  // Counts must be written as integers: 5.0 and 5e0 are refused although they equal 5.
  // 9223372036854775808 is one more than a signed 64-bit number holds. 4294967296 is 2 to the
  // 32nd, which would silently become 0 if it were cut to 32 bits. A wrong type is an error even
  // when a good value for the same key follows it.
  const Case cases[] = {
      {"count as text", R"({"max_downloads": "5"})"},
      {"count with a fraction", R"({"max_downloads": 5.5})"},
      {"count written as a fraction", R"({"max_downloads": 5.0})"},
      {"count with an exponent", R"({"max_downloads": 5e0})"},
      {"count too large", R"({"max_downloads": 9223372036854775808})"},
      {"count as bool", R"({"max_downloads": true})"},
      {"path as number", R"({"movie_path": 5})"},
      {"format as list", R"({"output_format": ["Mp4"]})"},
      {"height as text", R"({"max_height": "720"})"},
      {"height with a fraction", R"({"max_height": 720.5})"},
      {"height beyond 32 bits", R"({"max_height": 4294967296})"},
      {"format as object", R"({"OUTPUT_FORMAT": {}})"},
      {"wrong type before a good repeat", R"({"max_downloads": "5", "max_downloads": 5})"},
      {"top-level array", R"([{"max_downloads": 5}])"},
      {"top-level number", "5"},
      {"invalid JSON", R"({"max_downloads": 5)"},
      {"trailing text", R"({"max_downloads": 5} x)"},
      {"empty text", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<rpc::Configuration> parsed = ParseConfiguration(c.text);
    EXPECT_FALSE(parsed.ok());
    EXPECT_FALSE(parsed.status().message().empty());
  }
}

TEST(FormatConfigurationTest, WritesOneKeyALineWithTabs) {
  EXPECT_EQ(FormatConfiguration(DefaultConfiguration()), kDefaultText);
  // A negative count and an empty format are written as they are; the formatter neither skips
  // empty fields nor puts defaults in their place.
  EXPECT_EQ(FormatConfiguration(testing::TestConfig("/srv/m", -1, "")),
            "{\n\t\"movie_path\": \"/srv/m\",\n\t\"max_downloads\": -1,\n\t\"output_format\": "
            "\"\",\n\t\"max_height\": 0\n}");
}

TEST(FormatConfigurationTest, TextReadsBackAsTheSameConfiguration) {
  // The rows carry what is easily lost on the way: backslashes and quotes, control characters,
  // bytes beyond ASCII, and the limits of the numbers. The smallest 64-bit value is written as a
  // subtraction because its digits without the sign do not fit a signed literal.
  const rpc::Configuration configs[] = {
      DefaultConfiguration(),
      testing::TestConfig("C:\\Users\\me\\\"Videos\"", 9223372036854775807, "Mkv"),
      testing::TestConfig("/srv/m", 2, "M4a", 1080),
      testing::TestConfig("/srv/m", 2, "Mp4", 2147483647),
      testing::TestConfig("/home/me/Filme/\xc3\xa4\xe2\x82\xac", -9223372036854775807 - 1, "\t\n/"),
  };
  for (const rpc::Configuration& config : configs) {
    SCOPED_TRACE(config);
    Result<rpc::Configuration> parsed = ParseConfiguration(FormatConfiguration(config));
    ASSERT_TRUE(parsed.ok()) << parsed.status().message();
    EXPECT_EQ(parsed.value(), config);
  }
}

// Reads in binary mode so that line ends are compared as stored. A file that cannot be opened
// gives an empty string, not an error, so a test about a missing file has to ask the file system
// instead.
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const std::string& path, const std::string& content) {
  // Replaces what the file held. The temporary stream closes at the end of this statement, so the
  // text is in the file before the caller goes on to load it.
  std::ofstream(path, std::ios::binary) << content;
}

// A configuration file path of its own in a fresh folder.
class ConfigManagerTest : public ::testing::Test {
 protected:
  // Declared before path_, whose initialiser reads it; members are initialised in the order of
  // their declaration.
  ScratchDir dir_;
  const std::string path_ = dir_.path() + "/" + kConfigFileName;
};

// Runs `body` and returns the lines it printed on standard output.
template <class F>
std::vector<std::string> Printed(F body) {
  ::testing::internal::CaptureStdout();
  // GoogleTest allows one capture of standard output at a time, so a body must not call Printed
  // itself.
  body();
  std::istringstream text(::testing::internal::GetCapturedStdout());
  std::vector<std::string> lines;
  // Lines come back without their newline, and a last line without one is still returned, so
  // matchers can compare whole lines.
  for (std::string line; std::getline(text, line);) lines.push_back(line);
  return lines;
}

TEST_F(ConfigManagerTest, NoConfigurationBeforeTheFirstLoad) {
  ConfigManager manager(path_);
  // A null pointer, not a default record, tells callers that nothing has been loaded yet.
  EXPECT_EQ(manager.GetConfiguration(), nullptr);
}

TEST_F(ConfigManagerTest, LoadWithoutFilePutsDefaultsInForce) {
  ConfigManager manager(path_);
  std::vector<std::string> printed = Printed([&] { manager.Load(); });
  ASSERT_NE(manager.GetConfiguration(), nullptr);
  EXPECT_EQ(*manager.GetConfiguration(), testing::TestConfig("", 3, "Mp4"));
  EXPECT_THAT(printed, Contains("error: config file not exists!"));
  EXPECT_FALSE(std::filesystem::exists(path_)) << "Load created the file";
}

// Defaults stand in for a missing or unreadable file as a whole, not for single keys: this file
// has no format, so the format is empty and not the default "Mp4".
TEST_F(ConfigManagerTest, LoadTakesTheFileAsItIs) {
  WriteFile(path_, R"({"max_downloads": 5})");
  ConfigManager manager(path_);
  Printed([&] { manager.Load(); });
  EXPECT_EQ(*manager.GetConfiguration(), testing::TestConfig("", 5, ""));
}

TEST_F(ConfigManagerTest, LoadKeepsDefaultsWhenTheFileDoesNotParse) {
  // The folder is well formed and only the count is wrong, yet neither is taken: one bad field
  // discards the whole file.
  WriteFile(path_, R"({"movie_path": "/m", "max_downloads": "5"})");
  ConfigManager manager(path_);
  std::vector<std::string> printed = Printed([&] { manager.Load(); });
  EXPECT_EQ(*manager.GetConfiguration(), DefaultConfiguration());
  EXPECT_THAT(printed, Contains(StartsWith("parse config: ")));
}

TEST_F(ConfigManagerTest, LoadAgainStartsFromDefaults) {
  WriteFile(path_, R"({"movie_path": "/m", "max_downloads": 4, "output_format": "Avi"})");
  ConfigManager manager(path_);
  Printed([&] { manager.Load(); });
  EXPECT_EQ(*manager.GetConfiguration(), testing::TestConfig("/m", 4, "Avi"));
  // An empty array is valid JSON but not a configuration. The values of the first load must not
  // survive this second one, so the result is the defaults and not "/m", 4 and "Avi".
  WriteFile(path_, "[]");
  Printed([&] { manager.Load(); });
  EXPECT_EQ(*manager.GetConfiguration(), DefaultConfiguration());
}

// Sets the process's file creation mask for one test.
class ScopedUmask {
 public:
  // umask sets the new mask and returns the old one in the same call. The mask belongs to the
  // whole process, and the destructor puts it back even when an assertion leaves the test early.
  explicit ScopedUmask(mode_t mask) : previous_(::umask(mask)) {}
  ~ScopedUmask() { ::umask(previous_); }

 private:
  mode_t previous_;
};

// A new file gets the modes of every program's files: readable by all,
// written by its owner under the usual mask, and never executable.
TEST_F(ConfigManagerTest, SaveWritesTheExactLayoutInANewFileOfMode0666LessTheMask) {
  // Must be in place before Save creates the file, since the mask is applied at creation: 0666
  // without the bits of 022 is 0644.
  ScopedUmask umask(022);
  ConfigManager manager(path_);
  Printed([&] {
    manager.Load();
    manager.Save();
  });
  EXPECT_EQ(ReadFile(path_), kDefaultText);
  struct stat info {};
  ASSERT_EQ(::stat(path_.c_str(), &info), 0);
  // Drops the file type from the mode and keeps the permission, set-id and sticky bits, so a stray
  // special bit fails the test too.
  EXPECT_EQ(info.st_mode & 07777, 0644u);
}

TEST_F(ConfigManagerTest, UpdateReplacesTheWholeFileAndReadsBack) {
  WriteFile(path_,
            R"({"movie_path": "/a/rather/long/folder/name/for/movies", "max_downloads": 9})");
  ConfigManager manager(path_);
  const rpc::Configuration update = testing::TestConfig("/m", 2, "Mkv");
  Printed([&] {
    manager.Load();
    // The update writes the file by itself; no Save follows before the file is read.
    manager.UpdateConfiguration(update);
  });
  EXPECT_EQ(*manager.GetConfiguration(), update);
  EXPECT_EQ(ReadFile(path_), FormatConfiguration(update)) << "old text left behind";

  // A second manager shares no memory with the first, so what it reports can only have come from
  // the file.
  ConfigManager reloaded(path_);
  Printed([&] { reloaded.Load(); });
  EXPECT_EQ(*reloaded.GetConfiguration(), update);
}

TEST_F(ConfigManagerTest, SaveBeforeAnyLoadWritesNothing) {
  ConfigManager manager(path_);
  Printed([&] { manager.Save(); });
  EXPECT_FALSE(std::filesystem::exists(path_));

  WriteFile(path_, "not JSON at all");
  // Stop saves as well, as the next test shows. Without a load there is no configuration to save,
  // and the file that is already there has to keep its content.
  Printed([&] { manager.Stop(); });
  EXPECT_EQ(ReadFile(path_), "not JSON at all");
}

TEST_F(ConfigManagerTest, ServeLoadsAndStopSaves) {
  WriteFile(path_, R"({"max_downloads": 7, "output_format": "Webm"})");
  ConfigManager manager(path_);
  Printed([&] { EXPECT_TRUE(manager.Serve().ok()); });
  EXPECT_EQ(*manager.GetConfiguration(), testing::TestConfig("", 7, "Webm"));
  Printed([&] { manager.Stop(); });
  // The loaded file was one line with two keys; stopping writes it back in the formatter's layout
  // with the absent keys filled in as empty or 0.
  EXPECT_EQ(ReadFile(path_), FormatConfiguration(testing::TestConfig("", 7, "Webm")));
}

// A failed write is printed and the missing folder is not created, but the update stays in force
// in memory.
TEST_F(ConfigManagerTest, SaveIntoAMissingFolderKeepsTheConfiguration) {
  const std::string path = dir_.path() + "/missing/" + kConfigFileName;
  ConfigManager manager(path);
  const rpc::Configuration update = testing::TestConfig("/m", 1, "Mp4");
  std::vector<std::string> printed = Printed([&] {
    manager.Load();
    manager.UpdateConfiguration(update);
  });
  EXPECT_THAT(printed, Contains(StartsWith("Save config: ")));
  ASSERT_NE(manager.GetConfiguration(), nullptr);
  EXPECT_EQ(*manager.GetConfiguration(), update);
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST_F(ConfigManagerTest, ConcurrentUpdatesLeaveOneWholeConfigurationInTheFile) {
  constexpr int kTasks = 4;
  constexpr int kRounds = 25;
  auto manager = std::make_shared<ConfigManager>(path_);
  std::vector<rpc::Configuration> written;
  // Makes 100 configurations that differ in their count, t * 1000 + i. Path lengths run from 1 to
  // 37 and then start over: for t = 1, i = 11 gives 37 letters and i = 12 gives 1, so a long text
  // is followed by a short one.
  for (int t = 0; t < kTasks; ++t) {
    for (int i = 0; i < kRounds; ++i) {
      // Texts of different lengths, so that a torn or untruncated write shows.
      written.push_back(
          testing::TestConfig(std::string(1 + (t * kRounds + i) % 37, static_cast<char>('a' + t)),
                              t * 1000 + i, t % 2 ? "Mkv" : "Mp4"));
    }
  }

  ::testing::internal::CaptureStdout();
  manager->Load();
  std::vector<std::unique_ptr<BackgroundCall<void>>> tasks;
  for (int t = 0; t < kTasks; ++t) {
    // Each task gets its own copy of its 25 configurations and a share in the manager, so nothing
    // it uses goes away should the test body end first.
    std::vector<rpc::Configuration> mine(written.begin() + t * kRounds,
                                         written.begin() + (t + 1) * kRounds);
    tasks.push_back(std::make_unique<BackgroundCall<void>>([manager, mine] {
      for (const rpc::Configuration& config : mine) {
        manager->UpdateConfiguration(config);
        std::shared_ptr<const rpc::Configuration> seen = manager->GetConfiguration();
        if (seen == nullptr) ADD_FAILURE() << "configuration went away";
      }
    }));
  }
  bool finished = true;
  // The wait stands before the && so that the remaining tasks are still waited for after one has
  // run out of time.
  for (auto& task : tasks) finished = task->DoneWithin(60s) && finished;
  ::testing::internal::GetCapturedStdout();
  // Checked only after the capture has ended; leaving the test earlier would keep standard output
  // redirected for the tests that follow.
  ASSERT_TRUE(finished);

  Result<rpc::Configuration> in_file = ParseConfiguration(ReadFile(path_));
  ASSERT_TRUE(in_file.ok()) << in_file.status().message();
  // Two separate rules: the file holds one of the written configurations whole, and it is the same
  // one that memory holds. The second fails if two updates reach memory in one order and the file
  // in the other.
  EXPECT_THAT(written, Contains(in_file.value()));
  EXPECT_EQ(in_file.value(), *manager->GetConfiguration())
      << "the file does not hold the configuration in force";
}

}  // namespace
}  // namespace strandway
