#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/servable.h"
#include "base/status.h"
#include "strandway_types.h"

namespace strandway {

inline constexpr char kConfigFileName[] = "strandway_config.json";

// The configuration made at every load before the file is read.
rpc::Configuration DefaultConfiguration();

// Reads a configuration file's text. Keys match without regard to letter
// case, unknown keys are ignored, missing keys and null values leave a field
// empty or 0, and the text `null` alone gives an empty configuration. A value
// of the wrong JSON type rejects the whole text.
Result<rpc::Configuration> ParseConfiguration(std::string_view text);

// The file's text: one key a line in the order movie_path, max_downloads,
// output_format, max_height, a tab before each, no line feed after the closing brace.
std::string FormatConfiguration(const rpc::Configuration& config);

// Holds the configuration in force and its file. Load and Save print their
// plain lines on standard output. Thread-safe: readers get the configuration
// as a whole, and writes of the file never interleave.
class ConfigManager : public Servable {
 public:
  explicit ConfigManager(std::string config_path = kConfigFileName);
  ConfigManager(const ConfigManager&) = delete;
  ConfigManager& operator=(const ConfigManager&) = delete;

  // Loads the file; never fails.
  Status Serve() override;
  // Saves the file.
  void Stop() override;
  std::string Name() const override { return "ConfigManager"; }

  // Puts the defaults in force, then the file's configuration when it exists
  // and parses.
  void Load();
  // Writes the configuration in force to the file (created with permission
  // 0666 less the file-creation mask: it is no program). Before the first load there is nothing to
  // write, and the file is left as it is.
  void Save();

  // The configuration in force; null before the first load.
  std::shared_ptr<const rpc::Configuration> GetConfiguration() const;
  // The configuration in force once the first load has read the file,
  // waiting at most `bound` for it; what is in force then otherwise (null
  // before the load has begun).
  std::shared_ptr<const rpc::Configuration> AwaitConfiguration(
      std::chrono::milliseconds bound) const;
  // Puts `config` in force and saves it.
  void UpdateConfiguration(const rpc::Configuration& config);
  // Runs `apply` with the configuration each load puts in force (the file's,
  // or the defaults), on the loading task, so that what the file says is in
  // force from the start. `apply` must not call this manager. Set before
  // Serve.
  void SetOnLoad(std::function<void(const rpc::Configuration&)> apply);

 private:
  void Put(rpc::Configuration config);
  // REQUIRES: file_mu_ held.
  void LoadLocked();

  const std::string config_path_;
  mutable std::mutex mu_;
  std::shared_ptr<const rpc::Configuration> config_;        // guarded by mu_
  bool loaded_ = false;                                     // guarded by mu_
  std::function<void(const rpc::Configuration&)> on_load_;  // guarded by mu_
  mutable std::condition_variable loaded_changed_;
  // Held for a whole Load or Save, so that writes of the file never
  // interleave and a stop during the load saves what was loaded.
  std::mutex file_mu_;
};

ConfigManager& GetConfigManager();

}  // namespace strandway
