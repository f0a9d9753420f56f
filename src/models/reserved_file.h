#pragma once

#include <string>

#include "base/status.h"
#include "strandway_types.h"

// Which file a record may have the engine write, resume into, serve or
// remove. A record's path is made of texts that callers and resolvers chose,
// so only two kinds of path are taken: one that lies inside the current
// movie folder, and the very file the engine chose free and created for that
// record (its reservation), wherever the movie folder was then. The second
// keeps an earlier download the record's own after the user moves the movie
// folder elsewhere.
//
// The reservation is a note in the item's Meta.ExtendInfo, written by the
// engine alone: no call of the engine's contract carries it in (the records
// a caller describes get fresh metadata, and StripFileReservation clears
// anything a description could bring), and only the engine chooses a
// record's Meta.Path. Lists get no reservation: a list's folder is trusted
// only inside the current movie folder.
namespace strandway {

// The note's key: its value is the path the engine made for the record.
inline constexpr char kReservedFileKey[] = "reserved_file";

// Notes that the item's Meta.Path is the file the engine made for it.
void MarkFileReserved(rpc::MediaItem& item);
// Whether the record's Meta.Path is not empty and exactly the file the
// engine noted it made for it.
bool FileReserved(const rpc::MediaMeta& meta);
bool FileReserved(const rpc::MediaItem& item);
// Carries the note of `from` over to `to`, which keeps `from`'s file.
void KeepFileReservation(const rpc::MediaItem& from, rpc::MediaItem& to);
// Takes the note out of metadata that came from outside the engine.
void StripFileReservation(rpc::MediaMeta& meta);

// Whether the record's Meta.Path may be used for its file: it is not empty,
// and it lies inside `movie_folder` (LiesInside) or is the file reserved for
// the record (FileReserved). Asks the file system; never throws.
bool FileTrusted(const rpc::MediaMeta& meta, const std::string& movie_folder);
// Success when FileTrusted; otherwise the error of CheckInside, naming the
// path as `what` and the movie folder.
Status CheckFileTrusted(const rpc::MediaMeta& meta, const std::string& movie_folder,
                        const std::string& what);

// Whether the record's Meta.ThumbPath may be used for its thumbnail: it is
// not empty, and it lies inside `movie_folder`, or inside the folder
// "thumbnails" beside the file reserved for the record, where the engine
// files the thumbnail of that file (GetThumbnailAbsPath).
bool ThumbnailTrusted(const rpc::MediaMeta& meta, const std::string& movie_folder);
// Success when ThumbnailTrusted; otherwise the error of CheckInside.
Status CheckThumbnailTrusted(const rpc::MediaMeta& meta, const std::string& movie_folder,
                             const std::string& what);

}  // namespace strandway
