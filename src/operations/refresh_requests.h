#pragma once

#include <functional>
#include <string>

// The engine's own requests to resolve a record's page again. A download
// that is started before anything has resolved its record (a playlist entry
// that no front end refreshes, a page whose resolution failed) asks for its
// refresh here, and the library service, which owns the refresh queue with
// its per-top-level gates, serves it like a front end's request.
namespace strandway {

// What the library service offers while it serves.
struct RefreshRequestSink {
  // Queues a media refresh of the record unless one naming it is queued or
  // running; true when one was queued.
  std::function<bool(const std::string& uuid)> put_unless_pending;
  // True while a media refresh naming the record is queued or running.
  std::function<bool(const std::string& uuid)> pending;
};

// Makes `sink`, which `owner` serves, take the requests from now on. The
// owner disconnects before it goes and serves calls that are under way
// until then. Thread-safe.
void ConnectRefreshRequests(const void* owner, RefreshRequestSink sink);
// Ends the requests to `owner`'s sink, unless another one has been connected
// since.
void DisconnectRefreshRequests(const void* owner);

// Asks for the refresh of `uuid` unless one is queued or running; true when
// one was queued. Without a sink the request is dropped with a log line.
// Thread-safe; the sink is called with no lock held.
bool RequestRefresh(const std::string& uuid);
// True while a refresh of `uuid` is queued or running; false without a sink.
bool RefreshPending(const std::string& uuid);

}  // namespace strandway
