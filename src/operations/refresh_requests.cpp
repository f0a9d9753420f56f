/*
 * Holds one process-wide slot with the current sink and its owner. Requests copy the shared
 * pointer under the mutex and call the sink after releasing it, so a sink may itself connect or
 * disconnect without deadlock.
 */
#include "operations/refresh_requests.h"

#include <memory>
#include <mutex>
#include <utility>

#include "base/log.h"

namespace strandway {
namespace {

struct Connection {
  std::mutex mu;
  const void* owner = nullptr;                     // guarded by mu
  std::shared_ptr<const RefreshRequestSink> sink;  // guarded by mu
};

Connection& GetConnection() {
  // Never deleted, so it stays usable while other static objects are destroyed at exit.
  static auto* connection = new Connection();
  return *connection;
}

std::shared_ptr<const RefreshRequestSink> Sink() {
  Connection& connection = GetConnection();
  std::lock_guard lock(connection.mu);
  // The copy keeps the sink object alive for a call that overlaps a disconnect.
  return connection.sink;
}

}  // namespace

void ConnectRefreshRequests(const void* owner, RefreshRequestSink sink) {
  auto shared = std::make_shared<const RefreshRequestSink>(std::move(sink));
  Connection& connection = GetConnection();
  std::lock_guard lock(connection.mu);
  connection.owner = owner;
  connection.sink = std::move(shared);
}

void DisconnectRefreshRequests(const void* owner) {
  Connection& connection = GetConnection();
  std::lock_guard lock(connection.mu);
  // If A connects, then B, a late disconnect by A leaves B's sink in place.
  if (connection.owner != owner) return;
  connection.owner = nullptr;
  connection.sink.reset();
}

bool RequestRefresh(const std::string& uuid) {
  std::shared_ptr<const RefreshRequestSink> sink = Sink();
  if (!sink || !sink->put_unless_pending) {
    log::Line("Refresh not asked for", uuid + ": the library service does not serve");
    return false;
  }
  return sink->put_unless_pending(uuid);
}

bool RefreshPending(const std::string& uuid) {
  std::shared_ptr<const RefreshRequestSink> sink = Sink();
  return sink && sink->pending && sink->pending(uuid);
}

}  // namespace strandway
