// Real downloads through the HTTP engine over several loopback "networks" (127.0.0.2, .3, .4 as
// the addresses of adapters A, B, C): the bytes each one carried, and the monthly caps.
#include <gtest/gtest.h>

#include <set>

#include "app/integration/networks.hpp"
#include "app/manager.hpp"
#include "common/files.hpp"
#include "core/smart.hpp"
#include "tests/app/manager_fixture.hpp"
#include "tests/support/fault_server.hpp"

namespace kolv::test {
namespace {

using app::DownloadStatus;

// A whole download over loopback may take a while on a loaded machine.
bool soon(const std::function<bool()>& cond) {
  return eventually(cond, 60s);
}

class MultiNetworkTest : public ManagerTest {
 protected:
  app::ManagerOptions network_options() {
    app::ManagerOptions o = options();
    o.download = core::smart_download;
    o.timing.downloads_interval = 50ms;
    o.networks.select_networks = [this](const std::vector<std::string>& selected,
                                        const std::vector<std::string>& capped) {
      return app::select_networks(adapters, selected, capped);
    };
    o.networks.default_network_name = [] { return std::optional<std::string>("Loopback"); };
    return o;
  }

  // No longer waiting or running.
  bool settled(std::int64_t id) {
    const auto s = status(id);
    return s != DownloadStatus::Queued && s != DownloadStatus::Downloading;
  }

  std::set<std::string> peers(const std::string& path, std::size_t from = 0) const {
    std::set<std::string> out;
    auto log = server.requests_for(path);
    for (std::size_t i = from; i < log.size(); ++i) out.insert(log[i].peer);
    return out;
  }

