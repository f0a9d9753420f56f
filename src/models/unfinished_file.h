#pragma once

#include <string>

#include "base/status.h"

// A record's file lies under its own name only once it is whole. Until then
// the download writes "<path>.part" (the intake reserves the name with an
// empty one), with the map of a download in parts beside it under its own
// name, "<path>.part-map", and the segments of a stream in the folder
// "<path>_tmp". An earlier engine wrote the unfinished file under its final
// name: a download takes such a file up as its ".part" (AdoptUnfinished).
namespace strandway {

// The name that the segmented-stream plug-in's join output begins with in
// the segment folder: a copy of segments there, not bytes of its own.
inline constexpr char kJoinOutputName[] = "joined";

// Where the download of the file `path` is written until it is whole.
std::string UnfinishedPath(const std::string& path);

// Puts the whole file `from` in place at `to`: its bytes reach the disk
// first, then it is renamed, never over anything at `to` but an empty file
// (a file the user put there meanwhile stays as it is, and the error says
// so, leaving `from` as it was).
Status PlaceWhole(const std::string& from, const std::string& to);

// Renames the unfinished file that an earlier engine left at `path` to
// UnfinishedPath(path), when there is a regular file at `path` and nothing at
// the unfinished path; the part map keeps its name. True when it was moved.
// The caller decides that the file at `path` is the download's own and not
// whole.
bool AdoptUnfinished(const std::string& path);

// Removes the empty file that reserved the name `path` (UnfinishedPath) once
// the whole file is in place by other means (a joined stream, a merge). A
// file that holds bytes is left.
void DropReservation(const std::string& path);

}  // namespace strandway
