/*
 * Checks how the adapters reported by the system become the rows shown to the user, which one
 * counts as the default network, and which ones share a download. Most tests feed hand-made
 * adapters or rows to these functions, so their results do not depend on the machine. One test
 * runs the real reader against veth pairs that it builds in a network namespace, inside a child
 * process that reports back through its exit code. The last test joins rows with the caps, the
 * selection and the byte counts of an open manager, and then does the same with the machine's own
 * adapters.
 */
#include "app/integration/networks.hpp"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "app/manager.hpp"
#include "tests/app/manager_fixture.hpp"

namespace kolv::test {
namespace {

using app::NetworkAdapter;
using platform::SystemAdapter;

// Stands in for one entry of the system reader. The unicast list may mix IPv4 and IPv6, as a real
// adapter does, and the metric matters only to the default network, so the list tests leave it at
// 0.
SystemAdapter adapter(std::string name, std::string description, std::uint32_t type, bool up,
                      std::vector<std::string> unicast, std::vector<std::string> gateways,
                      std::uint32_t metric = 0) {
  SystemAdapter a;
  a.name = std::move(name);
  a.description = std::move(description);
  a.if_type = type;
  a.up = up;
  a.unicast = std::move(unicast);
  a.ipv4_gateways = std::move(gateways);
  a.ipv4_metric = metric;
  return a;
}

// Keeps the order of the rows, so one comparison checks both which adapters stayed and how they
// were sorted.
std::vector<std::string> names(const std::vector<NetworkAdapter>& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows) out.push_back(r.name);
  return out;
}

// The words in the description are matched without regard to case, and a mobile word wins over the
// wireless flag: "Qualcomm Modem" is mobile although the flag is set. The flag decides where the
// text says nothing, as with "Some adapter", and an empty description without it ends as "other".
TEST(NetworkKind, Classification) {
  struct Case {
    const char* description;
    bool wireless;
    const char* kind;
  };
  const Case cases[] = {
      {"Intel(R) Ethernet Connection (7) I219-V", false, "ethernet"},
      {"Realtek PCIe GbE Family Controller", false, "ethernet"},
      {"Remote NDIS based Internet Sharing Device", false, "mobile"},
      {"Qualcomm Modem", true, "mobile"},
      {"Generic Mobile Broadband", false, "mobile"},
      {"USB tethering (Remote NDIS) (rndis_host)", false, "mobile"},
      {"Mobile broadband WWAN modem (qmi_wwan)", false, "mobile"},
      {"Intel Wi-Fi 6 AX201", false, "wifi"},
      {"Some adapter", true, "wifi"},
      {"Wireless 802.11 adapter (iwlwifi)", true, "wifi"},
      {"Bluetooth Device (Personal Area Network)", false, "other"},
      {"Realtek WLAN adapter", false, "ethernet"},  // "lan" inside WLAN
      {"ETHERNET IN CAPITALS", false, "ethernet"},
      {"", false, "other"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::classify_network_kind(c.description, c.wireless), c.kind) << c.description;
}

// Eight adapters go in and five rows come out: loopback, the Hyper-V adapter and the tunnel are
// left out, while adapters that are down or have no gateway stay in the list.
TEST(NetworkList, ExclusionsRowsAndOrder) {
  const app::SystemAdapters system = std::vector<SystemAdapter>{
      adapter("lo", "Software loopback interface", platform::kIfTypeLoopback, true, {"127.0.0.1"}, {}),
      adapter("Wi-Fi", "Intel Wi-Fi 6", platform::kIfTypeWireless, true, {"fe80::1", "192.168.1.5"},
              {"192.168.1.1"}),
      adapter("Bluetooth Network Connection", "Bluetooth PAN", platform::kIfTypeEthernet, false, {}, {}),
      adapter("Aaa", "Something", platform::kIfTypeOther, true, {"10.1.1.1"}, {}),  // no gateway
      adapter("vEthernet", "Hyper-V Virtual Ethernet Adapter", platform::kIfTypeEthernet, true,
              {"172.16.0.1"}, {"172.16.0.254"}),
      adapter("wg0", "Tunnel adapter (wireguard)", platform::kIfTypeTunnel, true, {"10.8.0.2"}, {"0.0.0.0"}),
      adapter("Ethernet", "Realtek PCIe GbE", platform::kIfTypeEthernet, true, {"10.0.0.7"}, {"10.0.0.1"}),
      adapter("v6only", "Ethernet v6", platform::kIfTypeEthernet, true, {"fd00::2"}, {"fd00::1"}),
  };
  auto rows = app::list_adapters(system);
  // Usable rows come first and each group is sorted by name, so "Wi-Fi" stands before "Aaa", which
  // has no gateway.
  EXPECT_EQ(names(rows),
            (std::vector<std::string>{"Ethernet", "Wi-Fi", "Aaa", "Bluetooth Network Connection", "v6only"}));
  // The IPv6 address comes first in the adapter's list, yet the row carries the IPv4 one.
  EXPECT_EQ(rows[1], (NetworkAdapter{"Wi-Fi", "Intel Wi-Fi 6", "wifi", "192.168.1.5", true}));
  EXPECT_EQ(rows[2], (NetworkAdapter{"Aaa", "Something", "other", "10.1.1.1", false}));
  // An adapter that is down and has no address keeps its row; the address is empty, not a blank
  // string.
  EXPECT_EQ(rows[3].ipv4, std::nullopt);
  EXPECT_FALSE(rows[4].usable) << "an IPv6 gateway does not count";

  // No reading of the system at all gives an empty list, not an error.
  EXPECT_TRUE(app::list_adapters(std::nullopt).empty());
}

// All four are down, so only the name sorts them. The two called "A" must keep the order in which
// the system gave them, and "A" comes before the longer "AB".
TEST(NetworkList, StableForEqualKeys) {
  const app::SystemAdapters system = std::vector<SystemAdapter>{
      adapter("B", "second", platform::kIfTypeEthernet, false, {}, {}),
      adapter("A", "first", platform::kIfTypeEthernet, false, {}, {}),
      adapter("A", "again", platform::kIfTypeEthernet, false, {}, {}),
      adapter("AB", "longer", platform::kIfTypeEthernet, false, {}, {}),
  };
  auto rows = app::list_adapters(system);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].description, "first");
  EXPECT_EQ(rows[1].description, "again");
  EXPECT_EQ(rows[2].name, "AB");
  EXPECT_EQ(rows[3].name, "B");
}

