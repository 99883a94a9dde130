/*
 * Builds a list of the machine's network links from getifaddrs, sysfs and /proc/net/route.
 * read_system_adapters first groups the address entries by link name, then gives each link a
 * description and type, an up state and its IPv4 default gateways. The reading of sysfs is kept
 * apart from the judging: describe_link works on facts already gathered and parse_default_routes
 * on text already read, so both run without touching the system. The link name joins the three
 * sources, so it has to be the bare kernel name before any sysfs path or route is matched.
 */
#include "platform/adapters.hpp"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

#include <fmt/format.h>

namespace kolv::platform {
namespace fs = std::filesystem;

namespace {

bool one_of(std::string_view s, std::initializer_list<std::string_view> list) {
  return std::find(list.begin(), list.end(), s) != list.end();
}

bool one_of(unsigned v, std::initializer_list<unsigned> list) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// A file that cannot be opened reads as empty text. Sysfs ends its values with a newline, which
// has to go before callers can compare them with words such as "up".
std::string read_small_file(const fs::path& path) {
  std::ifstream in(path);
  if (!in) return {};
  std::ostringstream out;
  out << in.rdbuf();
  std::string s = out.str();
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

std::string uevent_value(const fs::path& uevent, std::string_view key) {
  std::ifstream in(uevent);
  std::string line;
  while (std::getline(in, line)) {
    // The size test comes first so that line[key.size()] exists, and the "=" test keeps a longer
    // key with the same beginning from matching: "DEVTYPE=wlan" gives "wlan" for DEVTYPE.
    if (line.size() > key.size() && line.compare(0, key.size(), key) == 0 && line[key.size()] == '=')
      return line.substr(key.size() + 1);
  }
  return {};
}

LinkFacts read_link_facts(const std::string& name) {
  LinkFacts f;
  const fs::path dir = fs::path("/sys/class/net") / name;
  std::string type = read_small_file(dir / "type");
  // When the file is missing or holds no number, from_chars leaves arp_type at its initial value.
  std::from_chars(type.data(), type.data() + type.size(), f.arp_type);
  std::error_code ec;
  f.wireless = fs::exists(dir / "wireless", ec) || fs::exists(dir / "phy80211", ec);
  f.devtype = uevent_value(dir / "uevent", "DEVTYPE");
  // The link's target ends in the driver's name, so only its last part is kept. A link with no
  // device behind it has no such entry; its driver stays empty, which describe_link reads as a
  // sign of a virtual adapter.
  fs::path driver = fs::read_symlink(dir / "device" / "driver", ec);
  if (!ec) f.driver = driver.filename().string();
  return f;
}

// Operationally up: the kernel says so, or it cannot tell (loopback, many tunnels) while the link is
// administratively up and has carrier.
bool link_is_up(const std::string& name, unsigned flags) {
  std::string state = read_small_file(fs::path("/sys/class/net") / name / "operstate");
  if (state == "up") return true;
  return state == "unknown" && (flags & IFF_UP) && (flags & IFF_RUNNING);
}

// Gives the numeric address alone, without port or IPv6 scope, and empty text for any other
// address family. The buffer has the IPv6 length, which also fits IPv4.
std::string address_text(const sockaddr* sa) {
  char text[INET6_ADDRSTRLEN] = {};
  if (sa->sa_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) return text;
  } else if (sa->sa_family == AF_INET6) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
    if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text)) return text;
  }
  return {};
}

// The whole text must be hexadecimal digits that fit 32 bits: empty text, a "0x" prefix or
// trailing characters give false. `out` may have changed even then, so use it only after true.
bool parse_hex32(std::string_view s, std::uint32_t& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out, 16);
  return ec == std::errc() && end == s.data() + s.size();
}

}  // namespace

// The first match wins, so the order matters: modems, Wi-Fi cards and tethered phones can also
// report the Ethernet hardware type, and a modem in raw IP mode reports ARPHRD_NONE, which the
// tunnel test would take. The specific tests must stay above the general ones.
std::pair<std::string, std::uint32_t> describe_link(const LinkFacts& f) {
  const std::string driver = f.driver.empty() ? std::string() : fmt::format(" ({})", f.driver);
  if (f.arp_type == ARPHRD_LOOPBACK) return {"Software loopback interface", kIfTypeLoopback};
  if (f.devtype == "wwan" ||
      one_of(f.driver, {"qmi_wwan", "cdc_mbim", "huawei_cdc_ncm", "sierra_net", "mhi_net"}))
    return {"Mobile broadband WWAN modem" + driver, kIfTypeWwan};
  if (f.wireless || f.devtype == "wlan") return {"Wireless 802.11 adapter" + driver, kIfTypeWireless};
  if (one_of(f.driver, {"rndis_host", "ipheth"}))
    return {"USB tethering (Remote NDIS)" + driver, kIfTypeEthernet};
  if (f.devtype == "wireguard" || one_of(f.arp_type, {unsigned{ARPHRD_TUNNEL}, ARPHRD_TUNNEL6, ARPHRD_SIT,
                                                      ARPHRD_IPGRE, 823u /* ARPHRD_IP6GRE */, ARPHRD_NONE}))
    return {"Tunnel adapter" + (f.devtype.empty() ? driver : fmt::format(" ({})", f.devtype)), kIfTypeTunnel};
  if (f.arp_type == ARPHRD_PPP) return {"Point-to-point link", kIfTypePpp};
  if (f.arp_type == ARPHRD_ETHER) {
    if (!f.driver.empty()) return {"Ethernet adapter" + driver, kIfTypeEthernet};
    return {
        "Virtual Ethernet adapter" + (f.devtype.empty() ? std::string() : fmt::format(" ({})", f.devtype)),
        kIfTypeEthernet};
  }
  return {"Network adapter" + driver, kIfTypeOther};
}

