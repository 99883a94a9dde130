/*
 * Byte-wise ASCII helpers beside trimming and cutting that step by whole code points; malformed
 * input never makes them fail. Where next_code_point refuses a sequence, trim_white stops and
 * cut_text steps over one byte. No state is kept, and trim_white returns a view into the caller's
 * bytes, which must outlive it.
 */
#include "common/text.hpp"

#include "common/utf8.hpp"

namespace kolv {

char ascii_lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string ascii_lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = ascii_lower(c);
  return out;
}

bool is_unicode_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

std::string cut_text(std::string_view text, std::size_t max_chars) {
  std::size_t at = 0;
  for (std::size_t chars = 0; chars < max_chars && at < text.size(); ++chars) {
    char32_t cp = 0;
    // A refused sequence leaves `at` unmoved, so this step counts the byte as one character and
    // keeps the loop going.
    if (!next_code_point(text, at, cp)) ++at;
  }
  // With max_chars 3, "abc" comes back whole and "abcd" becomes "abc...", three bytes longer than
  // the cut.
  if (at >= text.size()) return std::string(text);
  return std::string(text.substr(0, at)) + "...";
}

std::string_view trim_white(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    std::size_t next = begin;
    char32_t cp = 0;
    if (!next_code_point(text, next, cp) || !is_unicode_space(cp)) break;
    begin = next;
  }
  std::size_t end = text.size();
  while (end > begin) {
    // The last code point starts at most four bytes back, at a byte that is not a continuation.
    std::size_t start = end - 1;
    while (start > begin && end - start < 4 && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    std::size_t next = start;
    char32_t cp = 0;
    // `next != end` catches a space followed by a stray 0x80: the space decodes, but the stray
    // byte remains after it, so trimming stops.
    if (!next_code_point(text, next, cp) || next != end || !is_unicode_space(cp)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

bool is_blank(std::string_view text) { return trim_white(text).empty(); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string percent_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%' && i + 2 < text.size()) {
      const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
      if (hi >= 0 && lo >= 0) {
        // "%41" gives 4 * 16 + 1 = 65, "A". Skipping both digits means decoding happens once:
        // "%2541" becomes "%41".
        out += static_cast<char>(hi * 16 + lo);
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

}  // namespace kolv
