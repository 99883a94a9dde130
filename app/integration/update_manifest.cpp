#include "app/integration/update_manifest.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <iterator>
#include <vector>

#include <fmt/format.h>

#include "common/json.hpp"
#include "common/text.hpp"

namespace kolv::app {
namespace {

// Deeper nesting than this is refused rather than holding on to a runaway manifest.
constexpr std::size_t kMaxDepth = 128;

// A text shown inside an error: quoted, with quotes, backslashes and control characters escaped.
std::string quoted_text(std::string_view s) {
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

std::string describe_float(double f) {
  std::string text = fmt::format("{}", f);
  if (text.find_first_of(".eEn") == std::string::npos) text += ".0";
  return fmt::format("floating point `{}`", text);
}

// A character iterator that counts what the parser has taken, so that every event can be placed.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* p, std::size_t* taken) : p_(p), taken_(taken) {}
  reference operator*() const { return *p_; }
  CountingIterator& operator++() {
    ++p_;
    ++*taken_;
    return *this;
  }
  CountingIterator operator++(int) {
    auto old = *this;
    ++*this;
    return old;
  }
  bool operator==(const CountingIterator& o) const { return p_ == o.p_; }

 private:
  const char* p_;
  std::size_t* taken_;
};

// Reads the manifest's events as the JSON library parses them: the top level is a map of
// platforms, each an entry with its known fields checked; any other field is only checked as JSON.
class ManifestReader : public nlohmann::json_sax<json> {
 public:
  explicit ManifestReader(std::string_view text) : s_(text) {}

  Result<std::map<std::string, ManifestEntry>> read() {
    // A byte-order mark is not JSON, though the library would skip it.
    if (s_.starts_with(kUtf8ByteOrderMark)) return fail(at(1, "expected value"));
    CountingIterator first(s_.data(), &taken_), last(s_.data() + s_.size(), &taken_);
    if (!json::sax_parse(first, last, this)) return fail(error_);
    return std::move(out_);
  }

  bool null() override { return mark(taken_) && scalar("null"); }
  bool boolean(bool v) override { return mark(taken_) && scalar(v ? "boolean `true`" : "boolean `false`"); }
  bool number_integer(number_integer_t v) override {
    mark(number_end());
    // A negative zero is a floating-point value: "-0" is no size.
    if (v == 0) return number(describe_float(-0.0), false);
    return number(fmt::format("integer `{}`", v), true);
  }
  bool number_unsigned(number_unsigned_t v) override {
    mark(number_end());
    if (skipping() || field_ != Field::Size) return scalar_at(number_end(), fmt::format("integer `{}`", v));
    entry_.size = v;
    return seen();
  }
  bool number_float(number_float_t v, const string_t&) override {
    return mark(number_end()) && number(describe_float(v), false);
  }
  bool string(string_t& v) override {
    mark(taken_);
    if (skipping()) return true;
    if (depth_ == 2 && field_ != Field::Other && field_ != Field::Size) {
      (field_ == Field::Version ? entry_.version
       : field_ == Field::Url   ? entry_.url
                                : entry_.sha256) = std::move(v);
      return seen();
    }
    return scalar_at(taken_, "string " + quoted_text(cut_text(v)));
  }
  bool binary(binary_t&) override { return true; }

  bool start_object(std::size_t) override { return mark(taken_) && open("map"); }
  bool start_array(std::size_t) override { return mark(taken_) && open("sequence"); }
  bool end_array() override { return mark(taken_) && close(); }
  bool end_object() override {
    mark(taken_);
    if (depth_ == 2) {
      if (!seen_[0]) return refuse(taken_, "missing field `version`");
      if (!seen_[1]) return refuse(taken_, "missing field `url`");
      out_.emplace(std::move(platform_), std::move(entry_));
    }
    return close();
  }

