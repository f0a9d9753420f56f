// Media operations of a front end through the real engine. The programs the
// engine starts for the user are recorded by a stand-in "xdg-open" that comes
// first on the engine's search path; the engine itself is not changed for
// the test.

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <set>
#include <string>

#include "ControlService.h"
#include "models/base64.h"
#include "support/engine_fixture.h"
#include "support/poll.h"

namespace strandway::testing {
namespace {

using apache::thrift::protocol::T_ONEWAY;
using rpc::MediaOperationType;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;
namespace fs = std::filesystem;

class EngineMediaOperationTest : public EngineFixture {
 protected:
  void SetUp() override {
    fs::create_directories(launchers_);
    // Each start adds a line: every argument in brackets.
    const std::string launcher = launchers_ + "/xdg-open";
    std::ofstream(launcher) << "#!/bin/sh\n"
                            << "{ for a in \"$@\"; do printf '[%s]' \"$a\"; done; echo; } >> '"
                            << launches_ << "'\n";
    fs::permissions(launcher, fs::perms(0755));
    const char* path = ::getenv("PATH");
    ASSERT_EQ(::setenv("PATH", (launchers_ + ":" + (path ? path : "/usr/bin:/bin")).c_str(), 1), 0);

    ASSERT_TRUE(StartEngine());
    ASSERT_NO_FATAL_FAILURE(AddResolvedList());
  }

  bool Call(const std::string& name, const BodyWriter& arguments = WriteEmptyStruct) {
    return Send(MessageBytes(name, T_ONEWAY, 1, arguments));
  }
  bool MediaOperation(const std::vector<std::string>& uuids, MediaOperationType::type op) {
    rpc::ControlService_media_operation_args args;
    args.uuid = uuids;
    args.op = op;
    return Call("ControlService:media_operation",
                [&args](apache::thrift::protocol::TProtocol& out) { args.write(&out); });
  }

  // A page the test resolver answers with `json`, in which "PAGE" stands for
  // the page's own address.
  std::string SelfNamingPage(const std::string& json) {
    const std::string file = dir_.path() + "/named" + std::to_string(++named_pages_) + ".json";
    const std::string page = "http://resolver.test/print?" + file;
    std::string text = json;
    for (size_t at; (at = text.find("PAGE")) != std::string::npos;) text.replace(at, 4, page);
    std::ofstream(file) << text;
    return page;
  }
  static std::string Video(const std::string& title) {
    // A protocol no streamer serves: the download queue leaves the files be.
    return R"({"uuid": "u", "title": ")" + EncodeBase64(title) +
           R"(", "page": "PAGE", "protocol": "rtsp", "formats": [],)" +
           R"( "best-format": {"extension": ".mp4", "url": "rtsp://cdn.example/v", "length": "0"}})";
  }

  // Waits until `done` holds for the records pushed since event `from`.
  bool WaitForPushes(size_t from,
                     const std::function<bool(const std::vector<rpc::MediaList>&,
                                              const std::vector<rpc::MediaItem>&)>& done) {
    return front_.WaitFor(
        [&](const FrontEndEvents& events) {
          std::vector<rpc::MediaList> lists;
          std::vector<rpc::MediaItem> items;
          for (size_t i = from; i < events.size(); ++i) {
            lists.insert(lists.end(), events[i].lists.begin(), events[i].lists.end());
            items.insert(items.end(), events[i].items.begin(), events[i].items.end());
          }
          return done(lists, items);
        },
        std::chrono::seconds(20));
  }

