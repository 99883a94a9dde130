// Opening with the desktop's programs: what reaches xdg-open (recorded, never started, in tests).
#include "platform/shell_open.hpp"

#include <gtest/gtest.h>

#include <filesystem>

namespace kolv::test {
namespace {

namespace fs = std::filesystem;

// No path may reach xdg-open as something it reads as an option; addresses pass unchanged.
TEST(ShellOpenTest, PathsGoOverAbsoluteAndAddressesUnchanged) {
  const std::string cwd = fs::current_path().string();
  struct OpenCase {
    std::string target;
    std::string argument;
  };
  const std::vector<OpenCase> cases = {
      {"--manual", cwd + "/--manual"},
      {"-x", cwd + "/-x"},
      {"sub/-file name.bin", cwd + "/sub/-file name.bin"},
      {"/srv/a.bin", "/srv/a.bin"},
      {"https://127.0.0.1/a", "https://127.0.0.1/a"},
      {"file:///srv/a.bin", "file:///srv/a.bin"},
      {"-x:y", cwd + "/-x:y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target);
    const auto before = platform::recorded_shell_opens().size();
    ASSERT_TRUE(platform::open_with_default(c.target));
    const auto opens = platform::recorded_shell_opens();
    ASSERT_EQ(opens.size(), before + 1);
    EXPECT_EQ(opens.back(), (std::vector<std::string>{"xdg-open", c.argument}));
  }
}

}  // namespace
}  // namespace kolv::test
