#include "common/process.hpp"

#include <csignal>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace kolv {

// The program ignores SIGPIPE for itself; what it starts (the desktop's opener, a browser, an
// installer) must get the default back, or a shell pipeline inside them never ends on a closed pipe.
TEST(Process, DetachedProgramsStartWithSigpipeAtItsDefault) {
  test::TempDir dir;
  const auto out = dir.path() / "sigign";
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  const std::string script = "grep SigIgn /proc/self/status > '" + out.string() + ".tmp' && mv '" + out.string() +
                             ".tmp' '" + out.string() + "'";
  ASSERT_TRUE(spawn_detached({"/bin/sh", "-c", script}));
  ::sigaction(SIGPIPE, &before, nullptr);
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(out); }));
  const std::string line = read_file(out).value_or("");
  ASSERT_GE(line.size(), 8u) << line;
  // SIGPIPE is signal 13: bit 12 of the mask, in the fourth hex digit from the right.
  const unsigned long mask = std::stoul(line.substr(line.find_first_of("0123456789abcdef", 7)), nullptr, 16);
  EXPECT_EQ(mask & (1ul << (SIGPIPE - 1)), 0ul) << line;
}

}  // namespace kolv
