/*
 * Decides how a file is handed to a browser: its content type, whether it is shown or saved, and
 * the name it is saved under. FileTypeFor goes by the name and ImageTypeOf by the first bytes;
 * whatever neither knows becomes application/octet-stream, to be saved. ContentDisposition then
 * takes the resulting FileType, of which it reads only the attachment flag.
 */
#include "media_type.h"

#include <array>
#include <utility>

namespace strandway::cli {
namespace {

// Extensions are in lower case without the dot, as FileTypeFor compares them. The size must equal
// the number of entries: a larger one would add empty pairs, and "name." would match them.
constexpr std::array<std::pair<std::string_view, std::string_view>, 25> kInline = {{
    {"mp4", "video/mp4"},        {"m4v", "video/mp4"},       {"webm", "video/webm"},
    {"mkv", "video/x-matroska"}, {"mov", "video/quicktime"}, {"avi", "video/x-msvideo"},
    {"ts", "video/mp2t"},        {"flv", "video/x-flv"},     {"3gp", "video/3gpp"},
    {"ogv", "video/ogg"},        {"mp3", "audio/mpeg"},      {"m4a", "audio/mp4"},
    {"aac", "audio/aac"},        {"ogg", "audio/ogg"},       {"oga", "audio/ogg"},
    {"opus", "audio/opus"},      {"wav", "audio/wav"},       {"flac", "audio/flac"},
    {"weba", "audio/webm"},      {"jpg", "image/jpeg"},      {"jpeg", "image/jpeg"},
    {"png", "image/png"},        {"webp", "image/webp"},     {"gif", "image/gif"},
    {"mka", "audio/x-matroska"},
}};

std::string_view FileName(std::string_view path) {
  const size_t slash = path.find_last_of('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string LowerCase(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return lower;
}

bool Unreserved(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

}  // namespace

FileType FileTypeFor(std::string_view path) {
  const std::string_view name = FileName(path);
  const size_t dot = name.find_last_of('.');
  // A dot in front marks a hidden file, not an extension: ".mp4" is saved, "a.b.MP4" is video/mp4.
  if (dot == std::string_view::npos || dot == 0) return {"application/octet-stream", true};
  const std::string extension = LowerCase(name.substr(dot + 1));
  for (const auto& [known, type] : kInline) {
    if (extension == known) return {std::string(type), false};
  }
  return {"application/octet-stream", true};
}

FileType ImageTypeOf(std::string_view head) {
  auto starts = [&](std::string_view magic, size_t at = 0) {
    // The size is tested first because substr throws when `at` lies past the end.
    return head.size() >= at + magic.size() && head.substr(at, magic.size()) == magic;
  };
  if (starts("\xFF\xD8\xFF")) return {"image/jpeg", false};
  if (starts("\x89PNG\r\n\x1A\n")) return {"image/png", false};
  if (starts("GIF87a") || starts("GIF89a")) return {"image/gif", false};
  // WAV and AVI files begin with RIFF too; the format's name follows the four size bytes, at
  // offset 8.
  if (starts("RIFF") && starts("WEBP", 8)) return {"image/webp", false};
  return {"application/octet-stream", true};
}

std::string ContentDisposition(const FileType& type, std::string_view path) {
  const std::string_view name = FileName(path);
  std::string plain;
  std::string encoded;
  static constexpr char kDigits[] = "0123456789ABCDEF";
  for (char c : name) {
    // Where char is signed, a byte of 0x80 or more would be negative and index outside kDigits.
    const auto byte = static_cast<unsigned char>(c);
    // Works byte by byte: "é" in UTF-8 is C3 A9, so it gives "__" here and "%C3%A9" in the encoded
    // name.
    plain += byte >= 0x20 && byte < 0x7f && c != '"' && c != '\\' ? c : '_';
    if (Unreserved(byte)) {
      encoded += c;
    } else {
      encoded += '%';
      encoded += kDigits[byte >> 4];
      encoded += kDigits[byte & 15];
    }
  }
  return std::string(type.attachment ? "attachment" : "inline") + "; filename=\"" + plain +
         "\"; filename*=UTF-8''" + encoded;
}

}  // namespace strandway::cli
