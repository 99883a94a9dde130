/*
 * Encrypts a whole string in one call for the tests; the key must hold 16 bytes, since OpenSSL is
 * told no length for it.
 */
#pragma once
// AES-128-CBC with OpenSSL's own padding, as a packager encrypts HLS segments.
#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <string>

namespace kolv::test {

inline std::string aes128_cbc_encrypt(const std::string& plain, const std::string& key,
                                      const std::array<std::uint8_t, 16>& iv) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // Padding adds 1 to 16 bytes, so 16 spare are enough: 11 bytes grow to 16, and 16 grow to 32.
  // The resize at the end cuts to what was written.
  std::string out(plain.size() + 16, '\0');
  int a = 0, b = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_cbc(), nullptr, reinterpret_cast<const unsigned char*>(key.data()), iv.data());
  EVP_EncryptUpdate(ctx, reinterpret_cast<unsigned char*>(out.data()), &a,
                    reinterpret_cast<const unsigned char*>(plain.data()), static_cast<int>(plain.size()));
  EVP_EncryptFinal_ex(ctx, reinterpret_cast<unsigned char*>(out.data()) + a, &b);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(a + b));
  return out;
}

}  // namespace kolv::test
