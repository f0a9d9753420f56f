/*
 * Adds web pages to the engine's library, has them resolved and queued, and either returns at that
 * point or follows the downloads to their end. Typed text is first turned into addresses, then a
 * plan splits these into pages to add and pages to report as held. An AddRun carries out the plan
 * over one Session: it sends requests, and learns their outcome from the engine's pushes and the
 * session's library view. Adding, queueing and waiting run in that order, since the later steps
 * look pages up by the identifiers that adding collects.
 */
#include "add_command.h"

#include <filesystem>
#include <limits>
#include <set>

#include "library_tree.h"
#include "progress_display.h"
#include "text_format.h"
#include "transfer_tracker.h"
#include "web_address.h"

namespace strandway::cli {
namespace {

using Clock = std::chrono::steady_clock;
using rpc::DownloaderStatus;

// How often a terminal's display is redrawn at most, and at least.
constexpr auto kRedrawAtMost = std::chrono::milliseconds(100);
// Used as the deadline of each wait in Run, so the display is drawn again after a second in which
// no push came.
constexpr auto kRedrawAtLeast = std::chrono::seconds(1);

// The states that end the wait for one download. A failure counts as much as a success here, so
// one bad entry does not hold up the command.
bool Final(DownloaderStatus::type status) {
  return Finished(status) || status == DownloaderStatus::ERRORS;
}

// One page given on the command line and what became of it.
struct Page {
  std::string url;
  // Found in the engine's push by AddPage; a Page is stored only once this is known.
  std::string uuid;
  // Set when a queue request was sent without error, or when the item turned out to need none. It
  // stays false for a page that fails to resolve, which Settled lets through by its failure
  // instead.
  bool queued = false;
};

// One execution of the command. It keeps references to the session, options and console, so these
// must outlive it; RunAdd creates it for a single call of Run.
class AddRun {
 public:
  AddRun(Session& session, const AddOptions& options, Console& console)
      : session_(session),
        options_(options),
        console_(console),
        display_(console.out, console.terminal, console.width, console.height) {}

  int Run();

 private:
  // Loads the records of the root list's members, and below those of them
  // that are lists and hold one of the addresses, what tells their status.
  Status LoadTopLevel();
  Status AddPage(const std::string& url, std::set<std::string>* known);
  // Queues each resolved page not queued yet.
  void QueueResolved();
  // The downloads the page stands for: the item itself, or the entries of
  // the playlist it resolved into, at any depth, whether or not their
  // records have arrived yet.
  std::vector<std::string> Downloads(const Page& page) const;
  bool Failed(const Page& page) const;
  bool Settled(const Page& page) const;
  bool AllSettled() const;
  void Observe(const Push& push);
  void Draw();
  // The display's row for record `uuid`, at or below `page`.
  ProgressRow Row(const Page& page, const std::string& uuid, size_t depth,
                  Clock::time_point now) const;
  int Summary();

