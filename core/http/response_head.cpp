/*
 * Folds header lines into the state of one answer and reads byte ranges out of a field's value. A
 * status line wipes what the previous answer left, field lines append to a list, and the blank
 * line decides whether the answer is final. The range parser works on a shrinking view of the
 * text.
 */
#include "core/http/response_head.hpp"

#include <charconv>
#include <cstdlib>

#include "common/text.hpp"

namespace kolv::core {

namespace {

std::string_view trim(std::string_view v) {
  while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
  while (!v.empty() && (v.back() == ' ' || v.back() == '\t' || v.back() == '\r' || v.back() == '\n'))
    v.remove_suffix(1);
  return v;
}

// Consumes the digits only on success; a sign, a leading blank or a value past 64 bits fails and
// changes neither argument.
bool read_u64(std::string_view& v, std::uint64_t& out) {
  auto r = std::from_chars(v.data(), v.data() + v.size(), out);
  if (r.ec != std::errc()) return false;
  v.remove_prefix(static_cast<std::size_t>(r.ptr - v.data()));
  return true;
}

}  // namespace

bool ResponseHead::feed(std::string_view line) {
  // Trailers that libcurl hands over after the body must not alter the finished head.
  if (complete_) return false;
  if (line.starts_with("HTTP/")) {
    fields_.clear();
    auto sp = line.find(' ');
    // An unreadable code stays 0, so the blank line below never completes that answer.
    status_ = 0;
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      long c = 0;
      auto r = std::from_chars(code.data(), code.data() + code.size(), c);
      if (r.ec == std::errc()) status_ = c;
    }
    return false;
  }
  if (line == "\r\n" || line == "\n") {
    if (status_ < 200) return false;  // an interim head (103 Early Hints and the like)
    if (status_ >= 300 && status_ <= 399 && header("location")) return false;  // followed
    complete_ = true;
    return true;
  }
  auto colon = line.find(':');
  if (colon == std::string_view::npos) return false;
  std::string name(line.substr(0, colon));
  for (char& c : name) c = ascii_lower(c);
  fields_.emplace_back(std::move(name), std::string(trim(line.substr(colon + 1))));
  return false;
}

// The pointer leads into the field list; a later feed may invalidate it.
const std::string* ResponseHead::header(std::string_view lower_name) const {
  for (auto it = fields_.rbegin(); it != fields_.rend(); ++it) {
    if (it->first == lower_name) return &it->second;
  }
  return nullptr;
}

std::optional<std::string> ResponseHead::visible_header(std::string_view lower_name) const {
  const std::string* v = header(lower_name);
  if (!v) return std::nullopt;
  for (char ch : *v) {
    auto c = static_cast<unsigned char>(ch);
    if (!(c == 9 || (c >= 32 && c <= 126))) return std::nullopt;
  }
  return *v;
}

std::optional<ContentRange> parse_content_range(std::string_view v) {
  v = trim(v);
  // The indexing below needs five letters and a separator.
  if (v.size() < 6) return std::nullopt;
  for (std::size_t i = 0; i < 5; ++i) {
    if (ascii_lower(v[i]) != "bytes"[i]) return std::nullopt;
  }
  if (v[5] != ' ' && v[5] != '=') return std::nullopt;
  v.remove_prefix(6);
  while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
  ContentRange r;
  if (!read_u64(v, r.first) || v.empty() || v.front() != '-') return std::nullopt;
  v.remove_prefix(1);
  if (!read_u64(v, r.last) || r.last < r.first) return std::nullopt;
  v = trim(v);
  if (v.empty()) return r;  // no total given
  if (v.front() != '/') return std::nullopt;
  v = trim(v.substr(1));
  if (v == "*") return r;
  std::uint64_t total = 0;
  // Text left after the total, as in "1000x", voids the whole value.
  if (!read_u64(v, total) || !v.empty()) return std::nullopt;
  r.total = total;
  return r;
}

}  // namespace kolv::core