  bool key(string_t& k) override {
    mark(taken_);
    if (depth_ > 2) return true;
    if (depth_ == 1) {
      if (out_.contains(k)) return refuse(taken_, fmt::format("duplicate field `{}`", cut_text(k)));
      platform_ = std::move(k);
      return true;
    }
    static constexpr std::array<std::string_view, 4> kFields = {"version", "url", "sha256", "size"};
    const auto i = static_cast<std::size_t>(std::find(kFields.begin(), kFields.end(), k) - kFields.begin());
    field_ = static_cast<Field>(i);
    if (i < kFields.size() && seen_[i])
      return refuse(taken_, fmt::format("duplicate field `{}`", kFields[i]));
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& e) override {
    // The library counts the end of the text as one character read.
    const std::size_t index = std::min(position, s_.size());
    const std::string_view what = e.what();
    if (what.find("invalid literal") != std::string_view::npos && position > s_.size())
      return refuse(index, "EOF while parsing a value");
    if (what.find("must be followed by U+DC00") != std::string_view::npos && index > 0 &&
        s_[index - 1] != '\\')
      return refuse(index - 1, "unexpected end of hex escape");
    // A token that may not follow the one before it is placed at its first character.
    const bool misplaced = what.find(" - unexpected") != std::string_view::npos &&
                           what.find("unexpected end of input") == std::string_view::npos &&
                           (what.find("parsing object -") != std::string_view::npos ||
                            what.find("parsing array -") != std::string_view::npos ||
                            what.find("parsing object separator") != std::string_view::npos);
    if (misplaced) {
      const std::size_t start = std::min(s_.find_first_not_of(" \n\t\r", last_end_), s_.size());
      // "01": a number may not go on after a leading zero.
      if (start == last_end_ && start > 0 && s_[start - 1] >= '0' && s_[start - 1] <= '9')
        return refuse(start + 1, "invalid number");
      return refuse(start + 1, syntax_message(e.id, what, index));
    }
    return refuse(index, syntax_message(e.id, what, index));
  }

 private:
  enum class Field : std::size_t { Version, Url, Sha256, Size, Other };

  // Inside a value nobody reads: its events are only checked as JSON.
  bool skipping() const { return depth_ > 2 || (depth_ == 2 && field_ == Field::Other); }

  bool seen() {
    seen_[static_cast<std::size_t>(field_)] = true;
    return true;
  }

  // What a field or the manifest expects at the current place.
  std::string_view expected() const {
    if (depth_ == 0) return "a map";
    if (depth_ == 1) return "struct Entry";
    return field_ == Field::Size ? "u64" : "a string";
  }

  bool scalar(std::string_view found) { return scalar_at(taken_, std::string(found)); }
  bool scalar_at(std::size_t end, const std::string& found) {
    if (skipping()) return true;
    return refuse(end, fmt::format("invalid type: {}, expected {}", found, expected()));
  }
  bool number(const std::string& found, bool is_integer) {
    if (skipping()) return true;
    if (depth_ == 2 && field_ == Field::Size)
      return refuse(number_end(),
                    fmt::format("invalid {}: {}, expected u64", is_integer ? "value" : "type", found));
    return scalar_at(number_end(), found);
  }
  // The parser reads one character past a number, unless the number ends the text.
  std::size_t number_end() const {
    const bool at_end = taken_ == s_.size() && !s_.empty() && s_.back() >= '0' && s_.back() <= '9';
    return at_end ? taken_ : taken_ - 1;
  }

  bool open(std::string_view what) {
    if (depth_ + 1 >= kMaxDepth) return refuse(taken_, "recursion limit exceeded");
    if (!skipping() && (depth_ < 2) && what != "map")
      return refuse(taken_ - 1, fmt::format("invalid type: {}, expected {}", what, expected()));
    if (!skipping() && depth_ == 2 && field_ != Field::Other)
      return refuse(taken_ - 1, fmt::format("invalid type: {}, expected {}", what, expected()));
    ++depth_;
    if (depth_ == 2) {
      entry_ = {};
      seen_.fill(false);
      field_ = Field::Other;
    }
    return true;
  }
  bool close() {
    --depth_;
    return true;
  }

