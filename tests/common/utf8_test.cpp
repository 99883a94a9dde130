// Reading UTF-8 from outside: strict checks and the lossy reading.
#include "common/utf8.hpp"

#include <gtest/gtest.h>

namespace kolv {
namespace {

// Every ill-formed sequence is one U+FFFD: a lead byte with as many fitting continuation bytes as
// it could take, or any other stray byte on its own.
TEST(Utf8Lossy, EachInvalidSequenceIsOneReplacement) {
  const std::string R = "\xEF\xBF\xBD";
  const struct {
    std::string in, want;
  } cases[] = {
      {"plain", "plain"},
      {"h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80", "h\xC3\xA9llo \xE2\x82\xAC \xF0\x9F\x98\x80"},
      {"a\x80!", "a" + R + "!"},
      {"\x80\x80", R + R},
      {"\xBF\xBF\xBF", R + R + R},
      {"\xE2\x82", R},  // a cut three-byte sequence
      {"\xE2\x82x", R + "x"},
      {"\xF0\x9F\x98", R},                  // a cut four-byte sequence
      {"\xF0\x80\x80\x80", R + R + R + R},  // overlong: F0 takes no 80
      {"\xE0\x80\xAF", R + R + R},          // overlong: E0 takes no 80
      {"\xED\xA0\x80", R + R + R},          // a UTF-16 surrogate
      {"\xF4\x90\x80\x80", R + R + R + R},  // beyond U+10FFFF
      {"\xC0\xAF", R + R},
      {"\xFF", R},
      {"\xC3", R},
      {"\xC3\xC3\xA9", R + "\xC3\xA9"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(utf8_lossy(c.in), c.want) << c.in;
    // The code points read the same way.
    std::u32string want;
    std::size_t i = 0;
    char32_t cp = 0;
    while (next_code_point(c.want, i, cp)) want.push_back(cp);
    EXPECT_EQ(decode_utf8_lossy(c.in), want) << c.in;
  }
}

}  // namespace
}  // namespace kolv
