#pragma once

#include <string>
#include <vector>

#include "ControlService.h"
#include "base/status.h"
#include "utils/handler_failure.h"

namespace strandway {

// Serves "ControlService": front-end registration and media operations.
// Stateless; called concurrently from every RPC connection's task.
class ControlServiceHandler : public rpc::ControlServiceIf {
 public:
  Status RegistClient(const std::string& addr);
  Status UnregistClient(const std::string& addr);
  Status MediaOperation(const std::vector<std::string>& uuids, rpc::MediaOperationType::type op);

  void regist_client(const std::string& addr) override { RaiseOnError(RegistClient(addr)); }
  void unregist_client(const std::string& addr) override { RaiseOnError(UnregistClient(addr)); }
  void media_operation(const std::vector<std::string>& uuid,
                       rpc::MediaOperationType::type op) override {
    RaiseOnError(MediaOperation(uuid, op));
  }
};

}  // namespace strandway
