// The front end's copy of the library: identifiers by prefix, and the tree
// that `strandway ls` prints.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "cli/library_tree.h"
#include "cli/library_view.h"
#include "models/base64.h"

namespace strandway::cli {
namespace {

using rpc::DownloaderStatus;
using ::testing::HasSubstr;

rpc::MediaItem Item(const std::string& uuid, const std::string& parent, const std::string& title,
                    DownloaderStatus::type status, int64_t length, const std::string& path) {
  rpc::MediaItem item;
  item.meta.uuid = uuid;
  item.meta.parent = parent;
  item.meta.title = EncodeBase64(title);
  item.meta.path = path;
  item.status = status;
  item.length = length;
  return item;
}

rpc::MediaList List(const std::string& uuid, const std::string& title,
                    std::vector<std::string> items, DownloaderStatus::type status) {
  rpc::MediaList list;
  list.meta.uuid = uuid;
  list.meta.is_list = true;
  list.meta.title = title.empty() ? "" : EncodeBase64(title);
  list.meta.path = uuid.empty() ? "" : "/media/" + title;
  list.items = std::move(items);
  list.status = status;
  return list;
}

// A root with an item and a playlist of two items, one failed; and a record
// that was removed from the root but is still known.
LibraryView Fixture() {
  LibraryView library;
  library.Apply(ListsPush{
      {List("", "", {"1a2b0001", "9f000002"}, DownloaderStatus::STOP),
       List("9f000002", "Talks", {"1a2c0003", "0b000004"}, DownloaderStatus::DOWNLOADING)}});
  rpc::MediaItem failed = Item("0b000004", "9f000002", "Closing", DownloaderStatus::ERRORS, 0, "");
  failed.meta.extend_info["error"] = "The server answered 404 (Not Found).";
  library.Apply(ItemsPush{
      {Item("1a2b0001", "", "demo", DownloaderStatus::FINISHED, 3 * 1024 * 1024, "/media/demo.mp4"),
       Item("1a2c0003", "9f000002", "Keynote", DownloaderStatus::DOWNLOADING, 1024,
            "/media/Talks/Keynote.mp4"),
       failed, Item("ee000005", "", "gone", DownloaderStatus::STOP, 0, "/media/gone.mp4")}});
  return library;
}

TEST(LibraryViewTest, ResolvesIdentifiersAndUniquePrefixes) {
  const LibraryView library = Fixture();
  struct Case {
    const char* text;
    const char* uuid;  // empty: refused
    const char* says;
  };
  const Case cases[] = {
      {"1a2b0001", "1a2b0001", ""},
      {"1a2b", "1a2b0001", ""},
      {"0b", "0b000004", ""},
      {"9f000002", "9f000002", ""},
      {"1a", "", "is the beginning of 2 identifiers: 1a2b0001 (demo), 1a2c0003 (Keynote)"},
      {"zz", "", "No record in the library has an identifier that begins with \"zz\""},
      // Removed from the library: known, but no longer reachable.
      {"ee", "", "No record"},
      {"", "", "empty identifier"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Result<std::string> resolved = library.Resolve(c.text);
    if (*c.uuid) {
      ASSERT_TRUE(resolved.ok()) << resolved.status().message();
      EXPECT_EQ(resolved.value(), c.uuid);
    } else {
      ASSERT_FALSE(resolved.ok());
      EXPECT_THAT(resolved.status().message(), HasSubstr(c.says));
    }
  }
}

TEST(LibraryViewTest, ARecordPushedAsTheOtherKindReplacesTheFirst) {
  LibraryView library;
  library.Apply(ItemsPush{{Item("u1", "", "page", DownloaderStatus::STOP, 0, "")}});
  library.Apply(ListsPush{{List("u1", "Playlist", {}, DownloaderStatus::PENDING)}});
  EXPECT_EQ(library.Item("u1"), nullptr);
  ASSERT_NE(library.List("u1"), nullptr);
  EXPECT_EQ(library.StatusOf("u1"), DownloaderStatus::PENDING);
}

TEST(LibraryTreeTest, ShowsListsAndItemsWithStatusSizeAndPath) {
  EXPECT_EQ(RenderLibrary(Fixture()),
            "ID        STATUS          SIZE  TITLE        PATH\n"
            "1a2b0001  FINISHED     3.0 MiB  demo         /media/demo.mp4\n"
            "9f000002  DOWNLOADING  1.0 KiB  Talks/       /media/Talks\n"
            "1a2c0003  DOWNLOADING  1.0 KiB  |-- Keynote  /media/Talks/Keynote.mp4\n"
            "0b000004  ERRORS             -  `-- Closing  error: The server answered 404 (Not "
            "Found).\n");
}

TEST(LibraryTreeTest, EmptyLibraryAndSelfContainingListsEnd) {
  LibraryView empty;
  EXPECT_EQ(RenderLibrary(empty), "");
  empty.Apply(ListsPush{{List("", "", {}, DownloaderStatus::STOP)}});
  EXPECT_EQ(RenderLibrary(empty), "");

  // A list that names itself, and one that names its parent, are shown once.
  LibraryView looped;
  looped.Apply(ListsPush{{List("", "", {"a"}, DownloaderStatus::STOP),
                          List("a", "A", {"a", "b"}, DownloaderStatus::STOP),
                          List("b", "B", {"a"}, DownloaderStatus::STOP)}});
  const std::string table = RenderLibrary(looped);
  EXPECT_EQ(std::count(table.begin(), table.end(), '\n'), 3) << table;
}

}  // namespace
}  // namespace strandway::cli
