/*
 * Holds the program's configuration in memory and keeps it in a JSON file. Loading puts the
 * defaults in force and then replaces them with the file's content if that can be read and parsed;
 * saving writes out whatever is current. The current configuration is an immutable shared object
 * swapped under `mu_`, so a reader keeps a consistent copy while another is put in place.
 * `file_mu_` serializes loads and saves, and is taken before `mu_`, never while holding it.
 */
#include "models/config_manager.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <limits>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "base/log.h"
#include "models/rpc_text.h"
#include "utils/platform/platform.h"
#include "utils/text.h"

namespace strandway {
namespace {

using Json = nlohmann::ordered_json;

// A null leaves the field as it was and is no error, so it does not undo a value given earlier
// under the same key.
Status ReadString(const Json& value, std::string_view key, std::string* field) {
  if (value.is_null()) return Status();
  if (!value.is_string()) {
    return Status::Error("cannot read " + std::string(value.type_name()) + " into " +
                         std::string(key) + " (a string)");
  }
  *field = value.get<std::string>();
  return Status();
}

Status ReadInt64(const Json& value, std::string_view key, int64_t* field) {
  if (value.is_null()) return Status();
  // The parser stores non-negative integers as unsigned and negative ones as signed, so each kind
  // has its own branch. An unsigned value above 9223372036854775807 is refused rather than wrapped
  // to a negative one, and 3.0 is refused because it is stored as a floating-point number.
  if (value.is_number_integer() && !value.is_number_unsigned()) {
    *field = value.get<int64_t>();
    return Status();
  }
  if (value.is_number_unsigned() &&
      value.get<uint64_t>() <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) {
    *field = static_cast<int64_t>(value.get<uint64_t>());
    return Status();
  }
  std::string kind = value.is_number() ? "number " + value.dump() : value.type_name();
  return Status::Error("cannot read " + kind + " into " + std::string(key) + " (a 64-bit integer)");
}

// A 32-bit integer (the cap on a video's lines): any other number is of the
// wrong type for it, as a fraction is for a count.
Status ReadInt32(const Json& value, std::string_view key, int32_t* field) {
  int64_t wide = 0;
  // Null returns here too: `wide` is still 0 then, and storing it would overwrite the field.
  if (Status read = ReadInt64(value, key, &wide); !read.ok() || value.is_null()) return read;
  // For example, 2147483648 fits 64 bits but is refused here, where the cast would change its
  // value.
  if (wide < std::numeric_limits<int32_t>::min() || wide > std::numeric_limits<int32_t>::max()) {
    return Status::Error("cannot read number " + value.dump() + " into " + std::string(key) +
                         " (a 32-bit integer)");
  }
  *field = static_cast<int32_t>(wide);
  return Status();
}

Result<std::string> ReadWholeFile(const std::string& path) {
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (file == nullptr) return Status::Error(path + ": " + std::strerror(errno));
  std::string content;
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) content.append(buffer, n);
  bool failed = std::ferror(file) != 0;
  // Saved before fclose, which may set errno itself.
  int error = errno;
  std::fclose(file);
  if (failed) return Status::Error(path + ": " + std::strerror(error));
  return content;
}

}  // namespace

rpc::Configuration DefaultConfiguration() {
  rpc::Configuration config;
  config.__set_movie_path("");
  config.__set_max_downloads(3);
  config.__set_output_format("Mp4");
  config.__set_max_height(0);
  return config;
}

Result<rpc::Configuration> ParseConfiguration(std::string_view text) {
  // The members of the top-level object in the order they appear, a repeated
  // key every time it appears. The parsed object alone keeps one value per
  // exact key, which would lose a wrong-typed value given again later and
  // the order among spellings of one key in different letter case.
  std::vector<std::pair<std::string, Json>> members;
  std::string member_key;
  // Depth 1 is directly inside the top-level value. A nested object or array is collected once,
  // whole, at its end event, while its own members lie deeper and are skipped. Returning true
  // keeps every value in the parsed result.
  auto collect = [&](int depth, Json::parse_event_t event, Json& parsed) {
    if (depth != 1) return true;
    if (event == Json::parse_event_t::key) {
      member_key = parsed.get<std::string>();
    } else if (event == Json::parse_event_t::value || event == Json::parse_event_t::object_end ||
               event == Json::parse_event_t::array_end) {
      members.emplace_back(member_key, parsed);
    }
    return true;
  };
  Json json;
  try {
    json = Json::parse(text, collect);
  } catch (const Json::exception& e) {
    return Status::Error(e.what());
  }
  // Starts from the struct's own initial values, not from DefaultConfiguration, so a key the text
  // leaves out is not filled in from there.
  rpc::Configuration config;
  if (json.is_null()) return config;
  if (!json.is_object()) {
    return Status::Error(std::string("cannot read a configuration from a JSON ") +
                         json.type_name());
  }
  // Members are applied in order, so the last spelling wins: "max_downloads": 3 followed by
  // "Max_Downloads": 5 gives 5. Unknown keys are ignored, but the first known key with a wrong
  // type fails the whole parse, even if a later repeat would be right.
  for (const auto& [key, value] : members) {
    Status status;
    if (EqualFold(key, "movie_path")) {
      status = ReadString(value, "movie_path", &config.movie_path);
    } else if (EqualFold(key, "max_downloads")) {
      status = ReadInt64(value, "max_downloads", &config.max_downloads);
    } else if (EqualFold(key, "output_format")) {
      status = ReadString(value, "output_format", &config.output_format);
    } else if (EqualFold(key, "max_height")) {
      status = ReadInt32(value, "max_height", &config.max_height);
    }
    if (!status.ok()) return status;
  }
  return config;
}

