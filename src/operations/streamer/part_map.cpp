/*
 * Turns a PartMap into a checksummed byte string and back, and keeps that string in a file. Save
 * encodes the map and swaps the new file in by rename; Load reads a bounded regular file and
 * passes it to Decode, which verifies the checksum before it reads a field. Encode and Decode must
 * agree on the order and width of the fields, so a change of layout touches both and needs a new
 * kVersion.
 */
#include "operations/streamer/part_map.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <string_view>

#include "utils/file_io.h"

namespace strandway {
namespace {

// "Strandway part map", then the format's version.
constexpr char kMagic[8] = {'S', 'W', 'P', 'A', 'R', 'T', 'S', '\n'};
constexpr uint32_t kVersion = 1;
// Far beyond any real map; a count past these is a torn or foreign file.
constexpr uint32_t kMostValidatorBytes = 4096;
// 1,048,576 ranges of 16 bytes bound the list at 16 MiB.
constexpr uint32_t kMostRanges = 1 << 20;
// The longest map those counts allow.
constexpr size_t kMostMapBytes =
    sizeof(kMagic) + 4 + 8 + 1 + 4 + kMostValidatorBytes + 4 + size_t{kMostRanges} * 16 + 8;

// FNV-1a, 64 bits: enough to tell a torn or scribbled file.
uint64_t Checksum(std::string_view bytes) {
  uint64_t hash = 14695981039346656037ull;
  // Unsigned, because a signed char of 0x80 or more would be sign-extended and change the hash's
  // high bits.
  for (unsigned char byte : bytes) {
    hash ^= byte;
    hash *= 1099511628211ull;
  }
  return hash;
}

// Appends the lowest byte first, whatever the machine's own order: a uint32_t of 258 becomes the
// bytes 2, 1, 0, 0.
template <class T>
void Put(std::string& out, T value) {
  for (size_t i = 0; i < sizeof(T); ++i) {
    out.push_back(static_cast<char>(static_cast<uint64_t>(value) >> (8 * i)));
  }
}

// Reads little-endian values off the front of a text; any read past its
// end marks the reader bad.
class Reader {
 public:
  explicit Reader(std::string_view bytes) : bytes_(bytes) {}

  // A short read consumes nothing and gives zero. bad_ is never cleared, so a caller may read
  // several fields and check once at the end.
  template <class T>
  T Get() {
    if (bytes_.size() < sizeof(T)) {
      bad_ = true;
      return T{};
    }
    uint64_t value = 0;
    for (size_t i = 0; i < sizeof(T); ++i) {
      value |= static_cast<uint64_t>(static_cast<unsigned char>(bytes_[i])) << (8 * i);
    }
    bytes_.remove_prefix(sizeof(T));
    return static_cast<T>(value);
  }
  // The result points into the reader's source and must not outlive it.
  std::string_view Take(size_t size) {
    if (bytes_.size() < size) {
      bad_ = true;
      return {};
    }
    std::string_view taken = bytes_.substr(0, size);
    bytes_.remove_prefix(size);
    return taken;
  }
  bool bad() const { return bad_; }
  bool empty() const { return bytes_.empty(); }

