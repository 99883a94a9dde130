// The network commands of the page through the command table, on the machine's own adapters.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/integration/networks.hpp"
#include "app/integration/usage.hpp"
#include "tests/app/shell_fixture.hpp"

namespace kolv::test {
namespace {

class NetworkCommandsTest : public ShellTest {};

TEST_F(NetworkCommandsTest, ListResetAndMobileData) {
  auto m = open();
  auto rows = app::list_adapters();
  auto listed = json::parse(*call("list_networks"));
  ASSERT_EQ(listed.size(), rows.size());
  for (const auto& row : listed) EXPECT_NE(row["name"], "lo") << "loopback is no network";

  m->usage().add_usage("Mobile data", 5);
  EXPECT_EQ(*call("mobile_data_used"), "5");
  if (!rows.empty()) {
    m->usage().add_usage(rows[0].name, 1234);
    EXPECT_EQ(json::parse(*call("list_networks"))[0]["used_bytes"], 1234);
    auto after = json::parse(*call("reset_network_usage", fmt::format(R"({{"name":"{}"}})", rows[0].name)));
    EXPECT_EQ(after[0]["used_bytes"], 0);
  } else {
    EXPECT_EQ(*call("reset_network_usage", R"({"name":"Nothing"})"), "[]");
  }
  // The reset wrote the file at once.
  auto stored = app::parse_usage_file(read_file(app_dir() / "usage.json").value_or(""));
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->bytes, (std::map<std::string, std::uint64_t>{{"Mobile data", 5}}));
}

}  // namespace
}  // namespace kolv::test
