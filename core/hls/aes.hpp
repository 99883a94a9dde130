#pragma once
// AES-128-CBC decryption of one whole HLS segment, PKCS#7 padding checked here.
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kolv::core {

// The plain bytes of `data`. "invalid AES key length {}" for a key other than 16 bytes; "AES
// decryption failed (wrong key?)" for data that is empty, not whole blocks, or badly padded.
Result<std::string> decrypt_aes128_segment(std::string_view data, std::string_view key,
                                           const std::array<std::uint8_t, 16>& iv);

}  // namespace kolv::core
