/*
 * Converts between raw bytes and padded base64 text, three bytes to four characters, by way of a
 * 24-bit group with the first byte on top. Both directions share kAlphabet: the encoder indexes
 * it, and the decoder uses a reverse table computed from it at compile time. Decoding stops at the
 * first fault and returns an error instead of partial output.
 */
#include "models/base64.h"

#include <array>
#include <cstdint>

namespace strandway {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kPad = '=';
constexpr uint8_t kInvalid = 0xff;

constexpr std::array<uint8_t, 256> MakeDecodeTable() {
  std::array<uint8_t, 256> table{};
  for (auto& entry : table) entry = kInvalid;
  for (uint8_t i = 0; i < 64; ++i) table[static_cast<uint8_t>(kAlphabet[i])] = i;
  return table;
}
constexpr std::array<uint8_t, 256> kDecodeTable = MakeDecodeTable();

Status IllegalAt(size_t offset) {
  return Status::Error("illegal base64 data at input byte " + std::to_string(offset));
}

}  // namespace

std::string EncodeBase64(std::string_view bytes) {
  std::string text;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  text.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16 |
                     static_cast<uint8_t>(bytes[i + 1]) << 8 | static_cast<uint8_t>(bytes[i + 2]);
    text += kAlphabet[group >> 18 & 0x3f];
    text += kAlphabet[group >> 12 & 0x3f];
    text += kAlphabet[group >> 6 & 0x3f];
    text += kAlphabet[group & 0x3f];
  }
  size_t rest = bytes.size() - i;
  if (rest > 0) {
    // Missing bytes count as zero bits: "A" (0x41) gives group 0x410000, whose top two sextets are
    // both 16, hence "QQ==".
    uint32_t group = static_cast<uint8_t>(bytes[i]) << 16;
    if (rest == 2) group |= static_cast<uint8_t>(bytes[i + 1]) << 8;
    text += kAlphabet[group >> 18 & 0x3f];
    text += kAlphabet[group >> 12 & 0x3f];
    text += rest == 2 ? kAlphabet[group >> 6 & 0x3f] : kPad;
    text += kPad;
  }
  return text;
}

Result<std::string> DecodeBase64(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 4 * 3);
  for (size_t start = 0; start < text.size(); start += 4) {
    // The group's characters up to the first padding character.
    uint32_t group = 0;
    size_t count = 0;
    for (; count < 4; ++count) {
      size_t at = start + count;
      if (at >= text.size()) return IllegalAt(text.size());
      if (text[at] == kPad) break;
      // Without the cast, bytes from 0x80 up would be negative indexes where char is signed.
      uint8_t value = kDecodeTable[static_cast<uint8_t>(text[at])];
      if (value == kInvalid) return IllegalAt(at);
      group = group << 6 | value;
    }
    if (count == 4) {
      bytes += static_cast<char>(group >> 16);
      bytes += static_cast<char>(group >> 8 & 0xff);
      bytes += static_cast<char>(group & 0xff);
      continue;
    }
    // Padding: only in the third and fourth places of the last group.
    if (count < 2) return IllegalAt(start + count);
    // The loop stopped at the first pad, in the third place, so the fourth is still unchecked;
    // with count 3 that pad was the fourth.
    if (count == 2) {
      size_t second = start + 3;
      if (second >= text.size()) return IllegalAt(text.size());
      if (text[second] != kPad) return IllegalAt(second);
    }
    if (start + 4 < text.size()) return IllegalAt(start + 4);
    // The bits of the last character beyond the encoded bytes must be zero.
    uint32_t unused_bits = count == 2 ? 4 : 2;
    if ((group & ((1u << unused_bits) - 1)) != 0) return IllegalAt(start + count - 1);
    // Drops the zero bits just checked: "QQ==" collects 16 << 6 | 16 = 1040, and 1040 >> 4 = 65,
    // which is "A".
    group >>= unused_bits;
    if (count == 2) {
      bytes += static_cast<char>(group);
    } else {
      bytes += static_cast<char>(group >> 8);
      bytes += static_cast<char>(group & 0xff);
    }
  }
  return bytes;
}

}  // namespace strandway
