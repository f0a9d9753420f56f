/*
 * Checks that encoding and strict decoding undo each other, and that malformed text is refused
 * with an exact error position. The table of known pairs tests both directions against constants,
 * so an encoder and a decoder that share a mistake can't pass together. The sweep over byte values
 * then relies on the round trip alone, and the last test feeds only the decoder.
 */
#include "models/base64.h"

#include <gtest/gtest.h>

#include <string>

namespace strandway {
namespace {

// Pairs of bytes and their one base64 text.
struct Pair {
  const char* name;
  // A row with a zero byte must pass its length to the constructor, since a plain literal would
  // end at that byte.
  std::string bytes;
  std::string text;
};

const Pair kPairs[] = {
    {"empty", "", ""},
    {"one byte", "f", "Zg=="},
    {"two bytes", "fo", "Zm8="},
    {"three bytes", "foo", "Zm9v"},
    {"four bytes", "foob", "Zm9vYg=="},
    {"five bytes", "fooba", "Zm9vYmE="},
    {"six bytes", "foobar", "Zm9vYmFy"},
    {"a title", "My Video", "TXkgVmlkZW8="},
    {"the last two letters of the alphabet", "\xfb\xff\xbf", "+/+/"},
    {"bytes with the high bit and zero", std::string("\x00\xff\x80", 3), "AP+A"},
    {"UTF-8 text", "\xe2\x80\x98quoted\xe2\x80\x99", "4oCYcXVvdGVk4oCZ"},
};

TEST(Base64Test, EncodesAndDecodesKnownPairs) {
  for (const Pair& p : kPairs) {
    SCOPED_TRACE(p.name);
    EXPECT_EQ(EncodeBase64(p.bytes), p.text);
    Result<std::string> decoded = DecodeBase64(p.text);
    ASSERT_TRUE(decoded.ok()) << decoded.status().message();
    EXPECT_EQ(decoded.value(), p.bytes);
  }
}

// Lengths 1, 2 and 3 reach the three endings a text can have: two padding signs, one, or none.
// That makes (1 + 2 + 3) * 256 = 1536 round trips.
TEST(Base64Test, EveryByteValueAtEveryPositionRoundTrips) {
  for (size_t length = 1; length <= 3; ++length) {
    for (int value = 0; value < 256; ++value) {
      for (size_t at = 0; at < length; ++at) {
        std::string bytes(length, 'x');
        bytes[at] = static_cast<char>(value);
        Result<std::string> decoded = DecodeBase64(EncodeBase64(bytes));
        ASSERT_TRUE(decoded.ok()) << "value " << value << " at " << at << " of " << length << ": "
                                  << decoded.status().message();
        ASSERT_EQ(decoded.value(), bytes) << "value " << value << " at " << at << " of " << length;
      }
    }
  }
}

TEST(Base64Test, RejectsAnythingButTheCanonicalText) {
  struct Case {
    const char* name;
    std::string text;
    // Position the error must name: the offending character, or the text's length if it ends too
    // soon, so "QQ" gives 2. For unused bits that are set, it is the last letter before the
    // padding: in "QR==" the R is 17, binary 010001, and its low four bits are not all zero, hence
    // 1.
    size_t offset;
  };
  const Case cases[] = {
      {"group of one", "Q", 1},
      {"no padding", "QQ", 2},
      {"no padding after three", "QUJ", 3},
      {"half the padding", "QQ=", 3},
      {"five characters", "QUJDR", 5},
      {"padding in first place", "====", 0},
      {"padding in second place", "Q===", 1},
      {"padding then a letter", "QQ=A", 3},
      {"text after the padding", "QQ==QUJD", 4},
      {"padding in the middle", "QQ==QQ==", 4},
      {"blank", "QU I", 2},
      {"line break inside", "QU\nI", 2},
      {"line break at the end", "QUJD\n", 4},
      {"line break after padding", "QQ==\n", 4},
      {"carriage return", "\rQUJD", 0},
      {"URL-safe minus", "-_-_", 0},
      {"URL-safe underscore", "QU_D", 2},
      {"byte beyond ASCII", "QU\xc3\xa9", 2},
      {"NUL byte", std::string("QU\0D", 4), 2},
      {"dot", "QUJ.", 3},
      {"lowest unused bit set after one byte", "QR==", 1},
      {"highest unused bit set after one byte", "QY==", 1},
      {"lowest unused bit set after two bytes", "QUJ=", 2},
      {"highest unused bit set after two bytes", "QUK=", 2},
      {"non-zero bits in a later group", "QUJDQR==", 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<std::string> decoded = DecodeBase64(c.text);
    // The message reads value() only when this assertion fails, which is when there is a value.
    ASSERT_FALSE(decoded.ok()) << "decoded to " << decoded.value().size() << " bytes";
    EXPECT_EQ(decoded.status().message(),
              "illegal base64 data at input byte " + std::to_string(c.offset));
  }
}

}  // namespace
}  // namespace strandway
