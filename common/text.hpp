#pragma once
// Small text helpers every part of the program shares: ASCII lower case and Unicode white space.
#include <cstddef>
#include <string>
#include <string_view>

namespace kolv {

// The letters A to Z in lower case; every other byte as it is.
char ascii_lower(char c);
std::string ascii_lower(std::string_view text);

// True when `text` ends with `tail`.
inline bool ends_with(std::string_view text, std::string_view tail) { return text.ends_with(tail); }

// Unicode white space (the White_Space property): tab to carriage return, space, U+0085, U+00A0,
// U+1680, U+2000 to U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_space(char32_t c);

// The text without Unicode white space at both ends; bytes that are not valid UTF-8 are never
// white space.
std::string_view trim_white(std::string_view text);

// True when the text is empty or holds nothing but Unicode white space.
bool is_blank(std::string_view text);

// The value of one hexadecimal digit (either letter case), or -1 for any other byte.
int hex_value(char c);

// How much of a value from outside (a server's, a browser's) a message, a log line or an answer
// quotes: enough to recognise it, never megabytes.
inline constexpr std::size_t kQuotedChars = 200;

// The first `max_chars` characters of the text (a byte that is not UTF-8 counts as one character and
// stays as it is), followed by "..." when the text was longer.
std::string cut_text(std::string_view text, std::size_t max_chars = kQuotedChars);

// "%XX" becomes its byte; a "%" without two hex digits after it stays as it is. "+" stays "+".
std::string percent_decode(std::string_view text);

}  // namespace kolv