  Session& session_;
  const AddOptions& options_;
  Console& console_;
  std::vector<Page> pages_;
  TransferTracker tracker_;
  ProgressDisplay display_;
  Clock::time_point last_draw_;
  // One choice for the whole addition; Run sets it before the first AddPage, which sends it for
  // each new record.
  rpc::DownloadSettings settings_;
};

// Makes the library view complete enough for PlanAddition: finding an address needs the members'
// records, and the status shown for a playlist needs those of its entries. An absent or empty root
// list is a success with nothing to load.
Status AddRun::LoadTopLevel() {
  const rpc::MediaList* root = session_.library().List("");
  if (!root || root->items.empty()) return Status();
  if (Status loaded = session_.LoadRecords(root->items, 1); !loaded.ok()) return loaded;
  std::vector<std::string> entries;
  for (const std::string& url : options_.urls) {
    const std::optional<std::string> held = TopLevelWithPage(session_.library(), url);
    if (!held) continue;
    if (const rpc::MediaList* list = session_.library().List(*held)) {
      entries.insert(entries.end(), list->items.begin(), list->items.end());
    }
  }
  // A list's status is told by its entries.
  return session_.LoadRecords(entries, std::numeric_limits<int>::max());
}

// Adds pages strictly one at a time: it does not return before the new record's identifier is
// known. `known` holds the identifiers that cannot be the answer, and gains the new one. With
// --again and the same address twice, the first call finds record A and inserts it, so the second
// call passes over A and waits for B.
Status AddRun::AddPage(const std::string& url, std::set<std::string>* known) {
  if (Status sent = session_.engine().AddMediaByUrl(url); !sent.ok()) return sent;
  std::string found;
  // The engine pushes the new record as soon as it is stored; it is the
  // first record for this page that was not in the library before.
  Session::End end = session_.WaitForAnswer(
      [&] { return !found.empty(); },
      [&](const Push& push) {
        const auto* items = std::get_if<ItemsPush>(&push);
        if (!items) return;
        for (const rpc::MediaItem& item : items->items) {
          if (found.empty() && item.meta.page == url && known->count(item.meta.uuid) == 0) {
            found = item.meta.uuid;
          }
        }
      });
  if (Status waited = session_.Check(end, "the record for " + url); !waited.ok()) return waited;
  known->insert(found);
  pages_.push_back({url, found, false});
  console_.out << "Added " << ShortId(found) << "  " << url << "\n";
  console_.out.flush();
  // In this order on one connection: the page is resolved by the choice.
  if (Status sent = session_.engine().UpdateMediaDownloadSettings(found, settings_); !sent.ok()) {
    return sent;
  }
  return session_.engine().RefreshMedias({found});
}

// Safe to repeat after every push, because pages marked as queued are skipped. When sending a
// request fails, the mark stays false and the next call tries again.
void AddRun::QueueResolved() {
  const LibraryView& library = session_.library();
  for (Page& page : pages_) {
    if (page.queued) continue;
    // A playlist is queued by its own identifier, in one request, without waiting for the records
    // of its entries.
    if (library.List(page.uuid)) {
      page.queued = session_.engine().AddTasks({page.uuid}).ok();
      continue;
    }
    const rpc::MediaItem* item = library.Item(page.uuid);
    if (!item || !Resolved(*item)) continue;
    if (item->status == DownloaderStatus::STOP || item->status == DownloaderStatus::PAUSE) {
      page.queued = session_.engine().AddTasks({page.uuid}).ok();
    } else {
      // Queued (or done) already.
      page.queued = true;
    }
  }
}

std::vector<std::string> AddRun::Downloads(const Page& page) const {
  const LibraryView& library = session_.library();
  if (!library.List(page.uuid)) return {page.uuid};
  std::vector<std::string> entries;
  for (const LibraryView::Member& member : library.Below(page.uuid)) {
    // A member whose record has not arrived yet counts: it is still to come.
    if (!library.List(member.uuid)) entries.push_back(member.uuid);
  }
  return entries;
}

// True for a playlist as soon as one entry has failed, even while others are still running;
// callers that need the page itself to have failed also check that it is not a list. A status not
// known yet compares unequal to ERRORS and so counts as no failure.
bool AddRun::Failed(const Page& page) const {
  for (const std::string& uuid : Downloads(page)) {
    if (session_.library().StatusOf(uuid) == DownloaderStatus::ERRORS) return true;
  }
  return session_.library().StatusOf(page.uuid) == DownloaderStatus::ERRORS;
}

// Tells whether the command has nothing more to wait for on this page. An item that failed before
// it could be queued is settled at once, or the wait would never end. A playlist with a failed
// entry is not: of three entries, one failed and two running, it goes on until those two are
// final. An entry of unknown status keeps the page unsettled too.
bool AddRun::Settled(const Page& page) const {
  if (Failed(page) && !session_.library().List(page.uuid)) return true;
  if (!options_.wait) return page.queued;
  if (!page.queued) return false;
  for (const std::string& uuid : Downloads(page)) {
    auto status = session_.library().StatusOf(uuid);
    if (!status || !Final(*status)) return false;
  }
  return true;
}

bool AddRun::AllSettled() const {
  for (const Page& page : pages_) {
    if (!Settled(page)) return false;
  }
  return true;
}

// Handles each push of the main wait. The tracker takes the push in first so that a drawing made
// here shows its figures, and queueing happens with or without `wait`, as a page can only be
// queued once a push has shown it resolved.
void AddRun::Observe(const Push& push) {
  const Clock::time_point now = Clock::now();
  tracker_.Apply(push, now);
  QueueResolved();
  if (!options_.wait) return;
  // Only a terminal is held to the shortest interval; for other output Draw is called on every
  // push, and what is printed is left to the display.
  if (!console_.terminal || now - last_draw_ >= kRedrawAtMost) Draw();
}

// Rebuilds all rows from the library each time: a page's own row at depth 0, followed by the
// members below it at their depths.
void AddRun::Draw() {
  const Clock::time_point now = Clock::now();
  last_draw_ = now;
  const LibraryView& library = session_.library();
  std::vector<ProgressRow> rows;
  for (const Page& page : pages_) {
    rows.push_back(Row(page, page.uuid, 0, now));
    for (const LibraryView::Member& member : library.Below(page.uuid)) {
      // Counted by its playlist's heading until its record arrives.
      if (library.Has(member.uuid)) rows.push_back(Row(page, member.uuid, member.depth, now));
    }
  }
  display_.Show(rows);
}

ProgressRow AddRun::Row(const Page& page, const std::string& uuid, size_t depth,
                        Clock::time_point now) const {
  const LibraryView& library = session_.library();
  ProgressRow row{uuid, depth, tracker_.Figures(library, uuid, now), std::nullopt};
  if (row.figures.title.empty()) row.figures.title = page.url;
  if (library.List(uuid)) {
    EntryCount count;
    // Counts downloads only, leaving out nested lists but including entries without a record. With
    // 20 entries, 12 finished, 1 failed and 3 records still to come, it gives total 20, finished
    // 12, failed 1.
    for (const LibraryView::Member& member : library.Below(uuid)) {
      if (library.List(member.uuid)) continue;
      ++count.total;
      const auto status = library.StatusOf(member.uuid);
      count.finished += status && Finished(*status);
      count.failed += status == DownloaderStatus::ERRORS;
    }
    row.entries = count;
  } else if (page.queued && row.figures.status == DownloaderStatus::STOP) {
    // Queued by this command: a STOP only predates the engine's taking the
    // request in, and would read as a download that stopped.
    row.figures.status = DownloaderStatus::PENDING;
  }
  return row;
}

// Prints the outcome and picks the exit status. Without `wait`, `finished` and `total` both stay
// 0, so the status depends on failed pages alone; with it, downloads are counted, and 4 finished
// and 1 failed out of 5 print "1 of 5 downloads failed." and give kExitFailed.
int AddRun::Summary() {
  int failed = 0;
  int finished = 0;
  int total = 0;
  for (const Page& page : pages_) {
    const std::vector<std::string> downloads = Downloads(page);
    if (!options_.wait) {
      const rpc::MediaMeta* meta = session_.library().Meta(page.uuid);
      const std::string title = meta ? DisplayTitle(*meta) : page.url;
      if (Failed(page) && !session_.library().List(page.uuid)) {
        ++failed;
        console_.out << "Failed " << ShortId(page.uuid) << "  " << page.url << ": "
                     << (meta ? ErrorText(*meta) : "") << "\n";
      } else {
        const rpc::MediaItem* item = session_.library().Item(page.uuid);
        console_.out << "Queued " << ShortId(page.uuid) << "  " << title;
        if (item && ExpectedLength(*item) > 0) {
          console_.out << " (" << FormatBytes(ExpectedLength(*item)) << ")";
        }
        console_.out << "\n";
      }
      continue;
    }
    for (const std::string& uuid : downloads) {
      ++total;
      auto status = session_.library().StatusOf(uuid);
      if (status && Finished(*status)) ++finished;
      if (status == DownloaderStatus::ERRORS) ++failed;
    }
  }
  if (options_.wait) {
    // In full: a terminal's display may have cut the reasons short.
    for (const Page& page : pages_) {
      for (const std::string& uuid : Downloads(page)) {
        const rpc::MediaMeta* meta = session_.library().Meta(uuid);
        if (meta && session_.library().StatusOf(uuid) == DownloaderStatus::ERRORS) {
          console_.out << "Failed " << ShortId(uuid) << "  " << DisplayTitle(*meta) << ": "
                       << ErrorText(*meta) << "\n";
        }
      }
    }
    const std::string of_total =
        " of " + std::to_string(total) + (total == 1 ? " download" : " downloads");
    if (failed == 0) {
      console_.out << (total == 1 ? "The download finished."
                                  : "All " + std::to_string(total) + " downloads finished.")
                   << "\n";
    }
    if (failed > 0) console_.out << failed << of_total << " failed.\n";
  }
  console_.out.flush();
  return failed == 0 && finished == total ? kExitOk : kExitFailed;
}

int AddRun::Run() {
  if (Status root = session_.LoadRoot(); !root.ok()) {
    console_.err << "strandway: " << root.message() << "\n";
    return kExitFailed;
  }
  if (!options_.choice.audio && !options_.choice.max_height) {
    // The engine's default choice is the one an addition naming none gets.
    if (Status config = session_.LoadConfig(); !config.ok()) {
      console_.err << "strandway: " << config.message() << "\n";
      return kExitFailed;
    }
  }
  settings_ = SettingsFor(options_.choice, session_.config());
  if (!options_.again) {
    if (Status loaded = LoadTopLevel(); !loaded.ok()) {
      console_.err << "strandway: " << loaded.message() << "\n";
      return kExitFailed;
    }
  }
  // Planned before anything is sent, so the lookup sees the library as it was before this
  // addition.
  const AdditionPlan plan = PlanAddition(session_.library(), options_.urls, options_.again);
  for (const std::string& line : plan.held) console_.out << line << "\n";
  if (!plan.held.empty()) {
    console_.out << "strandway add --again adds " << (plan.held.size() == 1 ? "it" : "them")
                 << " anyway.\n";
  }
  console_.out.flush();
  if (plan.to_add.empty()) return kExitOk;
  // Starts with every member of the root list, whose identifiers are enough here; this also works
  // under `again`, where their records were not loaded.
  std::set<std::string> known;
  if (const rpc::MediaList* root = session_.library().List("")) {
    known.insert(root->items.begin(), root->items.end());
  }
  for (const std::string& url : plan.to_add) {
    if (Status added = AddPage(url, &known); !added.ok()) {
      console_.err << "strandway: " << added.message() << "\n";
      return kExitFailed;
    }
  }
  // An early page may have resolved while AddPage was waiting for a later one's record. The
  // handler used there only looks for that record, so such pages are caught up on here rather than
  // at some later push.
  QueueResolved();
  if (options_.wait) Draw();
  for (;;) {
    // The deadline is renewed on every round and is no limit on the whole wait: a timeout merely
    // leads to another drawing and another round.
    Session::End end =
        session_.WaitUntil([&] { return AllSettled(); }, Clock::now() + kRedrawAtLeast,
                           [&](const Push& push) { Observe(push); });
    if (options_.wait) Draw();
    if (end == Session::End::kDone) return Summary();
    if (end == Session::End::kTimedOut) continue;
    if (end == Session::End::kInterrupted) {
      console_.out << "Interrupted. The engine goes on with the downloads; strandway ls shows "
                      "how they stand.\n";
      return kExitInterrupted;
    }
    console_.err << "strandway: " << session_.Explain(end, "") << "\n";
    return end == Session::End::kEngineGone ? kExitNoEngine : kExitFailed;
  }
}

}  // namespace

// Keeps the order in which the addresses were given. For a, b, a with none in the library,
// `to_add` becomes a, b and `held` gets one "Named twice" line. Under `again` neither check is
// made, and all three are added.
AdditionPlan PlanAddition(const LibraryView& library, const std::vector<std::string>& urls,
                          bool again) {
  AdditionPlan plan;
  std::set<std::string> planned;
  for (const std::string& url : urls) {
    if (!again && !planned.insert(url).second) {
      plan.held.push_back("Named twice: " + url + " is added once");
      continue;
    }
    const std::optional<std::string> held = again ? std::nullopt : TopLevelWithPage(library, url);
    if (!held) {
      plan.to_add.push_back(url);
      continue;
    }
    plan.held.push_back("Already in the library: " + ShortId(*held) + " " +
                        DisplayTitle(*library.Meta(*held)) + " (" +
                        RecordStatusName(library, *held) + ")");
  }
  return plan;
}

// Goes through all of the typed texts even after a refusal, so the user sees every mistake in one
// run.
std::optional<std::vector<std::string>> AddressesToAdd(const std::vector<std::string>& typed,
                                                       std::ostream& err) {
  std::vector<std::string> addresses;
  bool refused = false;
  for (const std::string& text : typed) {
    Result<std::string> address = WebAddress(text);
    std::error_code no_file;  // a text too long to be a file's name, for one
    // Overrides whatever WebAddress made of the text: a name such as clip.mp4 is refused when a
    // regular file of that name exists relative to the current folder. Text with "://" is not
    // looked up as a file. The error-code form reports a failed lookup as "not a file" instead of
    // throwing.
    if (text.find("://") == std::string::npos && std::filesystem::is_regular_file(text, no_file)) {
      address = Status::Error("\"" + text +
                              "\" is a file on this machine, not a web address: strandway "
                              "downloads from web servers.");
    }
    if (address.ok()) {
      addresses.push_back(address.value());
    } else {
      err << "strandway: " << address.status().message() << "\n";
      refused = true;
    }
  }
  if (refused) return std::nullopt;
  return addresses;
}

int RunAdd(Session& session, const AddOptions& options, Console& console) {
  return AddRun(session, options, console).Run();
}

}  // namespace strandway::cli