// The choice works on the system's adapters and not on the list's rows, because a tunnel, which
// the list leaves out, can still carry the default route. The unsigned case matters since
// 4'000'000'000 read as a signed 32-bit number would be -294'967'296 and would beat the metric 1.
TEST(DefaultNetwork, LowestMetricFirstOnTies) {
  struct Case {
    const char* what;
    std::vector<SystemAdapter> adapters;
    std::optional<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"lowest metric",
       {adapter("wlan0", "Wireless", platform::kIfTypeWireless, true, {"192.168.1.5"}, {"192.168.1.1"}, 600),
        adapter("eth0", "Ethernet", platform::kIfTypeEthernet, true, {"10.0.0.7"}, {"10.0.0.1"}, 100)},
       "eth0"},
      {"a tie keeps the first",
       {adapter("x", "Ethernet", platform::kIfTypeEthernet, true, {"10.0.0.7"}, {"10.0.0.1"}, 5),
        adapter("y", "Ethernet", platform::kIfTypeEthernet, true, {"10.0.1.7"}, {"10.0.1.1"}, 5)},
       "x"},
      {"down, gateway-less and Hyper-V adapters never qualify",
       {adapter("down", "Ethernet", platform::kIfTypeEthernet, false, {"10.0.0.7"}, {"10.0.0.1"}, 0),
        adapter("nogw", "Ethernet", platform::kIfTypeEthernet, true, {"10.0.0.8"}, {"fe80::1"}, 0),
        adapter("hv", "HYPER-V switch", platform::kIfTypeEthernet, true, {"10.0.0.9"}, {"10.0.0.1"}, 0)},
       std::nullopt},
      {"a tunnel may be the default, even without an address",
       {adapter("eth0", "Ethernet", platform::kIfTypeEthernet, true, {"10.0.0.7"}, {"10.0.0.1"}, 100),
        adapter("tun0", "Tunnel adapter", platform::kIfTypeTunnel, true, {}, {"0.0.0.0"}, 50)},
       "tun0"},
      {"metrics compare unsigned",
       {adapter("big", "Ethernet", platform::kIfTypeEthernet, true, {"10.0.0.7"}, {"10.0.0.1"},
                4'000'000'000u),
        adapter("small", "Ethernet", platform::kIfTypeEthernet, true, {"10.0.1.7"}, {"10.0.1.1"}, 1)},
       "small"},
  };
  for (const auto& c : cases) EXPECT_EQ(app::default_network_name(c.adapters), c.expected) << c.what;
  EXPECT_EQ(app::default_network_name(std::nullopt), std::nullopt);
}