// Returns routes in the order of the text. A line with too few fields or an unreadable number is
// skipped without dropping the rest.
std::vector<DefaultRoute> parse_default_routes(std::string_view text) {
  std::vector<DefaultRoute> out;
  std::istringstream in{std::string(text)};
  std::string line;
  std::getline(in, line);  // the heading
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string iface, dest, gateway, flags, refcnt, use, metric, mask;
    if (!(fields >> iface >> dest >> gateway >> flags >> refcnt >> use >> metric >> mask)) continue;
    std::uint32_t d = 0, g = 0, m = 0, fl = 0;
    if (!parse_hex32(dest, d) || !parse_hex32(gateway, g) || !parse_hex32(mask, m) || !parse_hex32(flags, fl))
      continue;
    // Destination 0 with mask 0 matches every address. Flags "0003" pass, having bit 0x1 set;
    // "0002" do not.
    if (d != 0 || m != 0 || !(fl & 0x1)) continue;  // only usable (RTF_UP) default routes
    std::uint32_t metric_value = 0;
    auto [end, ec] = std::from_chars(metric.data(), metric.data() + metric.size(), metric_value);
    if (ec != std::errc() || end != metric.data() + metric.size()) continue;
    // The kernel prints the address as the host-order integer of its network-order bytes.
    in_addr a{};
    // Copying the bytes unswapped restores network order: on a little-endian machine "0101A8C0"
    // lies in memory as C0 A8 01 01, which is 192.168.1.1.
    std::memcpy(&a, &g, sizeof g);
    char buf[INET_ADDRSTRLEN] = {};
    if (!inet_ntop(AF_INET, &a, buf, sizeof buf)) continue;
    out.push_back({iface, buf, metric_value});
  }
  return out;
}

// None means that getifaddrs failed; an unreadable route table only leaves the gateways empty.
std::optional<std::vector<SystemAdapter>> read_system_adapters() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return std::nullopt;
  std::vector<SystemAdapter> adapters;
  // Holds positions rather than pointers, because the vector moves its elements as it grows. For
  // the same reason a reference from adapter_for is good only until the next call that adds a
  // link.
  std::map<std::string, std::size_t> index;
  std::map<std::string, unsigned> flags;
  auto adapter_for = [&](const std::string& name) -> SystemAdapter& {
    auto it = index.find(name);
    if (it != index.end()) return adapters[it->second];
    index.emplace(name, adapters.size());
    adapters.push_back(SystemAdapter{});
    adapters.back().name = name;
    return adapters.back();
  };
  for (ifaddrs* p = list; p; p = p->ifa_next) {
    if (!p->ifa_name) continue;
    // An IPv4 alias is listed under its label ("eth0:1"); it belongs to the link before the colon.
    std::string name = p->ifa_name;
    if (auto colon = name.find(':'); colon != std::string::npos) name.resize(colon);
    SystemAdapter& a = adapter_for(name);
    // A link appears once per address, so the flags of all its entries are merged for link_is_up
    // later.
    flags[name] |= p->ifa_flags;
    if (p->ifa_addr && (p->ifa_addr->sa_family == AF_INET || p->ifa_addr->sa_family == AF_INET6)) {
      std::string text = address_text(p->ifa_addr);
      if (!text.empty()) a.unicast.push_back(std::move(text));
    }
  }
  // Names and addresses have been copied into strings by now; nothing may point into the list
  // after this.
  freeifaddrs(list);

  const std::vector<DefaultRoute> routes = [] {
    std::ifstream in("/proc/net/route");
    if (!in) return std::vector<DefaultRoute>{};
    std::ostringstream text;
    text << in.rdbuf();
    return parse_default_routes(text.str());
  }();

  for (SystemAdapter& a : adapters) {
    auto [description, type] = describe_link(read_link_facts(a.name));
    a.description = std::move(description);
    a.if_type = type;
    a.up = link_is_up(a.name, flags[a.name]);
    bool first = true;
    for (const DefaultRoute& r : routes) {
      if (r.iface != a.name) continue;
      a.ipv4_gateways.push_back(r.gateway);
      // The lowest metric among the link's default routes is kept, while every gateway is listed:
      // metrics 600 and 100 give 100. `first` lets the first route replace the initial value
      // whatever that is.
      if (first || r.metric < a.ipv4_metric) a.ipv4_metric = r.metric;
      first = false;
    }
  }
  return adapters;
}

}  // namespace kolv::platform
