/*
 * Decrypts through OpenSSL with its padding handling off, holding back the newest plain block
 * until the end of the data is known. After start(), update() takes pieces that need not line up
 * with blocks, and finish() comes last, since it alone checks the total length and the padding.
 * Bytes from update() are therefore handed out before that check, and a failing finish() does not
 * take them back. decrypt_aes128_segment runs the same three steps over one buffer.
 */
#include "core/hls/aes.hpp"

#include <algorithm>

#include <fmt/core.h>
#include <openssl/evp.h>

namespace kolv::core {

namespace {
constexpr const char* kWrongKey = "AES decryption failed (wrong key?)";
constexpr std::size_t kBlock = 16;
}  // namespace

void Aes128CbcDecryptor::Free::operator()(evp_cipher_ctx_st* c) const {
  EVP_CIPHER_CTX_free(c);
}

Aes128CbcDecryptor::~Aes128CbcDecryptor() = default;
Aes128CbcDecryptor::Aes128CbcDecryptor(Aes128CbcDecryptor&&) noexcept = default;
Aes128CbcDecryptor& Aes128CbcDecryptor::operator=(Aes128CbcDecryptor&&) noexcept = default;

Result<Aes128CbcDecryptor> Aes128CbcDecryptor::start(std::string_view key,
                                                     const std::array<std::uint8_t, 16>& iv) {
  // OpenSSL gets only a pointer to the key and reads 16 bytes from it, so the length must be
  // checked first.
  if (key.size() != kBlock) return fail(fmt::format("invalid AES key length {}", key.size()));
  Aes128CbcDecryptor d;
  d.ctx_.reset(EVP_CIPHER_CTX_new());
  if (!d.ctx_) return fail(kWrongKey);
  const auto* k = reinterpret_cast<const unsigned char*>(key.data());
  if (EVP_DecryptInit_ex(d.ctx_.get(), EVP_aes_128_cbc(), nullptr, k, iv.data()) != 1) return fail(kWrongKey);
  // The padding is checked in finish(), so every failure gets the same message.
  EVP_CIPHER_CTX_set_padding(d.ctx_.get(), 0);
  return d;
}

Status Aes128CbcDecryptor::update(std::string_view data, std::string& out) {
  if (data.empty()) return {};
  taken_ += data.size();
  const std::size_t before = out.size();
  // The held block goes out ahead of the new plain bytes to keep their order. Pieces of 20 and 12
  // bytes: the first yields one block, which is held; the second releases it and holds the next.
  out.append(held_);
  held_.clear();
  // Without padding the cipher hands out every whole block it has: at most the input's length
  // plus the partial block it held from the last call.
  const std::size_t start = out.size();
  out.resize(start + data.size() + kBlock);
  int len = 0;
  if (EVP_DecryptUpdate(ctx_.get(), reinterpret_cast<unsigned char*>(out.data() + start), &len,
                        reinterpret_cast<const unsigned char*>(data.data()),
                        static_cast<int>(data.size())) != 1) {
    out.resize(before);
    return fail(kWrongKey);
  }
  out.resize(start + static_cast<std::size_t>(len));
  // The last whole block may end in padding: it waits for the end of the segment.
  const std::size_t keep = std::min(out.size() - before, kBlock);
  // `keep` counts from `before`, so bytes the caller already had in `out` are never taken back. If
  // no new block was completed, the block just appended returns to being held.
  held_.assign(out, out.size() - keep, keep);
  out.resize(out.size() - keep);
  return {};
}

Status Aes128CbcDecryptor::finish(std::string& out) {
  if (taken_ == 0 || taken_ % kBlock != 0 || held_.size() != kBlock) return fail(kWrongKey);
  unsigned char tail[kBlock];
  int len = 0;
  // With padding off and whole blocks only, the cipher has nothing left to give; any output here
  // counts as a failure.
  if (EVP_DecryptFinal_ex(ctx_.get(), tail, &len) != 1 || len != 0) return fail(kWrongKey);
  // The last byte gives the padding length, and that many bytes must all hold it. A block ending
  // in 04 04 04 04 has indexes 12 to 15 checked and yields 12 bytes; a block of sixteen 0x10 bytes
  // yields none.
  auto n = static_cast<unsigned char>(held_.back());
  if (n < 1 || n > kBlock) return fail(kWrongKey);
  for (std::size_t i = kBlock - n; i < kBlock; ++i) {
    if (static_cast<unsigned char>(held_[i]) != n) return fail(kWrongKey);
  }
  out.append(held_, 0, kBlock - n);
  held_.clear();
  return {};
}

Result<std::string> decrypt_aes128_segment(std::string_view data, std::string_view key,
                                           const std::array<std::uint8_t, 16>& iv) {
  auto d = Aes128CbcDecryptor::start(key, iv);
  if (!d) return fail(d.error());
  std::string out;
  out.reserve(data.size());
  // On failure the partial plain text goes away with `out`, so the caller sees only the error.
  if (auto st = d->update(data, out); !st) return fail(st.error());
  if (auto st = d->finish(out); !st) return fail(st.error());
  return out;
}

}  // namespace kolv::core
