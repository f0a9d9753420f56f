#pragma once

#include <stdexcept>

#include "base/status.h"

namespace strandway {

// Carries a handler's error out of the generated RPC processor, which only
// learns of failures through exceptions. It never leaves the RPC host: the
// service router catches it and ends the caller's connection.
class HandlerFailure : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Turns a handler's error value into a HandlerFailure.
inline void RaiseOnError(const Status& status) {
  if (!status.ok()) throw HandlerFailure(status.message());
}

}  // namespace strandway
