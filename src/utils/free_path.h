#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "base/status.h"

// Choosing names on disk that no other record has: a new download file or
// playlist folder must never get a path that exists or that another intake
// of this process has just chosen.
namespace strandway {

// Gives candidate number `n` (1, 2, ...); `previous` is the one before it.
using NextCandidate = std::function<std::string(const std::string& previous, int n)>;
// The longest file name the file systems take, in bytes.
inline constexpr size_t kMaxFileNameBytes = 255;
// Room a download file's name leaves for the names of the files the
// downloads keep beside it ("<name>.part", "<name>.part-map", "<name>_tmp",
// and the map of a ".part" file): a name that fits only by itself would
// leave those unmakeable.
inline constexpr size_t kBesideNameBytes = 16;
// The most candidates a search for a free path looks at: a search that finds
// none free among them fails rather than going on for ever (a name that no
// file system can take, say, is never free).
inline constexpr int kMaxFreePathCandidates = 10000;

// `path` with `number` put in its file name, before `suffix` when the name
// ends with it (an extension, ".mp4"), else at the end; the part of the name
// before them is cut, at a UTF-8 character boundary, so that the name holds
// no more than `name_bytes` bytes. The folder part never changes. An empty
// `number` only shortens the name.
std::string NumberedName(const std::string& path, const std::string& number,
                         const std::string& suffix, size_t name_bytes = kMaxFileNameBytes);

// Candidates numbered from the file name of the first one (not from the one
// before): "<folder>/Title.mp4" gives ".../Title1.mp4", ".../Title2.mp4", ...
// (NumberedName with n, `suffix` and `name_bytes`).
NextCandidate NumberedCandidates(std::string first, std::string suffix,
                                 size_t name_bytes = kMaxFileNameBytes);

// Makes the chosen path exist (creates the file, say); false when it could
// not, in which case the path stays reserved in this process instead.
using Reserve = std::function<bool(const std::string& path)>;

// Walks the candidates from `first` to the first one that does not exist
// (Exists), has no unfinished download beside it ("<candidate>.part") and is
// not reserved, and reserves it: with `reserve`, by running
// it; without, by remembering the path for the life of the process (a folder
// that is created only later). Choosing and reserving are one step for every
// caller in the process, so two callers never get the same path. `reserve`
// runs under the process-wide lock: it must only touch the file system.
// Fails, reserving nothing, when none of the first kMaxFreePathCandidates
// candidates is free; the error tells the user what to do.
Result<std::string> ChooseFreePath(const std::string& first, const NextCandidate& next,
                                   const Reserve& reserve = nullptr);

// The path ChooseFreePath would choose now, without reserving it: for a
// proposal that a later intake settles. Fails as ChooseFreePath does.
Result<std::string> FindFreePath(const std::string& first, const NextCandidate& next);

}  // namespace strandway