  // A playlist of two videos, resolved: the list's folder holds a file for
  // each.
  void AddResolvedList() {
    const std::string page = SelfNamingPage(R"({"uuid": "p", "title": ")" + EncodeBase64("Mix") +
                                            R"(", "page": "PAGE", "entries": [{"page": ")" +
                                            SelfNamingPage(Video("One")) + R"("}, {"page": ")" +
                                            SelfNamingPage(Video("Two")) + R"("}]})");
    ASSERT_TRUE(Call("DatabaseService:add_media_by_url", StringArgument(page)));
    ASSERT_TRUE(WaitForPushes(0, [&](const auto&, const auto& items) {
      for (const rpc::MediaItem& item : items) {
        if (item.meta.page == page) list_.meta.uuid = item.meta.uuid;
      }
      return !list_.meta.uuid.empty();
    })) << engine_->Stderr();
    ASSERT_TRUE(Call("DatabaseService:refresh_medias", StringListArgument({list_.meta.uuid})));
    ASSERT_TRUE(WaitForPushes(0, [&](const auto& lists, const auto&) {
      for (const rpc::MediaList& list : lists) {
        if (list.meta.uuid == list_.meta.uuid && list.items.size() == 2) list_ = list;
      }
      return list_.items.size() == 2;
    })) << engine_->Stderr();
    // The list is published with its members before they are stored; the
    // items are pushed once they are.
    ASSERT_TRUE(WaitForPushes(0, [&](const auto&, const auto& items) {
      size_t stored = 0;
      for (const std::string& uuid : list_.items) {
        for (const rpc::MediaItem& item : items) {
          if (item.meta.uuid == uuid) {
            ++stored;
            break;
          }
        }
      }
      return stored == list_.items.size();
    })) << engine_->Stderr();
    // The queue resolves a playlist's entries itself. A refresh asked for
    // here as well could land just after an entry's refusal and queue it
    // again, so that no push ever showed it refused.
    ASSERT_TRUE(WaitForPushes(0, [&](const auto&, const auto& items) {
      for (const rpc::MediaItem& item : items) {
        for (size_t i = 0; i < 2; ++i) {
          if (item.meta.uuid == list_.items[i] && !item.meta.path.empty())
            paths_[i] = item.meta.path;
        }
      }
      return !paths_[0].empty() && !paths_[1].empty();
    })) << engine_->Stderr();
    ASSERT_FALSE(list_.meta.path.empty());
    for (const std::string& path : paths_) ASSERT_TRUE(fs::exists(path + ".part")) << path;
    // The queue has tried them and left them be.
    ASSERT_TRUE(WaitForPushes(0, [&](const auto&, const auto& items) {
      std::set<std::string> refused;
      for (const rpc::MediaItem& item : items) {
        if (item.status == rpc::DownloaderStatus::ERRORS) refused.insert(item.meta.uuid);
      }
      return refused.count(list_.items[0]) + refused.count(list_.items[1]) == 2;
    })) << engine_->Stderr();
  }

  // The lines of the launch record, once it has `count` of them (waiting ten
  // seconds at most).
  std::vector<std::string> Launches(size_t count) {
    std::vector<std::string> lines;
    PollUntil(
        [&] {
          lines.clear();
          std::ifstream in(launches_);
          for (std::string line; std::getline(in, line);) lines.push_back(line);
          return lines.size() >= count;
        },
        std::chrono::seconds(10));
    return lines;
  }

  const std::string launchers_ = dir_.path() + "/launchers";
  const std::string launches_ = dir_.path() + "/launches.log";
  int named_pages_ = 0;
  rpc::MediaList list_;
  std::string paths_[2];
};

TEST_F(EngineMediaOperationTest, PlayOfAListPlaysItsFirstItem) {
  ASSERT_TRUE(MediaOperation({"unknown", list_.meta.uuid}, MediaOperationType::PLAY));
  // Not downloaded yet: its file so far.
  EXPECT_THAT(Launches(1), ElementsAre("[" + paths_[0] + ".part]"));
  EXPECT_TRUE(
      engine_->WaitForStderr("Media operation invoked:  [unknown " + list_.meta.uuid + "] PLAY"));
  EXPECT_TRUE(engine_->WaitForStderr("Executable `player` doesn't exist in working path."));
}

TEST_F(EngineMediaOperationTest, RemoveOfAListDeletesItsFolderAndKeepsTheRecords) {
  const std::string outside = movies_ + "/outside.mp4";
  std::ofstream(outside) << "";
  ASSERT_TRUE(MediaOperation({list_.meta.uuid}, MediaOperationType::REMOVE));
  // Calls of one connection are served in order: once the query's answer
  // arrives, the removal is done.
  const size_t before = front_.Events().size();
  std::vector<std::string> all = list_.items;
  all.push_back(list_.meta.uuid);
  ASSERT_TRUE(Call("DatabaseService:query_medias", StringListArgument(all)));
  // The queue may push the items meanwhile too.
  std::set<std::string> found;
  ASSERT_TRUE(WaitForPushes(before, [&](const auto& lists, const auto& items) {
    found.clear();
    for (const rpc::MediaList& list : lists) found.insert(list.meta.uuid);
    for (const rpc::MediaItem& item : items) found.insert(item.meta.uuid);
    return found.size() >= 3;
  })) << engine_->Stderr();
  EXPECT_THAT(found, UnorderedElementsAre(list_.meta.uuid, list_.items[0], list_.items[1]));
  // The removal pauses the list first, which pushes it and its items before
  // the query is answered.
  EXPECT_TRUE(PollUntil([&] { return !fs::exists(list_.meta.path); }, std::chrono::seconds(10)));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_TRUE(Launches(0).empty());
}

}  // namespace
}  // namespace strandway::testing
