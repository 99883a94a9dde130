/*
 * Checks how facts about network links become descriptions, interface types, default routes and a
 * full adapter list. Two tests feed fixed input, kernel facts and a routing table in text form, so
 * their results don't depend on the host. The last one reads the live system and therefore asserts
 * only what holds on a Linux machine whose loopback is up.
 */
#include "platform/adapters.hpp"

#include <net/if_arp.h>

#include <gtest/gtest.h>

#include <algorithm>

namespace kolv::platform {
namespace {

TEST(DescribeLink, KindsFromKernelFacts) {
  struct Case {
    LinkFacts facts;
    std::string description;
    std::uint32_t type;
  };
  // Ethernet hardware with driver e1000e is a plain Ethernet adapter, while the same link with
  // neither driver nor device type is a virtual one. The name in parentheses is the driver;
  // tunnels and virtual links without a driver show their device type instead, and a wireless link
  // without a driver shows nothing.
  const Case cases[] = {
      {{ARPHRD_LOOPBACK, false, "", ""}, "Software loopback interface", kIfTypeLoopback},
      {{ARPHRD_ETHER, true, "wlan", "iwlwifi"}, "Wireless 802.11 adapter (iwlwifi)", kIfTypeWireless},
      {{ARPHRD_ETHER, false, "wlan", ""}, "Wireless 802.11 adapter", kIfTypeWireless},
      {{ARPHRD_ETHER, false, "", "e1000e"}, "Ethernet adapter (e1000e)", kIfTypeEthernet},
      {{ARPHRD_ETHER, false, "", "rndis_host"}, "USB tethering (Remote NDIS) (rndis_host)", kIfTypeEthernet},
      {{ARPHRD_ETHER, false, "", "ipheth"}, "USB tethering (Remote NDIS) (ipheth)", kIfTypeEthernet},
      {{ARPHRD_ETHER, false, "wwan", "qmi_wwan"}, "Mobile broadband WWAN modem (qmi_wwan)", kIfTypeWwan},
      {{ARPHRD_NONE, false, "wwan", ""}, "Mobile broadband WWAN modem", kIfTypeWwan},
      {{ARPHRD_NONE, false, "wireguard", ""}, "Tunnel adapter (wireguard)", kIfTypeTunnel},
      {{ARPHRD_NONE, false, "", ""}, "Tunnel adapter", kIfTypeTunnel},
      {{ARPHRD_SIT, false, "", ""}, "Tunnel adapter", kIfTypeTunnel},
      {{ARPHRD_PPP, false, "", ""}, "Point-to-point link", kIfTypePpp},
      {{ARPHRD_ETHER, false, "bridge", ""}, "Virtual Ethernet adapter (bridge)", kIfTypeEthernet},
      {{ARPHRD_ETHER, false, "", ""}, "Virtual Ethernet adapter", kIfTypeEthernet},
      {{ARPHRD_INFINIBAND, false, "", "mlx5_core"}, "Network adapter (mlx5_core)", kIfTypeOther},
  };
  for (const auto& c : cases) {
    auto [description, type] = describe_link(c.facts);
    EXPECT_EQ(description, c.description) << c.facts.driver << "/" << c.facts.devtype;
    EXPECT_EQ(type, c.type) << c.description;
  }
}

TEST(DefaultRoutes, OnlyDefaultRoutesThatAreUp) {
  // Addresses are hexadecimal with the low byte first: 010200C0 reads as C0, 00, 02, 01, hence
  // 192.0.2.1. Of the six rows, the second leads to a subnet, down0 lacks the up bit (flags 0002)
  // and broken is too short, so three remain, in table order.
  const std::string text =
      "Iface\tDestination\tGateway \tFlags\tRefCnt\tUse\tMetric\tMask\t\tMTU\tWindow\tIRTT\n"
      "eth0\t00000000\t010200C0\t0003\t0\t0\t100\t00000000\t0\t0\t0\n"
      "eth0\t000200C0\t00000000\t0001\t0\t0\t0\t00FFFFFF\t0\t0\t0\n"
      "wlan0\t00000000\t0101A8C0\t0003\t0\t0\t600\t00000000\t0\t0\t0\n"
      "ppp0\t00000000\t00000000\t0001\t0\t0\t700\t00000000\t0\t0\t0\n"
      "down0\t00000000\t0101A8C0\t0002\t0\t0\t5\t00000000\t0\t0\t0\n"
      "broken\tzz\n";
  auto routes = parse_default_routes(text);
  ASSERT_EQ(routes.size(), 3u);
  EXPECT_EQ(routes[0].iface, "eth0");
  EXPECT_EQ(routes[0].gateway, "192.0.2.1");
  EXPECT_EQ(routes[0].metric, 100u);
  EXPECT_EQ(routes[1].iface, "wlan0");
  EXPECT_EQ(routes[1].gateway, "192.168.1.1");
  EXPECT_EQ(routes[2].iface, "ppp0");
  // A link without a gateway still counts as a default route; its gateway is the zero address.
  EXPECT_EQ(routes[2].gateway, "0.0.0.0");
  EXPECT_TRUE(parse_default_routes("").empty());
}

// The real list of this machine: loopback is there, up, typed as loopback and has 127.0.0.1; every
// adapter carries a description and only addresses in text form.
TEST(SystemAdapters, ThisMachine) {
  auto adapters = read_system_adapters();
  ASSERT_TRUE(adapters);
  auto lo =
      std::find_if(adapters->begin(), adapters->end(), [](const SystemAdapter& a) { return a.name == "lo"; });
  // Has to end the test when lo is missing, since the next lines dereference the iterator.
  ASSERT_NE(lo, adapters->end());
  EXPECT_EQ(lo->if_type, kIfTypeLoopback);
  EXPECT_TRUE(lo->up);
  EXPECT_NE(std::find(lo->unicast.begin(), lo->unicast.end(), "127.0.0.1"), lo->unicast.end());
  EXPECT_TRUE(lo->ipv4_gateways.empty());
  for (const auto& a : *adapters) {
    EXPECT_FALSE(a.description.empty()) << a.name;
    EXPECT_EQ(a.name.find(':'), std::string::npos) << "aliases belong to their link";
  }
}

}  // namespace
}  // namespace kolv::platform
