/*
 * Splits text into words and lines without copying: the results are views into the caller's text,
 * which must outlive them.
 */
#include "core/tools/text.hpp"

#include <cstdint>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace kolv::core::tools {

namespace {

// Decodes one code point at `i`; returns its length, or 0 for an invalid sequence.
std::size_t decode(std::string_view s, std::size_t i, char32_t& cp) {
  // Works on a copy of the index, so the caller's position moves only by the returned length.
  std::size_t next = i;
  return next_code_point(s, next, cp) ? next - i : 0;
}

}  // namespace

namespace {

// Length of the white-space code point at `i`, 0 when there is none.
std::size_t space_at(std::string_view s, std::size_t i) {
  char32_t cp = 0;
  std::size_t n = decode(s, i, cp);
  return n != 0 && is_unicode_space(cp) ? n : 0;
}

}  // namespace

std::vector<std::string_view> split_unicode_words(std::string_view text) {
  std::vector<std::string_view> words;
  std::size_t i = 0, start = 0;
  bool in_word = false;
  while (i < text.size()) {
    std::size_t n = space_at(text, i);
    if (n != 0) {
      if (in_word) words.push_back(text.substr(start, i - start));
      in_word = false;
      i += n;
    } else {
      if (!in_word) start = i;
      in_word = true;
      // One byte at a time is enough inside a word, because a UTF-8 continuation byte cannot start
      // a white-space character; invalid bytes simply stay in the word.
      ++i;
    }
  }
  if (in_word) words.push_back(text.substr(start));
  return words;
}

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t nl = text.find('\n', start);
    if (nl == std::string_view::npos) {
      // A "\r" at the end of an unterminated last line is kept.
      lines.push_back(text.substr(start));
      break;
    }
    std::string_view line = text.substr(start, nl - start);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // For "a\r\nb\n" this ends at the text's size after "b", so no empty line follows.
    start = nl + 1;
  }
  return lines;
}

}  // namespace kolv::core::tools