  // Where the last event's token ended.
  bool mark(std::size_t end) {
    last_end_ = end;
    return true;
  }

  bool refuse(std::size_t index, std::string_view message) {
    error_ = at(index, message);
    return false;
  }

  // The last character before `index` that is not white space, 0 if none.
  char previous(std::size_t index) const {
    while (index > 0) {
      const char c = s_[--index];
      if (c != ' ' && c != '\n' && c != '\t' && c != '\r') return c;
    }
    return 0;
  }

  // The library's syntax errors, told in this reader's words. `index` is where the parser stopped.
  std::string syntax_message(int id, std::string_view what, std::size_t index) const {
    if (id == 406) return "number out of range";
    if (what.find("; expected end of input") != std::string_view::npos) return "trailing characters";
    if (what.find("missing closing quote") != std::string_view::npos) return "EOF while parsing a string";
    if (what.find("control character") != std::string_view::npos)
      return "control character (\\u0000-\\u001F) found while parsing a string";
    if (what.find("surrogate") != std::string_view::npos) return "lone leading surrogate in hex escape";
    if (what.find("ill-formed UTF-8") != std::string_view::npos) return "invalid unicode code point";
    if (what.find("invalid string") != std::string_view::npos) return "invalid escape";
    if (what.find("invalid number") != std::string_view::npos) return "invalid number";
    if (what.find("invalid literal") != std::string_view::npos && index > 0) {
      std::size_t start = index - 1;
      while (start > 0 && s_[start - 1] >= 'a' && s_[start - 1] <= 'z') --start;
      const bool literal = start < index - 1 && (s_[start] == 't' || s_[start] == 'f' || s_[start] == 'n');
      return literal ? "expected ident" : "expected value";
    }
    const bool eof = what.find("unexpected end of input") != std::string_view::npos;
    // At the end of the text, the last character read; else the one that failed and the one
    // before it (a comma before a closing bracket is a trailing comma).
    const char failed = index > 0 ? s_[index - 1] : 0;
    const char prior = eof ? previous(index) : previous(index > 0 ? index - 1 : 0);
    if (what.find("parsing object key") != std::string_view::npos) {
      if (eof) return prior == ',' ? "EOF while parsing a value" : "EOF while parsing an object";
      return failed == '}' && prior == ',' ? "trailing comma" : "key must be a string";
    }
    if (what.find("parsing object separator") != std::string_view::npos)
      return eof ? "EOF while parsing an object" : "expected `:`";
    if (what.find("parsing object -") != std::string_view::npos)
      return eof ? "EOF while parsing an object" : "expected `,` or `}`";
    if (what.find("parsing array -") != std::string_view::npos)
      return eof ? "EOF while parsing a list" : "expected `,` or `]`";
    if (eof) return prior == '[' ? "EOF while parsing a list" : "EOF while parsing a value";
    if (failed == ']' && prior == ',') return "trailing comma";
    return "expected value";
  }

  // The place of an error: `index` bytes read; the column counts the bytes read on its line.
  Error at(std::size_t index, std::string_view message) const {
    const std::string_view before = s_.substr(0, index);
    const std::size_t newline = before.rfind('\n');
    const std::size_t line_start = newline == std::string_view::npos ? 0 : newline + 1;
    const std::size_t line =
        1 + static_cast<std::size_t>(std::count(before.begin(), before.begin() + line_start, '\n'));
    return Error(fmt::format("{} at line {} column {}", message, line, index - line_start));
  }

  std::string_view s_;
  std::size_t taken_ = 0;
  std::size_t depth_ = 0;
  std::size_t last_end_ = 0;
  Error error_{""};
  std::map<std::string, ManifestEntry> out_;
  std::string platform_;
  ManifestEntry entry_;
  Field field_ = Field::Other;
  std::array<bool, 4> seen_{};
};

}  // namespace

Result<std::map<std::string, ManifestEntry>> read_update_manifest(std::string_view text) {
  return ManifestReader(text).read();
}

}  // namespace kolv::app
