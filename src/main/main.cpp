// The engine's entry point: raises its limit of open descriptors, builds the
// five long-running services, serves them until the first interrupt or kill
// notification (or until the RPC server can no longer serve), then has every
// stream plug-in library it loaded stop its tasks, stops the services in
// reverse order and exits with status 0 (1 when the RPC server had ended).
// `--version` prints the version and exits.

#include <cstdlib>
#include <cstring>
#include <iostream>
#include <thread>

#include "base/log.h"
#include "base/timings.h"
#include "events/service_manager.h"
#include "events/thrift_server.h"
#include "models/config_manager.h"
#include "models/media_database.h"
#include "operations/client_manager.h"
#include "operations/stream_scheduler.h"
#include "operations/streamer/stream_plugin_factory.h"
#include "utils/platform/platform.h"
#include "utils/platform/sockets.h"

namespace strandway {
namespace {

// Takes the timings the environment names, if any; a value that cannot be
// read stops the engine before it serves.
void ApplyTimingsFromEnvironment() {
  const char* text = std::getenv(kTimingsVariable);
  if (text == nullptr) return;
  Result<Timings> timings = ParseTimings(text, GetTimings());
  if (!timings.ok())
    log::Fatal("Cannot use", kTimingsVariable + std::string(":"), timings.status());
  SetTimings(timings.value());
  log::Line("Timings from", kTimingsVariable + std::string(":"), text);
}

// Creates the services in their order and lists them in the service manager.
void BuildServiceList() {
  // The file's download limit is in force from the start, as a front end's
  // update of it is.
  GetConfigManager().SetOnLoad([](const rpc::Configuration& config) {
    GetStreamScheduler().SetMaxDownloadingStreamers(DownloadLimit(config.max_downloads));
  });
  ServiceManager& manager = GetServiceManager();
  manager.Add(&GetMediaDatabase());
  manager.Add(&GetThriftServer());
  manager.Add(&GetClientManager());
  manager.Add(&GetStreamScheduler());
  manager.Add(&GetConfigManager());
}

// Front ends, transfers and the library all hold descriptors; the soft limit
// (often 1024) is only a default that a process may raise to its hard limit.
void RaiseDescriptorLimit() {
  Result<platform::DescriptorLimit> limit = platform::RaiseDescriptorLimit();
  if (!limit.ok()) {
    log::Line("Cannot raise the open file limit:", limit.status());
  } else if (limit.value().after != limit.value().before) {
    log::Line("Open file limit raised from", std::to_string(limit.value().before), "to",
              std::to_string(limit.value().after));
  }
}

void RunServices() { GetServiceManager().Serve(); }

[[noreturn]] void AtExit() {
  // While the services still run, so that the libraries can report the
  // tasks they end; after the last start, so that no task begins after it.
  GetStreamScheduler().StopStarting();
  GetStreamPluginFactory().StopAllLoaded();
  GetServiceManager().Stop();
  const int status = GetServiceManager().ExitStatus();
  log::Flush();
  platform::ExitNow(status);
}

[[noreturn]] void HandleSignal() {
  platform::WaitForStopNotification();
  AtExit();
}

}  // namespace
}  // namespace strandway

int main(int argc, char** argv) {
  // The package's version, for installers and bug reports; any other
  // argument is ignored, as it always was.
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::cout << "strandway-engine " << STRANDWAY_VERSION << '\n';
    return 0;
  }
  // Before any task starts, so that the notifications reach only HandleSignal.
  strandway::platform::HoldStopNotifications();
  strandway::ApplyTimingsFromEnvironment();
  strandway::RaiseDescriptorLimit();
  strandway::BuildServiceList();
  std::thread(strandway::RunServices).detach();
  strandway::HandleSignal();
}
