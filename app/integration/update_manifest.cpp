#include "app/integration/update_manifest.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "common/text.hpp"

namespace kolv::app {
namespace {

// Deeper nesting than this is refused rather than risking the stack.
constexpr int kMaxDepth = 128;

bool is_digit(char c) {
  return c >= '0' && c <= '9';
}

void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// A text shown inside an error: quoted, with quotes, backslashes and control characters escaped.
std::string quoted(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F)
          out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(c));
        else
          out += c;
    }
  }
  return out + "\"";
}

struct Number {
  enum class Kind { Unsigned, Signed, Float } kind = Kind::Unsigned;
  std::uint64_t u = 0;
  std::int64_t i = 0;
  double f = 0;

  // How a value of the wrong type is named in an error.
  std::string describe() const {
    switch (kind) {
      case Kind::Unsigned:
        return fmt::format("integer `{}`", u);
      case Kind::Signed:
        return fmt::format("integer `{}`", i);
      case Kind::Float:
        break;
    }
    std::string text = fmt::format("{}", f);
    if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
    return fmt::format("floating point `{}`", text);
  }
};

class Reader {
 public:
  explicit Reader(std::string_view text) : s_(text) {}

  Result<std::map<std::string, ManifestEntry>> manifest() {
    auto c = peek();
    if (!c) return fail(peek_error("EOF while parsing a value"));
    if (*c != '{') return fail(wrong_type("a map"));
    if (auto s = enter(); !s) return fail(s.error());
    std::map<std::string, ManifestEntry> out;
    for (bool first = true;; first = false) {
      auto key = next_key(first);
      if (!key) return fail(key.error());
      if (!*key) break;
      if (out.contains(**key)) return fail(error(fmt::format("duplicate field `{}`", cut_text(**key))));
      if (auto s = colon(); !s) return fail(s.error());
      auto entry = read_entry();
      if (!entry) return fail(entry.error());
      out.emplace(std::move(**key), std::move(*entry));
    }
    --depth_;
    if (peek()) return fail(peek_error("trailing characters"));
    return out;
  }

 private:
  // The place of an error: `index` bytes read; the column counts the bytes read on its line.
  Error at(std::size_t index, std::string_view message) const {
    const std::string_view before = s_.substr(0, index);
    const std::size_t newline = before.rfind('\n');
    const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
    return Error(fmt::format("{} at line {} column {}", message, line, index - line_start));
  }
  // At what has been read so far.
  Error error(std::string_view message) const { return at(i_, message); }
  // At the character that could not be taken.
  Error peek_error(std::string_view message) const { return at(std::min(s_.size(), i_ + 1), message); }

  // Skips white space; the next character, none at the end.
  std::optional<char> peek() {
    while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\n' || s_[i_] == '\t' || s_[i_] == '\r')) ++i_;
    if (i_ >= s_.size()) return std::nullopt;
    return s_[i_];
  }

  // Takes the opening bracket of an object or list.
  Status enter() {
    if (++depth_ >= kMaxDepth) return fail(peek_error("recursion limit exceeded"));
    ++i_;
    return {};
  }

  // The next key of an object (after its "{"), none at its end.
  Result<std::optional<std::string>> next_key(bool first) {
    auto c = peek();
    if (!c) return fail(peek_error("EOF while parsing an object"));
    if (*c == '}') {
      ++i_;
      return std::optional<std::string>();
    }
    if (!first) {
      if (*c != ',') return fail(peek_error("expected `,` or `}`"));
      ++i_;
      c = peek();
      if (c == '}') return fail(peek_error("trailing comma"));
    }
    if (!c) return fail(peek_error("EOF while parsing a value"));
    if (*c != '"') return fail(peek_error("key must be a string"));
    ++i_;
    auto key = string_body();
    if (!key) return fail(key.error());
    return std::optional<std::string>(std::move(*key));
  }

  Status colon() {
    auto c = peek();
    if (!c) return fail(peek_error("EOF while parsing an object"));
    if (*c != ':') return fail(peek_error("expected `:`"));
    ++i_;
    return {};
  }

