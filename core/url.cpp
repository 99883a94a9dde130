#include "core/url.hpp"

#include <curl/curl.h>
#include <idn2.h>

#include <fmt/core.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <memory>

#include "common/text.hpp"
#include "common/utf8.hpp"

namespace kolv::core {
namespace {

struct CurluFree {
  void operator()(CURLU* h) const { curl_url_cleanup(h); }
};
using CurluHandle = std::unique_ptr<CURLU, CurluFree>;

// Non-ASCII bytes are percent-encoded on the way in, as a browser sends them.
constexpr unsigned kSetFlags = CURLU_NON_SUPPORT_SCHEME | CURLU_URLENCODE;


bool is_alpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }

// Blanks inside an address become "%20" as a browser sends them (libcurl would make "+" of them in
// a query, which changes a signed query).
std::string encode_blanks(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (c == ' ')
      out += "%20";
    else
      out += c;
  }
  return out;
}

// The length of a leading "scheme:" without its colon, or 0 when the text does not start with one.
std::size_t scheme_length(std::string_view text) {
  if (text.empty() || !is_alpha(text[0])) return 0;
  for (std::size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == ':') return i;
    if (!is_alpha(c) && !is_digit(c) && c != '+' && c != '-' && c != '.') return 0;
  }
  return 0;
}

// Schemes whose addresses always have a host and a path, even when written without "//".
bool is_special_scheme(std::string_view lower_scheme) {
  static constexpr std::array<std::string_view, 6> kSpecial = {"http", "https", "ws", "wss", "ftp", "file"};
  for (auto s : kSpecial)
    if (s == lower_scheme) return true;
  return false;
}

Error curl_error(CURLUcode rc) {
  std::string text = curl_url_strerror(rc);
  if (!text.empty()) text[0] = ascii_lower(text[0]);
  return Error(std::move(text));
}

