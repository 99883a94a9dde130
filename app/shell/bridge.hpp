#pragma once
// The wire format between the page and the program. Page → program: a command
// {"id", "cmd", "args"}, a picker request {"id", "pick"} or a clipboard read {"id", "clipboard": "text"}. Program → page: answers and events as
// one JSON text handed to the page function window.__kolvReceive as its single argument.
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "common/json_fields.hpp"

namespace kolv::app {

// A command's answer: its value as JSON text, or its error text.
using Answer = std::expected<std::string, std::string>;

struct PickFilter {
  std::string name;
  std::vector<std::string> extensions;
};

struct PickRequest {
  bool folder = false;
  std::optional<std::string> title;
  std::optional<std::string> start;
  std::vector<PickFilter> filters;
};

struct CommandCall {
  std::int64_t id = 0;
  std::string name;
  JsonValue args;  // an object; an absent or null "args" reads as {}
};

struct PickCall {
  std::int64_t id = 0;
  PickRequest pick;
};

// A read of the clipboard's text, answered with the text ("" when it holds none).
struct ClipboardCall {
  std::int64_t id = 0;
};

using PageMessage = std::variant<CommandCall, PickCall, ClipboardCall>;

// Parses one message of the page; a message without a usable id cannot be answered and fails.
[[nodiscard]] Result<PageMessage> parse_page_message(std::string_view text);
// The id of a message that failed to parse, when it has a usable one, so the page still gets an answer.
std::optional<std::int64_t> page_message_id(std::string_view text);
// Reads a picker object ({"kind", "title", "start", "filters"}).
[[nodiscard]] Result<PickRequest> parse_pick_request(const JsonValue& v);

// {"type":"answer","id":N,"ok":true,"value":…} or {"type":"answer","id":N,"ok":false,"error":"…"}.
std::string answer_message(std::int64_t id, const Answer& answer);
// {"type":"event","event":"…","payload":…}.
std::string event_message(std::string_view event, const ordered_json& payload);
// The same around a payload that is JSON text already.
std::string event_message_text(std::string_view event, std::string_view payload_json);

// The body of the HTTP transport's command reply: {"ok":true,"value":…} or {"ok":false,"error":"…"}.
std::string http_answer_body(const Answer& answer);

// The page's own function that receives every message; called with the message as its one argument.
inline constexpr const char* kReceiveFunctionBody = "window.__kolvReceive(msg)";

}  // namespace kolv::app
