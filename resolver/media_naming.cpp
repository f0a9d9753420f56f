/*
 * Derives file names, extensions and titles from header values and addresses, and sorts media
 * types and extensions into kinds. Names taken from outside pass through UsableFileName after any
 * percent-decoding, so that separators hidden by the encoding are handled too. The type tests
 * compare with lower-case text, the form MediaType returns, while the address and extension tests
 * lower the case themselves. The functions keep no state, and an empty string or nullopt tells the
 * caller to try its next source.
 */
#include "media_naming.h"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "utils/text.h"

namespace strandway::resolver {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  // Distinct from the digit 0, so PercentDecode can tell a bad digit from a real one.
  return -1;
}

// The parameters of a header value ("attachment; filename=a.mp4"), names in
// lower case, values unquoted. Semicolons inside quoted strings do not split.
std::vector<std::pair<std::string, std::string>> HeaderParameters(std::string_view header) {
  std::vector<std::pair<std::string, std::string>> out;
  size_t i = 0;
  // Each pass reads one piece up to a semicolon outside quotes.
  while (i < header.size()) {
    size_t end = i;
    bool quoted = false;
    std::string value;
    std::string name;
    bool in_value = false;
    for (; end < header.size(); ++end) {
      char c = header[end];
      if (quoted) {
        // A backslash inside quotes makes the next character literal, so an escaped quote does not
        // end the value.
        if (c == '\\' && end + 1 < header.size()) {
          value += header[++end];
        } else if (c == '"') {
          quoted = false;
        } else {
          value += c;
        }
        continue;
      }
      if (c == ';') break;
      // Only the first "=" splits name from value; later ones belong to the value.
      if (c == '=' && !in_value) {
        in_value = true;
        continue;
      }
      if (in_value) {
        // A quote opens a quoted string only at the start of the value, and blanks before it are
        // discarded. Further in, it is an ordinary character.
        if (c == '"' && Trim(value).empty()) {
          value.clear();
          quoted = true;
        } else {
          value += c;
        }
      } else {
        name += c;
      }
    }
    // A piece without "=", such as "attachment", is dropped. Repeated names are all kept, in
    // header order.
    if (in_value) out.emplace_back(AsciiLower(Trim(name)), std::string(Trim(value)));
    i = end + 1;
  }
  return out;
}

// Keeps only the last path component and drops control characters, so that
// a proposed name can never point outside the folder it is written to.
std::optional<std::string> UsableFileName(std::string_view proposed) {
  // Both separators count on every platform: "..\dir/a.mp4" gives "a.mp4".
  size_t slash = proposed.find_last_of("/\\");
  if (slash != std::string_view::npos) proposed.remove_prefix(slash + 1);
  std::string name;
  for (char c : proposed) {
    // Without the cast, bytes of UTF-8 text would be negative where char is signed, and would be
    // dropped.
    if (static_cast<unsigned char>(c) >= 0x20 && c != 0x7f) name += c;
  }
  std::string_view trimmed = Trim(name);
  // Tested after trimming, so that " .. " is refused as well.
  if (trimmed.empty() || trimmed == "." || trimmed == "..") return std::nullopt;
  return std::string(trimmed);
}

// The path of an address: after "scheme://authority", before "?" and "#".
std::string_view UrlPath(std::string_view url) {
  // The query goes first, so that a slash or "://" inside it cannot be taken for part of the
  // address.
  size_t cut = url.find_first_of("?#");
  if (cut != std::string_view::npos) url = url.substr(0, cut);
  size_t scheme = url.find("://");
  if (scheme != std::string_view::npos) {
    size_t path = url.find('/', scheme + 3);
    // With no slash after the host there is no path; returning the rest would make the host look
    // like a file name.
    return path == std::string_view::npos ? std::string_view() : url.substr(path);
  }
  return url;
}

}  // namespace

NameParts SplitFileName(std::string_view name) {
  size_t dot = name.rfind('.');
  // A trailing dot makes no extension either: "clip." stays whole as the stem. Stem and extension
  // joined always give the name back.
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) {
    return {std::string(name), ""};
  }
  return {std::string(name.substr(0, dot)), std::string(name.substr(dot))};
}