// The ordered JSON type keeps the members in the order they are assigned here, so the saved file
// has a stable layout.
std::string FormatConfiguration(const rpc::Configuration& config) {
  Json json;
  json["movie_path"] = config.movie_path;
  json["max_downloads"] = config.max_downloads;
  json["output_format"] = config.output_format;
  json["max_height"] = config.max_height;
  // Text that is not valid UTF-8 is written with replacement characters
  // rather than failing the save.
  return json.dump(1, '\t', false, Json::error_handler_t::replace);
}

ConfigManager::ConfigManager(std::string config_path) : config_path_(std::move(config_path)) {}

// Trouble with the file is only logged by Load, so it does not make starting fail.
Status ConfigManager::Serve() {
  Load();
  return Status();
}

void ConfigManager::Stop() { Save(); }

// The object is built before the lock is taken, which leaves only the pointer swap under `mu_`.
void ConfigManager::Put(rpc::Configuration config) {
  auto shared = std::make_shared<const rpc::Configuration>(std::move(config));
  std::lock_guard lock(mu_);
  config_ = std::move(shared);
}

// The result can be null before the first Put, which is why Load and Save check it.
std::shared_ptr<const rpc::Configuration> ConfigManager::GetConfiguration() const {
  std::lock_guard lock(mu_);
  return config_;
}

void ConfigManager::Load() {
  std::lock_guard file_lock(file_mu_);
  LoadLocked();
  std::shared_ptr<const rpc::Configuration> loaded;
  std::function<void(const rpc::Configuration&)> apply;
  {
    // Reached whether or not the file could be used, so waiters wake with the defaults after a
    // failed load as well. The callback is copied here and called after `mu_` is released, so it
    // may call GetConfiguration; it must not call Save or UpdateConfiguration, which take
    // `file_mu_`.
    std::lock_guard lock(mu_);
    loaded_ = true;
    loaded_changed_.notify_all();
    loaded = config_;
    apply = on_load_;
  }
  // Still under the file's lock: an update that comes meanwhile is applied
  // after this, and so stays in force.
  if (apply && loaded) apply(*loaded);
}

// A callback set after Load has made its copy is not called for that load.
void ConfigManager::SetOnLoad(std::function<void(const rpc::Configuration&)> apply) {
  std::lock_guard lock(mu_);
  on_load_ = std::move(apply);
}

std::shared_ptr<const rpc::Configuration> ConfigManager::AwaitConfiguration(
    std::chrono::milliseconds bound) const {
  std::unique_lock lock(mu_);
  // The predicate covers a load that finished before the call as well as spurious wakeups. When
  // the bound runs out, the result is whatever is current, possibly the defaults of a load still
  // in progress.
  loaded_changed_.wait_for(lock, bound, [&] { return loaded_; });
  return config_;
}

// The caller holds `file_mu_`. The defaults are put first, so each early return below leaves them
// in force.
void ConfigManager::LoadLocked() {
  rpc::Configuration defaults = DefaultConfiguration();
  Put(defaults);
  log::Print("configuration init: ", defaults);

  std::error_code error;
  auto status = std::filesystem::status(config_path_, error);
  // Only a missing file is settled here; other failures, such as denied access, go on to
  // ReadWholeFile, which gives the reason.
  if (status.type() == std::filesystem::file_type::not_found) {
    log::Print("error: config file not exists!");
    return;
  }
  Result<std::string> content = ReadWholeFile(config_path_);
  if (!content.ok()) {
    log::Print("open config file: ", content.status().message());
    return;
  }
  Result<rpc::Configuration> parsed = ParseConfiguration(content.value());
  if (!parsed.ok()) {
    log::Print("parse config: ", parsed.status().message());
    return;
  }
  Put(std::move(parsed).value());
}

void ConfigManager::Save() {
  std::lock_guard file_lock(file_mu_);
  // Fetched after the file's lock is taken, so of two waiting saves the later one writes a
  // configuration at least as new. With none to save, the file is left as it is.
  std::shared_ptr<const rpc::Configuration> config = GetConfiguration();
  if (!config) return;
  log::Print("configuration save to file: ", config_path_);
  Status written = platform::WriteFileCreating0666(config_path_, FormatConfiguration(*config));
  if (!written.ok()) log::Print("Save config: ", written.message());
}

// The new configuration is visible to readers before it is written, and stays in force even if the
// write fails.
void ConfigManager::UpdateConfiguration(const rpc::Configuration& config) {
  Put(config);
  Save();
}

ConfigManager& GetConfigManager() {
  // Created on first use and never destroyed, so code running at exit can still reach it. No
  // destructor saves the configuration; that takes a call to Stop.
  static auto* manager = new ConfigManager();
  return *manager;
}

}  // namespace strandway
