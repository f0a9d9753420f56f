#include "ytdlp_description.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <optional>
#include <string_view>
#include <vector>

#include "models/base64.h"
#include "models/format_choice.h"
#include "page_description.h"
#include "utils/text.h"

namespace strandway::resolver {
namespace {

using nlohmann::json;

std::string Text(const json& object, const char* key) {
  auto found = object.find(key);
  return found != object.end() && found->is_string() ? found->get<std::string>() : "";
}

double Number(const json& object, const char* key) {
  auto found = object.find(key);
  if (found == object.end() || !found->is_number()) return 0;
  double value = found->get<double>();
  return std::isfinite(value) && value > 0 ? value : 0;
}

bool IsWebAddress(const std::string& url) {
  const std::string lower = AsciiLower(url.substr(0, 8));
  return lower.rfind("http://", 0) == 0 || lower.rfind("https://", 0) == 0;
}

// An extension yt-dlp gives ("mp4") as a file extension (".mp4"); ".mp4"
// when it gives none or one that is not a plain name.
std::string Extension(const std::string& ext) {
  const bool plain =
      !ext.empty() && ext.size() <= 8 && ext != "unknown_video" &&
      std::all_of(ext.begin(), ext.end(), [](unsigned char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
      });
  return plain ? "." + AsciiLower(ext) : ".mp4";
}

json Headers(const json& format) {
  json headers = json::object();
  auto found = format.find("http_headers");
  if (found == format.end() || !found->is_object()) return headers;
  for (const auto& [name, value] : found->items()) {
    if (value.is_string()) headers[name] = value;
  }
  return headers;
}

// `format` as the engine reads it, when it is one the engine can download
// (an HTTP file, an HLS or a DASH stream, without DRM), or nothing.
std::optional<json> Downloadable(const json& format) {
  if (!format.is_object()) return std::nullopt;
  if (auto drm = format.find("has_drm"); drm != format.end() && drm->is_boolean() && *drm) {
    return std::nullopt;
  }
  std::string url = Text(format, "url");
  std::string manifest = Text(format, "manifest_url");
  if (!IsWebAddress(manifest)) manifest.clear();
  std::string protocol = AsciiLower(Text(format, "protocol"));
  const std::string scheme = AsciiLower(url.substr(0, url.find(':')));
  if (protocol.empty()) protocol = scheme;
  const bool hls = protocol == "m3u8" || protocol == "m3u8_native";
  // A DASH form's own address may be a piece of the manifest's: the
  // manifest is what is downloaded.
  const bool dash = protocol == "http_dash_segments";
  const bool progressive = protocol == "http" || protocol == "https";
  if (dash && !IsWebAddress(url)) url = manifest;
  if (!IsWebAddress(url) || (!hls && !dash && !progressive)) return std::nullopt;

  // "none" says a stream is absent; no codec at all (a <video> element's
  // file) says nothing, and such a file is taken to have both.
  const std::string vcodec = Text(format, "vcodec");
  const std::string acodec = Text(format, "acodec");
  if (vcodec == "none" && acodec == "none") return std::nullopt;

  double size = Number(format, "filesize");
  if (size == 0) size = Number(format, "filesize_approx");
  double bitrate = Number(format, "tbr");
  if (bitrate == 0) bitrate = Number(format, "vbr") + Number(format, "abr");
  json described = {
      // The segmented-stream plug-in joins a stream's segments into MP4.
      {"extension", hls || dash ? ".mp4" : Extension(Text(format, "ext"))},
      {"url", url},
      {"length", std::to_string(size < 9e18 ? static_cast<int64_t>(size) : 0)},
      {"protocol", hls    ? "m3u8"
                   : dash ? "dash"
                          : scheme},
      {"http_headers", Headers(format)},
  };
  if (!vcodec.empty()) described["vcodec"] = vcodec;
  if (!acodec.empty()) described["acodec"] = acodec;
  if (double height = Number(format, "height"); height > 0 && height < 1e9) {
    described["height"] = static_cast<int64_t>(std::llround(height));
  }
  if (bitrate > 0) described["tbr"] = bitrate;
  if (!manifest.empty() && (hls || dash)) described["manifest_url"] = manifest;
  return described;
}

std::string Thumbnail(const json& info) {
  std::string thumbnail = Text(info, "thumbnail");
  if (IsWebAddress(thumbnail)) return thumbnail;
  // Else the last of the listed ones, which yt-dlp orders worst to best.
  auto list = info.find("thumbnails");
  if (list == info.end() || !list->is_array()) return "";
  for (auto it = list->rbegin(); it != list->rend(); ++it) {
    if (it->is_object() && IsWebAddress(Text(*it, "url"))) return Text(*it, "url");
  }
  return "";
}

// The suffix yt-dlp numbers the videos of a web page's HTML5 media with,
// after the page's title, even when there is only one.
constexpr std::string_view kFirstOfPage = " (1)";

json WithTitleAndPage(json description, const json& info, const std::string& page) {
  std::string title = Text(info, "title");
  // The one video of a page is the page: its title without the numbering.
  if (Text(info, "extractor_key") == "HTML5MediaEmbed" && title.size() > kFirstOfPage.size() &&
      std::string_view(title).substr(title.size() - kFirstOfPage.size()) == kFirstOfPage) {
    title.resize(title.size() - kFirstOfPage.size());
  }
  if (title.empty()) title = Text(info, "id");
  if (title.empty()) title = "video";
  std::string webpage = Text(info, "webpage_url");
  description["title"] = EncodeBase64(title);
  description["page"] = IsWebAddress(webpage) ? webpage : page;
  if (std::string thumbnail = Thumbnail(info); !thumbnail.empty()) {
    description["thumbnail"] = thumbnail;
  }
  return description;
}

json MediaOf(const json& info, const std::string& page, const std::string& uuid) {
  // Best first: yt-dlp lists the formats from worst to best, and the first
  // of equals is chosen.
  std::vector<json> forms;
  auto formats = info.find("formats");
  if (formats != info.end() && formats->is_array()) {
    for (auto it = formats->rbegin(); it != formats->rend(); ++it) {
      if (auto form = Downloadable(*it)) forms.push_back(std::move(*form));
    }
  } else if (auto form = Downloadable(info)) {
    // A page with one form only describes it at the top.
    forms.push_back(std::move(*form));
  }
  std::vector<FormatFacts> facts;
  facts.reserve(forms.size());
  for (const json& form : forms) facts.push_back(FactsOfFormat(form));
  const FormatPick pick = ChooseFormats(facts, QualityChoice{});
  if (!pick.main) {
    return ErrorDescription(
        page, uuid,
        "yt-dlp found media on this page, but in no form this downloader can fetch (only "
        "HTTP files, HLS and DASH streams, without DRM, can be downloaded).");
  }
  json best = forms[*pick.main];
  best["extension"] = pick.extension;
  // A stream is downloaded from its master playlist or manifest, of which
  // the segmented-stream plug-in chooses by the download's own choice.
  if (pick.manifest && !facts[*pick.main].manifest_url.empty()) {
    best["url"] = facts[*pick.main].manifest_url;
  }
  json description = {{"uuid", uuid}, {"protocol", best.at("protocol")}, {"url", best.at("url")}};
  if (pick.audio) description["audio-format"] = forms[*pick.audio];
  description["best-format"] = std::move(best);
  // Every form, the chosen ones first, so that the engine can choose again
  // by a download's own choice. Moved, not copied: a page may have
  // thousands of formats.
  json& list = description["formats"] = json::array();
  for (std::optional<size_t> chosen : {pick.main, pick.audio}) {
    if (chosen) list.push_back(forms[*chosen]);
  }
  for (size_t i = 0; i < forms.size(); ++i) {
    if (i != pick.main && i != pick.audio) list.push_back(std::move(forms[i]));
  }
  return WithTitleAndPage(std::move(description), info, page);
}

// The address an entry of a playlist on `page` is resolved from later.
std::string EntryPage(const json& entry, const std::string& page) {
  if (!entry.is_object()) return "";
  const std::string type = Text(entry, "_type");
  if (type == "url" || type == "url_transparent") return Text(entry, "url");
  // An entry yt-dlp resolved already: its own page, unless that is the
  // playlist's page itself (several videos on one page), which would only
  // give the playlist again; then its media's own address. The entry is
  // resolved from that address alone, so a video without its audio will
  // not do while a file with both is there.
  std::string webpage = Text(entry, "webpage_url");
  if (IsWebAddress(webpage) && webpage != page) return webpage;
  json media = MediaOf(entry, page, "");
  if (media.contains("audio-format")) {
    for (const json& form : media.at("formats")) {
      if (Text(form, "vcodec") != "none" && Text(form, "acodec") != "none" &&
          Text(form, "protocol").rfind("http", 0) == 0) {
        return Text(form, "url");
      }
    }
  }
  return Text(media, "url");
}

json PlaylistOf(const json& info, const std::string& page, const std::string& uuid) {
  const std::string webpage = Text(info, "webpage_url");
  json entries = json::array();
  auto found = info.find("entries");
  if (found != info.end() && found->is_array()) {
    for (const json& entry : *found) {
      std::string address = EntryPage(entry, IsWebAddress(webpage) ? webpage : page);
      if (!IsWebAddress(address)) continue;
      json described = {{"page", address}};
      // The entry's own resolution may find no more than a file's name (a
      // feed's enclosure): the engine keeps this title then.
      if (std::string title = entry.is_object() ? Text(entry, "title") : ""; !title.empty()) {
        described["title"] = EncodeBase64(title);
      }
      entries.push_back(std::move(described));
    }
  }
  if (entries.empty()) {
    return ErrorDescription(page, uuid,
                            "yt-dlp found a playlist on this page, but no entry in it that can be "
                            "downloaded.");
  }
  return WithTitleAndPage(json{{"uuid", uuid}, {"entries", entries}}, info, page);
}

// Every member name the description is made from, in whatever object it
// is read from (the page, a format, an entry, a thumbnail).
constexpr std::string_view kReadMembers[] = {
    "_type",     "abr",           "acodec",      "entries",
    "ext",       "extractor_key", "filesize",    "filesize_approx",
    "formats",   "has_drm",       "height",      "http_headers",
    "id",        "manifest_url",  "protocol",    "tbr",
    "thumbnail", "thumbnails",    "title",       "url",
    "vbr",       "vcodec",        "webpage_url",
};

bool IsReadMember(std::string_view name) {
  return std::find(std::begin(kReadMembers), std::end(kReadMembers), name) !=
         std::end(kReadMembers);
}

}  // namespace

json ParseYtDlpInfo(std::string_view output) {
  // The parser's callback tells the depth of each event: the keys of an
  // object that starts at depth d come at d + 1, and an object that starts
  // at the depth of the key just read is that key's value. Whether the
  // object at a depth is an "http_headers" value is noted when it starts,
  // which needs no note of its end (the parser does not report the end of
  // a dropped one).
  std::vector<bool> headers_at;
  int headers_key_depth = -1;  // the depth of the last key, if "http_headers"
  json::parser_callback_t keep = [&](int depth, json::parse_event_t event, json& parsed) {
    const auto at = static_cast<size_t>(depth);
    if (event == json::parse_event_t::object_start) {
      if (headers_at.size() < at + 2) headers_at.resize(at + 2, false);
      headers_at[at + 1] = headers_key_depth == depth;
      headers_key_depth = -1;
      return true;
    }
    if (event != json::parse_event_t::key) {
      headers_key_depth = -1;
      return true;
    }
    const std::string& name = parsed.get_ref<const std::string&>();
    const bool in_headers = at < headers_at.size() && headers_at[at];
    headers_key_depth = !in_headers && name == "http_headers" ? depth : -1;
    return in_headers || IsReadMember(name);
  };
  return json::parse(output, keep, /*allow_exceptions=*/false);
}

json DescribeYtDlpInfo(const json& info, const std::string& page, const std::string& uuid) {
  if (!info.is_object()) return ErrorDescription(page, uuid, "yt-dlp described nothing.");
  const std::string type = Text(info, "_type");
  if (type == "playlist" || type == "multi_video") return PlaylistOf(info, page, uuid);
  return MediaOf(info, page, uuid);
}

}  // namespace strandway::resolver