  std::vector<app::NetworkAdapter> adapters = {
      {"A", "Ethernet adapter", "ethernet", "127.0.0.2", true},
      {"B", "Wireless 802.11 adapter", "wifi", "127.0.0.3", true},
  };
  FaultServer server;
};

TEST_F(MultiNetworkTest, EachNetworkCountsTheBytesItCarried) {
  constexpr std::uint64_t kSize = 8 * 1024 * 1024;
  server.route("/spread.bin", generated_route(kSize));
  write_settings_file([](app::Settings& s) {
    s.multi_network = true;
    s.connections = 4;
  });
  open(network_options());

  const auto id = add(server.url("/spread.bin"));
  ASSERT_TRUE(soon([&] { return status(id) == DownloadStatus::Completed; }))
      << record(id)->error.value_or("");
  EXPECT_EQ(sha256_hex(*read_file(*record(id)->final_path)), sha256_hex(generated_body(kSize)));

  EXPECT_EQ(peers("/spread.bin"), (std::set<std::string>{"127.0.0.2", "127.0.0.3"}));
  const std::uint64_t a = manager->usage().usage_bytes("A");
  const std::uint64_t b = manager->usage().usage_bytes("B");
  EXPECT_GT(a, 0u);
  EXPECT_GT(b, 0u);
  EXPECT_EQ(a + b, kSize);
  EXPECT_EQ(manager->usage().usage_bytes("Loopback"), 0u) << "no byte went unbound";

  auto list = app::list_networks(*manager, adapters);
  EXPECT_EQ(list[0]["used_bytes"], a);
  EXPECT_EQ(list[1]["used_bytes"], b);

  // The 5 s save writes them (shrunk here to the loop's tick).
  manager->usage().save_usage();
  auto stored = app::parse_usage_file(read_file(app_dir / "usage.json").value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->bytes, (std::map<std::string, std::uint64_t>{{"A", a}, {"B", b}}));
}

TEST_F(MultiNetworkTest, ACappedNetworkIsLeftAndTheDownloadGoesOnWithoutIt) {
  // Per connection 1 MiB/s: the cap of 1 MB on A falls after about a second, well before the end
  // (the engine reports bytes in gathered pieces, so the cap is seen a little late).
  constexpr std::uint64_t kSize = 12 * 1024 * 1024;
  auto route = generated_route(kSize);
  route.pace = 1024 * 1024;
  server.route("/capped.bin", route);
  adapters.push_back({"C", "USB tethering (Remote NDIS)", "mobile", "127.0.0.4", true});
  write_settings_file([](app::Settings& s) {
    s.multi_network = true;
    s.connections = 3;
    s.data_caps = {{"A", 1}};
  });
  open(network_options());

  const auto id = add(server.url("/capped.bin"));
  ASSERT_TRUE(soon([&] { return !events->notices().empty(); }));
  ASSERT_TRUE(soon([&] { return status(id) == DownloadStatus::Completed; }))
      << record(id)->error.value_or("");
  EXPECT_EQ(sha256_hex(*read_file(*record(id)->final_path)), sha256_hex(generated_body(kSize)));
  EXPECT_FALSE(record(id)->error);
  EXPECT_EQ(events->notices(), std::vector<std::string>{"data_limit:A"});
  EXPECT_GE(manager->usage().usage_bytes("A"), 1'048'576u);

  // The run after the stop (from its own one-byte probe on) went out over B and C only. The first
  // run's workers may still start a request between the notice and their stop.
  const auto log = server.requests_for("/capped.bin");
  std::size_t second_probe = 0;
  for (std::size_t i = 1; i < log.size(); ++i) {
    if (log[i].range == "bytes=0-0") second_probe = i;
  }
  ASSERT_GT(second_probe, 0u) << "the download ran a second time";
  auto later = peers("/capped.bin", second_probe);
  EXPECT_FALSE(later.empty());
  EXPECT_EQ(later.count("127.0.0.2"), 0u);
}

TEST_F(MultiNetworkTest, TheOnlyNetworkCappedStopsThisDownloadAndTheNext) {
  // Large enough that neither download can finish before its first progress report meets the cap.
  constexpr std::uint64_t kSize = 12 * 1024 * 1024;
  auto route = generated_route(kSize);
  route.pace = 1024 * 1024;
  server.route("/first.bin", route);
  server.route("/second.bin", route);
  write_settings_file([](app::Settings& s) {
    s.connections = 2;
    s.data_caps = {{"Loopback", 1}};
  });
  open(network_options());

  const auto first = add(server.url("/first.bin"));
  ASSERT_TRUE(soon([&] { return settled(first); }));
  ASSERT_EQ(status(first), DownloadStatus::Paused);
  EXPECT_EQ(record(first)->error, "monthly data limit reached: Loopback");
  EXPECT_EQ(peers("/first.bin"), std::set<std::string>{"127.0.0.1"});
  EXPECT_GE(manager->usage().usage_bytes("Loopback"), 1'048'576u);

  const auto second = add(server.url("/second.bin"));
  ASSERT_TRUE(soon([&] { return settled(second); }));
  ASSERT_EQ(status(second), DownloadStatus::Paused);
  EXPECT_EQ(record(second)->error, "monthly data limit reached: Loopback");
  auto notices = events->notices();
  ASSERT_GE(notices.size(), 2u);
  for (const auto& n : notices) EXPECT_EQ(n, "data_limit:Loopback");
}

// An unthrottled download much larger than the cap stops within a receive buffer of it, whether it
// runs over ranged connections or as one stream; one that ends exactly at the cap is Completed and
// keeps no error.
TEST_F(MultiNetworkTest, ACapStopsAFastDownloadAtTheCap) {
  constexpr std::uint64_t kCap = 16 * 1024 * 1024;
  auto ranged = generated_route(64 * 1024 * 1024);
  auto one_stream = ranged;
  one_stream.ranges = false;
  server.route("/ranged.bin", ranged);
  server.route("/stream.bin", one_stream);
  server.route("/exact.bin", generated_route(kCap));
  write_settings_file([](app::Settings& s) {
    s.connections = 4;
    s.data_caps = {{"Loopback", 16}};
  });
  open(network_options());

  for (const char* path : {"/ranged.bin", "/stream.bin"}) {
    SCOPED_TRACE(path);
    manager->usage().reset_network_usage("Loopback");
    const auto id = add(server.url(path));
    ASSERT_TRUE(soon([&] { return settled(id); }));
    EXPECT_EQ(status(id), DownloadStatus::Paused);
    EXPECT_EQ(record(id)->error, "monthly data limit reached: Loopback");
    const std::uint64_t used = manager->usage().usage_bytes("Loopback");
    EXPECT_GE(used, kCap);
    EXPECT_LE(used, kCap + 1024 * 1024);
  }

  manager->usage().reset_network_usage("Loopback");
  const auto exact = add(server.url("/exact.bin"));
  ASSERT_TRUE(soon([&] { return settled(exact); }));
  EXPECT_EQ(status(exact), DownloadStatus::Completed);
  EXPECT_FALSE(record(exact)->error) << *record(exact)->error;
  EXPECT_EQ(manager->usage().usage_bytes("Loopback"), kCap);
}

// Two downloads draw on one network's allowance. The slow one has received bytes it has not yet
// reported when the fast one spends the rest: the fast one stops without the network's counter
// having reached the cap, and still ends with the cap's error, as does the slow one later.
TEST_F(MultiNetworkTest, EveryDownloadStoppedByASharedCapSaysWhy) {
  constexpr std::uint64_t kCap = 1024 * 1024;
  auto slow = generated_route(8 * 1024 * 1024);
  slow.pace = 256 * 1024;
  server.route("/slow.bin", slow);
  server.route("/fast.bin", generated_route(64 * 1024 * 1024));
  write_settings_file([](app::Settings& s) {
    s.connections = 1;
    s.data_caps = {{"Loopback", 1}};
  });
  open(network_options());

  const auto first = add(server.url("/slow.bin"));
  // More than the fast download's receive buffer, less than what the slow one writes out at once.
  ASSERT_TRUE(soon([&] { return server.body_bytes_delivered() >= 640 * 1024; }));
  const auto second = add(server.url("/fast.bin"));
  ASSERT_TRUE(soon([&] { return settled(first) && settled(second); }));
  for (const auto id : {second, first}) {
    SCOPED_TRACE(id);
    EXPECT_EQ(status(id), DownloadStatus::Paused);
    EXPECT_EQ(record(id)->error, "monthly data limit reached: Loopback");
  }
  EXPECT_GE(manager->usage().usage_bytes("Loopback"), kCap);
}

// Several downloads at once on one capped network draw on one allowance, whatever the order of
// stops, resets and raised caps: the network's count ends within one chunk per connection of the
// cap (libcurl hands over at most 16 KiB per call), every stopped download shows the bytes it
// has, and a download queued behind them finds the cap spent and never sends a request.
TEST_F(MultiNetworkTest, DownloadsOnOneNetworkShareItsCap) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  constexpr std::uint64_t kConnections = 8;
  constexpr std::uint64_t kChunk = 16 * 1024;
  const std::vector<std::string> paths = {"/first.bin", "/j1.bin", "/j2.bin", "/j3.bin", "/j4.bin"};
  for (const auto& path : paths) server.route(path, generated_route(64 * kMiB));
  write_settings_file([&](app::Settings& s) {
    s.connections = kConnections;
    s.max_concurrent = 3;
    s.data_caps = {{"Loopback", 16}};
  });
  open(network_options());
  auto set_cap = [&](std::uint64_t mb) {
    app::Settings s = manager->settings_snapshot();
    s.data_caps = {{"Loopback", mb}};
    ASSERT_TRUE(manager->save_settings(s));
  };
  auto used = [&] { return manager->usage().usage_bytes("Loopback"); };
  auto stopped_by_cap = [&](std::int64_t id) {
    EXPECT_EQ(status(id), DownloadStatus::Paused);
    EXPECT_EQ(record(id)->error, "monthly data limit reached: Loopback");
  };

