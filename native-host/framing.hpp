#pragma once
// The browser's native-messaging frames: a 4-byte little-endian length, then that many bytes of
// UTF-8 JSON. Incoming bodies are 1 to 4 MiB; outgoing ones are the host's small replies.
#include <cstdint>
#include <string>
#include <variant>

#include "common/error.hpp"
#include "common/external_request.hpp"
#include "common/json.hpp"

namespace kolv::host {

inline constexpr std::uint32_t kMaxMessageBytes = kMaxHostMessageBytes;
inline constexpr int kMaxNestingDepth = 128;

// The input ended between two frames (or inside the four length bytes): the browser hung up.
struct EndOfInput {};
// Something wrong with the input; the text goes back to the browser once, then the host ends.
struct InputFault {
  std::string text;
};

using Incoming = std::variant<json, EndOfInput, InputFault>;

// Reads one frame from `fd` and parses its body. Blocks until the frame is complete.
Incoming read_message(int fd);

// Parses one message body: one JSON value with optional white space around it, the last of two
// equal keys winning, at most 128 levels of nesting. The error is the reader's description with
// the line and column where it stopped.
Result<json> parse_message(std::string_view body);

// Writes `value` as one frame of compact JSON to `fd` (all of it, or the first error).
Status write_message(int fd, const json& value);

}  // namespace kolv::host
