/*
 * Turns an action's name and the JSON body sent with it into a WebAction, or into an error whose
 * message tells the sender what to correct. ParseAction parses the body once, makes sure it is an
 * object and hands it to the parser for that name; the names that act on existing records share
 * one. Each parser refuses unknown fields first, then checks the values, and returns an action
 * only when all of them passed. Nothing is kept between calls, and apart from a look at the file
 * system for the movie folder the result depends on the arguments alone.
 */
#include "web_api.h"

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "download_choice.h"
#include "web_address.h"

namespace strandway::cli {
namespace {

using Json = nlohmann::json;

// Counted after blank lines are dropped; an address given twice counts twice.
constexpr size_t kMaxAddresses = 1000;
// Counted before duplicates are dropped.
constexpr size_t kMaxIds = 100000;
// The highest value the max_downloads setting accepts, itself included.
constexpr int64_t kMaxDownloads = 1000;

// The end of a message: the caller puts the quoted field name in front, as "format" and
// "output_format" share it.
constexpr char kFormatsText[] = "must be \"Mp4\", \"Mp3\" or \"M4a\".";

// "Mp4", "Mp3" or "M4a" for a name of one in any case; nothing for others.
std::optional<std::string> OutputFormat(const Json& value) {
  // Reading a string from another JSON type would throw; this way a wrong type and an unknown name
  // get the same refusal.
  if (!value.is_string()) return std::nullopt;
  return OutputFormatName(value.get<std::string>());
}

// A height cap: a whole number of lines from 0 (the best there is) up.
std::optional<int32_t> MaxHeight(const Json& value) {
  // True for 720, false for 720.0 and "720".
  if (!value.is_number_integer()) return std::nullopt;
  const int64_t lines = value.get<int64_t>();
  // Checked in 64 bits, before the cast: 4294967296 would otherwise narrow to 0 and pass for "the
  // best". An unsigned number too big for int64_t reads as negative and is refused too.
  if (lines < 0 || lines > kMaxHeight) return std::nullopt;
  return static_cast<int32_t>(lines);
}

Status BadHeight(const char* key) {
  return Status::Error("\"" + std::string(key) + "\" must be a whole number of lines from 0 (the " +
                       "best there is) to " + std::to_string(kMaxHeight) + ".");
}

// Refuses the first field not in `keys`, so that a misspelled name is reported instead of ignored.
// A missing field is no error here; the parsers decide which they need. `body` must be an object.
Status OnlyKeys(const Json& body, std::initializer_list<const char*> keys) {
  for (const auto& [key, value] : body.items()) {
    bool known = false;
    for (const char* name : keys) known = known || key == name;
    if (!known) return Status::Error("Unknown field \"" + key + "\".");
  }
  return Status();
}

// Splits at each "\n" and keeps empty lines: "a\nb\n" gives "a", "b" and "", and an empty text
// gives one empty line. A "\r" before the "\n" stays in its line.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  size_t begin = 0;
  while (begin <= text.size()) {
    size_t end = text.find('\n', begin);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(begin, end - begin));
    begin = end + 1;
  }
  return lines;
}

// "\r" is included so that an empty line of a text with "\r\n" endings counts as blank.
bool Blank(const std::string& text) {
  return text.find_first_not_of(" \t\r\n") == std::string::npos;
}

Result<WebAction> ParseAdd(const Json& body, const std::optional<rpc::Configuration>& config) {
  if (Status keys = OnlyKeys(body, {"addresses", "format", "max_height", "again"}); !keys.ok()) {
    return keys;
  }
  std::vector<std::string> typed;
  // `body` is const, where [] with an absent key is undefined; hence contains() comes first, here
  // and for the other fields.
  const Json* addresses = body.contains("addresses") ? &body["addresses"] : nullptr;
  if (addresses && addresses->is_string()) {
    typed = Lines(addresses->get<std::string>());
  } else if (addresses && addresses->is_array()) {
    for (const Json& address : *addresses) {
      if (!address.is_string()) return Status::Error("\"addresses\" must hold texts.");
      typed.push_back(address.get<std::string>());
    }
  } else {
    return Status::Error("\"addresses\" must be a text, one address a line, or a list of texts.");
  }
  WebAction action;
  action.kind = WebAction::Kind::kAdd;
  std::string refused;
  // Goes on after a refused address, so that one answer lists all the refusals, one a line.
  for (const std::string& text : typed) {
    if (Blank(text)) continue;
    Result<std::string> address = WebAddress(text);
    if (address.ok()) {
      action.addresses.push_back(address.value());
    } else {
      refused += (refused.empty() ? "" : "\n") + address.status().message();
    }
  }
  if (!refused.empty()) return Status::Error(refused + "\nNothing was added.");
  if (action.addresses.empty()) return Status::Error("Give at least one address.");
  if (action.addresses.size() > kMaxAddresses) {
    return Status::Error("At most " + std::to_string(kMaxAddresses) + " addresses at once.");
  }
  // The addition's choice; what it leaves out is the configured default's.
  DownloadChoice choice;
  // Must be read before max_height, whose use depends on whether an audio format was chosen.
  if (body.contains("format")) {
    std::optional<std::string> format = OutputFormat(body["format"]);
    if (!format) return Status::Error(std::string("\"format\" ") + kFormatsText);
    if (*format == "Mp4") {
      // Marks the choice as a video without a cap; a max_height given as well replaces the 0.
      // "Mp4" with 720 ends at 720.
      choice.max_height = 0;
    } else {
      choice.audio = *format;
    }
  }
  if (body.contains("max_height")) {
    std::optional<int32_t> lines = MaxHeight(body["max_height"]);
    if (!lines) return BadHeight("max_height");
    // With an audio format the height is still checked, then dropped.
    if (!choice.audio) choice.max_height = *lines;
  }
  if (body.contains("again")) {
    if (!body["again"].is_boolean()) return Status::Error("\"again\" must be true or false.");
    action.again = body["again"].get<bool>();
  }
  const rpc::DownloadSettings settings = SettingsFor(choice, config);
  action.format = settings.output_format;
  action.max_height = settings.max_height;
  return action;
}

