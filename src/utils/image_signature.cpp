#include "utils/image_signature.h"

#include <array>
#include <string_view>

namespace strandway {
namespace {

using namespace std::string_view_literals;

// Signatures that a file of the format starts with.
constexpr std::array<std::string_view, 10> kLeadingSignatures = {
    "\xFF\xD8\xFF"sv,              // JPEG (every marker segment)
    "\x89PNG\r\n\x1A\n"sv,         // PNG
    "GIF87a"sv,                    // GIF
    "GIF89a"sv,                    // GIF
    "BM"sv,                        // BMP
    "II*\0"sv,                     // TIFF, little-endian
    "MM\0*"sv,                     // TIFF, big-endian
    "\0\0\1\0"sv,                  // ICO
    "\xFF\x0A"sv,                  // JPEG XL code stream
    "\0\0\0\x0CJXL \r\n\x87\n"sv,  // JPEG XL container
};

// Brands of an ISO media file's "ftyp" box that name a still image or image
// sequence (AVIF and the HEIF family).
constexpr std::array<std::string_view, 10> kImageBrands = {
    "avif"sv, "avis"sv, "heic"sv, "heix"sv, "heim"sv,
    "heis"sv, "hevc"sv, "hevx"sv, "mif1"sv, "msf1"sv,
};

// RIFF holds audio and video as well: only its WebP form is an image.
bool IsWebP(std::string_view bytes) {
  return bytes.size() >= 12 && bytes.substr(0, 4) == "RIFF" && bytes.substr(8, 4) == "WEBP";
}

// The first box of an ISO media file is "ftyp", its size first, then its
// major brand.
bool IsImageFtyp(std::string_view bytes) {
  if (bytes.size() < 12 || bytes.substr(4, 4) != "ftyp") return false;
  const std::string_view brand = bytes.substr(8, 4);
  for (std::string_view image : kImageBrands) {
    if (brand == image) return true;
  }
  return false;
}

}  // namespace

bool StartsLikeImage(std::string_view first_bytes) {
  if (IsWebP(first_bytes) || IsImageFtyp(first_bytes)) return true;
  for (std::string_view signature : kLeadingSignatures) {
    if (first_bytes.substr(0, signature.size()) == signature) return true;
  }
  return false;
}

}  // namespace strandway
