/*
 * Keeps observers in registration order and notifies them from a copy taken under the lock. An
 * observer unregistered during a round can still be called in it, so it must stay alive.
 */
#include "base/observable.h"

#include <algorithm>

namespace strandway {

void Observable::RegistObserver(Observer* observer) {
  std::lock_guard lock(mu_);
  observers_.push_back(observer);
}

void Observable::UnregistObserver(Observer* observer) {
  std::lock_guard lock(mu_);
  auto it = std::find(observers_.begin(), observers_.end(), observer);
  if (it != observers_.end()) observers_.erase(it);
}

void Observable::NofityObservers(const Event& event) {
  std::vector<Observer*> snapshot;
  {
    std::lock_guard lock(mu_);
    snapshot = observers_;
  }
  for (Observer* observer : snapshot) observer->Notify(event);
}

}  // namespace strandway
