#pragma once
// The head of an HTTP answer as libcurl hands it over, one line per header callback: the status of
// the latest answer of a redirect chain, its fields, and the moment the final answer's head is
// complete. The probe, the single stream and the range workers all judge an answer from here.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kolv::core {

class ResponseHead {
 public:
  // Takes one header line (with its line break). Returns true exactly once: when the line ends the
  // head of the final answer, that is an answer of status 200 or above that is not a redirect
  // libcurl follows (a 3xx with a Location). Interim 1xx heads and followed redirects start over.
  bool feed(std::string_view line);

  bool complete() const { return complete_; }
  // The status of the latest status line; 0 before the first one.
  long status() const { return status_; }
  // The value of a field of the latest answer (name in lower case), blanks around it removed; the
  // last one when the field came more than once.
  const std::string* header(std::string_view lower_name) const;
  // The field's value when every byte of it is visible ASCII or a tab; none otherwise.
  std::optional<std::string> visible_header(std::string_view lower_name) const;

 private:
  long status_ = 0;
  bool complete_ = false;
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct ContentRange {
  std::uint64_t first = 0;             // first byte sent
  std::uint64_t last = 0;              // last byte sent (inclusive)
  std::optional<std::uint64_t> total;  // none for "*"
};

// "bytes 100-199/1000" (unit in any letter case, "=" accepted in place of the blank); none when the
// value does not describe a byte range.
std::optional<ContentRange> parse_content_range(std::string_view value);

}  // namespace kolv::core
