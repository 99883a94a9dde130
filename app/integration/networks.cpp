/*
 * Turns the system's raw adapters into rows and chooses networks from them. Most functions come in
 * two forms: one works on data handed to it, the other reads the system first and passes the
 * result on. The usable flag set in list_adapters decides what select_networks may pick, while
 * default_network_name applies its own test to the raw list. The adapter name is the key that
 * joins rows to selection, caps and usage.
 */
#include "app/integration/networks.hpp"

#include <arpa/inet.h>

#include <algorithm>

#include "app/manager.hpp"
#include "common/text.hpp"

namespace kolv::app {
namespace {

// Plain substring search: the words must be lower case, as the caller has already lowered the
// text.
bool contains_any(const std::string& text, std::initializer_list<std::string_view> words) {
  return std::any_of(words.begin(), words.end(),
                     [&](std::string_view w) { return text.find(w) != std::string::npos; });
}

bool is_hyper_v(const platform::SystemAdapter& a) {
  return ascii_lower(a.description).find("hyper-v") != std::string::npos;
}

bool is_ipv4(const std::string& text) {
  in_addr a{};
  // inet_pton wants all four decimal parts, so "192.168.1" is refused, as is any IPv6 address.
  return inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool parses_as_ip(const std::string& text) {
  // Sixteen bytes hold an IPv6 address, the larger of the two results.
  unsigned char buf[16];
  return inet_pton(AF_INET, text.c_str(), buf) == 1 || inet_pton(AF_INET6, text.c_str(), buf) == 1;
}

bool has_ipv4_gateway(const platform::SystemAdapter& a) {
  return std::any_of(a.ipv4_gateways.begin(), a.ipv4_gateways.end(), is_ipv4);
}

bool contains(const std::vector<std::string>& list, const std::string& name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

}  // namespace

std::string classify_network_kind(std::string_view description, bool wireless) {
  const std::string d = ascii_lower(description);
  // The order of the tests decides mixed descriptions: "Remote NDIS Ethernet" is mobile although
  // it also contains "ethernet", and "Wireless LAN" is wifi because "lan" is tried last.
  if (contains_any(d, {"mobile", "ndis", "tether", "wwan", "modem"})) return "mobile";
  if (wireless) return "wifi";
  if (contains_any(d, {"wi-fi", "wireless", "802.11"})) return "wifi";
  if (contains_any(d, {"ethernet", "gbe", "lan"})) return "ethernet";
  return "other";
}

std::vector<NetworkAdapter> list_adapters(const SystemAdapters& system) {
  std::vector<NetworkAdapter> rows;
  if (!system) return rows;
  for (const auto& a : *system) {
    if (a.if_type == platform::kIfTypeLoopback || a.if_type == platform::kIfTypeTunnel) continue;
    if (is_hyper_v(a)) continue;
    NetworkAdapter row;
    row.name = a.name;
    row.description = a.description;
    row.kind = classify_network_kind(a.description, a.if_type == platform::kIfTypeWireless);
    // The first IPv4 address stands for the adapter. One with only IPv6 addresses keeps its row
    // but has no ipv4 and is not usable.
    auto v4 = std::find_if(a.unicast.begin(), a.unicast.end(), is_ipv4);
    if (v4 != a.unicast.end()) row.ipv4 = *v4;
    row.usable = a.up && has_ipv4_gateway(a) && row.ipv4.has_value();
    rows.push_back(std::move(row));
  }
  std::stable_sort(rows.begin(), rows.end(), [](const NetworkAdapter& x, const NetworkAdapter& y) {
    // Usable wlan0 and eth1 with unusable eth0 come out as eth1, wlan0, eth0.
    if (x.usable != y.usable) return x.usable;
    return x.name < y.name;
  });
  return rows;
}

std::vector<NetworkAdapter> list_adapters() {
  return list_adapters(platform::read_system_adapters());
}

std::optional<std::string> default_network_name(const SystemAdapters& system) {
  if (!system) return std::nullopt;
  const platform::SystemAdapter* best = nullptr;
  for (const auto& a : *system) {
    if (!a.up || !has_ipv4_gateway(a) || is_hyper_v(a)) continue;
    // The strict comparison keeps the earlier adapter on a tie: metrics 25, 10, 10 choose the
    // second.
    if (!best || a.ipv4_metric < best->ipv4_metric) best = &a;
  }
  if (!best) return std::nullopt;
  return best->name;
}

std::optional<std::string> default_network_name() {
  return default_network_name(platform::read_system_adapters());
}

std::vector<std::pair<std::string, std::string>> select_networks(const std::vector<NetworkAdapter>& adapters,
                                                                 const std::vector<std::string>& selected,
                                                                 const std::vector<std::string>& capped) {
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& a : adapters) {
    // The address is tested as well because callers can pass rows of their own, and it is
    // dereferenced below.
    if (!a.usable || !a.ipv4) continue;
    if (!selected.empty() && !contains(selected, a.name)) continue;
    // A cap outranks the selection: a capped network is left out even when selected by name.
    if (contains(capped, a.name)) continue;
    if (!parses_as_ip(*a.ipv4)) continue;
    out.emplace_back(*a.ipv4, a.name);
  }
  // Spreading needs two networks. With eth0 and wlan0 selected and wlan0 capped, only eth0 remains
  // and the result is empty.
  if (out.size() < 2) out.clear();
  return out;
}

std::vector<std::pair<std::string, std::string>> select_networks(const std::vector<std::string>& selected,
                                                                 const std::vector<std::string>& capped) {
  return select_networks(list_adapters(), selected, capped);
}

ordered_json list_networks(DownloadManager& manager, const std::vector<NetworkAdapter>& adapters) {
  // One copy serves the whole loop, so every row is judged by the same settings.
  const Settings settings = manager.settings_snapshot();
  ordered_json list = ordered_json::array();
  for (const auto& a : adapters) {
    ordered_json j = ordered_json::object();
    j["name"] = a.name;
    j["description"] = a.description;
    j["kind"] = a.kind;
    j["ipv4"] = a.ipv4 ? ordered_json(*a.ipv4) : ordered_json(nullptr);
    j["usable"] = a.usable;
    j["used_bytes"] = manager.usage().usage_bytes(a.name);
    auto cap = settings.data_caps.find(a.name);
    // Zero in the row means that no cap is stored for this name.
    j["cap_mb"] = cap == settings.data_caps.end() ? std::uint64_t{0} : cap->second;
    // Plain membership: with an empty selection each row says false, although select_networks then
    // takes all networks.
    j["selected"] = contains(settings.networks, a.name);
    list.push_back(std::move(j));
  }
  return list;
}

ordered_json list_networks(DownloadManager& manager) {
  return list_networks(manager, list_adapters());
}

}  // namespace kolv::app
