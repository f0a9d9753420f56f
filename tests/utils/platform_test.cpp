/*
 * Exercises the platform functions against the running system: the bytes a file holds on disk, the
 * room of a file system, libraries loaded by path, and programs that are either run to their end
 * with their output collected or started and left on their own. The child programs are mostly
 * shell commands that print what they see of themselves, often through /proc, and the tests
 * compare that with what was asked for. Environment, signal settings and open descriptors are
 * changed in the test process before the start, as a child would inherit them from there.
 */
#include "utils/platform/platform.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/private_mounts.h"
#include "support/processes.h"
#include "support/scratch_dir.h"
#include "utils/platform/file_space.h"

namespace strandway::platform {
namespace {

using namespace std::chrono_literals;

TEST(PlatformTest, AFileGivenItsLengthHoldsOnlyTheBytesWrittenSinceOnDisk) {
  testing::ScratchDir dir;
  const std::string whole = dir.path() + "/whole";
  std::ofstream(whole) << std::string(10000, 'x');
  // On blocks of 4096 bytes this file takes up 12288, yet the answer is its length: the space lost
  // in the last block does not count.
  EXPECT_EQ(FileBytesHeld(whole), 10000);

  const std::string parts = dir.path() + "/parts";
  const int fd = ::open(parts.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // Gives the file a length of 64 MiB without writing anything. The single piece of 1 MiB then
  // lands in the middle, at 32 MiB, so neither the length nor the end of the written part tells
  // what is held.
  ASSERT_EQ(::ftruncate(fd, 64 << 20), 0);
  const std::string piece(1 << 20, 'p');
  ASSERT_EQ(::pwrite(fd, piece.data(), piece.size(), 32 << 20), static_cast<ssize_t>(piece.size()));
  ::close(fd);
  std::optional<int64_t> held = FileBytesHeld(parts);
  ASSERT_TRUE(held.has_value());
  EXPECT_GE(*held, 1 << 20);
  // The upper bound is loose because a file system may allocate more than was written, but it
  // stays well below the 33 MiB at which the written part ends.
  EXPECT_LT(*held, 4 << 20);

  // A directory and a missing file both give no value, which keeps them apart from a file that
  // holds 0 bytes.
  EXPECT_FALSE(FileBytesHeld(dir.path()).has_value());
  EXPECT_FALSE(FileBytesHeld(dir.path() + "/missing").has_value());
}
// The room of a file system comes with its size and where it is mounted,
// for the texts that tell the user which disk to make room on.
TEST(PlatformTest, RoomAtNamesTheFileSystemsMountPointAndSize) {
  if (!testing::EnterPrivateMounts())
    GTEST_SKIP() << "mounting needs root: " << std::strerror(errno);
  testing::ScratchDir dir;
  const std::string small = dir.path() + "/small";
  std::filesystem::create_directories(small);
  testing::TestMount disk = testing::TestMount::Tmpfs(small, "4m");
  // Only a lack of permission skips the test. Any other errno goes on to the assertion below and
  // fails it.
  if (!disk.ok() && (errno == EPERM || errno == EACCES)) {
    GTEST_SKIP() << "mounting is not permitted here: " << std::strerror(errno);
  }
  ASSERT_TRUE(disk.ok()) << std::strerror(errno);
  std::filesystem::create_directories(small + "/films");

  // A file still to be made, in a folder still to be made.
  std::optional<FileSystemRoom> room = RoomAt(small + "/films/new/a.mp4");
  ASSERT_TRUE(room.has_value());
  // The system lists a mount by its path with the links resolved, while the scratch path may lead
  // through one, so the expected path is made canonical first.
  EXPECT_EQ(room->mount_point, std::filesystem::canonical(small).string());
  EXPECT_EQ(room->size, uint64_t{4} << 20);
  EXPECT_LE(room->available, room->size);

  std::optional<FileSystemRoom> beside = RoomAt(dir.path() + "/a.mp4");
  ASSERT_TRUE(beside.has_value());
  EXPECT_NE(beside->id, room->id);
  EXPECT_NE(beside->mount_point, room->mount_point);
  // rfind with position 0 looks at the start only, so this asks whether the path begins with the
  // mount point, as "/tmp/x/small" does with "/tmp" or "/".
  EXPECT_EQ(std::filesystem::path(small).string().rfind(beside->mount_point, 0), 0u)
      << beside->mount_point << " is not above " << small;
}

using testing::NoChildLeft;
using testing::ProcessEndsWithin;
using Clock = std::chrono::steady_clock;

// Far more than any program here prints.
constexpr size_t kLimit = size_t{1} << 30;

TEST(PlatformTest, ExecutableSuffixPerFamily) {
  EXPECT_EQ(ExecutableSuffix(OsFamily::kPosix), "");
  EXPECT_EQ(ExecutableSuffix(OsFamily::kWindows), ".exe");
  // Ties this test to a POSIX build. The call without an argument below has to answer for that
  // family, while the calls above can ask about either one.
  EXPECT_EQ(kOsFamily, OsFamily::kPosix);
  EXPECT_EQ(ExecutableSuffix(), "");
}

TEST(PlatformTest, LibrarySuffixPerFamily) {
  EXPECT_EQ(LibrarySuffix(OsFamily::kPosix), ".so");
  EXPECT_EQ(LibrarySuffix(OsFamily::kWindows), ".dll");
}

TEST(PlatformTest, LibrariesAreLoadedByFullPathOnly) {
  // The system would find this one through its search.
  Result<LibraryHandle> searched = LoadDynamicLibrary("libc.so.6");
  ASSERT_FALSE(searched.ok());
  EXPECT_EQ(searched.status().message(), "libc.so.6: not a full path");
  // A slash alone does not make a full path: this one would still depend on the working directory.
  EXPECT_FALSE(LoadDynamicLibrary("./libc.so.6").ok());
  // A null handle has to be an error, because to dlsym on Linux it means a search through
  // everything already loaded.
  EXPECT_FALSE(FindExport(nullptr, "f").ok());
}

TEST(PlatformTest, OwnExecutablePathIsThisTestProgram) {
  Result<std::string> own = OwnExecutablePath();
  ASSERT_TRUE(own.ok()) << own.status().message();
  std::filesystem::path path(own.value());
  EXPECT_TRUE(path.is_absolute());
  // The name of the built test program: renaming that target means changing it here.
  EXPECT_EQ(path.filename(), "utils_tests");
  EXPECT_TRUE(std::filesystem::is_regular_file(path));
}

TEST(PlatformTest, RunProgramOutcomes) {
  ASSERT_EQ(::setenv("STRANDWAY_PLATFORM_TEST", "inherited", 1), 0);
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);  // without close-on-exec
  // A case below looks for this number among the child's descriptors. The pipe stays open here
  // until all cases have run, so the number would be open in the child too if it were passed on.
  const std::string leaky_fd = std::to_string(leaky[1]);
  const std::string cwd = std::filesystem::current_path().string();

  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> arguments;
    std::string want_output;
    std::string want_error;  // empty: success
  };
  // After the text for -c the shell takes the next argument as $0, so "sh" is not printed and "$@"
  // begins with "a b". A pipe on Linux holds 64 KiB by default, so the million bytes pass only if
  // the output is read while the program still runs. On standard error the same amount has to go
  // somewhere that never fills up.
  const Case cases[] = {
      {"output", "/bin/sh", {"-c", "printf 'a b'"}, "a b", ""},
      {"exit status, output kept",
       "/bin/sh",
       {"-c", "printf partial; exit 3"},
       "partial",
       "/bin/sh: exited with status 3"},
      {"signal death", "/bin/sh", {"-c", "printf x; kill -9 $$"}, "x", "ended by signal 9"},
      {"arguments exactly as given, no shell between",
       "/bin/sh",
       {"-c", "printf '[%s]' \"$@\"", "sh", "a b", "", "$HOME", "*;|", "-x"},
       "[a b][][$HOME][*;|][-x]",
       ""},
      {"output larger than a pipe holds",
       "/bin/sh",
       {"-c", "head -c 1000000 /dev/zero"},
       std::string(1000000, '\0'),
       ""},
      {"standard input is the null device",
       "/bin/sh",
       {"-c", "readlink /proc/$$/fd/0"},
       "/dev/null\n",
       ""},
      {"standard error is the null device",
       "/bin/sh",
       {"-c", "readlink /proc/$$/fd/2"},
       "/dev/null\n",
       ""},
      {"much on standard error does not block",
       "/bin/sh",
       {"-c", "head -c 1000000 /dev/zero >&2; printf done"},
       "done",
       ""},
      {"environment inherited",
       "/bin/sh",
       {"-c", "printf %s \"$STRANDWAY_PLATFORM_TEST\""},
       "inherited",
       ""},
      {"working directory inherited", "/bin/sh", {"-c", "pwd -P"}, cwd + "\n", ""},
      {"other descriptors closed",
       "/bin/sh",
       {"-c", "[ -e /proc/$$/fd/" + leaky_fd + " ] && printf open; exit 0"},
       "",
       ""},
      {"missing program",
       "/nonexistent/program",
       {},
       "",
       "/nonexistent/program: cannot start: No such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProgramOutput got = RunProgram(c.program, c.arguments, 20s, kLimit);
    EXPECT_EQ(got.output, c.want_output);
    if (c.want_error.empty()) {
      EXPECT_TRUE(got.status.ok()) << got.status.message();
    } else {
      // A search and not a comparison, as the case with the signal gives only a part of its
      // message.
      EXPECT_NE(got.status.message().find(c.want_error), std::string::npos) << got.status.message();
    }
    // Checked for each outcome, the failed start included: a child not waited for would remain as
    // a zombie.
    EXPECT_TRUE(NoChildLeft());
  }
  ::close(leaky[0]);
  ::close(leaky[1]);
}

TEST(PlatformTest, StandardErrorIsKeptWhenAskedForUpToItsLastBytes) {
  // Interleaved on both outputs, more than a pipe holds on each: neither
  // read may wait on the other.
  ProgramOutput got =
      RunProgram("/bin/sh",
                 {"-c",
                  "head -c 200000 /dev/zero; head -c 200000 /dev/zero >&2; printf out; "
                  "printf 'ERROR: the end' >&2; exit 1"},
                 20s, kLimit, 20);
  // 200000 zero bytes and the three of "out".
  EXPECT_EQ(got.output.size(), 200003u);
  // The last argument asks for 20 bytes of standard error. "ERROR: the end" has 14, so six of the
  // zero bytes before it are kept as well.
  EXPECT_EQ(got.errors, std::string(6, '\0') + "ERROR: the end");
  EXPECT_EQ(got.status.message(), "/bin/sh: exited with status 1");
  // Each output stays its own.
  got = RunProgram("/bin/sh", {"-c", "printf a; printf b >&2"}, 20s, kLimit, 10);
  EXPECT_EQ(got.output, "a");
  // With less printed than the 10 bytes asked for, all of it is kept and nothing is filled in.
  EXPECT_EQ(got.errors, "b");
  EXPECT_TRUE(NoChildLeft());
}

TEST(PlatformTest, ProgramStartsWithNoSignalBlockedOrIgnored) {
  // A program keeps the blocked and the ignored signals of the process that starts it unless they
  // are reset. If SIGPIPE, number 13, stayed ignored, the second mask read below would have bit 12
  // set, 0x1000.
  HoldStopNotifications();
  ::signal(SIGPIPE, SIG_IGN);
  ProgramOutput got =
      // exec: the masks read are those of the program itself, not of a shell
      // that blocks every signal for moments while it waits for its child.
      RunProgram("/bin/sh",
                 {"-c", "exec sed -n 's/^SigBlk:\\t//p; s/^SigIgn:\\t//p' /proc/$$/status"}, 20s,
                 kLimit);
  ASSERT_TRUE(got.status.ok()) << got.status.message();
  std::istringstream masks(got.output);
  uint64_t blocked = ~uint64_t{0};
  uint64_t ignored = ~uint64_t{0};
  // std::hex stays in force on the stream, so both masks are read as hexadecimal.
  ASSERT_TRUE(masks >> std::hex >> blocked >> ignored) << got.output;
  EXPECT_EQ(blocked, 0u);
  // Signals 1 to 31; the C library keeps two real-time signals above for
  // itself.
  EXPECT_EQ(ignored & 0x7fffffffu, 0u) << got.output;
}

TEST(PlatformTest, ProgramPrintingTooMuchIsKilled) {
  const auto start = Clock::now();
  // Only a kill at the byte limit passes: the program prints 3000000 bytes against 2000000 allowed
  // and then sleeps for ten minutes, and the time limit of 20 s would come after the 10 s checked
  // below.
  ProgramOutput got =
      RunProgram("/bin/sh", {"-c", "head -c 3000000 /dev/zero; sleep 600"}, 20s, 2000000);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(got.status.message(), "/bin/sh: printed more than 2000000 bytes");
  EXPECT_LE(got.output.size(), 2000000u);
  EXPECT_TRUE(NoChildLeft());
}

TEST(PlatformTest, TimeOutKillsTheWholeProcessGroup) {
  // The shell's background sleep holds the output open as well, as a helper
  // of a resolver script would: killing the shell alone would leave the read
  // waiting.
  const auto start = Clock::now();
  // Both process ids are printed before the wait, so the output kept at the time-out names the
  // shell and its sleep.
  ProgramOutput got = RunProgram(
      "/bin/sh", {"-c", "printf '%s\\n' $$; sleep 600 & printf '%s\\n' $!; wait"}, 300ms, kLimit);
  EXPECT_LT(Clock::now() - start, 10s);
  EXPECT_EQ(got.status.message(), "/bin/sh: timed out after 300 ms");

  std::istringstream pids(got.output);
  pid_t shell = 0;
  pid_t sleeper = 0;
  ASSERT_TRUE(pids >> shell >> sleeper) << got.output;
  EXPECT_TRUE(NoChildLeft());
  // Signal 0 sends nothing and only asks whether the process exists. The shell was a direct child
  // and has been waited for, so it is gone at once. The sleep was the shell's child and is
  // collected by another process, which may take a moment.
  EXPECT_EQ(::kill(shell, 0), -1);
  EXPECT_TRUE(ProcessEndsWithin(sleeper, 5s));
}

// Reads a file that another process writes whole, waiting for it at most
// ten seconds.
std::string AwaitFile(const std::string& path) {
  const auto deadline = Clock::now() + 10s;
  // Waiting for the name is enough only because the writer renames a finished file into place. If
  // the time runs out, the result is an empty string and the caller's comparison fails.
  while (!std::filesystem::exists(path) && Clock::now() < deadline) {
    std::this_thread::sleep_for(10ms);
  }
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(PlatformTest, StartedProgramRunsOnItsOwnWithItsArgumentsExactly) {
  testing::ScratchDir dir;
  // Waits (ten seconds at most) until told to go, then writes its arguments,
  // its session, its standard input and whether a descriptor of the test
  // reached it, and moves the file into place in one step.
  const std::string script = dir.path() + "/recorder";
  // The cd makes go, out.tmp and out names in the scratch folder, wherever the program was
  // started. Field 6 of /proc/$$/stat is the session id; it equals the process id $$ only for the
  // leader of a session.
  std::ofstream(script)
      << "#!/bin/sh\n"
      << "cd \"$(dirname \"$0\")\"\n"
      << "i=0; while [ ! -e go ] && [ $i -lt 1000 ]; do sleep 0.01; i=$((i+1)); done\n"
      << "for a in \"$@\"; do printf '[%s]' \"$a\"; done > out.tmp\n"
      << "printf '\\n%s %s\\n' \"$(cut -d' ' -f6 /proc/$$/stat)\" $$ >> out.tmp\n"
      << "readlink /proc/$$/fd/0 >> out.tmp\n"
      << "[ -e /proc/$$/fd/\"$LEAKY\" ] && echo leaked >> out.tmp\n"
      << "mv out.tmp out\n";
  std::filesystem::permissions(script, std::filesystem::perms(0755));
  int leaky[2];
  ASSERT_EQ(::pipe(leaky), 0);  // without close-on-exec
  // The script learns the number of the descriptor to look for through the environment, so the
  // argument list holds nothing but the strings under test.
  ASSERT_EQ(::setenv("LEAKY", std::to_string(leaky[1]).c_str(), 1), 0);
  const std::string path = ::getenv("PATH") != nullptr ? ::getenv("PATH") : "";
  // With the scratch folder first on the search path, the bare name "recorder" is found there.
  ASSERT_EQ(::setenv("PATH", (dir.path() + ":" + path).c_str(), 1), 0);

  Status started = StartProgram({"recorder", "a b", "", "$HOME", "x & y; z", "-x", "\"q\"", "*"});
  ASSERT_TRUE(started.ok()) << started.message();
  // Returned before the program ended, and left no child to wait for.
  EXPECT_FALSE(std::filesystem::exists(dir.path() + "/out"));
  EXPECT_TRUE(NoChildLeft());
  // Comes after the check that out is missing. The script waits for this file, so a call that had
  // waited for the program's end would have found out already written.
  std::ofstream(dir.path() + "/go") << "";
  std::istringstream out(AwaitFile(dir.path() + "/out"));
  std::string arguments, session, shell, input, leaked;
  std::getline(out, arguments);
  out >> session >> shell >> input;
  EXPECT_EQ(arguments, "[a b][][$HOME][x & y; z][-x][\"q\"][*]");
  EXPECT_EQ(session, shell) << "it leads a session of its own";
  EXPECT_EQ(input, "/dev/null");
  // The three words before it are the session, the process id and the target of standard input. A
  // fourth one is there only if the script found the descriptor open.
  EXPECT_FALSE(out >> leaked) << "a descriptor of the test reached it: " << leaked;
  ::close(leaky[0]);
  ::close(leaky[1]);
}

TEST(PlatformTest, StartProgramReportsWhatCannotStart) {
  testing::ScratchDir dir;
  const std::string plain = dir.path() + "/plain";
  // A stream creates files without execute permission, so this script exists but cannot be
  // started.
  std::ofstream(plain) << "#!/bin/sh\n";
  struct Case {
    std::vector<std::string> command;
    std::string want_error;
  };
  // A missing program gets one of two texts: given as a path it fails at the start, while a bare
  // name is looked up on the search path and not found there.
  const Case cases[] = {
      {{}, "no program to start"},
      {{"/nonexistent/program"}, "/nonexistent/program: cannot start: No such file or directory"},
      {{"strandway-no-such-program"}, "strandway-no-such-program: not found on the search path"},
      {{plain, "x"}, plain + ": cannot start: Permission denied"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_error);
    EXPECT_EQ(StartProgram(c.command).message(), c.want_error);
    EXPECT_TRUE(NoChildLeft());
  }
}

}  // namespace
}  // namespace strandway::platform
