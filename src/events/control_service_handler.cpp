#include "events/control_service_handler.h"

#include "base/log.h"
#include "models/rpc_text.h"

namespace strandway {

Status ControlServiceHandler::RegistClient(const std::string& addr) {
  log::Line("RegistClient invoked:", addr);
  return Status();
}

Status ControlServiceHandler::UnregistClient(const std::string& addr) {
  log::Line("UnregistClient invoked:", addr);
  return Status();
}

Status ControlServiceHandler::MediaOperation(const std::vector<std::string>& uuids,
                                             rpc::MediaOperationType::type op) {
  log::Line("MediaOperation invoked:", uuids, op);
  return Status();
}

}  // namespace strandway
