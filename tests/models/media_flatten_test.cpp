/*
 * Checks how a list of media is turned into the flat sequence of items below it, and when an item
 * counts as parsed. The tests put records into an in-memory source, hand a list or item to Flatten
 * and mostly compare just the uuids that come back. The list handed in supplies the first level of
 * members; deeper levels are looked up in the source by uuid.
 */
#include "models/media_flatten.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/base64.h"
#include "support/fake_media_source.h"

namespace strandway {
namespace {

using testing::FakeMediaSource;

// Sets a title, an extension and one chunk, so that comparing whole records covers more than the
// uuid.
rpc::MediaItem Item(const std::string& uuid, const std::string& parent) {
  rpc::MediaItem item = NewMediaItem();
  item.meta.uuid = uuid;
  item.meta.parent = parent;
  item.meta.title = EncodeBase64("Item " + uuid);
  item.extension = ".mp4";
  item.chunks.resize(1);
  item.chunks[0].url = "http://127.0.0.1/" + uuid;
  return item;
}

rpc::MediaList List(const std::string& uuid, const std::string& parent,
                    std::vector<std::string> members) {
  rpc::MediaList list = NewMediaList();
  list.meta.uuid = uuid;
  list.meta.parent = parent;
  list.meta.is_list = true;
  list.items = std::move(members);
  return list;
}

std::vector<std::string> Ids(const std::vector<rpc::MediaItem>& items) {
  std::vector<std::string> ids;
  for (const rpc::MediaItem& item : items) ids.push_back(item.meta.uuid);
  return ids;
}

using IdList = std::vector<std::string>;

TEST(FlattenTest, ItemsDepthFirstInMemberOrder) {
  FakeMediaSource source;
  source.Put(Item("a", "top"));
  // "missing" is never put into the source, so the walk has to step over it between "b" and "c".
  source.Put(List("l", "top", {"b", "missing", "c"}));
  source.Put(Item("b", "l"));
  source.Put(Item("c", "l"));
  source.Put(Item("d", "top"));
  source.Put(List("empty", "top", {}));
  source.Put(List("deep", "top", {"l2"}));
  source.Put(List("l2", "deep", {"e", "l3"}));
  source.Put(List("l3", "l2", {"f"}));
  source.Put(Item("e", "l2"));
  source.Put(Item("f", "l3"));

  struct Case {
    const char* name;
    std::vector<std::string> members;
    std::vector<std::string> want;
  };
  // Lists are replaced in place by their items and never appear themselves. For {"deep", "a"} the
  // walk goes deep, l2, e, l3, f and then a, which gives e, f, a.
  const Case cases[] = {
      {"item, list of two, item", {"a", "l", "d"}, {"a", "b", "c", "d"}},
      {"missing members are skipped", {"missing", "a", "gone", "d"}, {"a", "d"}},
      {"empty list adds nothing", {"empty", "a"}, {"a"}},
      {"three levels", {"deep", "a"}, {"e", "f", "a"}},
      {"no members", {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Ids(Flatten(List("top", kRootId, c.members), source)), c.want);
  }
}

TEST(FlattenTest, ResultsAreTheStoredRecords) {
  FakeMediaSource source;
  // Status and path are set so that the comparison would notice an item rebuilt from its uuid
  // instead of the stored record.
  rpc::MediaItem stored = Item("a", "top");
  stored.status = rpc::DownloaderStatus::FINISHED;
  stored.meta.path = "/srv/movies/Item a.mp4";
  source.Put(stored);
  // The list handed in is not read back from the store: its own members count.
  source.Put(List("top", kRootId, {}));

  std::vector<rpc::MediaItem> items = Flatten(List("top", kRootId, {"a"}), source);
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0], stored);
}

TEST(FlattenTest, ListsHoldingThemselvesEnd) {
  FakeMediaSource source;
  source.Put(List("self", kRootId, {"a", "self", "b"}));
  source.Put(List("x", kRootId, {"c", "y"}));
  source.Put(List("y", "x", {"d", "x"}));
  for (const char* id : {"a", "b", "c", "d"}) source.Put(Item(id, kRootId));

  // A list met again is skipped and the walk goes on: "self" gives a, passes over itself and still
  // reaches b. From "x" it takes c, enters y for d and skips x there.
  EXPECT_EQ(Ids(Flatten(List("self", kRootId, {"a", "self", "b"}), source)), (IdList{"a", "b"}));
  EXPECT_EQ(Ids(Flatten(List("x", kRootId, {"c", "y"}), source)), (IdList{"c", "d"}));
}

TEST(FlattenTest, ItemGivesItselfAndMediaDispatches) {
  FakeMediaSource source;
  source.Put(Item("a", "l"));
  rpc::MediaItem item = Item("loose", kRootId);
  ASSERT_EQ(Flatten(item), std::vector<rpc::MediaItem>{item});
  // The loose item was never put into the source, so an item comes back as it was given, without a
  // lookup.
  EXPECT_EQ(Flatten(Media(item), source), std::vector<rpc::MediaItem>{item});
  EXPECT_EQ(Ids(Flatten(Media(List("l", kRootId, {"a"})), source)), IdList{"a"});
}

TEST(IsParsedTest, NeedsTitleAndChunks) {
  struct Case {
    const char* name;
    bool has_meta;
    std::string title;
    size_t chunks;
    bool want;
  };
  const Case cases[] = {
      {"title and one chunk", true, "VGl0bGU=", 1, true},
      {"title and two chunks", true, "VGl0bGU=", 2, true},
      {"no chunks", true, "VGl0bGU=", 0, false},
      {"no title", true, "", 1, false},
      {"no metadata", false, "VGl0bGU=", 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    rpc::MediaItem item;
    // The flag is set apart from the title: in the last case the title is filled in but the
    // metadata is marked absent, and that alone makes the item unparsed.
    item.__isset.meta = c.has_meta;
    item.meta.title = c.title;
    item.chunks.resize(c.chunks);
    EXPECT_EQ(IsParsed(item), c.want);
  }
}

}  // namespace
}  // namespace strandway