// The ASCII form of a host name ("bücher.example" gives "xn--bcher-kva.example"), the way a
// browser looks it up; an ASCII host is returned unchanged.
Result<std::string> ascii_host(const std::string& host) {
  bool ascii = std::all_of(host.begin(), host.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (ascii) return host;
  char* out = nullptr;
  int rc = idn2_to_ascii_8z(host.c_str(), &out, IDN2_NFC_INPUT | IDN2_NONTRANSITIONAL);
  if (rc != IDN2_OK) return fail(fmt::format("invalid international host name: {}", idn2_strerror(rc)));
  std::string value(out);
  idn2_free(out);
  return value;
}

// One part of a parsed handle; none when the address lacks it.
std::optional<std::string> get_part(CURLU* h, CURLUPart part, unsigned flags = 0) {
  char* raw = nullptr;
  if (curl_url_get(h, part, &raw, flags) != CURLUE_OK || raw == nullptr) return std::nullopt;
  std::string value(raw);
  curl_free(raw);
  return value;
}

bool is_scheme_char(char c) { return is_alpha(c) || is_digit(c) || c == '+' || c == '-' || c == '.'; }

bool is_blank_or_control(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u <= 0x20 || u == 0x7f;
}

// Where the part of a link before its path ends: the path, query or fragment begins, or the text of
// the link does (a blank or a control byte).
bool ends_authority(char c) { return is_blank_or_control(c) || c == '/' || c == '?' || c == '#'; }

// Whether a link may begin at `i`: a scheme's first letter, or the "//" of a link without scheme,
// each at the start of a word.
bool link_may_start(std::string_view text, std::size_t i) {
  const char before = i == 0 ? ' ' : text[i - 1];
  if (is_alpha(text[i])) return !is_scheme_char(before);
  return text.substr(i, 2) == "//" && !is_scheme_char(before) && before != '/' && before != '\\' && before != ':';
}

// Finds the links of a text and the user info in them. A search that starts inside the range an
// earlier one crossed ends where that one did, so a long text costs one pass, however many words
// in it look like the start of a link.
class LinkScanner {
 public:
  explicit LinkScanner(std::string_view text) : text_(text) {}

  struct Link {
    std::size_t authority = 0;                  // the first byte after the scheme and its slashes
    std::optional<std::size_t> user_info_end;  // the byte after the '@' that ends its user info
    std::size_t rest = 0;                       // where its query or fragment begins, else its end
    std::size_t end = 0;                        // the first blank or control byte after it
  };

  // The link that begins at `start` ("scheme:" or "//"), or none.
  std::optional<Link> link_at(std::size_t start) {
    std::size_t p = start;
    std::optional<std::string> scheme;
    if (is_alpha(text_[p])) {
      while (p < text_.size() && is_scheme_char(text_[p])) ++p;
      if (p >= text_.size() || text_[p] != ':') return std::nullopt;
      scheme = ascii_lower(text_.substr(start, p - start));
      ++p;
    }
    // libcurl takes one to three slashes after the scheme; a browser takes backslashes as slashes.
    Link link;
    link.authority = p;
    while (link.authority < text_.size() && (text_[link.authority] == '/' || text_[link.authority] == '\\'))
      ++link.authority;
    const std::size_t slashes = link.authority - p;
    const std::size_t authority_end = scan_authority(link.authority);
    link.end = next(ends_, start, is_blank_or_control);
    link.rest = next(rests_, authority_end, [](char c) { return c == '?' || c == '#' || is_blank_or_control(c); });
    // The host follows the last '@': a password may hold one of its own.
    if (last_at_ == std::string_view::npos || last_at_ < link.authority) return link;
    // libcurl reads user info after one "/" too ("http:/u@h"), except in a file address.
    const std::string_view info = text_.substr(link.authority, last_at_ - link.authority);
    if (!scheme || slashes >= 2 || info.find(':') != std::string_view::npos ||
        (slashes == 1 && text_[p] == '/' && *scheme != "file"))
      link.user_info_end = last_at_ + 1;
    return link;
  }

 private:
  // The first position at or after a search's start whose byte a predicate picks (the text's size
  // when none does), remembered with the start.
  struct Found {
    std::size_t from = std::string_view::npos;
    std::size_t at = 0;
  };

  template <class Pick>
  std::size_t next(Found& found, std::size_t from, Pick pick) {
    if (found.from != std::string_view::npos && from >= found.from && from <= found.at) return found.at;
    found.from = from;
    found.at = from;
    while (found.at < text_.size() && !pick(text_[found.at])) ++found.at;
    return found.at;
  }

  // The end of the authority that starts at `from`, with its last '@' in last_at_.
  std::size_t scan_authority(std::size_t from) {
    const bool known = authorities_.from != std::string_view::npos && from >= authorities_.from &&
                       from <= authorities_.at;
    const std::size_t end = next(authorities_, from, ends_authority);
    if (!known) {
      const std::size_t at = text_.substr(from, end - from).rfind('@');
      last_at_ = at == std::string_view::npos ? at : from + at;
    }
    return end;
  }

  std::string_view text_;
  Found authorities_, ends_, rests_;
  std::size_t last_at_ = std::string_view::npos;  // the last '@' of the authority last scanned
};

}  // namespace

