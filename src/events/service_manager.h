#pragma once

#include <functional>
#include <mutex>
#include <vector>

#include "base/servable.h"

namespace strandway {

// Starts the engine's long-running services and stops them in reverse order.
class ServiceManager {
 public:
  // `request_stop` asks the process to stop in order (ServiceManager::Stop,
  // then the exit with ExitStatus()); by default the platform's stop
  // notification, which the entry task waits for. It may be called on any
  // service's task.
  explicit ServiceManager(std::function<void()> request_stop = {});
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // Appends a service; the list is built once, before Serve.
  void Add(Servable* service);

  // Starts every service's Serve on a task of its own, in list order, and
  // returns at once. The tasks end with their Serve; the process never waits
  // for them, so they are detached. A Serve that returns an error ends the process with
  // exit status 1 after the line "Start service `NAME` with error: `TEXT`".
  // A service that serves until stopped and whose Serve returns before Stop
  // (the RPC server when it can no longer accept) makes the engine stop in
  // order, after the line "Service `NAME` stopped serving; stopping the
  // engine", and exit with status 1, so that a supervisor can start it again.
  void Serve();

  // Stops the services from the last to the first, each after the line
  // "Stopping service: NAME", waiting for each Stop to return.
  void Stop();

  // The status the process exits with after Stop: 0, or 1 once a service
  // that serves until stopped ended before Stop.
  int ExitStatus() const;

  std::vector<Servable*> Services() const;

 private:
  void ServeWithLog(Servable* service);

  const std::function<void()> request_stop_;
  mutable std::mutex mu_;
  std::vector<Servable*> services_;  // guarded by mu_
  // The Serve tasks. They end with their Serve; the process never waits for
  // them, so they are not joined.
  std::vector<std::thread> tasks_;  // guarded by mu_
  bool stopping_ = false;           // guarded by mu_
  int exit_status_ = 0;             // guarded by mu_
};

ServiceManager& GetServiceManager();

}  // namespace strandway
