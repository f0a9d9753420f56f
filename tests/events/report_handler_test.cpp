/*
 * Feeds download reports to a ReportHandler and checks where their effects show: the stored
 * record, the error stream, the events kept by recorder_ and the calls that reach a
 * RecordingFrontEnd. A test usually seeds a record through AddItem or AddList, reports about it,
 * then reads the record back. Publishing and forwarding can finish later than the report call
 * returns, so a test waits with AwaitNotifications, WaitUntil or WaitForCalls before it compares
 * them. A front end has to be registered before the reports it should hear, and is unregistered at
 * the end of its test.
 */
#include "events/report_handler.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "models/media.h"
#include "models/media_database.h"
#include "operations/client_manager.h"
#include "support/library_fixture.h"
#include "support/recording_front_end.h"
#include "support/test_records.h"

namespace strandway {
namespace {

using rpc::DownloaderStatus;
using testing::FrontEndEvent;
using testing::FrontEndEvents;
using ::testing::HasSubstr;
using testing::RecordingFrontEnd;
using testing::TestItem;
using testing::TestList;

class ReportHandlerTest : public testing::LibraryFixture {
 protected:
  // A fatal assertion in a helper returns from the helper alone, so the calling test goes on after
  // a failed insert; the message printed here is then the first one to look at.
  void AddItem(const std::string& uuid, DownloaderStatus::type status) {
    Status added = GetMediaDatabase().AddMediaItem(TestItem(uuid, "", status));
    ASSERT_TRUE(added.ok()) << added.message();
  }
  void AddList(const std::string& uuid, DownloaderStatus::type status) {
    rpc::MediaList list = TestList(uuid);
    // TestList is given no status here, unlike TestItem above, so it is set on the record before
    // the insert.
    list.status = status;
    Status added = GetMediaDatabase().AddMediaList(list, {});
    ASSERT_TRUE(added.ok()) << added.message();
  }

