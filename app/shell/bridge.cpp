/*
 * Translates between the page's JSON messages and typed calls, and builds the JSON texts sent
 * back. An incoming text is parsed once, its id is read, and then it becomes a picker, clipboard
 * or command call. Outgoing answers and events wrap a value that is already JSON text in a small
 * envelope. The functions share no state, and bad input comes back as an error.
 */
#include "app/shell/bridge.hpp"

#include <fmt/format.h>

namespace kolv::app {

namespace {

// The result points into `obj` and is valid only as long as that value lives. Anything but an
// object has no members here, so callers can pass an unchecked value; if a key is repeated, the
// first one found wins.
const JsonValue* member(const JsonValue& obj, std::string_view key) {
  if (obj.kind != JsonValue::Kind::Object) return nullptr;
  for (const auto& [k, v] : obj.members) {
    if (k == key) return &v;
  }
  return nullptr;
}

// An absent key and an explicit null both give an empty optional; only a value of another kind is
// an error.
Result<std::optional<std::string>> optional_text(const JsonValue& obj, std::string_view key) {
  const JsonValue* v = member(obj, key);
  if (!v || v->kind == JsonValue::Kind::Null) return std::optional<std::string>();
  if (v->kind != JsonValue::Kind::String) return fail(fmt::format("`{}` must be a text or null", key));
  return std::optional<std::string>(v->string);
}

Result<std::int64_t> message_id(const JsonValue& msg) {
  const JsonValue* id = member(msg, "id");
  if (id && id->kind == JsonValue::Kind::Integer) return id->integer;
  // An integer may arrive as signed or unsigned, so both kinds are taken. The range test comes
  // before the cast: 9223372036854775807 is the largest id that fits, and one more is refused.
  if (id && id->kind == JsonValue::Kind::Unsigned &&
      id->unsigned_value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
    return static_cast<std::int64_t>(id->unsigned_value);
  return fail("message without an integer id");
}

}  // namespace

// Reads the id alone, so it can still be found in a message that parse_page_message refuses for
// another reason.
std::optional<std::int64_t> page_message_id(std::string_view text) {
  auto msg = parse_json_value(text);
  if (!msg) return std::nullopt;
  auto id = message_id(*msg);
  return id ? std::optional<std::int64_t>(*id) : std::nullopt;
}

Result<PickRequest> parse_pick_request(const JsonValue& v) {
  if (v.kind != JsonValue::Kind::Object) return fail("the picker request must be an object");
  PickRequest p;
  const JsonValue* kind = member(v, "kind");
  if (!kind || kind->kind != JsonValue::Kind::String || (kind->string != "file" && kind->string != "folder"))
    return fail("the picker kind must be \"file\" or \"folder\"");
  p.folder = kind->string == "folder";
  auto title = optional_text(v, "title");
  if (!title) return fail(title.error());
  p.title = *title;
  auto start = optional_text(v, "start");
  if (!start) return fail(start.error());
  p.start = *start;
  if (const JsonValue* filters = member(v, "filters"); filters && filters->kind != JsonValue::Kind::Null) {
    if (filters->kind != JsonValue::Kind::Array) return fail("`filters` must be a list");
    for (const auto& f : filters->items) {
      PickFilter pf;
      const JsonValue* name = member(f, "name");
      const JsonValue* exts = member(f, "extensions");
      // A filter that is not an object fails here too, because `member` finds nothing in it.
      if (!name || name->kind != JsonValue::Kind::String || !exts || exts->kind != JsonValue::Kind::Array)
        return fail("a filter needs a `name` text and an `extensions` list");
      pf.name = name->string;
      for (const auto& e : exts->items) {
        if (e.kind != JsonValue::Kind::String) return fail("filter extensions must be texts");
        pf.extensions.push_back(e.string);
      }
      p.filters.push_back(std::move(pf));
    }
  }
  return p;
}

Result<PageMessage> parse_page_message(std::string_view text) {
  auto msg = parse_json_value(text);
  if (!msg) return fail(msg.error());
  if (msg->kind != JsonValue::Kind::Object) return fail("the message must be an object");
  auto id = message_id(*msg);
  if (!id) return fail(id.error());
  // The order of these tests decides when a message carries several keys: `pick` wins over
  // `clipboard`, and `clipboard` over `cmd`. A malformed `pick` is an error and does not fall
  // through to the next.
  if (const JsonValue* pick = member(*msg, "pick")) {
    auto p = parse_pick_request(*pick);
    if (!p) return fail(p.error());
    return PageMessage(PickCall{*id, std::move(*p)});
  }
  if (const JsonValue* clipboard = member(*msg, "clipboard")) {
    if (clipboard->kind != JsonValue::Kind::String || clipboard->string != "text")
      return fail("the clipboard request must be \"text\"");
    return PageMessage(ClipboardCall{*id});
  }
  const JsonValue* cmd = member(*msg, "cmd");
  if (!cmd || cmd->kind != JsonValue::Kind::String) return fail("message without a command name");
  CommandCall call;
  call.id = *id;
  call.name = cmd->string;
  if (const JsonValue* args = member(*msg, "args"); args && args->kind != JsonValue::Kind::Null) {
    call.args = *args;
  } else {
    // Absent or null arguments become an object without members, so a command sees the same thing
    // in both cases.
    call.args.kind = JsonValue::Kind::Object;
  }
  return PageMessage(std::move(call));
}

// A success value goes in unchanged and must therefore be valid JSON, while an error is plain text
// and is quoted and escaped by dump_json. Id 7 with the value true gives
// {"type":"answer","id":7,"ok":true,"value":true}.
std::string answer_message(std::int64_t id, const Answer& answer) {
  // The value is already JSON text; only the envelope is built here.
  if (answer) return fmt::format(R"({{"type":"answer","id":{},"ok":true,"value":{}}})", id, *answer);
  return fmt::format(R"({{"type":"answer","id":{},"ok":false,"error":{}}})", id, dump_json(json(answer.error())));
}

std::string event_message(std::string_view event, const ordered_json& payload) {
  return event_message_text(event, dump_json(payload));
}

std::string event_message_text(std::string_view event, std::string_view payload_json) {
  // Only the envelope is built here: a long list is copied once, never parsed.
  const std::string name = dump_json(json(std::string(event)));
  constexpr std::string_view kHead = R"({"type":"event","event":)";
  constexpr std::string_view kPayload = R"(,"payload":)";
  std::string out;
  // The added 1 is the closing brace; with the exact size reserved, the appends need no second
  // allocation.
  out.reserve(kHead.size() + name.size() + kPayload.size() + payload_json.size() + 1);
  out.append(kHead).append(name).append(kPayload).append(payload_json).push_back('}');
  return out;
}

// The same envelope as answer_message without `type` and `id`, with the same rule that the value
// must already be JSON.
std::string http_answer_body(const Answer& answer) {
  if (answer) return fmt::format(R"({{"ok":true,"value":{}}})", *answer);
  return fmt::format(R"({{"ok":false,"error":{}}})", dump_json(json(answer.error())));
}

}  // namespace kolv::app
