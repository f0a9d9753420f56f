#pragma once

#include <memory>
#include <string>

#include "console.h"
#include "push_inbox.h"

namespace strandway::cli {

struct WebOptions {
  // The port on 127.0.0.1; 0 lets the system pick one.
  int port = 8137;
  // Opens the page in the desktop's browser.
  bool open = false;
  std::string engine_address;
};

// `strandway web`: serves the web page of the engine at 127.0.0.1:PORT,
// registered with the engine as a front end for as long as the engine runs
// (and again whenever it comes back). Prints the address to open, with its
// session token, on the first line of standard output, then how the engine
// stands. Runs until Ctrl+C (exit status 0); 1 when the server cannot start.
int RunWeb(const WebOptions& options, std::shared_ptr<PushInbox> inbox, Console& console);

}  // namespace strandway::cli
