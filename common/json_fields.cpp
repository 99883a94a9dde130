/*
 * Builds a JsonValue tree from JSON text or from an nlohmann value, then reads records out of it.
 * Text goes through TreeBuilder, which is fed by the parser's events; parsed values are copied
 * recursively by convert. Both limit nesting by kJsonMaxDepth and store non-negative integers as
 * Unsigned. JsonFields::open then pairs a record's values with its field names, and the typed
 * readers check a value's kind before giving out a copy. JsonFields keeps pointers into the tree,
 * so the tree must outlive it unchanged.
 */
#include "common/json_fields.hpp"

#include <limits>

#include <fmt/format.h>

namespace kolv {

namespace {

// Builds a JsonValue straight from the parser's events, so objects keep repeated keys and nesting
// is bounded before anything deep is built.
class TreeBuilder {
 public:
  using number_integer_t = json::number_integer_t;
  using number_unsigned_t = json::number_unsigned_t;
  using number_float_t = json::number_float_t;
  using string_t = json::string_t;
  using binary_t = json::binary_t;

  JsonValue root;
  // Set by the handlers that return false, since the parser itself reports a stop only as false.
  std::string error;

  bool null() { return put(JsonValue{}); }
  bool boolean(bool b) {
    JsonValue v;
    v.kind = JsonValue::Kind::Boolean;
    v.boolean = b;
    return put(std::move(v));
  }
  // Signed values that are not negative are stored as Unsigned, so a number has one form whichever
  // event brought it. The text -0 arrives here as 0 and is then accepted by read_json_u64.
  bool number_integer(number_integer_t n) {
    JsonValue v;
    if (n >= 0) {
      v.kind = JsonValue::Kind::Unsigned;
      v.unsigned_value = static_cast<std::uint64_t>(n);
    } else {
      v.kind = JsonValue::Kind::Integer;
      v.integer = n;
    }
    return put(std::move(v));
  }
  bool number_unsigned(number_unsigned_t n) {
    JsonValue v;
    v.kind = JsonValue::Kind::Unsigned;
    v.unsigned_value = n;
    return put(std::move(v));
  }
  bool number_float(number_float_t f, const string_t& /*text*/) {
    JsonValue v;
    v.kind = JsonValue::Kind::Float;
    v.number = f;
    return put(std::move(v));
  }
  bool string(string_t& s) {
    JsonValue v;
    v.kind = JsonValue::Kind::String;
    // The parser clears its token buffer before the next token, so the text can be taken instead
    // of copied.
    v.string = std::move(s);
    return put(std::move(v));
  }
  bool binary(binary_t& /*b*/) {
    error = "binary values are not JSON";
    return false;
  }
  bool start_object(std::size_t /*n*/) { return open(JsonValue::Kind::Object); }
  // Adds the member at once with a Null value, which slot() hands to the value that follows.
  // Earlier members are not searched, so a repeated key stays visible to JsonFields::open.
  bool key(string_t& k) {
    stack_.back()->members.emplace_back(std::move(k), JsonValue{});
    return true;
  }
  bool end_object() {
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t /*n*/) { return open(JsonValue::Kind::Array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t /*pos*/, const std::string& /*token*/, const nlohmann::detail::exception& e) {
    error = e.what();
    return false;
  }

 private:
  // The slot the next value fills: the root, the newest member of an open object, or a new item.
  JsonValue* slot() {
    if (stack_.empty()) return &root;
    JsonValue* top = stack_.back();
    // The parser reports a key before each value of an object, so there is a newest member here.
    if (top->kind == JsonValue::Kind::Object) return &top->members.back().second;
    top->items.emplace_back();
    return &top->items.back();
  }
  bool put(JsonValue v) {
    *slot() = std::move(v);
    return true;
  }
  // The limit is tested before slot() adds anything. With 128 containers open, another bracket
  // stops the parse, while a plain value still fits because put() does not count.
  bool open(JsonValue::Kind kind) {
    if (stack_.size() >= kJsonMaxDepth) {
      error = "recursion limit exceeded";
      return false;
    }
    JsonValue* s = slot();
    s->kind = kind;
    // Only the innermost open container grows, so pointers to the outer ones stay valid.
    stack_.push_back(s);
    return true;
  }

  // The open containers, outermost first. They point into root, so the builder must stay where it
  // is during a parse.
  std::vector<JsonValue*> stack_;
};

// Copies one value and, by recursion, what it holds. The root is depth 1 and plain values count
// too: 127 nested arrays may hold a number, but the innermost of 128 must be empty.
template <class J>
Result<JsonValue> convert(const J& j, std::size_t depth) {
  if (depth > kJsonMaxDepth) return fail("recursion limit exceeded");
  JsonValue v;
  switch (j.type()) {
    case J::value_t::null:
    case J::value_t::discarded:
      break;
    case J::value_t::boolean:
      v.kind = JsonValue::Kind::Boolean;
      v.boolean = j.template get<bool>();
      break;
    case J::value_t::number_integer: {
      // A json made in code from the int 5 has the signed type, though parsing the text 5 gives
      // the unsigned one; both end up as Unsigned.
      auto n = j.template get<std::int64_t>();
      if (n >= 0) {
        v.kind = JsonValue::Kind::Unsigned;
        v.unsigned_value = static_cast<std::uint64_t>(n);
      } else {
        v.kind = JsonValue::Kind::Integer;
        v.integer = n;
      }
      break;
    }
    case J::value_t::number_unsigned:
      v.kind = JsonValue::Kind::Unsigned;
      v.unsigned_value = j.template get<std::uint64_t>();
      break;
    case J::value_t::number_float:
      v.kind = JsonValue::Kind::Float;
      v.number = j.template get<double>();
      break;
    case J::value_t::string:
      v.kind = JsonValue::Kind::String;
      v.string = j.template get<std::string>();
      break;
    case J::value_t::binary:
      return fail("binary values are not JSON");
    case J::value_t::array:
      v.kind = JsonValue::Kind::Array;
      v.items.reserve(j.size());
      for (const auto& item : j) {
        auto c = convert(item, depth + 1);
        if (!c) return c;
        v.items.push_back(std::move(*c));
      }
      break;
    case J::value_t::object:
      v.kind = JsonValue::Kind::Object;
      v.members.reserve(j.size());
      // Members come in the source's own order: sorted by key for json, as inserted for
      // ordered_json.
      for (auto it = j.begin(); it != j.end(); ++it) {
        auto c = convert(it.value(), depth + 1);
        if (!c) return c;
        v.members.emplace_back(it.key(), std::move(*c));
      }
      break;
  }
  return v;
}

}  // namespace

Result<JsonValue> parse_json_value(std::string_view text) {
  if (text.starts_with(kUtf8ByteOrderMark)) return fail(kByteOrderMarkError);
  TreeBuilder builder;
  bool ok = false;
  try {
    // Syntax errors come back as false with their text in builder.error; the catch below is for
    // exceptions such as running out of memory.
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& e) {
    return fail(e.what());
  }
  if (!ok) return fail(builder.error.empty() ? std::string("invalid JSON") : builder.error);
  return std::move(builder.root);
}

Result<JsonValue> to_json_value(const json& j) { return convert(j, 1); }
Result<JsonValue> to_json_value(const ordered_json& j) { return convert(j, 1); }

Result<JsonFields> JsonFields::open(const JsonValue& value, std::span<const std::string_view> names,
                                    std::string_view what) {
  JsonFields f;
  f.names_ = names;
  // A null pointer marks a field the record leaves out. A field given as JSON null has a pointer
  // to a Null value instead, so the two can be told apart.
  f.found_.assign(names.size(), nullptr);
  if (value.kind == JsonValue::Kind::Object) {
    for (const auto& [key, v] : value.members) {
      for (std::size_t i = 0; i < names.size(); ++i) {
        // A key that matches no name falls out of the loop unrecorded, so unknown keys may repeat
        // freely.
        if (names[i] != key) continue;
        // The test is on the pointer, not the value, so {"a":null,"a":1} is refused as well when
        // `a` is a field.
        if (f.found_[i]) return fail(fmt::format("duplicate field `{}` in {}", key, what));
        f.found_[i] = &v;
        break;
      }
    }
    return f;
  }
  if (value.kind == JsonValue::Kind::Array) {
    if (value.items.size() > names.size())
      return fail(fmt::format("invalid length {} of {}: expected at most {} values", value.items.size(), what,
                              names.size()));
    // A shorter array fills the leading fields: with three names, [7,8] sets the first two and
    // leaves the third null.
    for (std::size_t i = 0; i < value.items.size(); ++i) f.found_[i] = &value.items[i];
    return f;
  }
  return fail(fmt::format("invalid type of {}: expected an object or an array", what));
}

Error json_type_error(std::string_view field, std::string_view expected) {
  return Error(fmt::format("invalid type for `{}`: expected {}", field, expected));
}

// The kind decides, not the numeric value: 5 is accepted, while 5.0 and 5e0 are Float and -5 is
// Integer, and all three are refused.
Result<std::uint64_t> read_json_u64(const JsonValue& v, std::string_view field) {
  if (v.kind != JsonValue::Kind::Unsigned) return std::unexpected(json_type_error(field, "an unsigned integer"));
  return v.unsigned_value;
}

Result<std::uint8_t> read_json_u8(const JsonValue& v, std::string_view field) {
  // The range is checked before the cast, which would otherwise wrap 256 to 0.
  if (v.kind != JsonValue::Kind::Unsigned || v.unsigned_value > std::numeric_limits<std::uint8_t>::max())
    return std::unexpected(json_type_error(field, "an integer from 0 to 255"));
  return static_cast<std::uint8_t>(v.unsigned_value);
}

Result<bool> read_json_bool(const JsonValue& v, std::string_view field) {
  if (v.kind != JsonValue::Kind::Boolean) return std::unexpected(json_type_error(field, "true or false"));
  return v.boolean;
}

Result<double> read_json_number(const JsonValue& v, std::string_view field) {
  switch (v.kind) {
    case JsonValue::Kind::Unsigned:
      // A double holds whole numbers exactly only up to 2^53; beyond that they are rounded, so
      // 9007199254740993 reads as 9007199254740992.
      return static_cast<double>(v.unsigned_value);
    case JsonValue::Kind::Integer:
      return static_cast<double>(v.integer);
    case JsonValue::Kind::Float:
      return v.number;
    default:
      return std::unexpected(json_type_error(field, "a number"));
  }
}

Result<std::string> read_json_string(const JsonValue& v, std::string_view field) {
  if (v.kind != JsonValue::Kind::String) return std::unexpected(json_type_error(field, "a string"));
  return v.string;
}

Result<std::vector<std::string>> read_json_string_list(const JsonValue& v, std::string_view field) {
  if (v.kind != JsonValue::Kind::Array) return std::unexpected(json_type_error(field, "a list of strings"));
  std::vector<std::string> out;
  out.reserve(v.items.size());
  for (const auto& item : v.items) {
    // One item of another kind, null included, refuses the whole list; an empty array gives an
    // empty list.
    if (item.kind != JsonValue::Kind::String) return std::unexpected(json_type_error(field, "a list of strings"));
    out.push_back(item.string);
  }
  return out;
}

}  // namespace kolv