Result<Url> Url::parse(std::string_view raw) {
  // Like a browser's address parser: blanks and control characters around the address are dropped.
  while (!raw.empty() && static_cast<unsigned char>(raw.front()) <= 0x20) raw.remove_prefix(1);
  while (!raw.empty() && static_cast<unsigned char>(raw.back()) <= 0x20) raw.remove_suffix(1);
  const std::string owned = encode_blanks(raw);  // libcurl also wants a terminated string
  const std::string_view text = owned;
  std::size_t scheme_len = scheme_length(text);
  if (scheme_len == 0) return fail(curl_error(CURLUE_NO_SCHEME));
  std::string scheme = ascii_lower(text.substr(0, scheme_len));
  std::string_view rest = text.substr(scheme_len + 1);

  if (!is_special_scheme(scheme) && (rest.empty() || rest[0] != '/')) {
    // "mailto:x", "magnet:?xt=...": no host, no hierarchy. libcurl refuses these, so they are split here.
    for (char c : rest)
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail(curl_error(CURLUE_MALFORMED_INPUT));
    Url url;
    url.opaque_ = true;
    url.scheme_ = scheme;
    url.text_ = scheme + ":" + std::string(rest);
    std::string_view before_fragment = rest.substr(0, rest.find('#'));
    std::size_t q = before_fragment.find('?');
    url.path_ = std::string(before_fragment.substr(0, q));
    if (q != std::string_view::npos) url.query_ = std::string(before_fragment.substr(q + 1));
    return url;
  }

  CurluHandle h(curl_url());
  if (!h) return fail("out of memory");
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), kSetFlags); rc != CURLUE_OK)
    return fail(curl_error(rc));

  Url url;
  url.scheme_ = get_part(h.get(), CURLUPART_SCHEME).value_or(scheme);
  if (auto host = get_part(h.get(), CURLUPART_HOST)) {
    // libcurl decodes "%7f" and other escapes in a host: a blank or control byte there names no host,
    // and bytes that are not UTF-8 could never be shown or stored as the address's text.
    for (char c : *host)
      if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return fail(curl_error(CURLUE_BAD_HOSTNAME));
    if (!valid_utf8(*host)) return fail(curl_error(CURLUE_BAD_HOSTNAME));
    // Browsers show and compare hosts in lower case; libcurl keeps the letters as written.
    auto ascii = ascii_host(*host);
    if (!ascii) return fail(ascii.error());
    url.host_ = ascii_lower(*ascii);
    if (url.host_ != *host) {
      if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_HOST, url.host_.c_str(), 0); rc != CURLUE_OK)
        return fail(curl_error(rc));
    }
  }
  if (auto port = get_part(h.get(), CURLUPART_PORT, CURLU_NO_DEFAULT_PORT)) {
    std::uint16_t value = 0;
    auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
    if (ec != std::errc() || end != port->data() + port->size()) return fail(curl_error(CURLUE_BAD_PORT_NUMBER));
    url.port_ = value;
  }
  url.path_ = get_part(h.get(), CURLUPART_PATH).value_or("/");
  url.query_ = get_part(h.get(), CURLUPART_QUERY);
  auto whole = get_part(h.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!whole) return fail(curl_error(CURLUE_MALFORMED_INPUT));
  url.text_ = std::move(*whole);
  return url;
}

Result<Url> Url::resolve(std::string_view relative) const {
  // libcurl drops the last path segment for "" and "#x"; a browser keeps the whole address.
  if (relative.empty() || relative[0] == '#') {
    std::string_view base = text_;
    return parse(std::string(base.substr(0, base.find('#'))) + std::string(relative));
  }
  if (scheme_length(relative) != 0) return parse(relative);
  if (opaque_) return fail("relative link against an address that cannot be a base");

  CurluHandle h(curl_url());
  if (!h) return fail("out of memory");
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, text_.c_str(), kSetFlags); rc != CURLUE_OK)
    return fail(curl_error(rc));
  const std::string owned = encode_blanks(relative);
  if (CURLUcode rc = curl_url_set(h.get(), CURLUPART_URL, owned.c_str(), kSetFlags); rc != CURLUE_OK)
    return fail(curl_error(rc));
  auto whole = get_part(h.get(), CURLUPART_URL, CURLU_NO_DEFAULT_PORT);
  if (!whole) return fail(curl_error(CURLUE_MALFORMED_INPUT));
  return parse(*whole);
}

std::optional<std::vector<std::string>> Url::path_segments() const {
  if (opaque_) return std::nullopt;
  std::vector<std::string> segments;
  std::string_view path = path_;
  if (!path.empty() && path[0] == '/') path.remove_prefix(1);
  while (true) {
    std::size_t slash = path.find('/');
    segments.emplace_back(path.substr(0, slash));
    if (slash == std::string_view::npos) break;
    path.remove_prefix(slash + 1);
  }
  return segments;
}

std::string text_without_user_info(std::string_view text) {
  LinkScanner scanner(text);
  std::string out;
  std::size_t copied = 0;
  // The query and fragment of a link are its own: libcurl reads no user info there, and a link
  // written in them ("?next=urn:a:b@c") is part of the outer one.
  std::size_t quiet_from = std::string_view::npos, quiet_end = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (i >= quiet_from && i < quiet_end) continue;
    if (!link_may_start(text, i)) continue;
    auto link = scanner.link_at(i);
    if (!link) continue;
    if (link->rest < link->end) {
      quiet_from = link->rest;
      quiet_end = link->end;
    }
    if (!link->user_info_end) continue;
    out.append(text.substr(copied, link->authority - copied));
    copied = *link->user_info_end;
    i = copied - 1;
  }
  if (copied == 0) return std::string(text);
  out.append(text.substr(copied));
  return out;
}

bool is_web_link(std::string_view text) {
  auto url = Url::parse(text);
  return url && (url->scheme() == "http" || url->scheme() == "https");
}

}  // namespace kolv::core
