#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <thread>

namespace httplib {
class Server;
}

namespace strandway::testing {

// A cpp-httplib server on the loopback interface, on a port of its own,
// serving on a thread it owns. Routes are set on server() before Start();
// Stop() (or the destructor) ends the serving and waits for it. An owner
// whose handlers wait on something of its own releases them before it
// stops the server.
class LoopbackHttpServer {
 public:
  // `tasks`: how many connections are served at once.
  explicit LoopbackHttpServer(size_t tasks = 8);
  ~LoopbackHttpServer();
  LoopbackHttpServer(const LoopbackHttpServer&) = delete;
  LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

  httplib::Server& server() { return *server_; }
  // Binds a free port and serves; false when no port could be had or the
  // serving did not begin.
  bool Start();
  void Stop();

  bool ready() const { return port_ > 0; }
  // "http://127.0.0.1:<port><path>".
  std::string Url(const std::string& path) const;

 private:
  std::unique_ptr<httplib::Server> server_;
  int port_ = 0;
  std::thread serving_;
};

}  // namespace strandway::testing
