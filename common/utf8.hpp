#pragma once
// UTF-8 decoding and checking, strict everywhere: no overlong forms, no surrogates, nothing past
// U+10FFFF.
#include <cstddef>
#include <string>
#include <string_view>

namespace kolv {

// Decodes the code point that starts at `i` into `cp` and moves `i` past it; false (and nothing
// moved) for a sequence that is not valid UTF-8.
bool next_code_point(std::string_view text, std::size_t& i, char32_t& cp);

// True when the whole text is valid UTF-8 (the empty text is).
bool valid_utf8(std::string_view text);

// Bytes from outside (programs, servers, file names) read as UTF-8, every ill-formed sequence
// replaced by one U+FFFD: a lead byte with the continuation bytes that still fit it (so a cut
// sequence counts once), or a stray byte on its own.
std::string utf8_lossy(std::string_view bytes);

// The same reading as code points.
std::u32string decode_utf8_lossy(std::string_view bytes);

}  // namespace kolv
