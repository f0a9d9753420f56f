#include "models/rpc_text.h"

#include <array>
#include <utility>

namespace strandway::rpc {
namespace {

constexpr std::array<std::pair<DownloaderStatus::type, std::string_view>, 7> kStatusNames = {{
    {DownloaderStatus::STOP, "STOP"},
    {DownloaderStatus::PENDING, "PENDING"},
    {DownloaderStatus::PAUSE, "PAUSE"},
    {DownloaderStatus::DOWNLOADING, "DOWNLOADING"},
    {DownloaderStatus::FINISHED, "FINISHED"},
    {DownloaderStatus::CONVERTED, "CONVERTED"},
    {DownloaderStatus::ERRORS, "ERRORS"},
}};

constexpr std::array<std::pair<MediaOperationType::type, std::string_view>, 3> kOperationNames = {{
    {MediaOperationType::OPEN, "OPEN"},
    {MediaOperationType::PLAY, "PLAY"},
    {MediaOperationType::REMOVE, "REMOVE"},
}};

template <class Enum, size_t N>
std::string NameOf(const std::array<std::pair<Enum, std::string_view>, N>& names, Enum value) {
  for (const auto& [known, name] : names) {
    if (known == value) return std::string(name);
  }
  return "<UNSET>";
}

template <class Enum, size_t N>
Result<Enum> ValueOf(const std::array<std::pair<Enum, std::string_view>, N>& names,
                     std::string_view text, const char* error) {
  for (const auto& [value, name] : names) {
    if (name == text) return value;
  }
  return Status::Error(error);
}

template <class Enum>
Status Unmarshal(Result<Enum> parsed, Enum* target) {
  if (!parsed.ok()) return parsed.status();
  *target = parsed.value();
  return Status();
}

}  // namespace

std::string String(DownloaderStatus::type status) { return NameOf(kStatusNames, status); }
std::string String(MediaOperationType::type op) { return NameOf(kOperationNames, op); }

Result<DownloaderStatus::type> DownloaderStatusFromString(std::string_view text) {
  return ValueOf(kStatusNames, text, "not a valid DownloaderStatus string");
}
Result<MediaOperationType::type> MediaOperationTypeFromString(std::string_view text) {
  return ValueOf(kOperationNames, text, "not a valid MediaOperationType string");
}

Status UnmarshalText(std::string_view text, DownloaderStatus::type* target) {
  return Unmarshal(DownloaderStatusFromString(text), target);
}
Status UnmarshalText(std::string_view text, MediaOperationType::type* target) {
  return Unmarshal(MediaOperationTypeFromString(text), target);
}

}  // namespace strandway::rpc
