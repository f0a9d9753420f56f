#include "page_description.h"

#include "media_naming.h"
#include "models/base64.h"
#include "utils/text.h"

namespace strandway::resolver {
namespace {

using nlohmann::json;

// The address's scheme in lower case ("https"); empty when it has none.
std::string Scheme(const std::string& url) {
  size_t colon = url.find("://");
  if (colon == std::string::npos || colon == 0) return "";
  return AsciiLower(url.substr(0, colon));
}

std::string StatusText(const ServerAnswer& answer) {
  std::string text = std::to_string(answer.status);
  if (!answer.reason.empty()) text += " (" + answer.reason + ")";
  return text;
}

json Format(const std::string& extension, const std::string& url, int64_t length,
            const std::string& protocol) {
  return json{{"extension", extension},
              {"url", url},
              {"length", std::to_string(length)},
              {"protocol", protocol}};
}

json MediaDescription(const std::string& page, const std::string& uuid, const std::string& title,
                      const std::string& protocol, const json& format) {
  return json{{"uuid", uuid},
              {"title", EncodeBase64(title)},
              {"page", page},
              {"protocol", protocol},
              {"url", format.at("url")},
              {"best-format", format},
              {"formats", json::array({format})}};
}

json PlaylistDescription(const std::string& page, const std::string& uuid, const HttpProbe& probe) {
  Result<ServerAnswer> fetched = probe.Fetch(page);
  if (!fetched.ok()) return ErrorDescription(page, uuid, fetched.status().message());
  const ServerAnswer& answer = fetched.value();
  if (answer.status >= 400) {
    return ErrorDescription(page, uuid,
                            "The server answered " + StatusText(answer) + " for " + page + ".");
  }
  if (answer.body.rfind("#EXTM3U", 0) != 0 && answer.body.rfind("\xEF\xBB\xBF#EXTM3U", 0) != 0) {
    return ErrorDescription(page, uuid,
                            "The address looks like an HLS playlist, but the server did not send "
                            "one (it does not begin with #EXTM3U).");
  }
  std::string title = PlaylistTitle(answer.final_url);
  if (title.empty()) title = PlaylistTitle(page);
  if (title.empty()) title = "stream";
  const std::string extension = HlsUsesMp4Segments(answer.body) ? ".mp4" : ".ts";
  // The engine hands "m3u8" streams, with the playlist's address, to its
  // segmented-stream plug-in.
  return MediaDescription(page, uuid, title, "m3u8", Format(extension, page, 0, "m3u8"));
}

}  // namespace

json ErrorDescription(const std::string& page, const std::string& uuid, const std::string& error) {
  return json{{"uuid", uuid}, {"page", page}, {"error", error}};
}

json DescribePage(const std::string& page, const std::string& uuid, const HttpProbe& probe) {
  const std::string scheme = Scheme(page);
  if (scheme != "http" && scheme != "https") {
    return ErrorDescription(
        page, uuid,
        "Only http:// and https:// addresses can be downloaded; \"" + page + "\" is not one.");
  }
  Result<ServerAnswer> asked = probe.Ask(page);
  if (!asked.ok()) return ErrorDescription(page, uuid, asked.status().message());
  const ServerAnswer& answer = asked.value();
  if (answer.status >= 400) {
    return ErrorDescription(page, uuid,
                            "The server answered " + StatusText(answer) + " for " + page + ".");
  }
  const std::string type = MediaType(answer.content_type);
  if (IsHlsType(type) || IsHlsAddress(answer.final_url) || IsHlsAddress(page)) {
    return PlaylistDescription(page, uuid, probe);
  }
  if (IsWebPageType(type)) {
    return ErrorDescription(
        page, uuid,
        "This address is a web page (" + type +
            "), not a media file. The built-in resolver downloads direct links to media files and "
            "HLS playlists (.m3u8) only; copy the link of the video itself, or install a resolver "
            "that understands this site.");
  }
  std::string file_name = FileNameFromDisposition(answer.content_disposition).value_or("");
  if (file_name.empty()) file_name = LastPathSegment(answer.final_url);
  if (file_name.empty()) file_name = LastPathSegment(page);
  NameParts name = SplitFileName(file_name);
  if (name.extension.empty()) name.extension = ExtensionForType(type);
  if (name.extension.empty()) name.extension = ".bin";
  if (name.stem.empty()) name.stem = "download";
  return MediaDescription(page, uuid, name.stem, scheme,
                          Format(name.extension, page, answer.length.value_or(0), scheme));
}

}  // namespace strandway::resolver
