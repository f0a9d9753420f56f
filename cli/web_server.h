#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "base/status.h"
#include "event_hub.h"
#include "web_action_queue.h"
#include "web_library.h"

namespace httplib {
struct Request;
struct Response;
}  // namespace httplib

namespace strandway::cli {

class PageHttpServer;

// The web front end's HTTP server, on 127.0.0.1 only: the page (GET /), its
// scripts and styles (/assets/), the JSON API (/api/), and the library's
// files by record (GET /files/ID, /thumbnails/ID: a record's own file and
// thumbnail, never a path from the request). Every request must pass Admit
// first (Host, token, origin); others are answered 403. A request takes one
// of a few workers only once it has come whole (see RequestReader), and
// event streams take fewer than there are: slow or idle clients, and pages
// beyond those the event hub admits (answered 503 at once), keep no request
// waiting. Serves from Start until Stop or destruction; Stop closes the
// event hub and ends every task of the server, event streams included.
class WebServer {
 public:
  struct Options {
    int port = 8137;  // 0: one the system picks
    std::string token;
  };

  // Listens and serves; fails when the port cannot be listened on.
  static Result<std::unique_ptr<WebServer>> Start(const Options& options, WebLibrary& library,
                                                  EventHub& hub, WebActionQueue& actions);
  ~WebServer();
  WebServer(const WebServer&) = delete;
  WebServer& operator=(const WebServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/?token=TOKEN": the address to open.
  std::string PageAddress() const;
  // Idempotent.
  void Stop();

 private:
  WebServer(const Options& options, WebLibrary& library, EventHub& hub, WebActionQueue& actions);
  void Route();
  bool Admitted(const httplib::Request& request, httplib::Response& response) const;
  void ServePage(const httplib::Request& request, httplib::Response& response) const;
  void ServeAsset(const std::string& name, httplib::Response& response) const;
  void ServeLibrary(httplib::Response& response) const;
  void ServeSettings(httplib::Response& response) const;
  void ServeEvents(httplib::Response& response);
  void ServeFile(const httplib::Request& request, const std::string& id, bool thumbnail,
                 httplib::Response& response) const;
  void TakeAction(const std::string& name, const httplib::Request& request,
                  httplib::Response& response);

  const std::string token_;
  WebLibrary& library_;
  EventHub& hub_;
  WebActionQueue& actions_;
  std::unique_ptr<PageHttpServer> http_;
  std::thread serving_;
  std::atomic<bool> ended_{false};  // the serving task's loop has returned
  int port_ = 0;
};

}  // namespace strandway::cli