Result<WebAction> ParseIds(WebAction::Kind kind, const Json& body) {
  const bool remove = kind == WebAction::Kind::kRemove;
  // "files" is known only to remove; with the other kinds it is refused as an unknown field.
  Status keys = remove ? OnlyKeys(body, {"ids", "files"}) : OnlyKeys(body, {"ids"});
  if (!keys.ok()) return keys;
  WebAction action;
  action.kind = kind;
  if (!body.contains("ids") || !body["ids"].is_array() || body["ids"].empty()) {
    return Status::Error("\"ids\" must be a list of record identifiers, not empty.");
  }
  if (body["ids"].size() > kMaxIds) return Status::Error("Too many identifiers at once.");
  for (const Json& id : body["ids"]) {
    if (!id.is_string() || id.get<std::string>().empty()) {
      return Status::Error("\"ids\" must hold record identifiers.");
    }
    const std::string uuid = id.get<std::string>();
    // Keeps the first of equal identifiers and their order: a, b, a becomes a, b.
    if (std::find(action.ids.begin(), action.ids.end(), uuid) == action.ids.end()) {
      action.ids.push_back(uuid);
    }
  }
  // Left out, with_files stays false and the downloaded files are kept.
  if (remove && body.contains("files")) {
    if (!body["files"].is_boolean()) return Status::Error("\"files\" must be true or false.");
    action.with_files = body["files"].get<bool>();
  }
  return action;
}

Result<WebAction> ParseSettings(const Json& body) {
  if (Status keys =
          OnlyKeys(body, {"movie_folder", "max_downloads", "output_format", "max_height"});
      !keys.ok()) {
    return keys;
  }
  WebAction action;
  action.kind = WebAction::Kind::kSettings;
  if (body.contains("movie_folder")) {
    if (!body["movie_folder"].is_string()) return Status::Error("\"movie_folder\" must be a text.");
    namespace fs = std::filesystem;
    // Works on the text alone, without following links: "/srv/media/../films/" becomes
    // "/srv/films/".
    const fs::path folder = fs::path(body["movie_folder"].get<std::string>()).lexically_normal();
    if (!folder.is_absolute()) {
      return Status::Error("The movie folder must be an absolute path (beginning with /).");
    }
    std::error_code error;
    // A folder that does not exist yet is accepted, and so is one whose existence cannot be
    // determined; the error code keeps these calls from throwing.
    if (fs::exists(folder, error) && !fs::is_directory(folder, error)) {
      return Status::Error(folder.string() + " is not a folder; downloads need a folder to go to.");
    }
    std::string path = folder.string();
    // The normal form keeps a trailing slash, which is dropped here, except for "/" itself.
    if (path.size() > 1 && path.back() == '/') path.pop_back();
    action.movie_folder = path;
  }
  if (body.contains("max_downloads")) {
    const Json& max = body["max_downloads"];
    // The type is tested first, because get() throws on a value that is not a number.
    if (!max.is_number_integer() || max.get<int64_t>() < 1 || max.get<int64_t>() > kMaxDownloads) {
      return Status::Error("\"max_downloads\" must be a whole number from 1 to " +
                           std::to_string(kMaxDownloads) + ".");
    }
    action.max_downloads = max.get<int64_t>();
  }
  if (body.contains("output_format")) {
    action.output_format = OutputFormat(body["output_format"]);
    if (!action.output_format) {
      return Status::Error(std::string("\"output_format\" ") + kFormatsText);
    }
  }
  if (body.contains("max_height")) {
    // Named max_height in the body, but it sets the default, not the cap of one addition.
    action.default_max_height = MaxHeight(body["max_height"]);
    if (!action.default_max_height) return BadHeight("max_height");
  }
  // Tests whether each setting was given, not its value, so a max_height of 0 alone is enough.
  if (!action.movie_folder && !action.max_downloads && !action.output_format &&
      !action.default_max_height) {
    return Status::Error("Give at least one setting to change.");
  }
  return action;
}

}  // namespace

Result<WebAction> ParseAction(std::string_view name, const std::string& body,
                              const std::optional<rpc::Configuration>& config) {
  // With exceptions off, malformed or empty text gives a discarded value, caught below with arrays
  // and plain values.
  Json json = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (json.is_discarded() || !json.is_object()) {
    return Status::Error("The request's body must be a JSON object.");
  }
  // Names must match exactly, case included. The body was checked before, so a bad body is
  // reported even for an unknown name.
  if (name == "add") return ParseAdd(json, config);
  if (name == "settings") return ParseSettings(json);
  if (name == "start") return ParseIds(WebAction::Kind::kStart, json);
  if (name == "pause") return ParseIds(WebAction::Kind::kPause, json);
  if (name == "refresh") return ParseIds(WebAction::Kind::kRefresh, json);
  if (name == "remove") return ParseIds(WebAction::Kind::kRemove, json);
  if (name == "open") return ParseIds(WebAction::Kind::kOpen, json);
  return Status::Error("No such action: " + std::string(name) + ".");
}

}  // namespace strandway::cli
