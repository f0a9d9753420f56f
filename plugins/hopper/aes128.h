#pragma once

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/status.h"

// AES-128-CBC decryption of HLS segments (METHOD=AES-128: PKCS#7 padding).
namespace strandway::hopper {

using AesBlock = std::array<uint8_t, 16>;

// The IV of a segment whose key has none: its media sequence number, big
// endian, in the last eight bytes.
AesBlock SequenceIv(int64_t sequence);

// Decrypts one segment as its bytes arrive. Not thread-safe; one per segment.
class Aes128Decryptor {
 public:
  Aes128Decryptor(const AesBlock& key, const AesBlock& iv);
  ~Aes128Decryptor();
  Aes128Decryptor(const Aes128Decryptor&) = delete;
  Aes128Decryptor& operator=(const Aes128Decryptor&) = delete;

  // Appends the plain text of `data` that can be decrypted so far to `out`.
  Status Update(std::string_view data, std::string& out);
  // Appends the rest, padding removed; fails for a length that is not a
  // whole number of blocks or padding that is not valid (wrong key or IV).
  Status Finish(std::string& out);

 private:
  EVP_CIPHER_CTX* ctx_;  // null once finished, or when it could not be set up
  uint64_t length_ = 0;  // cipher text bytes taken so far
};

// The whole text decrypted at once.
Result<std::string> DecryptAes128(std::string_view data, const AesBlock& key, const AesBlock& iv);

}  // namespace strandway::hopper
