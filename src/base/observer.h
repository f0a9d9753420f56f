#pragma once

#include "base/event.h"

namespace strandway {

// Told of every media event of the library. Notify runs synchronously on the
// publisher's task and may be called from several tasks at once.
class Observer {
 public:
  virtual ~Observer() = default;
  virtual void Notify(const Event& event) = 0;
};

}  // namespace strandway
