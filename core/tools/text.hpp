#pragma once
// Text rules the helper-tool and video-site code share: bytes from outside programs and servers
// decoded as UTF-8 with every invalid sequence replaced, and text split into words and lines.
// Trimming is common/text's trim_white.
#include <string>
#include <string_view>
#include <vector>

#include "common/utf8.hpp"

namespace kolv::core::tools {

// The bytes as UTF-8, each invalid sequence replaced by U+FFFD.
using kolv::utf8_lossy;

// The runs of text between runs of Unicode white space; never an empty word.
std::vector<std::string_view> split_unicode_words(std::string_view text);

// Lines split at "\n", a "\r" just before it dropped; a last line without "\n" counts, nothing after
// a final "\n" does.
std::vector<std::string_view> split_lines(std::string_view text);

}  // namespace kolv::core::tools
