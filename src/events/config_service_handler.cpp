#include "events/config_service_handler.h"

#include "base/log.h"
#include "models/config_manager.h"
#include "models/rpc_text.h"
#include "operations/client_manager.h"
#include "operations/stream_scheduler.h"

namespace strandway {
namespace {

// An "update_config" without its configuration reads as a record with no
// field present; so does an empty one, which holds nothing to apply either.
// (max_height is marked present from the start, as fields with a default
// are: it tells nothing.)
bool IsAbsent(const rpc::Configuration& config) {
  return !config.__isset.movie_path && !config.__isset.max_downloads &&
         !config.__isset.output_format;
}

}  // namespace

Status ConfigServiceHandler::QueryConfig() {
  log::Line("Query Configuration invoked: ");
  // A query that comes while the engine starts gets the file's
  // configuration once it is read, or, should that take too long, the
  // defaults: a front end always hears an answer.
  std::shared_ptr<const rpc::Configuration> config =
      GetConfigManager().AwaitConfiguration(kConfigLoadWait);
  GetClientManager().SendMediaConfiguration(config ? *config : DefaultConfiguration());
  return Status();
}

Status ConfigServiceHandler::UpdateConfig(const rpc::Configuration& config) {
  log::Line("Update Configuration invoked: ", config);
  if (IsAbsent(config)) {
    // Never put an absent configuration in force, nor in the file.
    log::Line("Update Configuration ignored: no configuration given");
    return Status();
  }
  GetConfigManager().UpdateConfiguration(config);
  GetStreamScheduler().SetMaxDownloadingStreamers(DownloadLimit(config.max_downloads));
  GetClientManager().SendMediaConfiguration(config);
  return Status();
}

}  // namespace strandway
