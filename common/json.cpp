/*
 * Writes JSON values as text and parses text into either nlohmann type, sorted or ordered. Both
 * parsers share one template that refuses a byte-order mark, can watch the parser's events for
 * repeated keys, and turns parser exceptions into a failed Result.
 */
#include "common/json.hpp"

#include <set>
#include <vector>

namespace kolv {

std::string dump_json(const json& j, int indent) {
  return j.dump(indent, ' ', false, json::error_handler_t::replace);
}

std::string dump_json(const ordered_json& j, int indent) {
  return j.dump(indent, ' ', false, ordered_json::error_handler_t::replace);
}

namespace {

template <class J>
Result<J> parse_impl(std::string_view text, bool reject_duplicates) {
  if (text.starts_with(kUtf8ByteOrderMark)) return fail(kByteOrderMarkError);
  bool duplicate = false;
  std::vector<std::set<std::string>> keys;  // one set per open object
  typename J::parser_callback_t cb = [&](int /*depth*/, typename J::parse_event_t ev, J& parsed) {
    using E = typename J::parse_event_t;
    switch (ev) {
      case E::object_start:
        keys.emplace_back();
        break;
      case E::object_end:
        if (!keys.empty()) keys.pop_back();
        break;
      case E::key:
        // Only the innermost object's set is consulted, so {"a":{"a":1}} passes while
        // {"a":1,"a":2} raises the flag.
        if (!keys.empty() && !keys.back().insert(parsed.template get<std::string>()).second) duplicate = true;
        break;
      default:
        break;
    }
    // Keeps every value; a duplicate is only noted, so a syntax error later in the text is the one
    // reported.
    return true;
  };
  try {
    J j = reject_duplicates ? J::parse(text.begin(), text.end(), cb) : J::parse(text.begin(), text.end());
    if (duplicate) return fail("duplicate key in JSON object");
    return j;
  } catch (const std::exception& e) {
    return fail(e.what());
  }
}

}  // namespace

Result<json> parse_json(std::string_view text, bool reject_duplicates) {
  return parse_impl<json>(text, reject_duplicates);
}

Result<ordered_json> parse_ordered_json(std::string_view text, bool reject_duplicates) {
  return parse_impl<ordered_json>(text, reject_duplicates);
}

}  // namespace kolv
