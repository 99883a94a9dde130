#pragma once
// JSON helpers shared by every reader and writer of the system's files and messages.
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "common/error.hpp"

namespace kolv {

using json = nlohmann::json;
using ordered_json = nlohmann::ordered_json;

// Serialises without ever throwing: invalid UTF-8 (Linux paths may hold any bytes) becomes U+FFFD.
// indent < 0 gives the compact form.
std::string dump_json(const json& j, int indent = -1);
std::string dump_json(const ordered_json& j, int indent = -1);

// A byte-order mark is not white space: text that starts with one is not JSON (the parser would
// otherwise skip it silently).
inline constexpr std::string_view kUtf8ByteOrderMark = "\xEF\xBB\xBF";
inline constexpr const char* kByteOrderMarkError = "byte-order mark before the JSON value";

// Parses one JSON value; trailing text and a leading byte-order mark fail. With `reject_duplicates`,
// an object that names a key twice fails the whole parse (nlohmann would silently keep the last one).
[[nodiscard]] Result<json> parse_json(std::string_view text, bool reject_duplicates = true);
[[nodiscard]] Result<ordered_json> parse_ordered_json(std::string_view text, bool reject_duplicates = true);

}  // namespace kolv