// Each resulting pair is an address and the name of its network. "Broken" is marked usable but
// drops out because its address does not parse, and "Down" drops out by its flag even when it is
// selected.
TEST(SelectNetworks, SelectionCapsAndAtLeastTwo) {
  const std::vector<NetworkAdapter> rows = {
      {"Ethernet", "", "ethernet", "10.0.0.7", true},
      {"Wi-Fi", "", "wifi", "192.168.1.5", true},
      {"Broken", "", "other", "not-an-address", true},
      {"Down", "", "other", "10.9.9.9", false},
  };
  using P = std::vector<std::pair<std::string, std::string>>;
  const P both = {{"10.0.0.7", "Ethernet"}, {"192.168.1.5", "Wi-Fi"}};
  struct Case {
    const char* what;
    std::vector<std::string> selected;
    std::vector<std::string> capped;
    P expected;
  };
  // The count of two is taken after all filtering, and an empty result means no spread. With
  // "Wi-Fi" capped only "Ethernet" is left, so nothing is returned. The pairs follow the order of
  // the rows, not of the selection: naming "Wi-Fi" first still gives "Ethernet" first.
  const std::vector<Case> cases = {
      {"empty selection takes every usable one", {}, {}, both},
      {"a capped one leaves fewer than two", {}, {"Wi-Fi"}, {}},
      {"a selection of one is not spread", {"Ethernet"}, {}, {}},
      {"names compare exactly", {"ethernet", "Wi-Fi"}, {}, {}},
      {"both named", {"Wi-Fi", "Ethernet", "Down"}, {}, both},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::select_networks(rows, c.selected, c.capped), c.expected) << c.what;
}

