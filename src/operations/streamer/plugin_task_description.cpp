#include "operations/streamer/plugin_task_description.h"

#include <nlohmann/json.hpp>

#include "models/base64.h"
#include "models/download_choice.h"

namespace strandway {
namespace {

using Json = nlohmann::json;

// The entry `key` of `map`; empty when it has none.
std::string Entry(const std::map<std::string, std::string>& map, const std::string& key) {
  auto found = map.find(key);
  return found != map.end() ? found->second : std::string();
}

// The record's first chunk, or null when it has none.
const rpc::MediaChunk* FirstChunk(const rpc::MediaItem& item) {
  return item.chunks.empty() ? nullptr : &item.chunks.front();
}

// Compact JSON with the keys in byte order (the json object type keeps its
// members sorted by std::string's comparison, which compares bytes as
// unsigned values). Outside strings compact JSON holds none of "<", ">" and
// "&", so every one of them in the text is inside a string.
std::string Write(const Json& json) {
  const std::string plain = json.dump(-1, ' ', false, Json::error_handler_t::replace);
  std::string text;
  text.reserve(plain.size());
  for (char c : plain) {
    switch (c) {
      case '<':
        text += "\\u003c";
        break;
      case '>':
        text += "\\u003e";
        break;
      case '&':
        text += "\\u0026";
        break;
      default:
        text += c;
    }
  }
  return text;
}

// What the plug-in is to choose from a master playlist or a manifest: the
// best variant, within the record's height cap when it has one, and only the
// audio, as an MP3 or an M4A, when the record asks for audio.
Json Selection(const rpc::MediaItem& item) {
  Json selection = {{"bitrate", "best"}};
  if (!item.__isset.settings) return selection;
  if (item.settings.max_height > 0) selection["height"] = item.settings.max_height;
  switch (AudioChoiceOf(item.settings)) {
    case AudioChoice::kMp3:
      selection["audio"] = "mp3";
      break;
    case AudioChoice::kM4a:
      selection["audio"] = "m4a";
      break;
    case AudioChoice::kNone:
      break;
  }
  return selection;
}

// The record's title as text, for the file's metadata; empty when it is not
// base64 of one.
std::string TitleText(const rpc::MediaItem& item) {
  Result<std::string> title = DecodeBase64(item.meta.title);
  return title.ok() ? title.value() : std::string();
}

}  // namespace

std::string RtmpTaskDescription(const rpc::MediaItem& item) {
  const rpc::MediaChunk* chunk = FirstChunk(item);
  const std::map<std::string, std::string> none;
  const auto& chunk_info = chunk != nullptr ? chunk->extend_info : none;
  Json connection = {
      {"app", Entry(chunk_info, "app")},
      {"media", ""},
      {"pageUrl", item.meta.page},
      {"swfUrl", ""},
      {"tcUrl", chunk != nullptr ? chunk->url : ""},
      {"ttl", "false"},
  };
  Json options = {{"savePath", EncodeBase64(item.meta.path)}, {"type", "0"}};
  Json play = {{"file", Entry(chunk_info, "playpath")}, {"live", "false"}, {"start", "0"}};
  return Write(Json{{"connection", std::move(connection)},
                    {"options", std::move(options)},
                    {"play", std::move(play)},
                    {"uuid", item.meta.uuid}});
}

std::string HopperTaskDescription(const rpc::MediaItem& item) {
  const rpc::MediaChunk* chunk = FirstChunk(item);
  Json headers = item.meta.http_headers.empty() ? Json(nullptr) : Json(item.meta.http_headers);
  return Write(Json{{"headers", std::move(headers)},
                    {"pageurl", item.meta.page},
                    {"path", item.meta.path},
                    {"selection", Selection(item)},
                    {"title", TitleText(item)},
                    {"url", chunk != nullptr ? chunk->url : ""},
                    {"uuid", item.meta.uuid}});
}

}  // namespace strandway
