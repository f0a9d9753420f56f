// Pages resolved through the real engine whose titles no file name can hold
// as they are: the records are stored under names the file system takes, and
// their refresh ends.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "DatabaseService.h"
#include "models/base64.h"
#include "support/engine_fixture.h"

namespace strandway::testing {
namespace {

class EngineRefreshTest : public EngineFixture {
 protected:
  // Adds a page that the resolver describes as a playlist of one entry
  // titled `title`; returns the stored record's identifier.
  std::string AddPlaylist(const std::string& title) {
    std::optional<rpc::MediaItem> added = AddPage(Page(
        R"({"uuid": "u", "title": ")" + EncodeBase64(title) +
        R"(", "page": "https://video.example/list", "entries": [{"page": "https://video.example/a"}]})"));
    return added ? added->meta.uuid : "<not added>";
  }

  // Waits until the list `uuid` is pushed with its entries.
  std::optional<rpc::MediaList> WaitForFullList(const std::string& uuid) {
    std::optional<rpc::MediaList> full;
    front_.WaitFor(
        [&](const FrontEndEvents& events) {
          for (const rpc::MediaList& list : ListsIn(events)) {
            if (list.meta.uuid == uuid && !list.items.empty()) full = list;
          }
          return full.has_value();
        },
        std::chrono::seconds(30));
    return full;
  }
};

TEST_F(EngineRefreshTest, PlaylistsWithANulOrAnOverlongTitleAreStoredAndTheirRefreshEnds) {
  ASSERT_TRUE(StartEngine());
  const std::string with_nul("abc\0def", 7);
  std::string overlong;
  for (int i = 0; i < 150; ++i) overlong += "\xc3\xa9";
  // An item of the same title comes first: a name cut at the NUL would be
  // the name of its file.
  std::optional<rpc::MediaItem> item =
      AddPage(Page(R"({"uuid": "u", "title": ")" + EncodeBase64(with_nul) +
                   R"(", "page": "https://video.example/item", "formats": [],
      "best-format": {"extension": ".mp4", "length": "0", "url": "https://cdn.example/item"}})"));
  ASSERT_TRUE(item) << engine_->Stderr();
  std::vector<rpc::MediaItem> resolved = Resolve({item->meta.uuid});
  ASSERT_EQ(resolved.size(), 1u) << engine_->Stderr();
  EXPECT_EQ(resolved[0].meta.path, movies_ + "/abcdef.mp4");

  const std::string nul_list = AddPlaylist(with_nul);
  const std::string overlong_list = AddPlaylist(overlong);
  // Refreshed side by side, so that neither waits for the other.
  for (const std::string& uuid : {nul_list, overlong_list}) {
    rpc::DatabaseService_refresh_medias_args refresh;
    refresh.uuids = {uuid};
    ASSERT_TRUE(Send(OneWayCall("DatabaseService:refresh_medias", refresh)));
  }

  std::optional<rpc::MediaList> nul_stored = WaitForFullList(nul_list);
  std::optional<rpc::MediaList> overlong_stored = WaitForFullList(overlong_list);
  ASSERT_TRUE(nul_stored && overlong_stored) << engine_->Stderr();
  EXPECT_EQ(nul_stored->meta.path, movies_ + "/abcdef");
  // The title cut at a character to the longest name a file system takes.
  EXPECT_EQ(overlong_stored->meta.path, movies_ + "/" + overlong.substr(0, 254));
}

}  // namespace
}  // namespace strandway::testing
