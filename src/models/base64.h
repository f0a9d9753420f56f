#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

// Standard base64 (the RFC 4648 alphabet "A-Z a-z 0-9 + /", with "=" padding),
// the form in which record titles are stored.
namespace strandway {

// The base64 text of `bytes`, padded to a multiple of four characters.
std::string EncodeBase64(std::string_view bytes);

// The bytes of a base64 text. Strict: only the exact text EncodeBase64 makes
// is accepted, so every byte string has one encoding. Rejected are a length
// that is not a multiple of four, any character outside the alphabet
// (blanks and line breaks included, and the URL-safe "-" and "_"), padding
// anywhere but at the end of the last group of four, and a last character
// whose bits beyond the encoded bytes are not zero ("QR==" for "QQ==").
// The error names the offset of the first byte that cannot be accepted:
// "illegal base64 data at input byte 3". When the text ends in the middle of
// a group, the offset is the text's length, where a character is missing.
Result<std::string> DecodeBase64(std::string_view text);

}  // namespace strandway
