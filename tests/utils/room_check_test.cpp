/*
 * Hands CheckRoomFor invented readings of a file system and compares the text that comes back, for
 * the reserve kept free, for lengths that are not checked and for the wording of the need. As the
 * reading is passed in as a function, a case sets room, size and mount point by its numbers alone,
 * with no real disk involved.
 */
#include "utils/room_check.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace strandway {
namespace {

constexpr uint64_t kMiB = uint64_t{1} << 20;
constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(RoomCheckTest, ComparesTheBytesToComeAndTheReserveWithTheRoom) {
  struct Case {
    const char* name;
    int64_t to_come;
    uint64_t available;
    uint64_t size;
    std::string want;  // empty: room enough
  };
  // The reserve is 1 % of the size but at most 100 MiB. For 500 GiB, 1 % would be 5 GiB, so 100
  // MiB apply and 1 GiB to come needs 1.1 GiB. For 4 MiB it is about 41943 bytes: 41 KiB (41984)
  // beside the download are enough, 40 KiB (40960) are not. The text rounds to one decimal, so a
  // refusal can show the same figure twice.
  const std::vector<Case> cases = {
      {"room enough beside the full reserve", 1 * kGiB, 2 * kGiB, 500 * kGiB, ""},
      {"exactly the bytes and the reserve", 1 * kGiB, 1 * kGiB + 100 * kMiB, 500 * kGiB, ""},
      {"the large reserve is 100 MiB, not 1 %", 1 * kGiB, 1 * kGiB + 50 * kMiB, 500 * kGiB,
       "This download needs 1.1 GiB more; 1.0 GiB are free on /mnt/big. Free some space, then "
       "start it again."},
      {"a small disk keeps 1 % free", 3 * kMiB, 3 * kMiB + 41 * 1024, 4 * kMiB, ""},
      {"a small disk's 1 % is reserved", 3 * kMiB, 3 * kMiB + 40 * 1024, 4 * kMiB,
       "This download needs 3.0 MiB more; 3.0 MiB are free on /mnt/big. Free some space, then "
       "start it again."},
      {"far too little", int64_t{10'000'000'000}, 96 * kMiB, 100 * kMiB,
       "This download needs 9.3 GiB more; 96.0 MiB are free on /mnt/big. Free some space, then "
       "start it again."},
      {"an unknown length is not checked", 0, 0, 4 * kMiB, ""},
      {"nor is a length that went wrong", -5, 0, 4 * kMiB, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> asked;
    const RoomReading read = [&](const std::string& path) {
      asked.push_back(path);
      return platform::FileSystemRoom{7, c.available, c.size, "/mnt/big"};
    };
    const Status checked = CheckRoomFor("/mnt/big/films/a.mp4", c.to_come, read);
    EXPECT_EQ(checked.ok() ? "" : checked.message(), c.want);
    // The room is read once, for the path of the file itself, and not at all when the length is
    // zero or negative.
    const std::vector<std::string> want_asked =
        c.to_come > 0 ? std::vector<std::string>{"/mnt/big/films/a.mp4"}
                      : std::vector<std::string>{};
    EXPECT_EQ(asked, want_asked);
  }
}

TEST(RoomCheckTest, SaysWhatNeedsTheRoomAndWhenItIsAnEstimate) {
  const RoomReading read = [](const std::string&) {
    return platform::FileSystemRoom{1, 96 * kMiB, 100 * kGiB, "/mnt/small"};
  };
  // 2 GiB and the reserve of 100 MiB round to 2.1 GiB. The first text of RoomNeed takes the place
  // of "This download", and the second follows "more", so it has to bring its own leading space.
  EXPECT_EQ(CheckRoomFor("/mnt/small/a.m4a", int64_t{2} * kGiB, read,
                         RoomNeed{"Converting its audio", " (an estimate: the size of its source)"})
                .message(),
            "Converting its audio needs 2.1 GiB more (an estimate: the size of its source); "
            "96.0 MiB are free on /mnt/small. Free some space, then start it again.");
  // A file system that cannot be read is not checked: the writing finds out.
  EXPECT_TRUE(CheckRoomFor("/nowhere/a.mp4", int64_t{1} << 40, [](const std::string&) {
                return std::nullopt;
              }).ok());
}

}  // namespace
}  // namespace strandway