  Result<ManifestEntry> read_entry() {
    auto c = peek();
    if (!c) return fail(peek_error("EOF while parsing a value"));
    if (*c != '{') return fail(wrong_type("struct Entry"));
    if (auto s = enter(); !s) return fail(s.error());
    ManifestEntry entry;
    bool seen[4] = {false, false, false, false};
    static constexpr std::string_view kFields[4] = {"version", "url", "sha256", "size"};
    for (bool first = true;; first = false) {
      auto key = next_key(first);
      if (!key) return fail(key.error());
      if (!*key) break;
      const auto field = std::find(std::begin(kFields), std::end(kFields), **key) - std::begin(kFields);
      if (field < 4 && seen[field]) return fail(error(fmt::format("duplicate field `{}`", kFields[field])));
      if (auto s = colon(); !s) return fail(s.error());
      Status s;
      switch (field) {
        case 0:
          s = string_value(entry.version);
          break;
        case 1:
          s = string_value(entry.url);
          break;
        case 2:
          s = string_value(entry.sha256);
          break;
        case 3:
          s = u64_value(entry.size);
          break;
        default:
          s = skip_value();
          break;
      }
      if (!s) return fail(s.error());
      if (field < 4) seen[field] = true;
    }
    --depth_;
    if (!seen[0]) return fail(error("missing field `version`"));
    if (!seen[1]) return fail(error("missing field `url`"));
    return entry;
  }

  Status string_value(std::string& out) {
    auto c = peek();
    if (!c) return fail(peek_error("EOF while parsing a value"));
    if (*c != '"') return fail(wrong_type("a string"));
    ++i_;
    auto s = string_body();
    if (!s) return fail(s.error());
    out = std::move(*s);
    return {};
  }

  Status u64_value(std::uint64_t& out) {
    auto c = peek();
    if (!c) return fail(peek_error("EOF while parsing a value"));
    if (*c != '-' && !is_digit(*c)) return fail(wrong_type("u64"));
    auto n = number();
    if (!n) return fail(n.error());
    if (n->kind == Number::Kind::Signed)
      return fail(error(fmt::format("invalid value: {}, expected u64", n->describe())));
    if (n->kind == Number::Kind::Float)
      return fail(error(fmt::format("invalid type: {}, expected u64", n->describe())));
    out = n->u;
    return {};
  }

  // "invalid type: {what is there}, expected {expected}", after reading a plain value that is there.
  Error wrong_type(std::string_view expected) {
    auto found = describe_value();
    if (!found) return found.error();
    return error(fmt::format("invalid type: {}, expected {}", *found, expected));
  }

  Result<std::string> describe_value() {
    switch (s_[i_]) {
      case 'n':
        ++i_;
        if (auto s = ident("ull"); !s) return fail(s.error());
        return std::string("null");
      case 't':
        ++i_;
        if (auto s = ident("rue"); !s) return fail(s.error());
        return std::string("boolean `true`");
      case 'f':
        ++i_;
        if (auto s = ident("alse"); !s) return fail(s.error());
        return std::string("boolean `false`");
      case '"': {
        ++i_;
        auto s = string_body();
        if (!s) return fail(s.error());
        return "string " + quoted(cut_text(*s));
      }
      case '[':
        return std::string("sequence");
      case '{':
        return std::string("map");
      default:
        if (s_[i_] == '-' || is_digit(s_[i_])) {
          auto n = number();
          if (!n) return fail(n.error());
          return n->describe();
        }
        return fail(peek_error("expected value"));
    }
  }

  // A value nobody reads, checked all the same.
  Status skip_value() {
    auto c = peek();
    if (!c) return fail(peek_error("EOF while parsing a value"));
    switch (*c) {
      case '[': {
        if (auto s = enter(); !s) return s;
        for (bool first = true;; first = false) {
          auto d = peek();
          if (!d) return fail(peek_error("EOF while parsing a list"));
          if (*d == ']') {
            ++i_;
            break;
          }
          if (!first) {
            if (*d != ',') return fail(peek_error("expected `,` or `]`"));
            ++i_;
            if (peek() == ']') return fail(peek_error("trailing comma"));
          }
          if (auto s = skip_value(); !s) return s;
        }
        --depth_;
        return {};
      }
      case '{': {
        if (auto s = enter(); !s) return s;
        for (bool first = true;; first = false) {
          auto key = next_key(first);
          if (!key) return fail(key.error());
          if (!*key) break;
          if (auto s = colon(); !s) return s;
          if (auto s = skip_value(); !s) return s;
        }
        --depth_;
        return {};
      }
      default: {
        auto found = describe_value();
        if (!found) return fail(found.error());
        return {};
      }
    }
  }

  // The rest of a literal whose first letter has been read.
  Status ident(std::string_view rest) {
    for (char expected : rest) {
      if (i_ >= s_.size()) return fail(error("EOF while parsing a value"));
      if (s_[i_++] != expected) return fail(error("expected ident"));
    }
    return {};
  }

