/*
 * Checks AES-128-CBC decryption through DecryptAes128, which takes a whole segment, and through
 * Aes128Decryptor, which takes it in pieces. Hex helpers turn readable constants into bytes and
 * blocks, and cipher text comes either from fixed openssl results or from Encrypt, which calls EVP
 * directly so that the expected data does not depend on the code under test. The streaming path
 * needs a fixed order: Update until the input ends, then Finish once, after which Update is
 * refused.
 */
#include "hopper/aes128.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace strandway::hopper {
namespace {

// Reads two digits at a time, so "0aff" gives the bytes 0x0a and 0xff. An odd last digit is
// dropped, and std::stoi throws if a pair does not start with a hex digit.
std::string FromHex(std::string_view hex) {
  std::string bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) {
    bytes.push_back(static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return bytes;
}

// The block starts as zeros, so shorter hex leaves zeros at the end. The copy has no bound of its
// own: pass at most 32 digits.
AesBlock Block(std::string_view hex) {
  std::string bytes = FromHex(hex);
  AesBlock block{};
  std::copy(bytes.begin(), bytes.end(), block.begin());
  return block;
}

const AesBlock kKey = Block("000102030405060708090a0b0c0d0e0f");
const AesBlock kIv = Block("f0e0d0c0b0a090807060504030201000");

// Encrypts with padding, as a server prepares a segment.
std::string Encrypt(const std::string& plain, const AesBlock& key, const AesBlock& iv) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding adds 1 to 16 bytes, so 16 extra bytes are enough; the surplus is cut off below.
  std::string cipher(plain.size() + 16, '\0');
  int written = 0;
  int last = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, key.data(), iv.data());
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(cipher.data()), &written,
                    reinterpret_cast<const unsigned char*>(plain.data()),
                    static_cast<int>(plain.size()));
  // The final block goes right after what Update wrote. For 1000 bytes, Update writes 992 and this
  // call 16, giving 1008.
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(cipher.data()) + written, &last);
  EVP_CIPHER_CTX_free(ctx);
  cipher.resize(static_cast<size_t>(written + last));
  return cipher;
}

TEST(Aes128Test, SequenceIvIsTheNumberBigEndianInTheLastEightBytes) {
  EXPECT_EQ(SequenceIv(0), AesBlock{});
  EXPECT_EQ(SequenceIv(1), Block("00000000000000000000000000000001"));
  EXPECT_EQ(SequenceIv(0x0102030405060708), Block("00000000000000000102030405060708"));
  // 2^32 sets byte 11 and leaves the last four bytes zero, so a number cut to 32 bits would show
  // up here as an all-zero block.
  EXPECT_EQ(SequenceIv(4294967296), Block("00000000000000000000000100000000"));
}

// The cipher texts were made with the openssl command, e.g.
//   printf '%s' 'Strandway segmnt' | openssl enc -aes-128-cbc
//     -K 000102030405060708090a0b0c0d0e0f -iv f0e0d0c0b0a090807060504030201000 | xxd -p
// (one line).
TEST(Aes128Test, DecryptsWhatTheOpensslCommandEncrypts) {
  struct Case {
    std::string plain;
    AesBlock iv;
    std::string cipher_hex;
  };
  const Case cases[] = {
      // Nothing but a block of padding.
      {"", kIv, "6431995611c0a30f53df1710cfc3eb76"},
      // One whole block: a second block of padding follows.
      {"Strandway segmnt", kIv, "3146738d24e82cf617bd08871080db7973cd5be805573848a022b812fa4a3ac9"},
      {"Strandway joins segments of a stream.", kIv,
       "26238c6886413eb1705f30861c3a3fdb815b8c3bcf553f277cae4b43f2e79257"
       "69347817aed0d1fd7b6f926a45feb8fc"},
      // Media sequence number 7 as the IV (-iv 00000000000000000000000000000007).
      {"Strandway segmnt", SequenceIv(7),
       "596ed5f04da6525101009c4855dc363970c884d0122653ab9d12b6e531ef4806"},
  };
  for (const Case& c : cases) {
    Result<std::string> plain = DecryptAes128(FromHex(c.cipher_hex), kKey, c.iv);
    ASSERT_TRUE(plain.ok()) << c.plain << ": " << plain.status().message();
    EXPECT_EQ(plain.value(), c.plain);
  }
}

TEST(Aes128Test, PiecesOfAnySizeDecryptAsTheWhole) {
  std::string plain;
  // The i / 13 term keeps the bytes from repeating every 256, so lost or swapped blocks change the
  // result.
  for (int i = 0; i < 1000; ++i) plain.push_back(static_cast<char>(i * 7 + i / 13));
  const std::string cipher = Encrypt(plain, kKey, kIv);

  // Sizes below, around and above the 16-byte block; 1000 splits the 1008 bytes of cipher text
  // into 1000 and 8.
  const std::vector<size_t> piece_sizes = {1, 7, 15, 16, 17, 33, 100, 1000};
  for (size_t piece : piece_sizes) {
    Aes128Decryptor decryptor(kKey, kIv);
    std::string out;
    // substr shortens the last piece, so the loop advances by what was really fed. The bound of 32
    // leaves room for a partial block of up to 15 bytes plus one whole block held back.
    for (size_t fed = 0; fed < cipher.size();) {
      std::string_view next = std::string_view(cipher).substr(fed, piece);
      ASSERT_TRUE(decryptor.Update(next, out).ok());
      fed += next.size();
      // Blocks come out as they arrive, but for the last one, which may be padding.
      EXPECT_GE(out.size() + 32, fed) << piece;
    }
    ASSERT_TRUE(decryptor.Finish(out).ok()) << piece;
    EXPECT_EQ(out, plain) << piece;
    // A finished decryptor takes nothing more.
    EXPECT_FALSE(decryptor.Update("0123456789abcdef", out).ok());
  }
}

TEST(Aes128Test, RefusesWrongKeysAndDamagedLengths) {
  const std::string cipher = FromHex(
      "26238c6886413eb1705f30861c3a3fdb815b8c3bcf553f277cae4b43f2e79257"
      "69347817aed0d1fd7b6f926a45feb8fc");
  struct Case {
    const char* name;
    std::string data;
    AesBlock key;
    std::string error;
  };
  // A block short leaves 32 bytes, a valid length, but the text then ends in "t" (0x74), which is
  // no padding length. Empty data also has a valid length and fails for want of a padding block.
  // About one wrong key in 256 would leave valid padding by chance, so the first case depends on
  // the key chosen here.
  const Case cases[] = {
      {"wrong key", cipher, Block("0f0e0d0c0b0a09080706050403020100"), "wrong key or damaged data"},
      {"truncated", cipher.substr(0, cipher.size() - 5), kKey, "not a whole number of 16-byte"},
      {"a block short", cipher.substr(0, cipher.size() - 16), kKey, "wrong key or damaged data"},
      {"empty", "", kKey, "wrong key or damaged data"},
  };
  for (const Case& c : cases) {
    Result<std::string> plain = DecryptAes128(c.data, c.key, kIv);
    ASSERT_FALSE(plain.ok()) << c.name;
    EXPECT_NE(plain.status().message().find("the segment cannot be decrypted"), std::string::npos)
        << c.name;
    EXPECT_NE(plain.status().message().find(c.error), std::string::npos)
        << c.name << ": " << plain.status().message();
  }
}

}  // namespace
}  // namespace strandway::hopper
