#include "common/json_fields.hpp"

namespace kolv {

Result<JsonValue> parse_json_value(std::string_view) { return fail("not ready"); }
Result<JsonValue> to_json_value(const json&) { return fail("not ready"); }
Result<JsonValue> to_json_value(const ordered_json&) { return fail("not ready"); }
Result<JsonFields> JsonFields::open(const JsonValue&, std::span<const std::string_view>, std::string_view) {
  return fail("not ready");
}
Result<std::uint64_t> read_json_u64(const JsonValue&, std::string_view) { return fail("not ready"); }
Result<std::uint8_t> read_json_u8(const JsonValue&, std::string_view) { return fail("not ready"); }
Result<bool> read_json_bool(const JsonValue&, std::string_view) { return fail("not ready"); }
Result<double> read_json_number(const JsonValue&, std::string_view) { return fail("not ready"); }
Result<std::string> read_json_string(const JsonValue&, std::string_view) { return fail("not ready"); }
Result<std::vector<std::string>> read_json_string_list(const JsonValue&, std::string_view) { return fail("not ready"); }
Error json_type_error(std::string_view, std::string_view) { return Error("not ready"); }

}  // namespace kolv
