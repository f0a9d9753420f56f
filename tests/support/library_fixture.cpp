/*
 * Opens the process-wide configuration and media database for a test and closes the database
 * afterwards. The constructor writes the configuration, loads it, registers the recorder and only
 * then starts the database. The helpers build resolver pages, fetch stored records and find a
 * point in the recorded events up to which saves have been reported.
 */
#include "support/library_fixture.h"

#include <fstream>

#include "models/config_manager.h"
#include "models/media_database.h"

namespace strandway::testing {

LibraryFixture::LibraryFixture() {
  // The temporary stream closes at the end of the statement, so the file is complete before Load
  // reads it.
  std::ofstream(kConfigFileName) << R"({"movie_path": ")" << movies()
                                 << R"(", "max_downloads": 3})";
  ::testing::internal::CaptureStdout();  // loading prints its own lines
  GetConfigManager().Load();
  ::testing::internal::GetCapturedStdout();
  GetMediaDatabase().RegistObserver(&recorder_);
  Status served = GetMediaDatabase().Serve();
  EXPECT_TRUE(served.ok()) << served.message();
}

LibraryFixture::~LibraryFixture() {
  GetMediaDatabase().Stop();
  // recorder_ is destroyed after this body, so the database must let go of its pointer here.
  GetMediaDatabase().UnregistObserver(&recorder_);
}

std::string LibraryFixture::Page(const std::string& action, const std::string& json) {
  std::string page = "http://resolver.test/" + action;
  if (json.empty()) return page;
  // The counter gives each page a file of its own, page1.json, then page2.json.
  std::string path = dir() + "/page" + std::to_string(++pages_) + ".json";
  std::ofstream(path) << json;
  return page + "?" + path;
}

Media LibraryFixture::Stored(const std::string& uuid) {
  Result<Media> media = GetMediaDatabase().GetMedia(uuid);
  EXPECT_TRUE(media.ok()) << uuid << ": " << media.status().message();
  // The expectation above does not end the test, so a missing record yields an empty value.
  return media.ok() ? media.value() : Media{};
}

rpc::MediaItem LibraryFixture::StoredItem(const std::string& uuid) {
  Media media = Stored(uuid);
  EXPECT_TRUE(std::holds_alternative<rpc::MediaItem>(media)) << uuid << " is not an item";
  return std::holds_alternative<rpc::MediaItem>(media) ? std::get<rpc::MediaItem>(media)
                                                       : rpc::MediaItem{};
}

rpc::MediaList LibraryFixture::StoredList(const std::string& uuid) {
  Media media = Stored(uuid);
  EXPECT_TRUE(std::holds_alternative<rpc::MediaList>(media)) << uuid << " is not a list";
  return std::holds_alternative<rpc::MediaList>(media) ? std::get<rpc::MediaList>(media)
                                                       : rpc::MediaList{};
}

size_t LibraryFixture::AwaitNotifications() {
  // Taken before the save, so that an earlier event for the root list cannot be mistaken for this
  // one.
  const size_t before = recorder_.Events().size();
  EXPECT_TRUE(
      GetMediaDatabase().UpdateMedia(MediaDatabase::RootId(), [](Media&) { return true; }).ok());
  size_t published = 0;
  // Observers are told in the order they registered; this recorder comes
  // first, so the root list is enough to mark the point.
  EXPECT_TRUE(recorder_.WaitUntil([&](const std::vector<Event>& events) {
    for (size_t i = before; i < events.size(); ++i) {
      const auto* medias = std::get_if<std::vector<Media>>(&events[i].Data);
      // The root list is recognised as a list with an empty UUID, alone in its update.
      if (events[i].Type == events::kMediaUpdate && medias != nullptr && medias->size() == 1 &&
          IsList(medias->front()) && GetUUID(medias->front()).empty()) {
        // Turns an index into a count: a match at index 4 means 5 events. The result stays 0 if
        // the wait fails.
        published = i + 1;
        return true;
      }
    }
    return false;
  }));
  return published;
}

}  // namespace strandway::testing
