#include "hopper/segment_format.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string_view>

#include "utils/text.h"

namespace strandway::hopper {
namespace {

constexpr size_t kTsPacketBytes = 188;
constexpr uint8_t kTsSync = 0x47;
// Five packets in a row with their sync byte in place: one by chance is
// likely enough in other data, five are not.
constexpr size_t kTsPacketsChecked = 5;
constexpr size_t kHeadBytes = kTsPacketBytes * kTsPacketsChecked;
constexpr size_t kId3HeaderBytes = 10;
constexpr uint8_t kId3FooterFlag = 0x10;
// More ID3 tags in a row than any segment carries: the file is something else.
constexpr int kMostId3Tags = 16;
// How much of an unexpected beginning the error shows.
constexpr size_t kShownBytes = 24;

constexpr std::array<std::string_view, 14> kTopLevelBoxes = {"ftyp", "styp", "moov", "moof", "sidx",
                                                             "ssix", "emsg", "prft", "free", "skip",
                                                             "mdat", "uuid", "meta", "pdin"};

uint8_t At(std::string_view bytes, size_t index) { return static_cast<uint8_t>(bytes[index]); }

bool IsMpegTs(std::string_view head) {
  if (head.size() < kTsPacketBytes) return false;
  for (size_t at = 0; at < head.size(); at += kTsPacketBytes) {
    if (At(head, at) != kTsSync) return false;
  }
  return true;
}

// An ADTS header (12 sync bits, layer 0), and the next one where the first
// says its frame ends, when that lies in `head`.
bool IsAdts(std::string_view head) {
  auto header_at = [&](size_t at) {
    return head.size() >= at + 7 && At(head, at) == 0xFF && (At(head, at + 1) & 0xF6) == 0xF0 &&
           ((At(head, at + 2) >> 2) & 0x0F) < 13;
  };
  if (!header_at(0)) return false;
  const size_t frame = static_cast<size_t>(At(head, 3) & 0x03) << 11 |
                       static_cast<size_t>(At(head, 4)) << 3 | At(head, 5) >> 5;
  if (frame < 7) return false;
  return head.size() < frame + 7 || header_at(frame);
}

// An MPEG audio frame header (11 sync bits) with a known version, layer,
// bit rate and sampling rate.
bool IsMpegAudio(std::string_view head) {
  return head.size() >= 4 && At(head, 0) == 0xFF && (At(head, 1) & 0xE0) == 0xE0 &&
         ((At(head, 1) >> 3) & 0x03) != 1 && ((At(head, 1) >> 1) & 0x03) != 0 &&
         (At(head, 2) >> 4) != 0x0F && ((At(head, 2) >> 2) & 0x03) != 3;
}

// The sync word of AC-3 and E-AC-3 frames.
bool IsAc3(std::string_view head) {
  return head.size() >= 2 && At(head, 0) == 0x0B && At(head, 1) == 0x77;
}

// A box of a type that begins ISO BMFF files or their fragments, with a
// size that a box can have (0: up to the end; 1: a 64-bit size follows).
bool IsIsoBmff(std::string_view head) {
  if (head.size() < 8) return false;
  const uint32_t size = static_cast<uint32_t>(At(head, 0)) << 24 |
                        static_cast<uint32_t>(At(head, 1)) << 16 |
                        static_cast<uint32_t>(At(head, 2)) << 8 | At(head, 3);
  if (size != 0 && size != 1 && size < 8) return false;
  for (std::string_view type : kTopLevelBoxes) {
    if (head.substr(4, 4) == type) return true;
  }
  return false;
}

// The whole length of the ID3v2 tag that `head` begins with; 0 when it
// begins with none.
size_t Id3TagBytes(std::string_view head) {
  if (head.size() < kId3HeaderBytes || head.substr(0, 3) != "ID3") return 0;
  size_t size = 0;
  for (size_t i = 6; i < kId3HeaderBytes; ++i) {
    if (At(head, i) & 0x80) return 0;  // not a "synchsafe" size: no tag
    size = size << 7 | At(head, i);
  }
  return kId3HeaderBytes + size + ((At(head, 5) & kId3FooterFlag) ? kId3HeaderBytes : 0);
}

std::string Shown(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string shown = "\"";
  for (char c : bytes.substr(0, kShownBytes)) {
    const auto byte = static_cast<uint8_t>(c);
    if (byte >= 0x20 && byte < 0x7F && c != '"' && c != '\\') {
      shown.push_back(c);
    } else {
      shown += "\\x";
      shown.push_back(kHex[byte >> 4]);
      shown.push_back(kHex[byte & 0x0F]);
    }
  }
  return shown + "\"";
}

// What `head` is, for an error: an HTML page (what servers most often send
// in place of a segment) or just its first bytes.
std::string Described(std::string_view head) {
  if (head.empty()) return "it is empty";
  std::string_view text = head;
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  while (!text.empty() &&
         (text[0] == ' ' || text[0] == '\t' || text[0] == '\r' || text[0] == '\n')) {
    text.remove_prefix(1);
  }
  const std::string lower = AsciiLower(text.substr(0, 16));
  for (std::string_view tag : {"<!doctype html", "<html", "<head", "<body"}) {
    if (lower.rfind(tag, 0) == 0) return "it is an HTML page beginning " + Shown(text);
  }
  return "it begins " + Shown(head);
}

}  // namespace

Status CheckSegmentFormat(const std::string& path, SegmentFormat format) {
  if (format == SegmentFormat::kUnchecked) return Status();
  std::ifstream in(path, std::ios::binary);
  if (!in) return Status::Error(std::string("unreadable: ") + std::strerror(errno));
  auto read_at = [&](uint64_t offset) {
    std::string head(kHeadBytes, '\0');
    in.clear();
    in.seekg(static_cast<std::streamoff>(offset));
    in.read(head.data(), static_cast<std::streamsize>(head.size()));
    head.resize(in ? head.size() : static_cast<size_t>(std::max<std::streamsize>(in.gcount(), 0)));
    return head;
  };
  std::string head = read_at(0);
  if (format == SegmentFormat::kFmp4OrMpegTs) {
    if (IsIsoBmff(head) || IsMpegTs(head)) return Status();
    return Status::Error("not fMP4 or MPEG-TS: " + Described(head));
  }
  // Packed audio, and the transport streams of some audio-only tracks, come
  // behind ID3 tags that give their time.
  uint64_t offset = 0;
  for (int tags = 0; tags < kMostId3Tags; ++tags) {
    const size_t tag = Id3TagBytes(head);
    if (tag == 0) break;
    offset += tag;
    head = read_at(offset);
  }
  if (IsMpegTs(head) || IsAdts(head) || IsMpegAudio(head) || IsAc3(head)) return Status();
  if (offset > 0 && head.empty()) {
    return Status::Error("not MPEG-TS or packed audio: it holds nothing but ID3 tags");
  }
  return Status::Error("not MPEG-TS or packed audio: " + Described(head));
}

}  // namespace strandway::hopper
