#include "utils/free_path.h"

#include <mutex>
#include <unordered_set>
#include <utility>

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

// REQUIRES: reservations.mu held.
std::string FirstFree(const Reservations& reservations, const std::string& first,
                      const NextCandidate& next) {
  std::string candidate = first;
  for (int n = 1; Exists(candidate) || reservations.paths.count(candidate) != 0; ++n) {
    candidate = next(candidate, n);
  }
  return candidate;
}

}  // namespace

std::string ChooseFreePath(const std::string& first, const NextCandidate& next,
                           const Reserve& reserve) {
  Reservations& reservations = GetReservations();
  std::lock_guard lock(reservations.mu);
  std::string chosen = FirstFree(reservations, first, next);
  if (!reserve || !reserve(chosen)) reservations.paths.insert(chosen);
  return chosen;
}

NextCandidate WithinNameLimit(NextCandidate next, std::string stem, std::string suffix) {
  return [next = std::move(next), stem = std::move(stem), suffix = std::move(suffix)](
             const std::string& previous, int n) {
    std::string candidate = next(previous, n);
    std::string::size_type name_start = candidate.find_last_of('/') + 1;  // npos + 1 == 0
    if (candidate.size() - name_start <= kMaxFileNameBytes) return candidate;
    return candidate.substr(0, name_start) + stem + "-" + std::to_string(n) + suffix;
  };
}

std::string FindFreePath(const std::string& first, const NextCandidate& next) {
  Reservations& reservations = GetReservations();
  std::lock_guard lock(reservations.mu);
  return FirstFree(reservations, first, next);
}

}  // namespace strandway
