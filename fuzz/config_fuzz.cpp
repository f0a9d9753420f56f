// Feeds arbitrary text to the configuration file reader. Every input gives a
// configuration or an error, and a configuration that was read is written
// as a text that reads back to the same configuration.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "models/config_manager.h"

namespace {

void Check(bool holds) {
  if (!holds) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  strandway::Result<strandway::rpc::Configuration> config = strandway::ParseConfiguration(text);
  if (!config.ok()) {
    Check(!config.status().message().empty());
    return 0;
  }
  const std::string written = strandway::FormatConfiguration(config.value());
  strandway::Result<strandway::rpc::Configuration> again = strandway::ParseConfiguration(written);
  Check(again.ok() && again.value() == config.value());
  Check(strandway::FormatConfiguration(again.value()) == written);
  return 0;
}
