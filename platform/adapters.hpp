#pragma once
// The machine's network adapters as the kernel reports them: getifaddrs for names, states and
// addresses, /sys/class/net for the link kind and driver, /proc/net/route for the IPv4 default
// routes. Every call reads anew; nothing is cached.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kolv::platform {

// Interface types (IANA ifType numbers) the network logic tells apart.
inline constexpr std::uint32_t kIfTypeOther = 1;
inline constexpr std::uint32_t kIfTypeEthernet = 6;
inline constexpr std::uint32_t kIfTypePpp = 23;
inline constexpr std::uint32_t kIfTypeLoopback = 24;
inline constexpr std::uint32_t kIfTypeWireless = 71;
inline constexpr std::uint32_t kIfTypeTunnel = 131;
inline constexpr std::uint32_t kIfTypeWwan = 243;

// One adapter, in the terms the network logic needs.
struct SystemAdapter {
  std::string name;         // the interface name (eth0, wlan0): the network's name everywhere
  std::string description;  // what kind of link it is and which driver runs it
  std::uint32_t if_type = kIfTypeOther;
  bool up = false;                         // operationally up
  std::vector<std::string> unicast;        // its addresses in the kernel's order, IPv4 and IPv6 text
  std::vector<std::string> ipv4_gateways;  // next hops of its IPv4 default routes ("0.0.0.0": on-link)
  std::uint32_t ipv4_metric = 0;           // lowest metric of those default routes
};

// What /sys/class/net tells about one link.
struct LinkFacts {
  unsigned arp_type = 0;  // ARPHRD_* of /sys/class/net/<name>/type
  bool wireless = false;  // has wireless/ or phy80211
  std::string devtype;    // DEVTYPE of the link's uevent (wlan, wwan, bridge, ...), may be empty
  std::string driver;     // the bound driver's name; empty for a virtual link
};

// The description and interface type of a link: wireless links as 802.11, WWAN modems and USB
// tethering (RNDIS, iPhone) under words that mark them mobile, loopback and tunnels by their types.
std::pair<std::string, std::uint32_t> describe_link(const LinkFacts& facts);

// One IPv4 default route of /proc/net/route.
struct DefaultRoute {
  std::string iface;
  std::string gateway;  // dotted decimal
  std::uint32_t metric = 0;
};

// The IPv4 default routes (destination and mask 0) of a /proc/net/route text, in its order; lines
// that do not parse are skipped.
std::vector<DefaultRoute> parse_default_routes(std::string_view text);

// The adapters in the kernel's order, or none when the list cannot be read.
std::optional<std::vector<SystemAdapter>> read_system_adapters();

}  // namespace kolv::platform
