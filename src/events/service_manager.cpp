/*
 * Runs each listed service on a thread of its own and stops the services one after another, last
 * added first.
 */
#include "events/service_manager.h"

#include "base/log.h"

namespace strandway {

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
    tasks_.emplace_back(&ServiceManager::ServeWithLog, service);
  }
}

// An exception leaving a thread's function would terminate the process without naming the service,
// so it becomes an error status here and takes the logged exit below.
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
}

void ServiceManager::Stop() {
  // Works on a copy, so mu_ is not held while a Stop is waited for.
  std::vector<Servable*> services = Services();
  for (auto it = services.rbegin(); it != services.rend(); ++it) {
    log::Line("Stopping service:", (*it)->Name());
    (*it)->Stop();
  }
}

ServiceManager& GetServiceManager() {
  // Never deleted: destroying tasks_ with unjoined threads in it would call std::terminate.
  static auto* manager = new ServiceManager();
  return *manager;
}

}  // namespace strandway
