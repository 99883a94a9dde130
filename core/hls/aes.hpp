#pragma once
// AES-128-CBC decryption of HLS segments, PKCS#7 padding checked here: whole, or piece by piece as
// a segment's bytes arrive.
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "common/error.hpp"

struct evp_cipher_ctx_st;

namespace kolv::core {

// Decrypts one segment as its bytes come. Every plain byte but the last block is handed out at
// once; that block waits for finish(), which checks and strips its padding.
class Aes128CbcDecryptor {
 public:
  // "invalid AES key length {}" for a key other than 16 bytes.
  static Result<Aes128CbcDecryptor> start(std::string_view key, const std::array<std::uint8_t, 16>& iv);
  ~Aes128CbcDecryptor();
  Aes128CbcDecryptor(Aes128CbcDecryptor&&) noexcept;
  Aes128CbcDecryptor& operator=(Aes128CbcDecryptor&&) noexcept;

  // Appends the plain bytes that `data` completes to `out`.
  Status update(std::string_view data, std::string& out);
  // Appends the last block less its padding. "AES decryption failed (wrong key?)" when nothing
  // came, the bytes were not whole blocks, or the padding is wrong.
  Status finish(std::string& out);

 private:
  Aes128CbcDecryptor() = default;
  struct Free {
    void operator()(evp_cipher_ctx_st* c) const;
  };
  std::unique_ptr<evp_cipher_ctx_st, Free> ctx_;
  std::string held_;  // the latest whole plain block, not handed out yet
  std::uint64_t taken_ = 0;
};

// The plain bytes of `data`. "invalid AES key length {}" for a key other than 16 bytes; "AES
// decryption failed (wrong key?)" for data that is empty, not whole blocks, or badly padded.
Result<std::string> decrypt_aes128_segment(std::string_view data, std::string_view key,
                                           const std::array<std::uint8_t, 16>& iv);

}  // namespace kolv::core
