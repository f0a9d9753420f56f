#pragma once

#include <chrono>

#include "ConfigService.h"
#include "base/status.h"
#include "utils/handler_failure.h"

namespace strandway {

// Serves "ConfigService": front ends read and change the configuration.
// Stateless; called concurrently from every RPC connection's task.
// How long a query made while the engine starts waits for the configuration
// file to be read.
inline constexpr std::chrono::milliseconds kConfigLoadWait = std::chrono::seconds(5);

class ConfigServiceHandler : public rpc::ConfigServiceIf {
 public:
  Status QueryConfig();
  Status UpdateConfig(const rpc::Configuration& config);

  void query_config() override { RaiseOnError(QueryConfig()); }
  void update_config(const rpc::Configuration& config) override {
    RaiseOnError(UpdateConfig(config));
  }
};

}  // namespace strandway
