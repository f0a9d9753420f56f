#pragma once

#include <string>

#include "base/status.h"

namespace strandway {

// A long-running service of the engine, started and stopped by the service
// manager. Serve runs on a task of its own; an error it returns ends the
// process. Stop is called once, during shutdown, from another task.
class Servable {
 public:
  virtual ~Servable() = default;
  virtual Status Serve() = 0;
  virtual void Stop() = 0;
  // The service's name in log lines ("ThriftServer").
  virtual std::string Name() const = 0;
  // True for a service whose Serve returns only once Stop is called (the RPC
  // server); when it returns before, the engine cannot go on. Most services
  // set themselves up and return at once.
  virtual bool ServesUntilStopped() const { return false; }
};

}  // namespace strandway
