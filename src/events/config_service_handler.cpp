#include "events/config_service_handler.h"

#include "base/log.h"
#include "models/rpc_text.h"

namespace strandway {

Status ConfigServiceHandler::QueryConfig() {
  log::Line("Query Configuration invoked: ");
  return Status();
}

Status ConfigServiceHandler::UpdateConfig(const rpc::Configuration& config) {
  log::Line("Update Configuration invoked: ", config);
  return Status();
}

}  // namespace strandway
