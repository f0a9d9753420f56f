#include "support/loopback_http_server.h"

#include <httplib.h>

#include <chrono>

#include "support/poll.h"

namespace strandway::testing {

LoopbackHttpServer::LoopbackHttpServer(size_t tasks)
    : server_(std::make_unique<httplib::Server>()) {
  server_->new_task_queue = [tasks] { return new httplib::ThreadPool(tasks); };
}

LoopbackHttpServer::~LoopbackHttpServer() { Stop(); }

bool LoopbackHttpServer::Start() {
  port_ = server_->bind_to_any_port("127.0.0.1");
  if (port_ <= 0) return false;
  serving_ = std::thread([this] { server_->listen_after_bind(); });
  // httplib forgets a stop that comes before its loop runs, which would leave
  // Stop() waiting for ever.
  if (!PollUntil([&] { return server_->is_running(); }, std::chrono::seconds(10))) port_ = 0;
  return port_ > 0;
}

void LoopbackHttpServer::Stop() {
  server_->stop();
  if (serving_.joinable()) serving_.join();
}

std::string LoopbackHttpServer::Url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

}  // namespace strandway::testing
