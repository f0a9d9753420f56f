#pragma once

#include <optional>
#include <string>
#include <string_view>

// How the resolver names a media file and tells what kind of answer a server
// gave. Pure text work, no I/O.
namespace strandway::resolver {

// A file name split at its last dot: "clip.final.mp4" gives "clip.final" and
// ".mp4". A name without a dot, or whose only dot is its first character
// (".profile"), has no extension.
struct NameParts {
  std::string stem;
  std::string extension;  // with its leading dot; empty when there is none
};
NameParts SplitFileName(std::string_view name);

// The file name a Content-Disposition header proposes: the RFC 6266
// "filename*" (charset''percent-encoded) when present, else "filename"
// (quoted or bare). Folders in the name are dropped; nothing when the header
// names no usable file.
std::optional<std::string> FileNameFromDisposition(std::string_view header);

// The last segment of an address's path, percent-decoded, without query or
// fragment; empty when the path ends in a slash or is empty.
std::string LastPathSegment(std::string_view url);

// The media type of a Content-Type value, lower case, without parameters:
// "Text/HTML; charset=utf-8" gives "text/html".
std::string MediaType(std::string_view content_type);

// An HLS playlist by its media type.
bool IsHlsType(std::string_view media_type);
// An address whose last path segment ends in ".m3u8" (any letter case).
bool IsHlsAddress(std::string_view url);
// A DASH manifest by its media type ("application/dash+xml").
bool IsDashType(std::string_view media_type);
// An address whose last path segment ends in ".mpd" (any letter case).
bool IsDashAddress(std::string_view url);

// A media file by its media type: any "video/" or "audio/" type.
bool IsMediaType(std::string_view media_type);
// A type that says nothing of the content ("application/octet-stream", or
// none), leaving the file name to tell.
bool IsUntypedContent(std::string_view media_type);
// A file extension (with its dot, any letter case) of a video or audio file.
bool IsMediaExtension(std::string_view extension);

// The usual file extension for a media type (".mp4" for "video/mp4");
// empty when the type is not one the resolver knows.
std::string ExtensionForType(std::string_view media_type);

// The title of an HLS playlist or DASH manifest at `url`: the stem of its file name, unless
// that is one of the generic names playlists are often given ("index",
// "master", "playlist"...), which gives way to the name of the folder that
// holds it. Empty when the address names neither.
std::string PlaylistTitle(std::string_view url);

// Percent-decodes `text`; a "%" not followed by two hexadecimal digits stays
// as it is.
std::string PercentDecode(std::string_view text);

}  // namespace strandway::resolver
