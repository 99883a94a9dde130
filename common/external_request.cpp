#include "common/external_request.hpp"

#include <algorithm>
#include <array>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "common/json_fields.hpp"

namespace kolv {

namespace {

const char* json_kind(const json& v) {
  switch (v.type()) {
    case json::value_t::null: return "null";
    case json::value_t::boolean: return "boolean";
    case json::value_t::string: return "string";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned: return "integer";
    case json::value_t::number_float: return "floating point";
    case json::value_t::array: return "sequence";
    case json::value_t::object: return "map";
    default: return "value";
  }
}

Status read_text(const json& obj, const char* key, std::string& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_string()) return fail(fmt::format("invalid type: {}, expected a string for field `{}`", json_kind(*it), key));
  out = it->get<std::string>();
  return {};
}

Status read_optional_text(const json& obj, const char* key, std::optional<std::string>& out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return {};
  if (!it->is_string()) return fail(fmt::format("invalid type: {}, expected a string for field `{}`", json_kind(*it), key));
  out = it->get<std::string>();
  return {};
}

Status read_flag(const json& obj, const char* key, bool& out) {
  auto it = obj.find(key);
  if (it == obj.end()) return {};
  if (!it->is_boolean()) return fail(fmt::format("invalid type: {}, expected a boolean for field `{}`", json_kind(*it), key));
  out = it->get<bool>();
  return {};
}

// "line L, column C" of the byte at 1-based offset `byte` (the parser's count).
std::string text_position(std::string_view text, std::size_t byte) {
  const std::size_t end = std::min(byte, text.size());
  std::size_t line = 1;
  std::size_t column = 0;
  for (std::size_t i = 0; i < end; ++i) {
    if (text[i] == '\n') {
      ++line;
      column = 0;
    } else {
      ++column;
    }
  }
  return fmt::format("line {}, column {}", line, column);
}

template <class J>
J optional_json(const std::optional<std::string>& v) {
  return v ? J(*v) : J(nullptr);
}

}  // namespace

ordered_json external_request_to_json(const ExternalRequest& r) {
  ordered_json j = ordered_json::object();
  j["url"] = r.url;
  j["referer"] = optional_json<ordered_json>(r.referer);
  j["cookie"] = optional_json<ordered_json>(r.cookie);
  j["user_agent"] = optional_json<ordered_json>(r.user_agent);
  j["file_name"] = optional_json<ordered_json>(r.file_name);
  j["quality"] = optional_json<ordered_json>(r.quality);
  j["source"] = optional_json<ordered_json>(r.source);
  j["force_site"] = r.force_site;
  j["cookies_txt"] = optional_json<ordered_json>(r.cookies_txt);
  return j;
}

std::string external_request_to_inbox_text(const ExternalRequest& r) {
  // The same keys as the page's form; plain json writes them sorted.
  return dump_json(json(external_request_to_json(r)));
}

Result<ExternalRequest> external_request_from_json(const json& j) {
  if (!j.is_object()) return fail(fmt::format("invalid type: {}, expected struct ExternalRequest", json_kind(j)));
  ExternalRequest r;
  for (Status s : {read_text(j, "url", r.url), read_optional_text(j, "referer", r.referer),
                   read_optional_text(j, "cookie", r.cookie), read_optional_text(j, "user_agent", r.user_agent),
                   read_optional_text(j, "file_name", r.file_name), read_optional_text(j, "quality", r.quality),
                   read_optional_text(j, "source", r.source), read_flag(j, "force_site", r.force_site),
                   read_optional_text(j, "cookies_txt", r.cookies_txt)}) {
    if (!s) return fail(s.error());
  }
  return r;
}

Result<ExternalRequest> parse_external_request(std::string_view text) {
  static constexpr std::array<std::string_view, 9> kKeys = {"url",    "referer", "cookie",     "user_agent", "file_name",
                                                             "quality", "source", "force_site", "cookies_txt"};
  // Nesting deeper than this is refused before it is built, as the other readers do.
  struct TooDeep {};
  std::optional<std::string> duplicate;
  std::set<std::string> seen;
  json::parser_callback_t cb = [&](int depth, json::parse_event_t ev, json& parsed) {
    switch (ev) {
      case json::parse_event_t::object_start:
      case json::parse_event_t::array_start:
        if (static_cast<std::size_t>(depth) >= kJsonMaxDepth) throw TooDeep{};
        break;
      case json::parse_event_t::key:
        // Only the request's own keys count; an unknown key, given once or many times, is skipped
        // with whatever it holds.
        if (depth == 1) {
          const auto& key = parsed.get_ref<const std::string&>();
          const bool known = std::find(kKeys.begin(), kKeys.end(), key) != kKeys.end();
          if (known && !seen.insert(key).second && !duplicate) duplicate = key;
        }
        break;
      default: break;
    }
    return true;
  };
  // The reader would skip a byte-order mark; the file must hold nothing but white space around
  // its object.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("byte-order mark before the value at line 1, column 1");
  json j;
  try {
    j = json::parse(text.begin(), text.end(), cb);
  } catch (const TooDeep&) {
    return fail("recursion limit exceeded");
  } catch (const json::parse_error& e) {
    // The library's own message quotes the text it read last, which may be a cookie: give only
    // the place where reading stopped.
    return fail(fmt::format("syntax error at {}", text_position(text, e.byte)));
  } catch (const std::exception&) {
    return fail("invalid JSON");
  }
  if (duplicate) return fail(fmt::format("duplicate field `{}`", *duplicate));
  return external_request_from_json(j);
}

}  // namespace kolv
