/*
 * What the session knows changes during waits: WaitUntil takes a push from the inbox, and Take
 * applies it to the library, the configuration and a set of counters. Answers are recognised by
 * those counters, so a loading method notes a count, sends its query and waits until the count has
 * grown. Between waits, pushes stay in the inbox unapplied. Open connects, starts the server and
 * registers in that order, since registering needs the server's address.
 */
#include "session.h"

#include <algorithm>
#include <unordered_set>
#include <utility>

namespace strandway::cli {
namespace {

// Lists may hold lists; a library deeper than this is not followed further.
constexpr int kMaxLevels = 64;

// An engine that ends closes the front ends' connections first and stops
// listening a moment later; one that still listens after this long has let
// this front end go.
constexpr auto kEngineEnding = std::chrono::seconds(5);
// How often a front end without a connection from the engine looks whether
// the engine still listens.
constexpr auto kLookAgain = std::chrono::milliseconds(100);

// Rounded up, so 1500 ms reads "2 s", and 1 ms reads "1 s" rather than "0 s".
std::string Seconds(std::chrono::milliseconds duration) {
  return std::to_string((duration.count() + 999) / 1000) + " s";
}

}  // namespace

Session::Session(std::shared_ptr<PushInbox> inbox, Options options)
    : inbox_(std::move(inbox)), options_(std::move(options)) {}

Result<std::unique_ptr<Session>> Session::Open(std::shared_ptr<PushInbox> inbox, Options options) {
  std::unique_ptr<Session> session(new Session(inbox, options));
  Result<std::unique_ptr<EngineLink>> engine =
      EngineLink::Connect(options.engine_address, EngineLink::Timeouts());
  if (!engine.ok()) {
    return Status::Error("The Strandway engine is not running: nothing answers at " +
                         options.engine_address +
                         ".\nStart it with scripts/run.sh (or strandway-engine), then try again.");
  }
  session->engine_ = std::move(engine).value();
  Result<std::unique_ptr<FrontEndServer>> server = FrontEndServer::Start(inbox);
  if (!server.ok()) return server.status();
  session->server_ = std::move(server).value();
  if (Status sent = session->engine_->RegistClient(session->server_->address()); !sent.ok()) {
    return sent;
  }
  // Set once the engine has accepted the call: a return before this line destroys the session, and
  // Close then has nothing to unregister.
  session->registered_ = true;
  End connected = session->WaitForAnswer([&] { return session->open_connections_ > 0; });
  if (connected == End::kTimedOut) {
    return Status::Error("The engine did not connect to this command's server at " +
                         session->server_->address() + " within " +
                         Seconds(options.answer_timeout) + ".");
  }
  if (Status checked = session->Check(connected, "registration"); !checked.ok()) return checked;
  return session;
}

Session::~Session() { Close(); }

void Session::Close() {
  if (registered_) {
    // Cleared first, so a second call, as from the destructor after Close, does not unregister
    // again.
    registered_ = false;
    // On a connection of its own: the engine may have closed the other one
    // after a call it refused, and then an unregistration written there
    // would be lost.
    Result<std::unique_ptr<EngineLink>> link =
        EngineLink::Connect(options_.engine_address, EngineLink::Timeouts());
    if (link.ok()) link.value()->UnregistClient(server_->address());
  }
  if (server_) server_->Stop();
}

void Session::Take(const Push& push) {
  library_.Apply(push);
  if (const auto* lists = std::get_if<ListsPush>(&push)) {
    ++record_pushes_;
    for (const rpc::MediaList& list : lists->lists) roots_received_ += list.meta.uuid.empty();
  } else if (std::holds_alternative<ItemsPush>(push)) {
    ++record_pushes_;
  } else if (const auto* config = std::get_if<ConfigPush>(&push)) {
    config_ = config->config;
    ++configs_received_;
  } else if (const auto* connection = std::get_if<ConnectionPush>(&push)) {
    // Counted, so that connections may overlap: with two open, one closing leaves 1 and the
    // session is still fed; the second closing brings 0 and starts the clock, which runs on until
    // a connection opens.
    open_connections_ += connection->open ? 1 : -1;
    if (open_connections_ > 0) {
      unfed_since_.reset();
    } else if (!unfed_since_) {
      unfed_since_ = Clock::now();
    }
  }
}

Session::End Session::WaitUntil(const std::function<bool()>& done, Clock::time_point deadline,
                                const Observer& observe) {
  while (!done()) {
    // Without a connection from the engine nothing can arrive: look again
    // soon whether the engine still listens.
    const Clock::time_point until =
        unfed_since_ ? std::min(deadline, Clock::now() + kLookAgain) : deadline;
    PushInbox::Taken taken = inbox_->Take(until);
    if (taken.end == PushInbox::End::kInterrupted) return End::kInterrupted;
    if (taken.end == PushInbox::End::kPush) {
      Take(taken.push);
      // After Take, so the observer sees the session with this push already applied.
      if (observe) observe(taken.push);
    }
    if (unfed_since_) {
      if (!EngineLink::Listening(options_.engine_address, std::chrono::seconds(1))) {
        engine_gone_ = true;
        return End::kEngineGone;
      }
      if (Clock::now() - *unfed_since_ >= kEngineEnding) return End::kDropped;
    }
    // Both tests are needed: without a connection, Take is given at most 100 ms, and running out
    // of those is not yet the caller's deadline. A wake-up has no case of its own and leads back
    // to `done`.
    if (taken.end == PushInbox::End::kTimedOut && Clock::now() >= deadline) return End::kTimedOut;
  }
  return End::kDone;
}

Session::End Session::WaitForAnswer(const std::function<bool()>& done, const Observer& observe) {
  return WaitUntil(done, Clock::now() + options_.answer_timeout, observe);
}

Status Session::QueryAndSettle(const std::vector<std::string>& uuids) {
  const int expected = roots_received_ + 1;
  if (!uuids.empty()) {
    if (Status sent = engine_->QueryMedias(uuids); !sent.ok()) return sent;
  }
  if (Status sent = engine_->QueryMedias({""}); !sent.ok()) return sent;
  // A large library comes in many pushes, one a piece asked for: the answer
  // time runs from the last of them.
  for (;;) {
    // A push of records ends this wait too, and the next round starts a fresh one. With 10 s to
    // answer, pushes after 8 s and 16 s and the root list after 24 s still succeed.
    const size_t records_before = record_pushes_;
    const End end = WaitForAnswer(
        [&] { return roots_received_ >= expected || record_pushes_ != records_before; });
    if (end != End::kDone) return Check(end, "the library");
    if (roots_received_ >= expected) return Status();
  }
}

Status Session::LoadLibrary() {
  if (Status root = QueryAndSettle({}); !root.ok()) return root;
  const rpc::MediaList* root = library_.List("");
  // No root list in the library means there is nothing to follow, which counts as success.
  if (!root) return Status();
  return LoadRecords(root->items, kMaxLevels);
}

Status Session::LoadRecords(const std::vector<std::string>& uuids, int levels) {
  // Starts with the root's empty uuid, which QueryAndSettle asks for anyway. Lists that hold each
  // other come to an end here too, as a uuid already asked for is not queried again.
  std::unordered_set<std::string> asked = {""};
  std::vector<std::string> members;
  // `uuids` may refer into `library_`, as it does from LoadLibrary, and pushes applied during a
  // query may change that list. It is copied before the first query and not used after.
  for (const std::string& uuid : uuids) {
    if (asked.insert(uuid).second) members.push_back(uuid);
  }
  // With `levels` 2, the given records are asked for first and the members of their lists next;
  // what lies below those is gathered but dropped. With 0 or less, nothing is asked for and the
  // result is success.
  for (int level = 0; level < std::min(levels, kMaxLevels) && !members.empty(); ++level) {
    if (Status settled = QueryAndSettle(members); !settled.ok()) return settled;
    std::vector<std::string> next;
    for (const std::string& member : members) {
      const rpc::MediaList* list = library_.List(member);
      if (!list) continue;
      for (const std::string& below : list->items) {
        if (asked.insert(below).second) next.push_back(below);
      }
    }
    members = std::move(next);
  }
  return Status();
}

Status Session::LoadConfig() {
  // The wait goes by a count and not by `config_` itself, which may still hold an earlier
  // configuration and would end the wait before the answer.
  const int expected = configs_received_ + 1;
  if (Status sent = engine_->QueryConfig(); !sent.ok()) return sent;
  return Check(WaitForAnswer([&] { return configs_received_ >= expected; }), "the configuration");
}

// `what` appears in the text for a time-out alone; the other ends are not tied to one answer.
std::string Session::Explain(End end, const std::string& what) const {
  switch (end) {
    case End::kDone:
      return "";
    case End::kTimedOut:
      return "The engine did not send " + what + " within " + Seconds(options_.answer_timeout) +
             ".";
    case End::kInterrupted:
      return "Interrupted.";
    case End::kEngineGone:
      return "The engine has stopped: nothing answers at " + options_.engine_address + " any more.";
    case End::kDropped:
      return "The engine closed its connection to this command and sends it nothing more.";
  }
  return "";
}

Status Session::Check(End end, const std::string& what) const {
  return end == End::kDone ? Status() : Status::Error(Explain(end, what));
}

}  // namespace strandway::cli