 private:
  std::string_view bytes_;
  bool bad_ = false;
};

Status Torn(const std::string& why) { return Status::Error("the part map is unusable: " + why); }

}  // namespace

std::string PartMap::Encode() const {
  // The length is passed because kMagic has no terminating zero.
  std::string out(kMagic, sizeof(kMagic));
  Put<uint32_t>(out, kVersion);
  Put<int64_t>(out, total_);
  Put<uint8_t>(out, static_cast<uint8_t>(validator_.kind));
  Put<uint32_t>(out, static_cast<uint32_t>(validator_.value.size()));
  out += validator_.value;
  const std::vector<ByteRange> ranges = done_.Ranges();
  Put<uint32_t>(out, static_cast<uint32_t>(ranges.size()));
  for (const ByteRange& range : ranges) {
    Put<int64_t>(out, range.begin);
    Put<int64_t>(out, range.end);
  }
  // The checksum is computed before Put appends to `out`, so it covers everything but itself.
  Put<uint64_t>(out, Checksum(out));
  return out;
}

Result<PartMap> PartMap::Decode(const std::string& bytes) {
  // Also keeps the subtraction on the next line from wrapping around.
  if (bytes.size() < sizeof(kMagic) + sizeof(uint64_t)) return Torn("too short");
  const std::string_view body(bytes.data(), bytes.size() - sizeof(uint64_t));
  Reader sum(std::string_view(bytes).substr(body.size()));
  if (sum.Get<uint64_t>() != Checksum(body)) return Torn("its checksum does not match");
  Reader in(body);
  if (in.Take(sizeof(kMagic)) != std::string_view(kMagic, sizeof(kMagic))) {
    return Torn("not a part map");
  }
  if (in.Get<uint32_t>() != kVersion) return Torn("another version");
  PartMap map;
  map.total_ = in.Get<int64_t>();
  const auto kind = in.Get<uint8_t>();
  // kLastModified serves as the highest kind here; a kind numbered above it would be refused until
  // this bound moves.
  if (kind > static_cast<uint8_t>(FileValidator::Kind::kLastModified)) return Torn("bad validator");
  map.validator_.kind = static_cast<FileValidator::Kind>(kind);
  const auto validator_size = in.Get<uint32_t>();
  if (validator_size > kMostValidatorBytes) return Torn("bad validator");
  map.validator_.value = std::string(in.Take(validator_size));
  const auto count = in.Get<uint32_t>();
  if (count > kMostRanges) return Torn("too many ranges");
  // Starts at -1 so that a first range at 0 passes while a negative one fails. Touching ranges are
  // refused as well: after [0, 100), one beginning at 100 fails and one at 101 passes.
  int64_t last_end = -1;
  for (uint32_t i = 0; i < count && !in.bad(); ++i) {
    const auto begin = in.Get<int64_t>();
    const auto end = in.Get<int64_t>();
    // Stored merged and in order: anything else was not written by Save.
    if (begin <= last_end || begin >= end || end > map.total_) return Torn("bad ranges");
    map.done_.Add(begin, end);
    last_end = end;
  }
  // Catches the fields a short read left as zero, and bytes left over after the last range.
  if (in.bad() || !in.empty()) return Torn("its size does not match");
  if (map.total_ <= 0) return Torn("no length");
  return map;
}

Result<PartMap> PartMap::Load(const std::string& path) {
  // Whatever stands at the path was not necessarily written by Save: a
  // FIFO there must not hold the download, nor a link lend it another
  // file's map.
  Result<std::string> bytes = ReadRegularFile(path, kMostMapBytes);
  if (!bytes.ok()) return Torn(bytes.status().message());
  return Decode(bytes.value());
}

Status PartMap::Save(const std::string& path) const {
  // In the same folder, so that the rename stays within one file system. Saves to one path must
  // not overlap, since they share this name.
  const std::string temporary = path + ".tmp";
  Result<int> created = CreateRegularFile(temporary, 0666);
  if (!created.ok()) return Status::Error("cannot write " + created.status().message());
  const int fd = created.value();
  const std::string bytes = Encode();
  int error = WriteAll(fd, bytes.data(), bytes.size());
  // Synced before the rename, or a crash of the machine could leave the final name on contents
  // that never reached the disk.
  if (error == 0 && ::fsync(fd) != 0) error = errno;
  // Closes even after a failed write, to release the descriptor, but keeps the first error.
  if (::close(fd) != 0 && error == 0) error = errno;
  if (error == 0 && std::rename(temporary.c_str(), path.c_str()) != 0) error = errno;
  if (error == 0) return Status();
  ::unlink(temporary.c_str());
  // Uses the saved error, as unlink may have changed errno.
  return Status::Error("cannot write " + path + ": " + std::strerror(error));
}

std::string PartMapPath(const std::string& sink) { return sink + ".part-map"; }

}  // namespace strandway
