#pragma once

#include <string>

#include "base/status.h"

// Whether a path the engine writes, resumes into, serves or removes stays in
// the folder it belongs to (the movie folder). A record's paths are made of
// texts that callers and resolvers chose; this check is what keeps a ".." or
// a link out of them from reaching any other file of the user.
namespace strandway {

// True when `path` names something strictly below `folder`, both taken as
// absolute (a relative one against the working directory) and normalised,
// with every link that exists along either followed first: a ".." that climbs
// out and a link inside `folder` that leads out of it both give false, and so
// do `folder` itself, an empty text and a text holding a NUL. Asks the file
// system; never throws.
bool LiesInside(const std::string& folder, const std::string& path);

// Success when LiesInside(folder, path); otherwise an error naming both, for
// the user: "<what> <path> lies outside the movie folder <folder>".
Status CheckInside(const std::string& folder, const std::string& path, const std::string& what);

}  // namespace strandway
