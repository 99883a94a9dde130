#include "core/hls/aes.hpp"

#include <memory>

#include <fmt/core.h>
#include <openssl/evp.h>

namespace kolv::core {

namespace {
struct CipherFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
constexpr const char* kWrongKey = "AES decryption failed (wrong key?)";
}  // namespace

Result<std::string> decrypt_aes128_segment(std::string_view data, std::string_view key,
                                           const std::array<std::uint8_t, 16>& iv) {
  if (key.size() != 16) return fail(fmt::format("invalid AES key length {}", key.size()));
  if (data.empty() || data.size() % 16 != 0) return fail(kWrongKey);
  std::unique_ptr<EVP_CIPHER_CTX, CipherFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return fail(kWrongKey);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_128_cbc(), nullptr, k, iv.data()) != 1) return fail(kWrongKey);
  // The padding is checked below, so every failure gets the same message.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  std::string out(data.size(), '\0');
  int len = 0;
  if (EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len,
                        reinterpret_cast<const unsigned char*>(data.data()), static_cast<int>(data.size())) != 1)
    return fail(kWrongKey);
  int tail = 0;
  if (EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char*>(out.data()) + len, &tail) != 1)
    return fail(kWrongKey);
  auto n = static_cast<unsigned char>(out.back());
  if (n < 1 || n > 16) return fail(kWrongKey);
  for (std::size_t i = out.size() - n; i < out.size(); ++i) {
    if (static_cast<unsigned char>(out[i]) != n) return fail(kWrongKey);
  }
  out.resize(out.size() - n);
  return out;
}

}  // namespace kolv::core
