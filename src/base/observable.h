#pragma once

#include <mutex>
#include <vector>

#include "base/event.h"
#include "base/observer.h"

namespace strandway {

// An ordered list of observers. It does not own them: every observer is a
// process-wide object that outlives the list. Thread-safe: registrations,
// removals and notifications may overlap.
class Observable {
 public:
  Observable() = default;
  Observable(const Observable&) = delete;
  Observable& operator=(const Observable&) = delete;

  // Appends `observer`; registering one observer twice makes it notified twice.
  void RegistObserver(Observer* observer);
  // Removes the first registration of `observer`, if any.
  void UnregistObserver(Observer* observer);
  // Calls Notify on every observer in list order, on the calling task, with
  // the list as it was when the call started. The lock is not held while the
  // observers run, so an observer may register or unregister.
  void NofityObservers(const Event& event);

 private:
  std::mutex mu_;
  std::vector<Observer*> observers_;  // guarded by mu_
};

}  // namespace strandway