  const auto first = add(server.url("/first.bin"));
  ASSERT_TRUE(soon([&] { return settled(first); }));
  stopped_by_cap(first);
  EXPECT_GE(used(), 16 * kMiB);
  EXPECT_LE(used(), 16 * kMiB + kConnections * kChunk);
  EXPECT_EQ(record(first)->downloaded, used()) << "the stopped download shows the bytes it has";

  struct Step {
    std::uint64_t used_before;
    std::uint64_t cap_mb;
  };
  std::vector<std::int64_t> ids;
  std::uint64_t received = 0;  // by the four, over both steps
  for (const Step step : {Step{0, 32}, Step{16 * kMiB, 48}}) {
    SCOPED_TRACE(step.cap_mb);
    manager->usage().reset_network_usage("Loopback");
    manager->usage().add_usage("Loopback", step.used_before);
    set_cap(step.cap_mb);
    if (ids.empty()) {
      for (std::size_t i = 1; i < paths.size(); ++i) ids.push_back(add(server.url(paths[i])));
    } else {
      manager->resume_downloads(ids);
    }
    ASSERT_TRUE(
        soon([&] { return std::all_of(ids.begin(), ids.end(), [&](auto id) { return settled(id); }); }));
    for (const auto id : ids) stopped_by_cap(id);
    EXPECT_GE(used(), step.cap_mb * kMiB);
    EXPECT_LE(used(), step.cap_mb * kMiB + ids.size() * kConnections * kChunk);
    received += used() - step.used_before;
  }
  std::uint64_t shown = 0;
  for (const auto id : ids) shown += record(id)->downloaded;
  EXPECT_EQ(shown, received) << "each stopped download shows the bytes it has";

  // The last of the four waited for a free slot and found the cap spent: no probe, no part file.
  EXPECT_TRUE(server.requests_for("/j4.bin").empty());
  for (const auto& entry : fs::directory_iterator(download_dir))
    EXPECT_FALSE(entry.path().filename().string().starts_with("j4")) << entry.path();
}

}  // namespace
}  // namespace kolv::test
