#pragma once

#include <string>
#include <string_view>

// How the web front end's server hands out a library's files.
namespace strandway::cli {

// The media type to serve a file as, and whether a browser must save it
// rather than show it.
struct FileType {
  std::string content_type;
  bool attachment = true;
};

// Chosen from an allow-list by the file name's extension (in any case):
// video and audio types, and JPEG, PNG, WebP and GIF images, shown inline.
// Any other file (a web page, a script, an SVG image, a file without an
// extension) is application/octet-stream, to be saved.
FileType FileTypeFor(std::string_view path);

// A thumbnail's type, by what its first bytes (at least twelve, when the
// file has them) say it is, whatever its name: a JPEG, PNG, GIF or WebP
// image inline, anything else (a web page the server gave instead, say)
// application/octet-stream, to be saved.
FileType ImageTypeOf(std::string_view head);

// The Content-Disposition value for a file served as `type`, named after
// the last segment of `path`: the name in plain ASCII (every other byte,
// and quotes and backslashes, as "_") and in full, percent-encoded UTF-8.
std::string ContentDisposition(const FileType& type, std::string_view path);

}  // namespace strandway::cli
