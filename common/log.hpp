#pragma once
#include <filesystem>
#include <string_view>

namespace kolv {

// Appends "<unix seconds> <message>\n" to kolv.log in `folder`, first moving a log over 1,000,000
// bytes aside to kolv.old.log. Never fails: a line that cannot be written is lost.
void write_log(const std::filesystem::path& folder, std::string_view message);

}  // namespace kolv
