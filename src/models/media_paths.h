#pragma once

#include <string>
#include <string_view>

#include "models/media.h"
#include "models/media_source.h"
#include "models/reserved_file.h"

// Where records lie on disk: an item's download file and thumbnail, a list's
// folder. Names come from the records' titles; folders from the chain of
// parent lists up to the root, whose folder is the configured movie folder.
//
// A file or folder name is the record's title decoded from base64, with the
// item's extension after it, passed through ClearPathString. A title that
// does not decode prints "error: <decoder error>" on standard output and
// names the record by its UUID (and extension), passed through
// ClearPathString as well, instead; so does a name that comes out empty, "."
// or "..", so that a name always names an entry of its parent folder (a list
// titled "/" gets a folder of its own). A title that decodes to nothing names
// an item by its extension alone. Should the identifier give no name either,
// the name is "unnamed".
//
// The engine files every record under a stored list. Should the parent be
// missing, unreadable, or an item that gives no folder (an item parent counts
// only through a fixed Meta.Path), the record is placed as if it sat directly
// in the root list; a chain of parents that comes back to a list already
// passed is cut there in the same way. The operations never fail otherwise:
// when the working directory, needed to make a path absolute, cannot be
// determined, they return the empty text.
namespace strandway {

// `text` without control characters (WithoutControlCharacters), then
// without any backslash, slash, colon, asterisk, less-than and greater-than
// sign, vertical bar, double quotation mark and left single quotation mark
// (U+2018), removed in that order. Nothing else changes; a question mark in
// particular stays.
std::string ClearPathString(std::string_view text);

// The movie folder that every record's file must lie in (see
// reserved_file.h), absolute: the configured one, or the working directory
// when none is configured, as GetAbsPath files records then. Empty only when
// the working directory cannot be determined.
std::string MovieFolder(const MediaSource& source = LibraryMediaSource());

// The absolute path of the item's download file: in its parent's fixed
// Meta.Path when that is set, otherwise in its parent list's folder.
std::string GetAbsPath(const rpc::MediaItem& item,
                       const MediaSource& source = LibraryMediaSource());
// The name of the list's own folder inside its parent's, as above.
std::string GetFolderName(const rpc::MediaList& list);

// The list's folder: the movie folder exactly as configured for the root
// list; for any other list the absolute path made of the movie folder and
// the names of the lists from the top down. The lists' own Meta.Path plays
// no part.
std::string GetAbsPath(const rpc::MediaList& list,
                       const MediaSource& source = LibraryMediaSource());
std::string GetAbsPath(const Media& media, const MediaSource& source = LibraryMediaSource());

// The absolute path of the item's thumbnail image: "<UUID>.jpg" in the
// folder "thumbnails" inside the folder of the item's file, the UUID passed
// through ClearPathString.
std::string GetThumbnailAbsPath(const rpc::MediaItem& item,
                                const MediaSource& source = LibraryMediaSource());

}  // namespace strandway
