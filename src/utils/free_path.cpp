#include "utils/free_path.h"

#include <mutex>
#include <unordered_set>

#include "utils/paths.h"

namespace strandway {
namespace {

struct Reservations {
  std::mutex mu;
  std::unordered_set<std::string> paths;  // guarded by mu
};

Reservations& GetReservations() {
  static auto* reservations = new Reservations();
  return *reservations;
}

}  // namespace

std::string ChooseFreePath(const std::string& first, const NextCandidate& next,
                           const Reserve& reserve) {
  Reservations& reservations = GetReservations();
  std::lock_guard lock(reservations.mu);
  std::string candidate = first;
  for (int n = 1; Exists(candidate) || reservations.paths.count(candidate) != 0; ++n) {
    candidate = next(candidate, n);
  }
  if (!reserve || !reserve(candidate)) reservations.paths.insert(candidate);
  return candidate;
}

}  // namespace strandway