  // A string's characters after its opening quote, through its closing quote.
  Result<std::string> string_body() {
    std::string out;
    while (true) {
      if (i_ >= s_.size()) return fail(error("EOF while parsing a string"));
      const char c = s_[i_++];
      if (c == '"') return out;
      if (static_cast<unsigned char>(c) < 0x20)
        return fail(error("control character (\\u0000-\\u001F) found while parsing a string"));
      if (c != '\\') {
        out += c;
        continue;
      }
      if (i_ >= s_.size()) return fail(error("EOF while parsing a string"));
      switch (s_[i_++]) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto cp = hex4();
          if (!cp) return fail(cp.error());
          std::uint32_t code = *cp;
          if (code >= 0xDC00 && code <= 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
          if (code >= 0xD800 && code <= 0xDBFF) {
            if (i_ + 1 >= s_.size() || s_[i_] != '\\' || s_[i_ + 1] != 'u')
              return fail(error("unexpected end of hex escape"));
            i_ += 2;
            auto low = hex4();
            if (!low) return fail(low.error());
            if (*low < 0xDC00 || *low > 0xDFFF) return fail(error("lone leading surrogate in hex escape"));
            code = 0x10000 + ((code - 0xD800) << 10) + (*low - 0xDC00);
          }
          append_utf8(out, code);
          break;
        }
        default:
          return fail(error("invalid escape"));
      }
    }
  }

  Result<std::uint32_t> hex4() {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      if (i_ >= s_.size()) return fail(error("EOF while parsing a string"));
      const char c = s_[i_++];
      int d = c >= '0' && c <= '9'   ? c - '0'
              : c >= 'a' && c <= 'f' ? c - 'a' + 10
              : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                     : -1;
      if (d < 0) return fail(error("invalid escape"));
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  }

  Result<Number> number() {
    const std::size_t start = i_;
    const bool negative = s_[i_] == '-';
    if (negative) ++i_;
    if (i_ >= s_.size()) return fail(error("EOF while parsing a value"));
    if (s_[i_] == '0') {
      ++i_;
      if (i_ < s_.size() && is_digit(s_[i_])) return fail(peek_error("invalid number"));
    } else if (is_digit(s_[i_])) {
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
    } else {
      ++i_;
      return fail(error("invalid number"));
    }
    const std::size_t digits_end = i_;
    bool is_float = false;
    auto digits = [&]() -> Status {
      if (i_ >= s_.size()) return fail(error("EOF while parsing a value"));
      if (!is_digit(s_[i_])) {
        ++i_;
        return fail(error("invalid number"));
      }
      while (i_ < s_.size() && is_digit(s_[i_])) ++i_;
      return {};
    };
    if (i_ < s_.size() && s_[i_] == '.') {
      ++i_;
      is_float = true;
      if (auto s = digits(); !s) return fail(s.error());
    }
    if (i_ < s_.size() && (s_[i_] == 'e' || s_[i_] == 'E')) {
      ++i_;
      is_float = true;
      if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
      if (auto s = digits(); !s) return fail(s.error());
    }
    Number n;
    if (!is_float) {
      std::uint64_t magnitude = 0;
      const char* first = s_.data() + start + (negative ? 1 : 0);
      auto [end, ec] = std::from_chars(first, s_.data() + digits_end, magnitude);
      if (ec == std::errc() && end == s_.data() + digits_end) {
        if (!negative) {
          n.u = magnitude;
          return n;
        }
        // A negative zero, like a number beyond 64 bits, is a floating-point value.
        if (magnitude != 0 && magnitude <= std::uint64_t{1} << 63) {
          n.kind = Number::Kind::Signed;
          n.i = magnitude == std::uint64_t{1} << 63 ? INT64_MIN : -static_cast<std::int64_t>(magnitude);
          return n;
        }
      }
    }
    n.kind = Number::Kind::Float;
    // from_chars, not strtod: the window's locale may write decimals with a comma.
    auto [end, ec] = std::from_chars(s_.data() + start, s_.data() + i_, n.f);
    if (ec == std::errc::result_out_of_range) return fail(error("number out of range"));
    if (ec != std::errc() || end != s_.data() + i_) return fail(error("invalid number"));
    return n;
  }

  std::string_view s_;
  std::size_t i_ = 0;
  int depth_ = 0;
};

}  // namespace

Result<std::map<std::string, ManifestEntry>> read_update_manifest(std::string_view text) {
  return Reader(text).manifest();
}

}  // namespace kolv::app