  // GoogleTest builds a new fixture for each test, so no handler state passes from one test to the
  // next.
  ReportHandler handler_;
};

// Runs each kind of report with the error stream captured. The item starts as DOWNLOADING and the
// first row finishes it, so the later rows, the error report among them, also show that a report
// about a finished item is still logged and still returns ok.
TEST_F(ReportHandlerTest, EveryReportIsLoggedWithTheRecordAndTheValue) {
  AddItem("i1", DownloaderStatus::DOWNLOADING);
  struct Case {
    // Held as a callable so that the report runs inside the capture below, not while the table is
    // being built.
    std::function<Status()> report;
    // The closing line break is part of the match: without it "1234" would also be found in a
    // logged "12345".
    std::string line;
  };
  const Case cases[] = {
      {[&] { return handler_.ReportStatus("i1", DownloaderStatus::FINISHED); },
       "Status reported i1 FINISHED 4\n"},
      {[&] { return handler_.ReportLength("i1", 1234); }, "Length reported i1 1234\n"},
      {[&] { return handler_.ReportDuration("i1", 12.5); }, "Duration reported i1 12.5\n"},
      {[&] { return handler_.ReportProgress("i1", 0.25); }, "Progress reported i1 0.25\n"},
      {[&] { return handler_.ReportBytesRead("i1", 4096); }, "Bytes Read read reported i1 4096\n"},
      {[&] { return handler_.ReportTimeStamp("i1", 3.5); }, "Timestamp reported i1 3.5\n"},
      {[&] { return handler_.ReportError("i1", "connection reset"); },
       "Error reported i1 connection reset\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    ::testing::internal::CaptureStderr();
    // The call has to sit between the start and the end of the capture, and its status is kept so
    // that it can be checked after the stream is restored.
    Status reported = c.report();
    // Ends the capture. GoogleTest allows one capture of a stream at a time, so this must happen
    // before the next row starts another.
    std::string log = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(reported.ok()) << reported.message();
    // A substring is enough, as the logger may put other text before the message.
    EXPECT_THAT(log, HasSubstr(c.line));
  }
}

// Pairs a stored status with a report. In these rows an item that is PENDING, FINISHED or
// CONVERTED keeps its status and gains no error entry, while one that is DOWNLOADING, STOP or
// PAUSE takes what is reported. A refused change is no failure: the report returns ok in each row.
TEST_F(ReportHandlerTest, PendingAndFinishedItemsKeepTheirStatus) {
  struct Case {
    const char* name;
    bool list;
    DownloaderStatus::type stored;
    std::optional<DownloaderStatus::type> reported;  // nothing: an error report
    DownloaderStatus::type expected;
    std::string error_entry;  // empty: none
  };
  const std::string reported_text = "the reported text";
  // The text stored when the failure arrives through ReportStatus, which carries no reason. Rows
  // that go through ReportError expect reported_text instead.
  const std::string no_text = "video download failed!";
  const Case cases[] = {
      {"item queued, downloading reported", false, DownloaderStatus::PENDING,
       DownloaderStatus::DOWNLOADING, DownloaderStatus::PENDING, ""},
      {"item queued, error reported", false, DownloaderStatus::PENDING, std::nullopt,
       DownloaderStatus::PENDING, ""},
      {"item finished, errors reported", false, DownloaderStatus::FINISHED,
       DownloaderStatus::ERRORS, DownloaderStatus::FINISHED, ""},
      {"item finished, error reported", false, DownloaderStatus::FINISHED, std::nullopt,
       DownloaderStatus::FINISHED, ""},
      {"item converted, downloading reported", false, DownloaderStatus::CONVERTED,
       DownloaderStatus::DOWNLOADING, DownloaderStatus::CONVERTED, ""},
      {"item converted, error reported", false, DownloaderStatus::CONVERTED, std::nullopt,
       DownloaderStatus::CONVERTED, ""},
      {"item downloading, converted reported", false, DownloaderStatus::DOWNLOADING,
       DownloaderStatus::CONVERTED, DownloaderStatus::CONVERTED, ""},
      {"item downloading, finished reported", false, DownloaderStatus::DOWNLOADING,
       DownloaderStatus::FINISHED, DownloaderStatus::FINISHED, ""},
      {"item stopped, downloading reported", false, DownloaderStatus::STOP,
       DownloaderStatus::DOWNLOADING, DownloaderStatus::DOWNLOADING, ""},
      {"item downloading, error reported", false, DownloaderStatus::DOWNLOADING, std::nullopt,
       DownloaderStatus::ERRORS, reported_text},
      {"item paused, error reported", false, DownloaderStatus::PAUSE, std::nullopt,
       DownloaderStatus::ERRORS, reported_text},
      // A failure reported without its reason still gets one.
      {"item downloading, errors reported", false, DownloaderStatus::DOWNLOADING,
       DownloaderStatus::ERRORS, DownloaderStatus::ERRORS, no_text},
      // Lists have no guard.
      {"list finished, downloading reported", true, DownloaderStatus::FINISHED,
       DownloaderStatus::DOWNLOADING, DownloaderStatus::DOWNLOADING, ""},
      {"list pending, error reported", true, DownloaderStatus::PENDING, std::nullopt,
       DownloaderStatus::ERRORS, reported_text},
      {"list downloading, errors reported", true, DownloaderStatus::DOWNLOADING,
       DownloaderStatus::ERRORS, DownloaderStatus::ERRORS, no_text},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A record of its own for each row (r1, r2 and so on), so that no row starts from a status or
    // an error entry left by another.
    const std::string uuid = "r" + std::to_string(++n);
    c.list ? AddList(uuid, c.stored) : AddItem(uuid, c.stored);
    // The optional picks the entry point: a value goes through ReportStatus, an empty one through
    // ReportError with the fixed text.
    Status reported = c.reported ? handler_.ReportStatus(uuid, *c.reported)
                                 : handler_.ReportError(uuid, reported_text);
    EXPECT_TRUE(reported.ok()) << reported.message();
    // Read as the general Media, so that the same checks serve the rows for items and those for
    // lists.
    Media stored = Stored(uuid);
    EXPECT_EQ(GetStatus(stored), c.expected);
    const auto& extend_info = GetMeta(stored)->extend_info;
    if (c.error_entry.empty()) {
      // The key itself must be missing; an entry with an empty text would fail here.
      EXPECT_EQ(extend_info.count("error"), 0u);
    } else {
      // Fatal, because at() below throws when the key is absent.
      ASSERT_EQ(extend_info.count("error"), 1u);
      EXPECT_EQ(extend_info.at("error"), c.error_entry);
    }
  }
}

// Follows a reason from the report to the stored entry: line breaks and tabs turn into blanks,
// other control characters are dropped, the ends are trimmed, and the length is held to 1000
// bytes. A text with nothing left after that is stored as the default one.
TEST_F(ReportHandlerTest, AnErrorReportStoresItsTextOnOneLineCutShort) {
  // One character that takes two bytes in UTF-8. After 999 bytes it would end at byte 1001, so the
  // limit of 1000 falls inside it and the whole character goes, leaving 999 bytes and no broken
  // sequence.
  const std::string e_acute = "\xc3\xa9";
  struct Case {
    const char* name;
    std::string text;
    std::string want;
  };
  // The second text has a zero byte inside, so its length of 29 is given explicitly; built from
  // the pointer alone, the string would end after "is". Its \r\n\t become three blanks, and of the
  // escape sequence the printable "[31m" stays.
  const Case cases[] = {
      {"plain text", "Segment 7 is missing (HTTP 404)", "Segment 7 is missing (HTTP 404)"},
      {"line breaks and tabs become blanks, other controls go",
       std::string("Segment 7\r\n\tis\0 missing\x1b[31m\x7f", 29), "Segment 7   is missing[31m"},
      {"white space at either end goes", "  \n gone \n", "gone"},
      {"empty", "", "video download failed!"},
      {"nothing but controls and blanks", "\x01\x02 \n", "video download failed!"},
      {"cut at 1000 bytes", std::string(1200, 'x'), std::string(1000, 'x')},
      {"cut before a character that would not fit", std::string(999, 'x') + e_acute,
       std::string(999, 'x')},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string uuid = "e" + std::to_string(++n);
    // The item must be DOWNLOADING: a pending or finished one would keep its status and store no
    // text at all.
    AddItem(uuid, DownloaderStatus::DOWNLOADING);
    ASSERT_TRUE(handler_.ReportError(uuid, c.text).ok());
    rpc::MediaItem item = StoredItem(uuid);
    EXPECT_EQ(item.status, DownloaderStatus::ERRORS);
    // operator[] needs a non-const map, hence the local copy of the item. A missing entry would
    // read as an empty string, which no row expects.
    EXPECT_EQ(item.meta.extend_info["error"], c.want);
  }
}

// A failing streamer reports the reason, then the status: the library
// publishes one ERRORS record, with the reason, and the front ends hear the
// status all the same.
TEST_F(ReportHandlerTest, AFailureReportedWithItsReasonIsPublishedOnce) {
  RecordingFrontEnd front_end;
  ASSERT_TRUE(front_end.listening());
  ASSERT_TRUE(GetClientManager().RegistClient(front_end.address()).ok());
  AddItem("busy", DownloaderStatus::DOWNLOADING);
  // Taken once the events of AddItem have settled. The number serves as the index of the first
  // event that the reports below can cause.
  const size_t before = AwaitNotifications();

  ASSERT_TRUE(handler_.ReportError("busy", "The server cannot be reached").ok());
  ASSERT_TRUE(handler_.ReportStatus("busy", DownloaderStatus::ERRORS).ok());
  // The status report finds the item already in ERRORS, so it changes nothing in the library; this
  // wait shows that it is forwarded nevertheless.
  ASSERT_TRUE(front_end.WaitForCalls("report_status", 1));
  // Waits again before the events are copied. A second, unwanted update must have had its chance
  // to arrive, or the count of one below would prove little.
  const size_t after = AwaitNotifications();
  const std::vector<Event> events = recorder_.Events();

  std::vector<rpc::MediaItem> published;
  for (size_t i = before; i < after; ++i) {
    const auto* medias = std::get_if<std::vector<Media>>(&events[i].Data);
    // Events of other types, and updates whose payload is not a list of media, are passed over.
    if (events[i].Type != "media.update" || medias == nullptr) continue;
    for (const Media& media : *medias) {
      if (const auto* item = std::get_if<rpc::MediaItem>(&media)) published.push_back(*item);
    }
  }
  // Two entries would mean that the status report published the record a second time. Fatal, as
  // the element is read next.
  ASSERT_EQ(published.size(), 1u);
  EXPECT_EQ(published[0].status, DownloaderStatus::ERRORS);
  EXPECT_EQ(published[0].meta.extend_info["error"], "The server cannot be reached");
  // The front end is a local of this test, so it is taken off the client list before it is
  // destroyed.
  GetClientManager().UnregistAllClients();
}

// A download whose disk is full fails, whichever streamer reports it, and
// its stored reason says that its bytes stay for a start and how to free the
// space: the system's words first, for the front ends that look for them.
TEST_F(ReportHandlerTest, AFullDiskFailsTheItemSayingHowToGoOn) {
  RecordingFrontEnd front_end;
  ASSERT_TRUE(front_end.listening());
  ASSERT_TRUE(GetClientManager().RegistClient(front_end.address()).ok());
  // Starts with its own colon because it is joined directly to the reported words.
  const std::string advice =
      ": start it again to resume; remove it with its files to free the space";
  struct Case {
    std::string reported;
    std::string stored;
  };
  // Three forms of the same failure: the plain words gain the advice; a closing full stop is
  // dropped first, so that "device." becomes "device: start it again"; and a text that already
  // ends with the advice is stored unchanged, not given it twice.
  const std::vector<Case> cases = {
      {"The download cannot be saved to /m/a.mp4: No space left on device",
       "The download cannot be saved to /m/a.mp4: No space left on device" + advice},
      {"segment 3 of 9 cannot be saved: No space left on device.",
       "segment 3 of 9 cannot be saved: No space left on device" + advice},
      {"The download cannot be saved to /m/a.mp4: No space left on device" + advice,
       "The download cannot be saved to /m/a.mp4: No space left on device" + advice},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].reported);
    const std::string uuid = "full-" + std::to_string(i);
    AddItem(uuid, DownloaderStatus::DOWNLOADING);
    ASSERT_TRUE(handler_.ReportError(uuid, cases[i].reported).ok());
    // Carries no reason, so it must leave the one just stored in place and not put the default
    // text over it.
    ASSERT_TRUE(handler_.ReportStatus(uuid, DownloaderStatus::ERRORS).ok());
    AwaitNotifications();
    rpc::MediaItem item = StoredItem(uuid);
    EXPECT_EQ(item.status, DownloaderStatus::ERRORS);
    EXPECT_EQ(item.meta.extend_info["error"], cases[i].stored);
    // One front end serves all the rounds and its calls add up, with one report_status for each
    // round: the third round waits for three.
    ASSERT_TRUE(front_end.WaitForCalls("report_status", i + 1));
    const FrontEndEvents calls = front_end.Calls();
    // Searches from the newest call backwards, and by uuid, so that a call from an earlier round
    // cannot satisfy this one.
    auto last = std::find_if(calls.rbegin(), calls.rend(), [&](const auto& call) {
      return call.method == "report_status" && call.uuid == uuid;
    });
    ASSERT_NE(last, calls.rend());
    // std::get throws if the value came over as another type than a status.
    EXPECT_EQ(std::get<DownloaderStatus::type>(last->value), DownloaderStatus::ERRORS);
  }
  GetClientManager().UnregistAllClients();
}

TEST_F(ReportHandlerTest, LengthAndDurationAreStoredOnItemsAndPublished) {
  AddItem("i1", DownloaderStatus::DOWNLOADING);
  AddList("l1", DownloaderStatus::STOP);
  ASSERT_TRUE(handler_.ReportLength("i1", 8192).ok());
  ASSERT_TRUE(handler_.ReportDuration("i1", 61.5).ok());
  rpc::MediaItem item = StoredItem("i1");
  EXPECT_EQ(item.length, 8192);
  // 61.5 has an exact binary form, so plain equality holds as long as the value is stored
  // unrounded.
  EXPECT_EQ(item.duration, 61.5);
  EXPECT_EQ(item.status, DownloaderStatus::DOWNLOADING);
  // The predicate is tried against the events recorded so far until one update carries the new
  // length. It does not look at the duration, which is checked on the stored record above.
  EXPECT_TRUE(recorder_.WaitUntil([](const std::vector<Event>& events) {
    for (const Event& event : events) {
      const auto* medias = std::get_if<std::vector<Media>>(&event.Data);
      if (event.Type != "media.update" || medias == nullptr) continue;
      for (const Media& media : *medias) {
        const auto* updated = std::get_if<rpc::MediaItem>(&media);
        if (updated != nullptr && updated->length == 8192) return true;
      }
    }
    return false;
  }));

  // A list takes neither, and stays as it was.
  rpc::MediaList before = StoredList("l1");
  EXPECT_FALSE(handler_.ReportLength("l1", 1).ok());
  EXPECT_FALSE(handler_.ReportDuration("l1", 1).ok());
  // Compares the whole record, so a refused report that still touched another compared field would
  // show.
  EXPECT_EQ(StoredList("l1"), before);
}

// The dividing line is storage: status, length, duration and error need a record to write to and
// fail without one, while progress, bytes and time stamps are passed on and succeed.
TEST_F(ReportHandlerTest, ReportsAboutUnknownRecordsFailOnlyWhereTheyStoreSomething) {
  EXPECT_FALSE(handler_.ReportStatus("missing", DownloaderStatus::DOWNLOADING).ok());
  EXPECT_FALSE(handler_.ReportLength("missing", 1).ok());
  EXPECT_FALSE(handler_.ReportDuration("missing", 1).ok());
  EXPECT_FALSE(handler_.ReportError("missing", "gone").ok());
  EXPECT_TRUE(handler_.ReportProgress("missing", 0.5).ok());
  EXPECT_TRUE(handler_.ReportBytesRead("missing", 1).ok());
  EXPECT_TRUE(handler_.ReportTimeStamp("missing", 1).ok());
  // None of the reports may create the record it failed to find.
  EXPECT_FALSE(GetMediaDatabase().HasMedia("missing"));
}

TEST_F(ReportHandlerTest, FrontEndsHearStatusProgressBytesAndTimeStampsInOrder) {
  RecordingFrontEnd front_end;
  ASSERT_TRUE(front_end.listening());
  ASSERT_TRUE(GetClientManager().RegistClient(front_end.address()).ok());
  AddItem("queued", DownloaderStatus::PENDING);
  AddItem("busy", DownloaderStatus::DOWNLOADING);

  // The status of a queued item is forwarded though not stored; a progress
  // report about a record the library lacks is forwarded all the same;
  // lengths, durations and errors stay in the engine.
  handler_.ReportStatus("queued", DownloaderStatus::DOWNLOADING);
  // The reports that are not forwarded are mixed in between those that are, so one that leaked out
  // would shift the indexes checked below.
  handler_.ReportLength("busy", 100);
  handler_.ReportProgress("missing", 0.5);
  handler_.ReportDuration("busy", 2.5);
  handler_.ReportError("busy", "broken");
  handler_.ReportBytesRead("busy", 42);
  // More than one batch's worth: the forwarding task writes what has queued
  // up together, and the order holds across batches.
  constexpr int kStamps = 2 * kReportBatch + 10;
  for (int i = 1; i <= kStamps; ++i) handler_.ReportTimeStamp("busy", i);

  // The time stamps are reported last and order is kept, so once they are all here the earlier
  // calls are too.
  ASSERT_TRUE(front_end.WaitForCalls("report_timeStamp", kStamps));
  FrontEndEvents calls = front_end.Calls();
  // The three calls beside the stamps are the status, the progress and the bytes. An exact size
  // also catches a forwarded length, duration or error.
  ASSERT_EQ(calls.size(), size_t{kStamps} + 3);
  // The type of `value` decides which alternative of the variant is built for the comparison,
  // which is why the callers write int64_t{42} and double(i) and not plain int values.
  auto expect_call = [&](size_t index, const char* method, const std::string& uuid, auto value) {
    SCOPED_TRACE(index);
    EXPECT_EQ(calls[index].service, "ReportService");
    EXPECT_EQ(calls[index].method, method);
    EXPECT_EQ(calls[index].uuid, uuid);
    EXPECT_EQ(calls[index].value, decltype(FrontEndEvent::value)(value));
  };
  expect_call(0, "report_status", "queued", DownloaderStatus::DOWNLOADING);
  expect_call(1, "report_progress", "missing", 0.5);
  expect_call(2, "report_bytesRead", "busy", int64_t{42});
  // Stamp 1 is at index 3, after the three other calls, and stamp kStamps at index kStamps + 2,
  // the last one.
  for (int i = 1; i <= kStamps; ++i) expect_call(2 + i, "report_timeStamp", "busy", double(i));
  EXPECT_EQ(StoredItem("queued").status, DownloaderStatus::PENDING);
  GetClientManager().UnregistAllClients();
}

// Guards against lost updates. If a length report read the record, a status report then stored
// DOWNLOADING, and the first wrote its whole copy back, the status would return to STOP.
TEST_F(ReportHandlerTest, ALengthBesideAStatusAndADurationLosesNeither) {
  constexpr int kItems = 40;
  // STOP is a status that gives way to DOWNLOADING; a PENDING item would keep its own and the last
  // check could not hold.
  for (int i = 0; i < kItems; ++i) AddItem("i" + std::to_string(i), DownloaderStatus::STOP);
  // Three streams of reports about the same records, side by side.
  std::vector<std::thread> reporters;
  // The returned statuses are not looked at in the threads: a report that failed shows below as a
  // value that is missing from its record.
  reporters.emplace_back([&] {
    for (int i = 0; i < kItems; ++i) handler_.ReportLength("i" + std::to_string(i), 1000 + i);
  });
  reporters.emplace_back([&] {
    for (int i = 0; i < kItems; ++i) {
      handler_.ReportStatus("i" + std::to_string(i), DownloaderStatus::DOWNLOADING);
    }
  });
  reporters.emplace_back([&] {
    for (int i = 0; i < kItems; ++i) handler_.ReportDuration("i" + std::to_string(i), i + 0.5);
  });
  // The threads use the fixture's handler by reference, and the records are final only when all
  // three have ended.
  for (std::thread& reporter : reporters) reporter.join();

  for (int i = 0; i < kItems; ++i) {
    SCOPED_TRACE(i);
    rpc::MediaItem item = StoredItem("i" + std::to_string(i));
    // The values differ from item to item, so a report stored on the wrong record shows too: i7
    // must have length 1007 and duration 7.5.
    EXPECT_EQ(item.length, 1000 + i);
    EXPECT_EQ(item.duration, i + 0.5);
    EXPECT_EQ(item.status, DownloaderStatus::DOWNLOADING);
  }
}

}  // namespace
}  // namespace strandway
