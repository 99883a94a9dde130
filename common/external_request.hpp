#pragma once
// One download request that reaches the program from outside its window: a browser inbox file, the
// command line of a second launch, or the program's own command line.
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kolv {

// The largest message body the browser's host takes.
inline constexpr std::size_t kMaxHostMessageBytes = 4 * 1024 * 1024;
// The largest inbox file the program reads. The host writes a message's texts again with every key
// of a request, never longer than they came (trimmed, escaped no more than JSON requires), so any
// message the host takes fits; the host checks it all the same before it writes.
inline constexpr std::size_t kMaxInboxFileBytes = kMaxHostMessageBytes + 4096;

struct ExternalRequest {
  std::string url;
  std::optional<std::string> referer;
  std::optional<std::string> cookie;
  std::optional<std::string> user_agent;
  std::optional<std::string> file_name;
  std::optional<std::string> quality;
  std::optional<std::string> source;
  bool force_site = false;
  std::optional<std::string> cookies_txt;

  bool operator==(const ExternalRequest&) const = default;
};

// The page's form: the nine keys in field order, absent texts as null.
ordered_json external_request_to_json(const ExternalRequest& r);

// The inbox file's form: compact, keys in alphabetical order, absent texts as null.
std::string external_request_to_inbox_text(const ExternalRequest& r);

// Reads one request from a JSON value: keys in any order, unknown keys skipped, missing keys take
// their defaults, null allowed only for the optional texts; any other type is refused.
[[nodiscard]] Result<ExternalRequest> external_request_from_json(const json& j);

// Parses inbox file text: exactly one JSON object (white space around it allowed); a key given twice
// is refused with "duplicate field `{}`".
[[nodiscard]] Result<ExternalRequest> parse_external_request(std::string_view text);

}  // namespace kolv
