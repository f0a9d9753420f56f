#pragma once

#include <cstddef>
#include <string_view>

// Telling an image file from anything else by its first bytes, as the
// formats' own signatures give them, so that a thumbnail server's error page
// or endless stream is not kept as the image.
namespace strandway {

// How many first bytes of a file StartsLikeImage needs at most to decide.
inline constexpr size_t kImageSignatureBytes = 12;

// True when `first_bytes` (a file's first kImageSignatureBytes bytes, or the
// whole file when it is shorter) begin as a JPEG, PNG, GIF, WebP, BMP, TIFF,
// ICO, JPEG XL, or AVIF/HEIF ("ftyp" box with an image brand) file does.
// Text formats (SVG) are not images here: a page of markup is what an error
// answer looks like.
bool StartsLikeImage(std::string_view first_bytes);

}  // namespace strandway
