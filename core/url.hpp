#pragma once
// An absolute web address, parsed and resolved by libcurl's URL parser. A plain value: copyable,
// comparable, no handle kept.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.hpp"

namespace kolv::core {

class Url {
 public:
  // Parses an absolute address ("scheme:..."); fails on a relative reference, a bare host or junk.
  // Blanks and non-ASCII bytes are percent-encoded as a browser sends them. Addresses of any scheme
  // parse; deciding which schemes may be fetched is the caller's business.
  [[nodiscard]] static Result<Url> parse(std::string_view text);

  // Resolves a link found in a page, playlist or Location header against this address, the way a
  // browser does: an absolute link stands as it is, "x.ts", "../x", "/x", "//host/x", "?q" are relative.
  [[nodiscard]] Result<Url> resolve(std::string_view relative) const;

  // Scheme in lower case ("https").
  const std::string& scheme() const { return scheme_; }
  // Host in ASCII lower case, IPv6 literals in brackets ("[::1]"); empty when the address has none.
  const std::string& host() const { return host_; }
  // The port written in the address, none when absent or the scheme's default (":443" on https).
  std::optional<std::uint16_t> port() const { return port_; }
  // The path as written (percent-escapes kept), "/" at least for addresses with a host.
  const std::string& path() const { return path_; }
  // The text after "?" without it, none when the address has no "?".
  const std::optional<std::string>& query() const { return query_; }
  // The path split at "/" after its leading "/", escapes kept ("/a/b/" gives "a", "b", "");
  // none for an address that cannot be a base, such as "mailto:someone@example.com".
  std::optional<std::vector<std::string>> path_segments() const;
  // The whole address in its normal form.
  const std::string& to_string() const { return text_; }

  bool operator==(const Url& other) const { return text_ == other.text_; }

 private:
  std::string text_;
  std::string scheme_;
  std::string host_;
  std::optional<std::uint16_t> port_;
  std::string path_;
  std::optional<std::string> query_;
  bool opaque_ = false;  // "scheme:rest" with no "/" after the colon
};

// The text as a message may show it: every link in it without the user name and password before
// its host ("could not fetch http://user:secret@host/x" gives "could not fetch http://host/x").
// A link's user info is found wherever libcurl would read it ("scheme://", "scheme:/" but for a
// file address, "scheme:///", a "//host" link, slashes written as backslashes) and, in any other
// text, in the form "scheme:user:password@". Our error texts and a helper's lines pass through it
// before they reach the list's tooltip, the details panel or the log; the page shows a download's
// link by the same rule.
std::string text_without_user_info(std::string_view text);

// Whether the text is an http or https address that parses: the one check every way in (the Add
// dialog, a browser's hand-off) makes before a web link becomes a download.
bool is_web_link(std::string_view text);

}  // namespace kolv::core
