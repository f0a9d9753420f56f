#include "page_description.h"

#include "media_naming.h"
#include "models/base64.h"
#include "utils/text.h"
#include "ytdlp_description.h"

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

// The length is written as decimal text, not as a JSON number; callers here pass 0 when they have
// no length.
json Format(const std::string& extension, const std::string& url, int64_t length,
            const std::string& protocol) {
  return json{{"extension", extension},
              {"url", url},
              {"length", std::to_string(length)},
              {"protocol", protocol}};
}

// The description of a file or stream known by its address alone: its
// title is only a file's name ("title-from" says so), to which a title the
// engine has from the page's list is preferred.
json MediaDescription(const std::string& page, const std::string& uuid, const std::string& title,
                      const std::string& protocol, const json& format) {
  return json{{"uuid", uuid},
              {"title", EncodeBase64(title)},
              {"title-from", "file-name"},
              {"page", page},
              {"protocol", protocol},
              {"url", format.at("url")},
              {"best-format", format},
              {"formats", json::array({format})}};
}

// The kinds of stream manifest the segmented-stream plug-in reads.
enum class Manifest { kHls, kDash };

// Whether `body` is a manifest of `kind`: an HLS playlist begins with
// #EXTM3U; a DASH manifest is XML with an MPD element (its root, after the
// declaration and any comments, which are not looked into).
bool IsManifestText(const std::string& body, Manifest kind) {
  if (kind == Manifest::kHls) {
    return body.rfind("#EXTM3U", 0) == 0 || body.rfind("\xEF\xBB\xBF#EXTM3U", 0) == 0;
  }
  for (size_t at = body.find("<MPD"); at != std::string::npos; at = body.find("<MPD", at + 1)) {
    const char after = at + 4 < body.size() ? body[at + 4] : '\0';
    if (after == '>' || IsAsciiSpace(after)) return true;
  }
  return false;
}

json ManifestDescription(const std::string& page, const std::string& uuid, const HttpProbe& probe,
                         Manifest kind) {
  Result<ServerAnswer> fetched = probe.Fetch(page);
  if (!fetched.ok()) return ErrorDescription(page, uuid, fetched.status().message());
  const ServerAnswer& answer = fetched.value();
  if (answer.status >= 400) {
    return ErrorDescription(page, uuid,
                            "The server answered " + StatusText(answer) + " for " + page + ".");
  }
  if (!IsManifestText(answer.body, kind)) {
    return ErrorDescription(page, uuid,
                            kind == Manifest::kHls
                                ? "The address looks like an HLS playlist, but the server did not "
                                  "send one (it does not begin with #EXTM3U)."
                                : "The address looks like a DASH manifest, but the server did not "
                                  "send one (it holds no MPD element).");
  }
  std::string title = PlaylistTitle(answer.final_url);
  if (title.empty()) title = PlaylistTitle(page);
  if (title.empty()) title = "stream";
  // The engine hands "m3u8" and "dash" streams, with the manifest's
  // address, to its segmented-stream plug-in, which chooses the variant or
  // representations and joins the segments into one MP4 file, whatever
  // container the segments come in.
  const char* protocol = kind == Manifest::kHls ? "m3u8" : "dash";
  return MediaDescription(page, uuid, title, protocol, Format(".mp4", page, 0, protocol));
}

}  // namespace

json ErrorDescription(const std::string& page, const std::string& uuid, const std::string& error) {
  return json{{"uuid", uuid}, {"page", page}, {"error", error}};
}

json DescribePage(const std::string& page, const std::string& uuid, const HttpProbe& probe,
                  const WebPageReader& read_web_page) {
  const std::string scheme = Scheme(page);
  if (scheme != "http" && scheme != "https") {
    return ErrorDescription(
        page, uuid,
        "Only http:// and https:// addresses can be downloaded; \"" + page + "\" is not one.");
  }
  Result<ServerAnswer> asked = probe.Ask(page);
  if (!asked.ok()) return ErrorDescription(page, uuid, asked.status().message());
  const ServerAnswer& answer = asked.value();
  // Sites that turn away plain requests often serve a browser, as yt-dlp
  // presents itself.
  if (answer.status >= 400 && answer.status != 403) {
    return ErrorDescription(page, uuid,
                            "The server answered " + StatusText(answer) + " for " + page + ".");
  }
  const std::string type = MediaType(answer.content_type);
  if (answer.status < 400 &&
      (IsHlsType(type) || IsHlsAddress(answer.final_url) || IsHlsAddress(page))) {
    return ManifestDescription(page, uuid, probe, Manifest::kHls);
  }
  if (answer.status < 400 &&
      (IsDashType(type) || IsDashAddress(answer.final_url) || IsDashAddress(page))) {
    return ManifestDescription(page, uuid, probe, Manifest::kDash);
  }
  std::string file_name = FileNameFromDisposition(answer.content_disposition).value_or("");
  if (file_name.empty()) file_name = LastPathSegment(answer.final_url);
  if (file_name.empty()) file_name = LastPathSegment(page);
  NameParts name = SplitFileName(file_name);
  const bool media_file =
      IsMediaType(type) || (IsUntypedContent(type) && IsMediaExtension(name.extension));
  if (answer.status >= 400 || !media_file) {
    Result<json> info = read_web_page(page);
    if (!info.ok()) return ErrorDescription(page, uuid, info.status().message());
    return DescribeYtDlpInfo(info.value(), page, uuid);
  }
  if (name.extension.empty()) name.extension = ExtensionForType(type);
  if (name.extension.empty()) name.extension = ".bin";
  if (name.stem.empty()) name.stem = "download";
  return MediaDescription(page, uuid, name.stem, scheme,
                          Format(name.extension, page, answer.length.value_or(0), scheme));
}

}  // namespace strandway::resolver
