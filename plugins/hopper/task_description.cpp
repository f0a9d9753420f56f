/*
 * Turns the engine's JSON text into a TaskDescription in one pass: optional members are read
 * leniently, and the three required ones are checked only at the end. A member that is absent or
 * of the wrong type reads as empty text, so one emptiness test covers both cases.
 */
#include "hopper/task_description.h"

#include <nlohmann/json.hpp>

namespace strandway::hopper {
namespace {

using Json = nlohmann::json;

std::string Text(const Json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : std::string();
}

bool HasLineBreak(const std::string& text) {
  return text.find_first_of("\r\n") != std::string::npos;
}

}  // namespace

Result<TaskDescription> ParseTaskDescription(std::string_view json) {
  // The false turns parse exceptions off: malformed text yields a discarded value, which the next
  // test catches.
  Json object = Json::parse(json, nullptr, false);
  if (object.is_discarded() || !object.is_object()) {
    return Status::Error("the task description is not a JSON object");
  }
  TaskDescription task;
  task.uuid = Text(object, "uuid");
  task.url = Text(object, "url");
  task.path = Text(object, "path");
  task.page_url = Text(object, "pageurl");
  if (auto selection = object.find("selection");
      selection != object.end() && selection->is_object()) {
    task.bitrate = Text(*selection, "bitrate");
  }
  // A missing selection, one that is not an object and an empty bitrate all end here. Other texts
  // are passed on as they stand.
  if (task.bitrate.empty()) task.bitrate = "middle";
  if (auto headers = object.find("headers"); headers != object.end() && headers->is_object()) {
    for (const auto& [name, value] : headers->items()) {
      if (!value.is_string()) continue;
      std::string text = value.get<std::string>();
      if (name.empty() || HasLineBreak(name) || HasLineBreak(text)) continue;
      task.headers[name] = std::move(text);
    }
  }
  if (task.uuid.empty()) return Status::Error("the task description has no uuid");
  if (task.url.empty()) return Status::Error("the task description has no playlist address (url)");
  if (task.path.empty()) return Status::Error("the task description has no target file (path)");
  return task;
}

}  // namespace strandway::hopper