// Two veth pairs in a network namespace of their own (with its own sysfs), each with a default
// route: the real reader, the list, the default network and the spread choice see them as the
// kernel reports them. Runs in a child process, which alone enters the namespace.
void real_adapters_in_a_namespace() {
  // A failed expectation in the child would not reach the parent's test result, so the failures
  // are gathered as text and turned into the exit code at the end.
  std::string failures;
  auto check = [&](bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  };
  // The order matters: the mounts are made private first, so that the new sysfs does not spread to
  // the rest of the system, and sysfs is mounted after entering the network namespace because it
  // shows the devices of the namespace it was mounted in.
  if (unshare(CLONE_NEWNET | CLONE_NEWNS) != 0 ||
      mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
      mount("sysfs", "/sys", "sysfs", 0, nullptr) != 0) {
    std::fprintf(stderr, "could not make the namespace\n");
    std::exit(2);
  }
  // Each address is added before its route, since the kernel wants the gateway to be reachable,
  // and both ends of a pair are brought up because a veth has a carrier only then. The second
  // route has the lower metric, so the default cannot be found by taking the first adapter.
  for (const char* command :
       {"ip link add veth0 type veth peer name veth1", "ip addr add 10.77.0.2/24 dev veth0",
        "ip link set veth0 up", "ip link set veth1 up",
        "ip route add default via 10.77.0.1 dev veth0 metric 5",
        "ip link add veth2 type veth peer name veth3", "ip addr add 10.78.0.2/24 dev veth2",
        "ip link set veth2 up", "ip link set veth3 up",
        "ip route add default via 10.78.0.1 dev veth2 metric 1"}) {
    if (std::system(command) != 0) {
      std::fprintf(stderr, "failed: %s\n", command);
      std::exit(3);
    }
  }
  auto rows = app::list_adapters();
  check(names(rows) == std::vector<std::string>{"veth0", "veth2", "veth1", "veth3"}, "list order");
  // Guards the indexing below; a wrong number of rows has already been noted by the order check.
  if (rows.size() == 4) {
    check(rows[0] == NetworkAdapter{"veth0", "Virtual Ethernet adapter", "ethernet", "10.77.0.2", true},
          "veth0 row");
    check(!rows[2].usable && !rows[2].ipv4, "a peer without an address is not usable");
  }
  check(app::default_network_name() == std::optional<std::string>("veth2"), "default by the lowest metric");
  using P = std::vector<std::pair<std::string, std::string>>;
  check(app::select_networks({}, {}) == P{{"10.77.0.2", "veth0"}, {"10.78.0.2", "veth2"}},
        "spread over both");
  check(app::select_networks({}, {"veth2"}).empty(), "one left is no spread");
  std::fputs(failures.c_str(), stderr);
  // Must exit and not return, because a death test fails when its statement returns.
  std::exit(failures.empty() ? 0 : 1);
}

TEST(RealAdapters, InANetworkNamespace) {
  if (geteuid() != 0 || access("/usr/sbin/ip", X_OK) != 0) GTEST_SKIP() << "needs root and ip(8)";
  // In this style the child starts the test program anew and runs only this test, so it does not
  // inherit a fork of a process that may have other threads.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(real_adapters_in_a_namespace(), ::testing::ExitedWithCode(0), "");
}

class ListNetworksTest : public ManagerTest {};

TEST_F(ListNetworksTest, UsageCapsAndSelection) {
  // Written before open() so that the manager starts with these caps and this selection.
  write_settings_file([](app::Settings& s) {
    s.data_caps = {{"Ethernet", 500}, {"Wi-Fi", 0}};
    s.networks = {"Wi-Fi"};
  });
  open();
  manager->usage().add_usage("Ethernet", 1234);
  const std::vector<NetworkAdapter> rows = {
      {"Ethernet", "Realtek PCIe GbE", "ethernet", "10.0.0.7", true},
      {"Wi-Fi", "Intel Wi-Fi 6", "wifi", std::nullopt, false},
  };
  // Comparing the text also fixes the order of the fields and the null for a missing address.
  // "Wi-Fi" stays selected although it is not usable, and its cap of 0 is shown as 0.
  EXPECT_EQ(
      dump_json(app::list_networks(*manager, rows)),
      R"([{"name":"Ethernet","description":"Realtek PCIe GbE","kind":"ethernet","ipv4":"10.0.0.7","usable":true,)"
      R"("used_bytes":1234,"cap_mb":500,"selected":false},{"name":"Wi-Fi","description":"Intel Wi-Fi 6",)"
      R"("kind":"wifi","ipv4":null,"usable":false,"used_bytes":0,"cap_mb":0,"selected":true}])");

  // The machine's own list never shows loopback.
  auto real = app::list_networks(*manager);
  for (const auto& row : real) EXPECT_NE(row["name"], "lo");
}

}  // namespace
}  // namespace kolv::test
