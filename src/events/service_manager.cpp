#include "events/service_manager.h"

#include <thread>

#include "base/log.h"
#include "utils/platform/platform.h"

namespace strandway {

ServiceManager::ServiceManager(std::function<void()> request_stop)
    : request_stop_(request_stop ? std::move(request_stop) : platform::NotifyStop) {}

void ServiceManager::Add(Servable* service) {
  std::lock_guard lock(mu_);
  services_.push_back(service);
}

std::vector<Servable*> ServiceManager::Services() const {
  std::lock_guard lock(mu_);
  return services_;
}

void ServiceManager::Serve() {
  std::lock_guard lock(mu_);
  for (Servable* service : services_) {
    std::thread(&ServiceManager::ServeWithLog, this, service).detach();
  }
}

void ServiceManager::ServeWithLog(Servable* service) {
  Status status;
  try {
    status = service->Serve();
  } catch (const std::exception& e) {
    status = Status::Error(e.what());
  } catch (...) {
    status = Status::Error("unknown failure");
  }
  if (!status.ok()) {
    log::Fatalf("Start service `{}` with error: `{}`", service->Name(), status.message());
  }
  if (!service->ServesUntilStopped()) return;
  {
    std::lock_guard lock(mu_);
    // Its Stop made it return: the shutdown under way goes on.
    if (stopping_) return;
    exit_status_ = 1;
  }
  // A process that lives on without it holds the library and the port while
  // no front end can reach it; ending lets a supervisor start it again.
  log::Linef("Service `{}` stopped serving; stopping the engine", service->Name());
  request_stop_();
}

void ServiceManager::Stop() {
  std::vector<Servable*> services;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    services = services_;
  }
  for (auto it = services.rbegin(); it != services.rend(); ++it) {
    log::Line("Stopping service:", (*it)->Name());
    (*it)->Stop();
  }
}

int ServiceManager::ExitStatus() const {
  std::lock_guard lock(mu_);
  return exit_status_;
}

ServiceManager& GetServiceManager() {
  // Never deleted: destroying tasks_ with unjoined threads in it would call std::terminate.
  static auto* manager = new ServiceManager();
  return *manager;
}

}  // namespace strandway
