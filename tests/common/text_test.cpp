// The shared text helpers: lower case, Unicode white space, strict UTF-8.
#include "common/text.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/utf8.hpp"

namespace kolv {
namespace {

TEST(Text, TrimTable) {
  struct Case {
    std::string_view text;
    std::string_view trimmed;
  };
  const std::vector<Case> cases = {
      {"", ""},
      {"  a b \t\n", "a b"},
      {"\xC2\xA0x\xE3\x80\x80", "x"},             // no-break space, ideographic space
      {"\xE2\x80\xA8\xE2\x80\xA9", ""},             // line and paragraph separators
      {"\xC2\x85x\xC2\x85", "x"},                   // next line
      {"\x85x\xA0", "\x85x\xA0"},                   // stray bytes are not white space
      {"\xC0\xA0x", "\xC0\xA0x"},                   // nor an overlong space
      {"\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},           // zero-width space is not white space
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(trim_white(c.text), c.trimmed);
    EXPECT_EQ(is_blank(c.text), c.trimmed.empty());
  }
  EXPECT_EQ(ascii_lower("MaGnEt:?X\xC3\x84"), "magnet:?x\xC3\x84");
  EXPECT_TRUE(ends_with("a.TORRENT", ".TORRENT"));
  EXPECT_FALSE(ends_with("t", ".torrent"));
}

TEST(Text, CutTable) {
  struct Case {
    std::string text;
    std::size_t max;
    std::string cut;
  };
  const std::vector<Case> cases = {
      {"", 3, ""},
      {"abc", 3, "abc"},
      {"abcd", 3, "abc..."},
      {"\xE0\xA6\x95\xE0\xA6\x96\xE0\xA6\x97", 2, "\xE0\xA6\x95\xE0\xA6\x96..."},  // whole characters
      {"\xFF\xFE" "ab", 2, "\xFF\xFE..."},                                   // stray bytes count one each
      {std::string(5000, 'x'), kQuotedChars, std::string(kQuotedChars, 'x') + "..."},
  };
  for (const auto& c : cases) EXPECT_EQ(cut_text(c.text, c.max), c.cut) << c.text.substr(0, 20);
}

TEST(Text, PercentDecodeTable) {
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"a%20b", "a b"},   {"%41%6a%6A", "Ajj"}, {"100%", "100%"},   {"%4", "%4"},
      {"%zz1", "%zz1"},   {"a+b", "a+b"},       {"%%41", "%A"},     {"%E2%82%AC", "\xE2\x82\xAC"},
  };
  for (const auto& c : cases) EXPECT_EQ(percent_decode(c.in), c.out) << c.in;
  EXPECT_EQ(hex_value('f'), 15);
  EXPECT_EQ(hex_value('G'), -1);
}

TEST(Utf8, StrictTable) {
  struct Case {
    std::string_view text;
    bool valid;
  };
  const std::vector<Case> cases = {
      {"", true},
      {"ascii", true},
      {"\xE0\xA6\x95", true},          // Bengali ka
      {"\xF0\x9F\x98\x80", true},      // U+1F600
      {"\xC0\xAF", false},             // overlong
      {"\xED\xA0\x80", false},         // surrogate
      {"\xF4\x90\x80\x80", false},     // past U+10FFFF
      {"\xE0\xA6", false},             // cut short
      {"\x80", false},                 // stray continuation
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(valid_utf8(c.text), c.valid);
  }
}

}  // namespace
}  // namespace kolv
