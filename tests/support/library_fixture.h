#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "models/media.h"
#include "support/event_recorder.h"
#include "support/scratch_dir.h"
#include "support/working_dir.h"

namespace strandway::testing {

// The process-wide library, opened in a scratch working folder whose movie
// folder is "<scratch>/movies", with an observer that records its events.
// Every test case runs in a process of its own, so the library starts empty.
class LibraryFixture : public ::testing::Test {
 protected:
  LibraryFixture();
  ~LibraryFixture() override;

  const std::string& dir() const { return scratch_.path(); }
  std::string movies() const { return scratch_.path() + "/movies"; }

  // Writes `json` to a file of the scratch folder and returns a page address
  // that makes the test resolver act as `action` with that file.
  std::string Page(const std::string& action, const std::string& json = "");
  // The stored record; fails the test when it is missing.
  Media Stored(const std::string& uuid);
  rpc::MediaItem StoredItem(const std::string& uuid);
  rpc::MediaList StoredList(const std::string& uuid);
  // Saves the root list unchanged and waits until the library has published
  // it: every observer has then been told of every save handed over before.
  // Returns how many events were recorded up to that one.
  size_t AwaitNotifications();

  EventRecorder recorder_;

 private:
  ScratchDir scratch_;
  WorkingDirectory inside_{scratch_.path()};
  int pages_ = 0;
};

}  // namespace strandway::testing
