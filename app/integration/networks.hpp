#pragma once
// Networks are adapters, known everywhere by their name (on this system the interface name). This
// file turns the machine's adapter list into the list the page shows, names the default network
// (the one that carries connections not bound to an address) and picks the networks a multi-network
// download spreads over. Nothing is cached: every call reads the adapter list anew.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/json.hpp"
#include "platform/adapters.hpp"

namespace kolv::app {

class DownloadManager;

// One adapter as the network logic sees it.
struct NetworkAdapter {
  std::string name;
  std::string description;
  std::string kind;  // "mobile", "wifi", "ethernet" or "other"
  std::optional<std::string> ipv4;
  bool usable = false;  // up, with an IPv4 gateway and an IPv4 address
  bool operator==(const NetworkAdapter&) const = default;
};

// The adapter list as read from the system; none when it cannot be read.
using SystemAdapters = std::optional<std::vector<platform::SystemAdapter>>;

// "mobile" for modem, tethering and WWAN words (even on a wireless link), else "wifi" for a
// wireless link or wireless words, else "ethernet" for Ethernet/GbE/LAN words, else "other".
std::string classify_network_kind(std::string_view description, bool wireless);

// The adapters without loopback, tunnels and Hyper-V adapters, usable ones first, then by name
// (byte order), the system's order kept between equals. Empty when the list could not be read.
std::vector<NetworkAdapter> list_adapters(const SystemAdapters& system);
std::vector<NetworkAdapter> list_adapters();

// The adapter that is up with an IPv4 gateway (not Hyper-V) and the lowest IPv4 metric, the first
// one on a tie; none when there is none.
std::optional<std::string> default_network_name(const SystemAdapters& system);
std::optional<std::string> default_network_name();

// (IPv4 address, name) of the usable adapters that the selection names (an empty selection names
// all) and that are not capped, in list order; empty unless at least two qualify.
std::vector<std::pair<std::string, std::string>> select_networks(const std::vector<NetworkAdapter>& adapters,
                                                                 const std::vector<std::string>& selected,
                                                                 const std::vector<std::string>& capped);
std::vector<std::pair<std::string, std::string>> select_networks(const std::vector<std::string>& selected,
                                                                 const std::vector<std::string>& capped);

// The `NetworkInfo` list of the page: each adapter with this month's usage, its cap in MB and
// whether the settings select it.
ordered_json list_networks(DownloadManager& manager, const std::vector<NetworkAdapter>& adapters);
ordered_json list_networks(DownloadManager& manager);

}  // namespace kolv::app
