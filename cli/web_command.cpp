/*
 * Runs the web front end from start to finish. RunWeb makes the token, the library, the event hub
 * and the action queue, starts the server on them, and then stays in WebFrontEnd::Run until the
 * user interrupts. The server and the front end meet only through those shared objects, which are
 * declared before the server and so are destroyed after it.
 */
#include "web_command.h"

#include "event_hub.h"
#include "utils/platform/platform.h"
#include "web_action_queue.h"
#include "web_front_end.h"
#include "web_guard.h"
#include "web_library.h"
#include "web_server.h"

namespace strandway::cli {
namespace {

// Events kept for pages that read slowly; one that falls further behind
// reloads the library.
constexpr size_t kEventsKept = 4096;
// Pages (tabs) listening at once; the web server has tasks for more.
constexpr int kMaxListeners = 16;

}  // namespace

int RunWeb(const WebOptions& options, std::shared_ptr<PushInbox> inbox, Console& console) {
  Result<std::string> token = NewSessionToken();
  if (!token.ok()) {
    console.err << "strandway: " << token.status().message() << "\n";
    return kExitFailed;
  }
  WebLibrary library;
  EventHub hub(kEventsKept, kMaxListeners);
  // A queued action has to wake the front end, which sleeps on the inbox; the lambda holds its own
  // share of the inbox.
  WebActionQueue actions([inbox] { inbox->Wake(); });
  Result<std::unique_ptr<WebServer>> started =
      WebServer::Start({options.port, token.value()}, library, hub, actions);
  if (!started.ok()) {
    console.err << "strandway: " << started.status().message() << "\n";
    return kExitFailed;
  }
  WebServer& server = *started.value();
  const std::string address = server.PageAddress();
  console.out << address << "\n";
  console.out << "Open that address in a browser on this machine (it holds this session's "
                 "token); Ctrl+C ends.\n";
  // Flushed at once, since Run blocks for long and a program reading a pipe needs the address now.
  console.out.flush();
  if (options.open) {
    Status opened = platform::StartProgram({"xdg-open", address});
    if (!opened.ok()) {
      console.err << "strandway: cannot start the browser (" << opened.message()
                  << "); open the address yourself.\n";
    }
  }

  WebFrontEnd::Options front_end_options;
  front_end_options.engine_address = options.engine_address;
  WebFrontEnd(inbox, front_end_options, library, hub, actions, console).Run();

  // The server stops before the queue is emptied, and the tickets left over are then settled with
  // an error instead of staying unanswered.
  server.Stop();
  // Actions that came while it ended.
  for (const auto& ticket : actions.TakeAll()) {
    if (ticket->Claim()) ticket->Settle(Status::Error("strandway web has ended."));
  }
  console.out << "Stopped serving the page.\n";
  console.out.flush();
  return kExitOk;
}

}  // namespace strandway::cli
