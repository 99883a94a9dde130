#pragma once
// A lenient reader for JSON records that other programs (the page, older files) hand us: a record is
// an object, or an array of its values in field order; unknown keys are skipped with whatever value
// they hold; missing fields keep their defaults; a value of the wrong type or a field named twice
// rejects the whole record. Objects keep every member as written (duplicates included), so a
// repeated field can be told from a repeated unknown key.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"

namespace kolv {

struct JsonValue {
  enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };
  Kind kind = Kind::Null;
  bool boolean = false;
  std::int64_t integer = 0;        // Kind::Integer: a negative whole number
  std::uint64_t unsigned_value = 0;  // Kind::Unsigned: a non-negative whole number without fraction or exponent
  double number = 0.0;             // Kind::Float: written with a fraction or exponent, or too large for 64 bits
  std::string string;
  std::vector<JsonValue> items;                              // Kind::Array
  std::vector<std::pair<std::string, JsonValue>> members;    // Kind::Object, in written order

  bool is_number() const { return kind == Kind::Integer || kind == Kind::Unsigned || kind == Kind::Float; }
};

// Deepest nesting accepted; deeper input is refused rather than risking the stack.
inline constexpr std::size_t kJsonMaxDepth = 128;

// Parses exactly one JSON value; white space around it is allowed, any other leading or trailing
// text (a byte-order mark included) fails.
[[nodiscard]] Result<JsonValue> parse_json_value(std::string_view text);
// Converts an already parsed value (its duplicate keys are already gone); fails beyond kJsonMaxDepth.
[[nodiscard]] Result<JsonValue> to_json_value(const json& j);
[[nodiscard]] Result<JsonValue> to_json_value(const ordered_json& j);

// The fields of one record, located by name (object form) or position (array form).
class JsonFields {
 public:
  // `names` are the record's field names in order and must outlive the result (a static table);
  // `what` names the record in error texts.
  // Fails when the value is neither object nor array, an array holds more values than there are
  // fields, or an object names one field twice.
  [[nodiscard]] static Result<JsonFields> open(const JsonValue& value, std::span<const std::string_view> names,
                                 std::string_view what);

  // The value given for field `index`, or nullptr when the record leaves it out.
  const JsonValue* get(std::size_t index) const { return index < found_.size() ? found_[index] : nullptr; }
  std::string_view name(std::size_t index) const { return names_[index]; }

 private:
  std::span<const std::string_view> names_;
  std::vector<const JsonValue*> found_;
};

// Typed readers; `field` names the value in the error text. None of them accepts null.
[[nodiscard]] Result<std::uint64_t> read_json_u64(const JsonValue& v, std::string_view field);
[[nodiscard]] Result<std::uint8_t> read_json_u8(const JsonValue& v, std::string_view field);
[[nodiscard]] Result<bool> read_json_bool(const JsonValue& v, std::string_view field);
// Any JSON number.
[[nodiscard]] Result<double> read_json_number(const JsonValue& v, std::string_view field);
[[nodiscard]] Result<std::string> read_json_string(const JsonValue& v, std::string_view field);
[[nodiscard]] Result<std::vector<std::string>> read_json_string_list(const JsonValue& v, std::string_view field);

// Reads an optional field: null gives none, anything else goes through `read`.
template <class Read>
auto read_json_optional(const JsonValue& v, std::string_view field, Read read)
    -> Result<std::optional<typename decltype(read(v, field))::value_type>> {
  using T = typename decltype(read(v, field))::value_type;
  if (v.kind == JsonValue::Kind::Null) return std::optional<T>{};
  auto r = read(v, field);
  if (!r) return std::unexpected(std::move(r.error()));
  return std::optional<T>(std::move(*r));
}

// Inside a function returning Result<...>: stores the read value in `target`, or returns the
// rejection at once.
#define KOLV_JSON_READ(target, expr)                         \
  do {                                                       \
    auto kolv_read_ = (expr);                                \
    if (!kolv_read_) return std::unexpected(std::move(kolv_read_.error())); \
    (target) = std::move(*kolv_read_);                       \
  } while (0)

// The text used when a value has the wrong type: "invalid type for `{field}`: expected {expected}".
Error json_type_error(std::string_view field, std::string_view expected);

}  // namespace kolv
