/*
 * Turns JSON text into a TaskDescription, with failures returned as a Status. Lookups check a
 * value's type before reading it, so a missing or mistyped optional field leaves an empty or
 * default value. The settings are read first and the required fields checked last, so an
 * unsupported audio format is reported ahead of a missing uuid, url or path.
 */
#include "hopper/task_description.h"

#include <cstdint>
#include <nlohmann/json.hpp>

#include "utils/text.h"

namespace strandway::hopper {
namespace {

using Json = nlohmann::json;

std::string Text(const Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

// A height cap: a positive whole number, or one written as text; 0 otherwise.
int Height(const Json& value) {
  if (value.is_number_integer()) {
    // An unsigned number above INT64_MAX turns negative here and so ends as 0.
    const int64_t number = value.get<int64_t>();
    return number > 0 && number < 100000 ? static_cast<int>(number) : 0;
  }
  if (value.is_number_float()) {
    const double number = value.get<double>();
    // The fraction is dropped: 720.9 gives 720, while 0.5 is under 1 and gives 0.
    return number >= 1 && number < 100000 ? static_cast<int>(number) : 0;
  }
  if (value.is_string()) {
    const std::string text = value.get<std::string>();
    // At most five characters, all digits, keep std::stoi from throwing; "00720" gives 720, and
    // "+720" or "720p" gives 0.
    if (text.empty() || text.size() > 5 ||
        text.find_first_not_of("0123456789") != std::string::npos) {
      return 0;
    }
    return std::stoi(text);
  }
  return 0;
}

// The value of `key` in "selection", else beside it.
const Json* Choice(const Json& object, const char* key) {
  if (auto selection = object.find("selection");
      selection != object.end() && selection->is_object()) {
    // Only a missing or null value falls through to the outer object. One of the wrong type is
    // still returned and hides the outer one. The pointer leads into `object`, which must outlive
    // it.
    if (auto found = selection->find(key); found != selection->end() && !found->is_null()) {
      return &*found;
    }
  }
  if (auto found = object.find(key); found != object.end() && !found->is_null()) return &*found;
  return nullptr;
}

bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

Result<TaskDescription> ParseTaskDescription(std::string_view json) {
  // The false turns exceptions off: malformed text comes back as a discarded value, tested next.
  Json object = Json::parse(json, nullptr, false);
  if (object.is_discarded() || !object.is_object()) {
    return Status::Error("the task description is not a JSON object");
  }
  TaskDescription task;
  task.uuid = Text(object, "uuid");
  task.url = Text(object, "url");
  task.path = Text(object, "path");
  task.page_url = Text(object, "pageurl");
  task.title = Text(object, "title");
  if (auto selection = object.find("selection");
      selection != object.end() && selection->is_object()) {
    task.bitrate = Text(*selection, "bitrate");
  }
  // Unlike height and audio, the bitrate is read only inside "selection", and its text is not
  // checked here.
  if (task.bitrate.empty()) task.bitrate = "middle";
  if (const Json* height = Choice(object, "height")) task.max_height = Height(*height);
  if (const Json* audio = Choice(object, "audio"); audio != nullptr && audio->is_string()) {
    task.audio = AsciiLower(audio->get<std::string>());
    if (!task.audio.empty() && task.audio != "mp3" && task.audio != "m4a") {
      return Status::Error("the task description asks for audio as \"" + task.audio +
                           "\", which is neither mp3 nor m4a");
    }
  }
  if (auto headers = object.find("headers"); headers != object.end() && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) continue;
      std::string text = value.get<std::string>();
      if (name.empty() || HasLineBreak(name) || HasLineBreak(text)) continue;
      // The map compares names exactly, so two spellings that differ in letter case stay separate
      // entries.
      task.headers[name] = std::move(text);
    }
  }
  if (task.uuid.empty()) return Status::Error("the task description has no uuid");
  if (task.url.empty()) return Status::Error("the task description has no playlist address (url)");
  if (task.path.empty()) return Status::Error("the task description has no target file (path)");
  return task;
}

}  // namespace strandway::hopper
