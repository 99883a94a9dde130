/*
 * Keeps the process-wide torrent preferences behind a mutex and reads the torrent options of the
 * environment. The preferences are copied in and out whole, so a caller never sees half of a
 * change. A peer list is split at commas, and each part is trimmed, parsed and rewritten in
 * standard form; a bad part drops out alone, while a value that is not UTF-8 yields no peers.
 */
#include "core/torrent/settings.hpp"

#include <arpa/inet.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <string>
#include <string_view>

namespace kolv::core {

namespace {

std::mutex g_settings_mutex;
TorrentSettings g_settings;
std::atomic<bool> g_dht_kept_off{false};

std::string_view trim(std::string_view s) {
  constexpr std::string_view kBlanks = " \t\r\n\f\v";
  auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

std::optional<std::uint16_t> parse_port(std::string_view p) {
  // At most five digits keeps the sum at 99999 or less, so it cannot overflow before the range
  // check. Leading zeros pass: "00080" is 80.
  if (p.empty() || p.size() > 5) return std::nullopt;
  unsigned v = 0;
  for (char c : p) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<unsigned>(c - '0');
  }
  if (v > 65535) return std::nullopt;
  return static_cast<std::uint16_t>(v);
}

// "1.2.3.4:80" or "[::1]:80", the standard text forms of a socket address.
std::optional<SocketAddress> parse_socket_address(std::string_view s) {
  std::string host;
  std::string_view port;
  int family = AF_INET;
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos || close + 1 >= s.size() || s[close + 1] != ':') return std::nullopt;
    host = std::string(s.substr(1, close - 1));
    port = s.substr(close + 2);
    family = AF_INET6;
  } else {
    // An IPv6 address without brackets fails later: "::1:80" splits into "::1" and 80, and "::1"
    // is no IPv4 address.
    auto colon = s.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = std::string(s.substr(0, colon));
    port = s.substr(colon + 1);
  }
  auto p = parse_port(port);
  if (!p) return std::nullopt;
  unsigned char buf[16];
  if (inet_pton(family, host.c_str(), buf) != 1) return std::nullopt;
  // Writing the parsed bytes back gives one spelling per address: "0:0:0:0:0:0:0:1" becomes "::1".
  char text[INET6_ADDRSTRLEN];
  if (!inet_ntop(family, buf, text, sizeof text)) return std::nullopt;
  return SocketAddress{text, *p};
}

// An environment value counts only when it is UTF-8 throughout.
bool valid_utf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    // `n` is the number of bytes that follow the lead byte; 99 marks a byte that cannot start a
    // character.
    std::size_t n = c < 0x80 ? 0 : (c >> 5) == 0x6 ? 1 : (c >> 4) == 0xE ? 2 : (c >> 3) == 0x1E ? 3 : 99;
    if (n == 99 || i + n >= s.size()) return false;
    // The mask keeps the lead byte's payload bits: for C3 A9, 0xC3 & 0x1F is 3, and the next byte
    // makes it 0xE9.
    std::uint32_t cp = n == 0 ? c : c & (0x3F >> n);
    for (std::size_t k = 1; k <= n; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc >> 6) != 0x2) return false;
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Turns down characters written longer than needed, values above 0x10FFFF and surrogates.
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && (cp < 0x10000 || cp > 0x10FFFF)) ||
        (cp >= 0xD800 && cp <= 0xDFFF))
      return false;
    i += n + 1;
  }
  return true;
}

}  // namespace

bool torrent_ipv6_from_env() {
  const char* v = std::getenv("KOLV_TORRENT_IPV6");
  return v != nullptr && valid_utf8(v);
}

TorrentSettings get_torrent_settings() {
  std::lock_guard lock(g_settings_mutex);
  return g_settings;
}

void set_torrent_settings(const TorrentSettings& settings) {
  std::lock_guard lock(g_settings_mutex);
  g_settings = settings;
}

void keep_torrent_dht_off() { g_dht_kept_off = true; }

bool torrent_dht_kept_off() { return g_dht_kept_off; }

std::vector<SocketAddress> torrent_peers_from_env() {
  std::vector<SocketAddress> out;
  const char* raw = std::getenv("KOLV_TORRENT_PEERS");
  if (!raw || !valid_utf8(raw)) return out;
  std::string_view rest(raw);
  while (true) {
    auto comma = rest.find(',');
    // Without a comma, `substr` takes all that is left, so the last part is parsed before the loop
    // ends. An empty value gives one empty part, which is skipped.
    if (auto a = parse_socket_address(trim(rest.substr(0, comma)))) out.push_back(*a);
    if (comma == std::string_view::npos) break;
    rest.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace kolv::core
