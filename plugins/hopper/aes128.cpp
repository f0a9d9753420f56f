/*
 * Decrypts AES-128-CBC text through OpenSSL, either piece by piece or whole. The constructor sets
 * up the context, Update appends plain text and counts the cipher bytes, and Finish checks that
 * count, has the padding removed and frees the context. A null context stands for both a failed
 * setup and a finished decryptor, so later calls get the same error in either case.
 */
#include "hopper/aes128.h"

#include <openssl/err.h>

#include <algorithm>

namespace strandway::hopper {
namespace {

constexpr size_t kBlockSize = 16;
// EVP takes lengths as int: longer texts go through in pieces of this size.
constexpr size_t kMaxPiece = size_t{1} << 30;

const char kNotReady[] =
    "the segment cannot be decrypted: the decryptor is finished or could not be set up";

}  // namespace

AesBlock SequenceIv(int64_t sequence) {
  AesBlock iv{};
  uint64_t value = static_cast<uint64_t>(sequence);
  for (size_t i = 0; i < 8; ++i) {
    // The lowest byte goes last: sequence 258 gives 1 at index 14 and 2 at index 15, and the first
    // eight bytes stay zero.
    iv[iv.size() - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
  }
  return iv;
}

Aes128Decryptor::Aes128Decryptor(const AesBlock& key, const AesBlock& iv)
    : ctx_(EVP_CIPHER_CTX_new()) {
  if (ctx_ != nullptr &&
      EVP_DecryptInit_ex(ctx_, EVP_aes_128_cbc(), nullptr, key.data(), iv.data()) != 1) {
    // OpenSSL's error queue belongs to the thread, so an entry left in it could be taken for the
    // failure of a later call.
    ERR_clear_error();
    EVP_CIPHER_CTX_free(ctx_);
    ctx_ = nullptr;
  }
}

Aes128Decryptor::~Aes128Decryptor() { EVP_CIPHER_CTX_free(ctx_); }

Status Aes128Decryptor::Update(std::string_view data, std::string& out) {
  if (ctx_ == nullptr) return Status::Error(kNotReady);
  while (!data.empty()) {
    size_t piece = std::min(data.size(), kMaxPiece);
    size_t start = out.size();
    // One block more than the piece, since bytes held back by an earlier call may come out with
    // it; the second resize cuts to what was written.
    out.resize(start + piece + kBlockSize);
    int written = 0;
    if (EVP_DecryptUpdate(ctx_, reinterpret_cast<unsigned char*>(out.data() + start), &written,
                          reinterpret_cast<const unsigned char*>(data.data()),
                          static_cast<int>(piece)) != 1) {
      ERR_clear_error();
      out.resize(start);
      return Status::Error("the segment cannot be decrypted: the cipher refused its data");
    }
    out.resize(start + static_cast<size_t>(written));
    length_ += piece;
    data.remove_prefix(piece);
  }
  return Status();
}

Status Aes128Decryptor::Finish(std::string& out) {
  if (ctx_ == nullptr) return Status::Error(kNotReady);
  // Gives a cut-off segment its own message: 100 bytes leave 4 over. Zero bytes pass here and fail
  // in the final call, which finds no padding block.
  if (length_ % kBlockSize != 0) {
    return Status::Error("the segment cannot be decrypted: its length (" + std::to_string(length_) +
                         " bytes) is not a whole number of 16-byte blocks");
  }
  size_t start = out.size();
  out.resize(start + kBlockSize);
  int written = 0;
  int result =
      EVP_DecryptFinal_ex(ctx_, reinterpret_cast<unsigned char*>(out.data() + start), &written);
  // The context cannot take more data either way.
  EVP_CIPHER_CTX_free(ctx_);
  ctx_ = nullptr;
  if (result != 1) {
    ERR_clear_error();
    out.resize(start);
    return Status::Error("the segment cannot be decrypted: wrong key or damaged data");
  }
  out.resize(start + static_cast<size_t>(written));
  return Status();
}

Result<std::string> DecryptAes128(std::string_view data, const AesBlock& key, const AesBlock& iv) {
  Aes128Decryptor decryptor(key, iv);
  std::string plain;
  plain.reserve(data.size() + kBlockSize);
  if (Status status = decryptor.Update(data, plain); !status.ok()) return status;
  if (Status status = decryptor.Finish(plain); !status.ok()) return status;
  return plain;
}

}  // namespace strandway::hopper
