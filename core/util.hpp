#pragma once
// File names from untrusted text (links, server headers, torrent and page titles), kept within the
// Windows file-name rules on every system so a download list moves between machines unchanged.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "core/url.hpp"

namespace kolv::core {

// A text safe as one file name: reserved and control characters become "_", bidirectional
// controls and other invisible format characters go, outer blanks and trailing dots go, device names get a "_" in front, at most 200
// characters and few enough bytes that the name with its working-file suffix and a " (n)" stays
// within 255 bytes (a cut keeps a short extension and ends between characters). May be empty.
// Bytes that are not UTF-8 become U+FFFD. Sanitising a sanitised name gives it back unchanged.
std::string sanitize_file_name(std::string_view text);

// sanitize_file_name(text), or the fallback when that cleans to nothing ("..", blanks). Every
// outside name that becomes a path goes through here, so a path never ends at the folder itself.
std::string sanitized_or(std::string_view text, std::string_view fallback);

// sanitize_file_name(text) without the dots, blanks and underscores that lead a name beginning with
// a dot, so the name keeps its words ("../../clip" gives "clip") and never makes a hidden file.
// May be empty.
std::string visible_file_name(std::string_view text);

inline constexpr std::string_view kFallbackFileName = "download";
inline constexpr std::string_view kFallbackTorrentName = "torrent";

// The n-th numbered form of a file name, "stem (n).ext" ("name (n)" without an extension, and for a
// name whose only dot leads it). Every free name of the program is numbered this way.
std::string numbered_file_name(std::string_view name, std::uint64_t n);

// folder/name when nothing is there, else the first free "stem (n).ext". Only looks: creates nothing.
std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name);

// Whether the name ends with "." + extension, ASCII letter case ignored ("VIDEO.TS" has "ts").
bool has_extension(std::string_view name, std::string_view extension);

// The name with its last extension replaced by (or, with none, followed by) "." + extension.
std::string with_extension(std::string_view name, std::string_view extension);

// The sanitised, percent-decoded last non-empty path segment of the address, or none.
std::optional<std::string> file_name_from_url(const Url& url);

// The sanitised file name of a Content-Disposition value: the first usable "filename*=" wins,
// otherwise the last usable "filename="; none when there is no usable one.
std::optional<std::string> file_name_from_content_disposition(std::string_view value);

}  // namespace kolv::core
