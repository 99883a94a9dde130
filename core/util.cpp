#include "core/util.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <vector>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace kolv::core {
namespace {

constexpr std::size_t kMaxNameChars = 200;
// File systems take names of at most 255 bytes. A download's working files add at most
// ".kolvpart.json.tmp" (18 bytes) to its name, and a free name " (n)" up to 8 more.
constexpr std::size_t kMaxNameBytes = 255 - 18 - 8;
// An extension longer than this is no extension worth keeping when a name must be cut.
constexpr std::size_t kMaxKeptExtensionChars = 16;

std::string encode_utf8(std::u32string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
      out.push_back(static_cast<char>(0xC0 | (c >> 6)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (c >> 12)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (c >> 18)));
      out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
  }
  return out;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Trims Unicode white space from both ends of UTF-8 text; bytes that do not decode are kept.
std::string_view trim_white_space(std::string_view s) {
  // The encodings of every white-space character outside ASCII.
  static constexpr std::array<std::string_view, 19> kWide = {
      "\xC2\x85",     "\xC2\xA0",     "\xE1\x9A\x80", "\xE2\x80\x80", "\xE2\x80\x81",
      "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84", "\xE2\x80\x85", "\xE2\x80\x86",
      "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89", "\xE2\x80\x8A", "\xE2\x80\xA8",
      "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F", "\xE3\x80\x80"};
  auto ascii_space = [](char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  bool changed = true;
  while (changed && !s.empty()) {
    changed = false;
    if (ascii_space(s.front())) {
      s.remove_prefix(1);
      changed = true;
      continue;
    }
    for (auto w : kWide)
      if (s.starts_with(w)) {
        s.remove_prefix(w.size());
        changed = true;
        break;
      }
  }
  changed = true;
  while (changed && !s.empty()) {
    changed = false;
    if (ascii_space(s.back())) {
      s.remove_suffix(1);
      changed = true;
      continue;
    }
    for (auto w : kWide)
      if (s.ends_with(w)) {
        s.remove_suffix(w.size());
        changed = true;
        break;
      }
  }
  return s;
}

std::string_view trim_quotes(std::string_view s) {
  while (!s.empty() && s.front() == '"') s.remove_prefix(1);
  while (!s.empty() && s.back() == '"') s.remove_suffix(1);
  return s;
}

bool starts_with_ignoring_case(std::string_view s, std::string_view prefix) {
  if (s.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i)
    if (ascii_lower(s[i]) != ascii_lower(prefix[i])) return false;
  return true;
}

bool is_reserved_device_name(std::u32string_view stem) {
  static constexpr std::array<std::string_view, 10> kReserved = {"CON",  "PRN",  "AUX",  "NUL",  "COM1",
                                                                 "COM2", "COM3", "LPT1", "LPT2", "LPT3"};
  for (auto r : kReserved) {
    if (r.size() != stem.size()) continue;
    bool same = true;
    for (std::size_t i = 0; i < r.size() && same; ++i) {
      char32_t c = stem[i];
      if (c >= 'a' && c <= 'z') c = c - 'a' + 'A';
      same = c == static_cast<char32_t>(r[i]);
    }
    if (same) return true;
  }
  return false;
}

bool path_is_taken(const std::filesystem::path& p) {
  // lstat: a link counts as taken even when it points nowhere, so a new file never lands at its target.
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

}  // namespace

namespace {

// Characters that draw nothing, or that change how the rest is drawn: bidirectional marks,
// embeddings, overrides and isolates (they make "evil\u202Efdp.exe" show as "evilexe.pdf"),
// zero-width and other invisible format characters, the byte-order mark, and the line and
// paragraph separators. The joiners U+200C and U+200D stay: Bengali and emoji need them inside a
// name; clean_ends drops them at either end, where they join nothing.
bool is_invisible(char32_t c) {
  return c == 0x00AD || c == 0x061C || c == 0x180E || c == 0x200B || c == 0x200E || c == 0x200F ||
         (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) || (c >= 0x2066 && c <= 0x206F) ||
         c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB);
}

bool is_joiner(char32_t c) { return c == 0x200C || c == 0x200D; }

std::size_t utf8_length(char32_t c) { return c < 0x80 ? 1 : c < 0x800 ? 2 : c < 0x10000 ? 3 : 4; }

std::size_t utf8_length(std::u32string_view s) {
  std::size_t n = 0;
  for (char32_t c : s) n += utf8_length(c);
  return n;
}

// Outer white space and joiners and trailing dots, until none is left: trimming one can uncover
// the other ("name\u00A0." loses the dot, then the no-break space).
void clean_ends(std::u32string& name) {
  std::size_t begin = 0, end = name.size();
  while (true) {
    std::size_t b = begin, e = end;
    while (b < e && (is_white_space(name[b]) || is_joiner(name[b]))) ++b;
    while (e > b && (is_white_space(name[e - 1]) || is_joiner(name[e - 1]) || name[e - 1] == '.')) --e;
    if (b == begin && e == end) break;
    begin = b;
    end = e;
  }
  name = name.substr(begin, end - begin);
}

void mark_device_name(std::u32string& name) {
  std::u32string_view stem = std::u32string_view(name).substr(0, name.find(U'.'));
  if (is_reserved_device_name(stem)) name.insert(name.begin(), U'_');
}

// The longest prefix of `s` within both limits; it ends at a character, never inside one.
std::u32string_view fitting_prefix(std::u32string_view s, std::size_t max_chars, std::size_t max_bytes) {
  std::size_t chars = 0, bytes = 0;
  while (chars < s.size() && chars < max_chars && bytes + utf8_length(s[chars]) <= max_bytes) {
    bytes += utf8_length(s[chars]);
    ++chars;
  }
  return s.substr(0, chars);
}

// At most 200 characters and kMaxNameBytes bytes; a cut keeps a short extension.
void cut_to_limits(std::u32string& name) {
  if (name.size() <= kMaxNameChars && utf8_length(name) <= kMaxNameBytes) return;
  std::size_t dot = name.rfind(U'.');
  if (dot != std::u32string::npos && dot > 0 && name.size() - dot <= kMaxKeptExtensionChars) {
    std::u32string_view extension = std::u32string_view(name).substr(dot);
    std::u32string_view stem = fitting_prefix(std::u32string_view(name).substr(0, dot),
                                              kMaxNameChars - extension.size(), kMaxNameBytes - utf8_length(extension));
    if (!stem.empty()) {
      name = std::u32string(stem) + std::u32string(extension);
      return;
    }
  }
  name = std::u32string(fitting_prefix(name, kMaxNameChars, kMaxNameBytes));
}

}  // namespace

std::string sanitize_file_name(std::string_view text) {
  std::u32string name = decode_utf8_lossy(text);
  for (char32_t& c : name) {
    switch (c) {
      case '"': case '*': case '/': case ':': case '<': case '>': case '?': case '\\': case '|':
        c = '_';
        break;
      default:
        if (c < 32 || (c >= 127 && c <= 159)) c = '_';
    }
  }
  std::erase_if(name, is_invisible);
  clean_ends(name);
  mark_device_name(name);
  cut_to_limits(name);
  // The cut may leave a dot or a blank at the end, or only a device name: cleaning again keeps
  // the result a fixed point, so sanitising a sanitised name never changes it.
  clean_ends(name);
  mark_device_name(name);
  return encode_utf8(name);
}

std::string sanitized_or(std::string_view text, std::string_view fallback) {
  std::string name = sanitize_file_name(text);
  if (name.empty()) return std::string(fallback);
  return name;
}

std::string visible_file_name(std::string_view text) {
  std::string name = sanitize_file_name(text);
  // Cleaning the shortened name again can uncover another dot (".\u00A0.x"), hence the loop.
  while (name.starts_with('.')) {
    const std::size_t words = name.find_first_not_of("._ ");
    if (words == std::string::npos) return {};
    name = sanitize_file_name(std::string_view(name).substr(words));
  }
  return name;
}

std::string numbered_file_name(std::string_view name, std::uint64_t n) {
  const std::size_t dot = name.rfind('.');
  std::string_view stem = name, extension;
  if (dot != std::string_view::npos && dot > 0) {
    stem = name.substr(0, dot);
    extension = name.substr(dot);
  }
  std::string numbered(stem);
  numbered += " (" + std::to_string(n) + ")";
  numbered += extension;
  return numbered;
}

std::filesystem::path unique_path(const std::filesystem::path& folder, std::string_view name) {
  std::filesystem::path candidate = folder / std::filesystem::path(name);
  if (!path_is_taken(candidate)) return candidate;
  for (std::uint64_t n = 1;; ++n) {
    candidate = folder / std::filesystem::path(numbered_file_name(name, n));
    if (!path_is_taken(candidate)) return candidate;
  }
}

bool has_extension(std::string_view name, std::string_view extension) {
  return ascii_lower(name).ends_with("." + ascii_lower(extension));
}

std::string with_extension(std::string_view name, std::string_view extension) {
  std::size_t dot = name.rfind('.');
  std::string_view base = (dot != std::string_view::npos && dot > 0) ? name.substr(0, dot) : name;
  std::string out(base);
  out += '.';
  out += extension;
  return out;
}

std::optional<std::string> file_name_from_url(const Url& url) {
  auto segments = url.path_segments();
  if (!segments) return std::nullopt;
  for (auto it = segments->rbegin(); it != segments->rend(); ++it) {
    if (it->empty()) continue;
    std::string name = sanitize_file_name(percent_decode(*it));
    if (name.empty()) return std::nullopt;
    return name;
  }
  return std::nullopt;
}

std::optional<std::string> file_name_from_content_disposition(std::string_view value) {
  static constexpr std::string_view kExtended = "filename*=";
  static constexpr std::string_view kPlain = "filename=";
  std::optional<std::string> candidate;
  std::size_t start = 0;
  while (start <= value.size()) {
    std::size_t semi = value.find(';', start);
    std::string_view part =
        trim_white_space(value.substr(start, semi == std::string_view::npos ? std::string_view::npos : semi - start));
    start = semi == std::string_view::npos ? value.size() + 1 : semi + 1;
    if (part.empty()) continue;

    if (starts_with_ignoring_case(part, kExtended)) {
      std::string_view rest = trim_quotes(part.substr(kExtended.size()));
      // charset'language'value: the charset is not trusted, the bytes are read as UTF-8 anyway.
      std::size_t first = rest.find('\'');
      if (first != std::string_view::npos) {
        std::size_t second = rest.find('\'', first + 1);
        if (second != std::string_view::npos) rest = rest.substr(second + 1);
      }
      std::string decoded = percent_decode(rest);
      if (decoded.empty()) continue;
      // A value that cleans to nothing ("..") is no name: try the other parts rather than return "".
      std::string name = sanitize_file_name(decoded);
      if (!name.empty()) return name;
    } else if (starts_with_ignoring_case(part, kPlain)) {
      std::string_view rest = trim_quotes(trim_white_space(part.substr(kPlain.size())));
      if (rest.empty()) continue;
      std::string name = sanitize_file_name(rest);
      if (!name.empty()) candidate = std::move(name);
    }
  }
  return candidate;
}

}  // namespace kolv::core
