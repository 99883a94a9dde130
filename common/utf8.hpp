#pragma once
// UTF-8 decoding and checking, strict everywhere: no overlong forms, no surrogates, nothing past
// U+10FFFF.
#include <cstddef>
#include <string_view>

namespace kolv {

// Decodes the code point that starts at `i` into `cp` and moves `i` past it; false (and nothing
// moved) for a sequence that is not valid UTF-8.
bool next_code_point(std::string_view text, std::size_t& i, char32_t& cp);

// True when the whole text is valid UTF-8 (the empty text is).
bool valid_utf8(std::string_view text);

}  // namespace kolv
