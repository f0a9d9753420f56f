/*
 * Logs each front-end call and hands it on: registration by address goes to the client manager,
 * media operations to the media manager. Their Status comes back unchanged, and the RPC overrides
 * in the header pass it to RaiseOnError.
 */
#include "events/control_service_handler.h"

#include "base/log.h"
#include "models/rpc_text.h"
#include "operations/client_manager.h"
#include "operations/media_manager.h"

namespace strandway {

Status ControlServiceHandler::RegistClient(const std::string& addr) {
  log::Line("Regist client invoked: ", addr);
  return GetClientManager().RegistClient(addr);
}

Status ControlServiceHandler::UnregistClient(const std::string& addr) {
  log::Line("Unregist client invoked: ", addr);
  return GetClientManager().UnregistClient(addr);
}

Status ControlServiceHandler::MediaOperation(const std::vector<std::string>& uuids,
                                             rpc::MediaOperationType::type op) {
  log::Line("Media operation invoked: ", uuids, op);
  return GetMediaManager().HandleOption(uuids, op);
}

}  // namespace strandway