std::string PercentDecode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    // "%41" gives 4 * 16 + 1 = 65, the letter A. Decoded characters are not read again, so "%2541"
    // gives "%41" and not "A".
    if (text[i] == '%' && i + 2 < text.size()) {
      int high = HexValue(text[i + 1]);
      int low = HexValue(text[i + 2]);
      if (high >= 0 && low >= 0) {
        out += static_cast<char>(high * 16 + low);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

std::optional<std::string> FileNameFromDisposition(std::string_view header) {
  std::optional<std::string> plain;
  for (const auto& [name, value] : HeaderParameters(header)) {
    if (name == "filename*") {
      // charset'language'percent-encoded-name
      size_t first = value.find('\'');
      size_t second = first == std::string::npos ? first : value.find('\'', first + 1);
      if (second != std::string::npos) {
        // A usable "filename*" wins wherever it stands in the header; an unusable one leaves the
        // choice to "filename". The charset label is not looked at, and the decoded bytes are kept
        // as they are.
        if (auto usable = UsableFileName(PercentDecode(value.substr(second + 1)))) return usable;
      }
    } else if (name == "filename" && !plain) {
      // The first usable "filename" is kept; an unusable one leaves `plain` empty for a later one
      // to fill.
      plain = UsableFileName(value);
    }
  }
  return plain;
}

std::string LastPathSegment(std::string_view url) {
  std::string_view path = UrlPath(url);
  size_t slash = path.rfind('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // The segment is cut before decoding, so an encoded slash does not split the path, but
  // UsableFileName then drops what precedes it: "a%2Fb.mp4" gives "b.mp4".
  return UsableFileName(PercentDecode(last)).value_or("");
}

std::string MediaType(std::string_view content_type) {
  size_t semicolon = content_type.find(';');
  // Without a semicolon the position is npos, and substr takes the whole value.
  return AsciiLower(Trim(content_type.substr(0, semicolon)));
}

bool IsHlsType(std::string_view media_type) {
  return media_type == "application/vnd.apple.mpegurl" || media_type == "application/x-mpegurl" ||
         media_type == "audio/mpegurl" || media_type == "audio/x-mpegurl";
}

bool IsHlsAddress(std::string_view url) {
  // An extension found only in the query does not count, since LastPathSegment leaves the query
  // out.
  return AsciiLower(SplitFileName(LastPathSegment(url)).extension) == ".m3u8";
}

bool IsDashType(std::string_view media_type) { return media_type == "application/dash+xml"; }

bool IsDashAddress(std::string_view url) {
  return AsciiLower(SplitFileName(LastPathSegment(url)).extension) == ".mpd";
}

bool IsMediaType(std::string_view media_type) {
  return media_type.rfind("video/", 0) == 0 || media_type.rfind("audio/", 0) == 0;
}

bool IsUntypedContent(std::string_view media_type) {
  return media_type.empty() || media_type == "application/octet-stream" ||
         media_type == "binary/octet-stream" || media_type == "application/force-download";
}

bool IsMediaExtension(std::string_view extension) {
  static constexpr std::array<std::string_view, 27> kExtensions = {
      ".mp4",  ".m4v",  ".mkv",  ".webm", ".mov", ".avi", ".flv",  ".wmv", ".mpg",
      ".mpeg", ".ts",   ".m2ts", ".3gp",  ".ogv", ".mp3", ".m4a",  ".aac", ".ogg",
      ".oga",  ".opus", ".flac", ".wav",  ".wma", ".mka", ".weba", ".f4v", ".mts"};
  const std::string lower = AsciiLower(extension);
  // The leading dot is part of the match, so "mp4" without it is not found.
  return std::find(kExtensions.begin(), kExtensions.end(), lower) != kExtensions.end();
}

std::string ExtensionForType(std::string_view media_type) {
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 17> kTypes = {{
      {"video/mp4", ".mp4"},
      {"video/webm", ".webm"},
      {"video/x-matroska", ".mkv"},
      {"video/quicktime", ".mov"},
      {"video/x-msvideo", ".avi"},
      {"video/x-flv", ".flv"},
      {"video/mp2t", ".ts"},
      {"video/mpeg", ".mpg"},
      {"video/3gpp", ".3gp"},
      {"audio/mpeg", ".mp3"},
      {"audio/mp4", ".m4a"},
      {"audio/aac", ".aac"},
      {"audio/ogg", ".ogg"},
      {"audio/opus", ".opus"},
      {"audio/flac", ".flac"},
      {"audio/wav", ".wav"},
      {"audio/webm", ".weba"},
  }};
  for (const auto& [type, extension] : kTypes) {
    // An exact match: the caller must pass the type in lower case and without parameters.
    if (type == media_type) return std::string(extension);
  }
  return "";
}

std::string PlaylistTitle(std::string_view url) {
  static constexpr std::array<std::string_view, 8> kGeneric = {
      "index", "master", "playlist", "prog_index", "chunklist", "manifest", "main", "stream"};
  std::string_view path = UrlPath(url);
  std::string stem = SplitFileName(LastPathSegment(url)).stem;
  // Only the comparison ignores case; the stem is returned as written, and may be empty.
  if (std::find(kGeneric.begin(), kGeneric.end(), AsciiLower(stem)) == kGeneric.end()) return stem;
  // The folder above the playlist's file.
  size_t slash = path.rfind('/');
  // A file directly under the root has no folder to name it, so "/index.m3u8" keeps "index".
  if (slash == std::string_view::npos || slash == 0) return stem;
  std::string_view folder = path.substr(0, slash);
  size_t before = folder.rfind('/');
  // "/shows/pilot/master.m3u8" gives "pilot". When the folder holds no slash, npos + 1 wraps to 0
  // and the whole folder is taken.
  std::string name = UsableFileName(PercentDecode(folder.substr(before + 1))).value_or("");
  return name.empty() ? stem : name;
}

}  // namespace strandway::resolver
