/*
 * Checks segment decryption against ciphertext made here with one fixed key and IV. Properly
 * padded input comes from the shared test helper, while broken padding is built by encrypting
 * hand-made blocks without padding. Failures are compared by their full message text.
 */
#include "core/hls/aes.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "tests/core/hls/encrypt.hpp"

namespace kolv::core {
namespace {

const std::string kKey = "0123456789abcdef";
const std::array<std::uint8_t, 16> kIv = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};

std::string encrypt(const std::string& plain, const std::string& key = kKey) {
  return test::aes128_cbc_encrypt(plain, key, kIv);
}

// Encrypts whole blocks without padding, so a test can place any final byte it likes.
std::string encrypt_raw(const std::string& blocks) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  std::string out(blocks.size(), '\0');
  int a = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(kKey.data()), kIv.data());
  // With padding off, the input length must be a multiple of 16. Update then writes every block
  // itself, so no final call is needed.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &a,
                    reinterpret_cast<const unsigned char*>(blocks.data()), static_cast<int>(blocks.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

TEST(DecryptAes128, RoundTrips) {
  for (const auto& plain : {std::string(), std::string(16, 'x'), std::string("hello"), std::string(1000, 'q')}) {
    std::string enc = encrypt(plain);
    auto r = decrypt_aes128_segment(enc, kKey, kIv);
    ASSERT_TRUE(r) << plain.size();
    EXPECT_EQ(*r, plain);
  }
  // Padding always adds 1 to 16 bytes: empty text grows to one block, and a full block of 16 gains
  // a second one.
  EXPECT_EQ(encrypt("").size(), 16u);
  EXPECT_EQ(encrypt(std::string(16, 'x')).size(), 32u);
}

TEST(DecryptAes128, Failures) {
  const std::string good = encrypt("some text");
  // Valid padding ends in a byte n from 1 to 16, repeated n times. So 0 and 0x11 (17) are out of
  // range, and 02 03 03 claims three bytes of 3 but has two. The row with both key and data empty
  // shows that the key length is reported first.
  struct Case {
    const char* name;
    std::string data;
    std::string key;
    const char* message;
  } cases[] = {
      {"key 15", good, kKey.substr(0, 15), "invalid AES key length 15"},
      {"key 32", good, kKey + kKey, "invalid AES key length 32"},
      {"key 0 with empty data", "", "", "invalid AES key length 0"},
      {"empty data", "", kKey, "AES decryption failed (wrong key?)"},
      {"15 bytes", std::string(15, 'a'), kKey, "AES decryption failed (wrong key?)"},
      {"17 bytes", std::string(17, 'a'), kKey, "AES decryption failed (wrong key?)"},
      {"last byte 0", encrypt_raw(std::string(15, 'a') + '\0'), kKey, "AES decryption failed (wrong key?)"},
      {"last byte 17", encrypt_raw(std::string(15, 'a') + '\x11'), kKey, "AES decryption failed (wrong key?)"},
      {"uneven padding", encrypt_raw(std::string(13, 'a') + "\x02\x03\x03"), kKey, "AES decryption failed (wrong key?)"},
  };
  for (const auto& c : cases) {
    auto r = decrypt_aes128_segment(c.data, c.key, kIv);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(chain_text(r.error()), c.message) << c.name;
  }
}

TEST(DecryptAes128, WrongIvChangesOnlyTheFirstBlock) {
  const std::string plain(40, 'z');
  auto iv = kIv;
  // CBC XORs the IV into the first block only, so just the first byte of plaintext changes. The 40
  // bytes are padded to 48, which keeps the padding in the third block, where it stays valid and
  // decryption still succeeds.
  iv[0] ^= 0xFF;
  auto r = decrypt_aes128_segment(encrypt(plain), kKey, iv);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->size(), plain.size());
  EXPECT_NE(r->substr(0, 16), plain.substr(0, 16));
  EXPECT_EQ(r->substr(16), plain.substr(16));
}

}  // namespace
}  // namespace kolv::core
