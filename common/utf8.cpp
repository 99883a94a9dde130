/*
 * One strict decoder, next_code_point, carries everything here: validation stops at its first
 * refusal, while the two lossy readers put U+FFFD there and go on. They rely on a refusal leaving
 * the index in place, so that ill_formed_length can measure the bad sequence from its lead byte.
 */
#include "common/utf8.hpp"

namespace kolv {

bool next_code_point(std::string_view s, std::size_t& i, char32_t& cp) {
  if (i >= s.size()) return false;
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    cp = c;
    ++i;
    return true;
  }
  std::size_t extra = 0;
  char32_t value = 0;
  char32_t least = 0;
  if ((c & 0xE0) == 0xC0) {
    // `least` is the smallest value that needs this length; C0 AF would decode to 0x2F, below
    // 0x80, and is refused as overlong.
    extra = 1, value = c & 0x1F, least = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    extra = 2, value = c & 0x0F, least = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    extra = 3, value = c & 0x07, least = 0x10000;
  } else {
    return false;
  }
  // `i` is below the size here, so the subtraction cannot wrap; a sequence cut off by the end is
  // refused before its bytes are read.
  if (s.size() - i <= extra) return false;
  for (std::size_t k = 1; k <= extra; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return false;
    // For E2 82 AC the value goes 0x2, 0x82, 0x20AC.
    value = (value << 6) | (d & 0x3F);
  }
  if (value < least || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return false;
  cp = value;
  i += extra + 1;
  return true;
}

bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  char32_t cp = 0;
  while (i < s.size())
    if (!next_code_point(s, i, cp)) return false;
  return true;
}

namespace {

// The length of the ill-formed sequence at `i`: its lead byte and the continuation bytes that still
// fit that lead, or the single stray byte.
std::size_t ill_formed_length(std::string_view s, std::size_t i) {
  const auto c = static_cast<unsigned char>(s[i]);
  std::size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;  // the range of the second byte
  // C0, C1 and F5 upwards can start no valid sequence, so they count as single stray bytes.
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    // These narrowed ranges keep out overlong forms, surrogates and values past U+10FFFF at the
    // second byte: ED A0 80 therefore counts as three sequences of one byte.
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 1;
  }
  std::size_t n = 1;
  while (n <= need && i + n < s.size()) {
    const auto d = static_cast<unsigned char>(s[i + n]);
    const bool fits = n == 1 ? (d >= lo && d <= hi) : (d & 0xC0) == 0x80;
    if (!fits) break;
    ++n;
  }
  return n;
}

}  // namespace

std::string utf8_lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    std::size_t next = i;
    char32_t cp = 0;
    if (next_code_point(bytes, next, cp)) {
      out.append(bytes.substr(i, next - i));
    } else {
      // U+FFFD in UTF-8. One stray byte becomes three, so the output can outgrow the reserved
      // size.
      out += "\xEF\xBF\xBD";
      next = i + ill_formed_length(bytes, i);
    }
    i = next;
  }
  return out;
}

std::u32string decode_utf8_lossy(std::string_view bytes) {
  std::u32string out;
  out.reserve(bytes.size());
  std::size_t i = 0;
  while (i < bytes.size()) {
    char32_t cp = 0;
    if (!next_code_point(bytes, i, cp)) {
      cp = 0xFFFD;
      // The length is at least 1, so the loop always advances.
      i += ill_formed_length(bytes, i);
    }
    out.push_back(cp);
  }
  return out;
}

}  // namespace kolv
