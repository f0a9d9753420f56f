#pragma once

#include <mutex>
#include <thread>
#include <vector>

#include "base/servable.h"

namespace strandway {

// Starts the engine's long-running services and stops them in reverse order.
class ServiceManager {
 public:
  ServiceManager() = default;
  ServiceManager(const ServiceManager&) = delete;
  ServiceManager& operator=(const ServiceManager&) = delete;

  // Appends a service; the list is built once, before Serve.
  void Add(Servable* service);

  // Starts every service's Serve on a task of its own, in list order, and
  // returns at once. A Serve that returns an error ends the process with
  // exit status 1 after the line "Start service `NAME` with error: `TEXT`".
  void Serve();

  // Stops the services from the last to the first, each after the line
  // "Stopping service: NAME", waiting for each Stop to return.
  void Stop();

  std::vector<Servable*> Services() const;

 private:
  static void ServeWithLog(Servable* service);

  mutable std::mutex mu_;
  std::vector<Servable*> services_;   // guarded by mu_
  // The Serve tasks. They end with their Serve; the process never waits for
  // them, so they are not joined.
  std::vector<std::thread> tasks_;    // guarded by mu_
};

ServiceManager& GetServiceManager();

}  // namespace strandway
