/*
 * Checks that an image is told by its first bytes alone, over a table of image signatures, of
 * texts a server may send instead, and of near misses that share only part of a signature.
 */
#include "utils/image_signature.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace strandway {
namespace {

using namespace std::string_view_literals;

TEST(ImageSignatureTest, ImagesAreToldFromWhatServersSendInstead) {
  struct Case {
    const char* name;
    std::string_view bytes;
    bool image;
  };
  // The sv suffix keeps the NUL bytes, where a conversion from a plain C string would stop at the
  // first one. Some literals are split because a hexadecimal escape takes in all the hex digits
  // that follow: "\x1C" and "ftyp" written together would begin with the escape "\x1Cf".
  const Case cases[] = {
      {"JPEG", "\xFF\xD8\xFF\xE0\0\x10JFIF\0\1"sv, true},
      {"PNG", "\x89PNG\r\n\x1A\n\0\0\0\x0D"sv, true},
      {"GIF 87a", "GIF87a\x01\0\x01\0"sv, true},
      {"GIF 89a", "GIF89a\x01\0\x01\0"sv, true},
      {"WebP", "RIFF\x24\0\0\0WEBPVP8 "sv, true},
      {"BMP", "BM\x36\0\0\0\0\0\0\0\x36\0"sv, true},
      {"TIFF", "II*\0\x08\0\0\0"sv, true},
      {"TIFF big-endian", "MM\0*\0\0\0\x08"sv, true},
      {"ICO", "\0\0\1\0\1\0\x10\x10"sv, true},
      {"AVIF",
       "\0\0\0\x1C"
       "ftypavif\0\0\0\0"sv,
       true},
      {"HEIC",
       "\0\0\0\x18"
       "ftypheic\0\0\0\0"sv,
       true},
      {"HEIF",
       "\0\0\0\x18"
       "ftypmif1\0\0\0\0"sv,
       true},
      {"JPEG XL", "\xFF\x0A\xFA\x7F"sv, true},
      {"JPEG XL container", "\0\0\0\x0CJXL \r\n\x87\n"sv, true},
      {"HTML error page", "<html><body>404 Not Found</body></html>"sv, false},
      {"HTML after white space", "\n<!DOCTYPE html>"sv, false},
      {"JSON", R"({"error": "no such image"})"sv, false},
      {"SVG", "<svg xmlns=\"http://www.w3.org/2000/svg\">"sv, false},
      {"WAV is RIFF but no image", "RIFF\x24\0\0\0WAVEfmt "sv, false},
      {"MP4 video",
       "\0\0\0\x20"
       "ftypisom\0\0\2\0"sv,
       false},
      {"ftyp box cut short",
       "\0\0\0\x1C"
       "ftypav"sv,
       false},
      {"JPEG cut to two bytes", "\xFF\xD8"sv, false},
      {"PNG without its line ends", "\x89PNG\n\n\x1A\n"sv, false},
      {"zeros", "\0\0\0\0\0\0\0\0\0\0\0\0"sv, false},
      {"empty", ""sv, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No more than kImageSignatureBytes are handed over, so a signature that needs more would fail
    // here. substr leaves shorter samples as they are, and the cut and empty ones arrive at their
    // own length.
    EXPECT_EQ(StartsLikeImage(c.bytes.substr(0, kImageSignatureBytes)), c.image);
  }
}

}  // namespace
}  // namespace strandway
