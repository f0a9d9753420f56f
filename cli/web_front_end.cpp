#include "web_front_end.h"

#include <algorithm>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "library_json.h"

namespace strandway::cli {
namespace {

// A record asked for and still missing is asked for again after this long.
constexpr auto kAskAgain = std::chrono::seconds(5);
// The longest wait without looking at the clock.
constexpr auto kLongestWait = std::chrono::seconds(1);

// The records to ask for, each once, in the order they were met.
struct Asking {
  std::vector<std::string> uuids;
  std::unordered_set<std::string> met;

  void Add(const std::string& uuid) {
    if (met.insert(uuid).second) uuids.push_back(uuid);
  }
};

}  // namespace

// An item whose thumbnail has an address but no file (yet, or any more).
bool ThumbnailMissing(const rpc::MediaItem& item) {
  return !item.thumbnail.empty() && !item.meta.thumb_path.empty() &&
         !ThumbnailOnDisk(item.meta.thumb_path);
}

std::vector<std::string> MissingRecords(const LibraryView& library, const Push& push) {
  Asking missing;
  if (const auto* lists = std::get_if<ListsPush>(&push)) {
    for (const rpc::MediaList& list : lists->lists) {
      for (const std::string& member : list.items) {
        if (!member.empty() && !library.Has(member)) missing.Add(member);
      }
    }
  } else if (const auto* items = std::get_if<ItemsPush>(&push)) {
    for (const rpc::MediaItem& item : items->items) {
      if (!library.Names(item.meta.parent, item.meta.uuid)) missing.Add(item.meta.parent);
    }
  } else if (const auto* report = std::get_if<ReportPush>(&push)) {
    if (!report->uuid.empty() && !library.Has(report->uuid)) missing.Add(report->uuid);
  }
  return std::move(missing.uuids);
}

// The coalescer reads options_, not the parameter, which has been moved from by then; this relies
// on options_ being declared before coalescer_ in the class.
WebFrontEnd::WebFrontEnd(std::shared_ptr<PushInbox> inbox, Options options, WebLibrary& library,
                         EventHub& hub, WebActionQueue& actions, Console& console)
    : inbox_(std::move(inbox)),
      options_(std::move(options)),
      library_(library),
      hub_(hub),
      actions_(actions),
      console_(console),
      coalescer_(options_.update_interval) {}

void WebFrontEnd::Run() {
  // What was last said about the engine: each state is told once.
  std::string said;
  auto say = [&](const std::string& text) {
    if (text == said) return;
    console_.out << text << "\n";
    console_.out.flush();
    said = text;
  };
  const std::string missing =
      "The engine is not running at " + options_.engine_address + "; waiting for it.";
  for (;;) {
    if (inbox_->interrupted()) return;
    Result<std::unique_ptr<Session>> connected = Connect();
    if (connected.ok()) {
      say("Connected to the engine at " + options_.engine_address + ".");
      Session& session = *connected.value();
      const Outcome outcome = Serve(session);
      // The session is closed and destroyed before the inbox is emptied, so that nothing from it
      // can arrive after the Discard.
      session.Close();
      connected.value().reset();
      // What the stopped server left behind belongs to no session.
      inbox_->Discard();
      // Additions still being followed were tied to the lost session, and must not be matched
      // against the next one's pushes.
      additions_.Clear();
      SetConnected(false);
      if (outcome == Outcome::kInterrupted) return;
      say("The engine went away; waiting for it to come back.");
      // Pretends the waiting message was already said, so that "went away" is not followed at once
      // by "not running", which tells the user nothing new.
      said = missing;
    } else if (inbox_->interrupted()) {
      return;
    } else {
      // If something listens at the address, the connection failed for another reason, so that
      // reason is told instead of claiming that the engine is not running.
      say(EngineLink::Listening(options_.engine_address, std::chrono::seconds(1))
              ? connected.status().message() + " Trying again."
              : missing);
    }
    if (Idle()) return;
  }
}

Result<std::unique_ptr<Session>> WebFrontEnd::Connect() {
  Session::Options options;
  options.engine_address = options_.engine_address;
  Result<std::unique_ptr<Session>> opened = Session::Open(inbox_, options);
  if (!opened.ok()) {
    inbox_->Discard();
    return opened.status();
  }
  std::unique_ptr<Session> session = std::move(opened).value();
  // The configuration is asked for only once the library has loaded; a failure of either closes
  // the session and leaves the web library untouched.
  Status loaded = session->LoadLibrary();
  if (loaded.ok()) loaded = session->LoadConfig();
  if (!loaded.ok()) {
    session->Close();
    inbox_->Discard();
    return loaded;
  }
  // The new content goes in before the events below are published, so a page that reloads on
  // hearing them finds this session's library and not the last one's.
  library_.Load(session->library(), session->config());
  // What was asked of the previous connection holds back no request on this one.
  asked_.clear();
  thumbnails_asked_.clear();
  AskForThumbnails(*session, session->library().Reachable());
  coalescer_.Clear();
  SetConnected(true);
  // The event carries no records; it only tells pages that the library as a whole has changed.
  hub_.Publish({"library", "{}"});
  hub_.Publish({"config", session->config() ? JsonText(ConfigJson(*session->config())) : "null"});
  return session;
}

WebFrontEnd::Outcome WebFrontEnd::Serve(Session& session) {
  for (;;) {
    const Clock::time_point now = Clock::now();
    Clock::time_point deadline = now + kLongestWait;
    if (std::optional<Clock::time_point> due = coalescer_.NextDue()) {
      // The wait ends at the earlier of the next due update and one second from now: with an
      // update due in 40 ms it is 40 ms. An update already overdue gives now, not a time in the
      // past.
      deadline = std::max(now, std::min(deadline, *due));
    }
    const Session::End end = session.WaitUntil(
        [&] {
          // A change that a push marked during the wait may be due before
          // its deadline (a download's last progress and its new status come
          // together, and the status waits its interval): the wait begins
          // again with that deadline, or the change would wait up to
          // kLongestWait instead.
          std::optional<Clock::time_point> due = coalescer_.NextDue();
          return actions_.Waiting() || (due && (*due <= Clock::now() || *due < deadline));
        },
        deadline, [&](const Push& push) { Observe(session, push); });
    if (end == Session::End::kInterrupted) return Outcome::kInterrupted;
    if (end == Session::End::kEngineGone || end == Session::End::kDropped) {
      return Outcome::kEngineLeft;
    }
    for (const std::shared_ptr<WebActionQueue::Ticket>& ticket : actions_.TakeAll()) {
      // Claim comes first, and a ticket that cannot be claimed is neither carried out nor settled.
      // This runs between waits on the same thread as Observe, so the two do not overlap.
      if (ticket->Claim()) ticket->Settle(CarryOut(session, ticket->action()));
    }
    Publish(Clock::now());
  }
}

bool WebFrontEnd::Idle() {
  // The end is fixed once, so wake-ups in between cannot stretch the pause: each only goes round
  // the loop to refuse the newly queued actions at once.
  const Clock::time_point until = Clock::now() + options_.retry;
  for (;;) {
    for (const std::shared_ptr<WebActionQueue::Ticket>& ticket : actions_.TakeAll()) {
      if (ticket->Claim()) {
        ticket->Settle(Status::Error("The Strandway engine is not running; nothing was done."));
      }
    }
    // Only wake-ups and the interrupt come now: no server of this front end
    // runs.
    PushInbox::Taken taken = inbox_->Take(until);
    if (taken.end == PushInbox::End::kInterrupted) return true;
    if (taken.end == PushInbox::End::kTimedOut) return false;
  }
}

void WebFrontEnd::Observe(Session& session, const Push& push) {
  const Clock::time_point now = Clock::now();
  for (const std::string& key : library_.Apply(push, now)) coalescer_.Mark(key);
  // A call that fails has lost the connection, which the session's wait
  // notices.
  for (const AdditionTracker::Call& call : additions_.Observe(push, session.library(), now)) {
    EngineLink& engine = session.engine();
    switch (call.kind) {
      case AdditionTracker::Call::Kind::kSettings: {
        rpc::DownloadSettings settings;
        settings.__set_output_format(call.format);
        settings.__set_max_height(call.max_height);
        engine.UpdateMediaDownloadSettings(call.uuid, settings);
        break;
      }
      case AdditionTracker::Call::Kind::kRefresh:
        engine.RefreshMedias({call.uuid});
        break;
      case AdditionTracker::Call::Kind::kQueue:
        engine.AddTasks({call.uuid});
        break;
    }
  }
  AskForMissing(session, push);
  if (const auto* items = std::get_if<ItemsPush>(&push)) {
    std::vector<std::string> uuids;
    for (const rpc::MediaItem& item : items->items) uuids.push_back(item.meta.uuid);
    AskForThumbnails(session, uuids);
  }
}

void WebFrontEnd::AskForThumbnails(Session& session, const std::vector<std::string>& uuids) {
  std::vector<std::string> ask;
  for (const std::string& uuid : uuids) {
    const rpc::MediaItem* item = session.library().Item(uuid);
    // The insertion comes last in the condition, so only items really lacking their thumbnail are
    // remembered. One that is on disk now can still be asked for later, while one already asked
    // for is not asked for again on this connection.
    if (item && ThumbnailMissing(*item) && thumbnails_asked_.insert(uuid).second) {
      ask.push_back(uuid);
    }
  }
  if (!ask.empty()) session.engine().RefreshThumbnail(ask);
}

void WebFrontEnd::AskForMissing(Session& session, const Push& push) {
  const Clock::time_point now = Clock::now();
  // A record that came is asked for again as soon as it is missing again:
  // the root list, say, that came before the next addition was filed in it.
  if (const auto* lists = std::get_if<ListsPush>(&push)) {
    for (const rpc::MediaList& list : lists->lists) asked_.erase(list.meta.uuid);
  } else if (const auto* items = std::get_if<ItemsPush>(&push)) {
    for (const rpc::MediaItem& item : items->items) asked_.erase(item.meta.uuid);
  }
  std::vector<std::string> ask;
  for (const std::string& uuid : MissingRecords(session.library(), push)) {
    auto asked = asked_.find(uuid);
    // A record asked for at 0 s and still missing at 3 s is skipped; a push that shows it missing
    // at 6 s asks again. Without this, each push naming it would repeat the query.
    if (asked != asked_.end() && now - asked->second < kAskAgain) continue;
    asked_[uuid] = now;
    ask.push_back(uuid);
  }
  // Old entries are forgotten.
  for (auto it = asked_.begin(); it != asked_.end();) {
    // An entry this old no longer holds back a request, so dropping it changes nothing but keeps
    // the map small. erase returns the next iterator, which is why the loop header does not
    // advance.
    it = now - it->second >= kAskAgain ? asked_.erase(it) : std::next(it);
  }
  if (!ask.empty()) session.engine().QueryMedias(ask);
}

Status WebFrontEnd::CarryOut(Session& session, const WebAction& action) {
  EngineLink& engine = session.engine();
  switch (action.kind) {
    case WebAction::Kind::kAdd:
      for (const std::string& url : action.addresses) {
        additions_.Expect(url, action.format, session.library(), Clock::now(), action.max_height);
        if (Status sent = engine.AddMediaByUrl(url); !sent.ok()) return sent;
      }
      return Status();
    case WebAction::Kind::kStart:
      return engine.StartTasks(action.ids);
    case WebAction::Kind::kPause:
      return engine.PauseTasks(action.ids);
    case WebAction::Kind::kRefresh:
      return engine.RefreshMedias(action.ids);
    case WebAction::Kind::kRemove:
      if (action.with_files) {
        // Before the records go: the engine finds the files through them. It
        // pauses their downloads first and leaves them paused, and serves the
        // calls of one connection in order, so that nothing writes a file of
        // them again before the records are removed.
        Status sent = engine.MediaOperation(action.ids, rpc::MediaOperationType::REMOVE);
        if (!sent.ok()) return sent;
      }
      return engine.RemoveMedias(action.ids);
    case WebAction::Kind::kOpen:
      return engine.MediaOperation(action.ids, rpc::MediaOperationType::OPEN);
    case WebAction::Kind::kSettings: {
      if (!session.config()) return Status::Error("The engine's configuration is not known yet.");
      // The engine replaces the whole configuration.
      rpc::Configuration wanted = *session.config();
      if (action.movie_folder) wanted.__set_movie_path(*action.movie_folder);
      if (action.max_downloads) wanted.__set_max_downloads(*action.max_downloads);
      if (action.output_format) wanted.__set_output_format(*action.output_format);
      if (action.default_max_height) wanted.__set_max_height(*action.default_max_height);
      return engine.UpdateConfig(wanted);
    }
  }
  return Status::Error("Unknown action.");
}

void WebFrontEnd::Publish(Clock::time_point now) {
  // A key is one of the two special ones or names a record. The JSON is made now and not when the
  // key was marked, so several changes in one interval go out as one event with the latest state.
  // A key for which RecordJson gives nothing is passed over.
  for (const std::string& key : coalescer_.TakeDue(now)) {
    if (key == WebLibrary::kShapeKey) {
      hub_.Publish({"library", "{}"});
    } else if (key == WebLibrary::kConfigKey) {
      std::optional<rpc::Configuration> config = library_.config();
      if (config) hub_.Publish({"config", JsonText(ConfigJson(*config))});
    } else if (std::optional<std::string> record = library_.RecordJson(key, now)) {
      hub_.Publish({"record", *record});
    }
  }
}

void WebFrontEnd::SetConnected(bool connected) {
  // The library is updated before the event goes out, so a page that asks on hearing it does not
  // read the old state.
  library_.SetEngineConnected(connected);
  hub_.Publish({"engine", JsonText({{"connected", connected}})});
}

}  // namespace strandway::cli
