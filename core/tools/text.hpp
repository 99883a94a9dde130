#pragma once
// Text rules the helper-tool and video-site code share: bytes from outside programs and servers
// decoded as UTF-8 with every invalid sequence replaced, and Unicode white space for trimming and
// splitting into words.
#include <string>
#include <string_view>
#include <vector>

namespace kolv::core::tools {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
std::string utf8_lossy(std::string_view bytes);

// Whether `cp` is a Unicode white-space code point (White_Space property).
bool is_unicode_space(char32_t cp);

// The text without Unicode white space at either end (the text must be valid UTF-8).
std::string_view trim_unicode(std::string_view text);

// The runs of text between runs of Unicode white space; never an empty word.
std::vector<std::string_view> split_unicode_words(std::string_view text);

// Lines split at "\n", a "\r" just before it dropped; a last line without "\n" counts, nothing after
// a final "\n" does.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace kolv::core::tools
