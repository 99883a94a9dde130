#include "core/tools/child_process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/error.hpp"
#include "common/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace kolv::core::tools {
namespace {

namespace fs = std::filesystem;

// Running, not merely a zombie its new parent has not reaped yet.
bool still_runs(pid_t pid) {
  auto stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
  if (!stat) return false;
  auto close = stat->rfind(')');
  return close != std::string::npos && close + 2 < stat->size() && (*stat)[close + 2] != 'Z';
}

// 0, 1 and 2, the descriptors of this process that stay open across exec, and the next free one,
// one a line in ascending order.
std::string descriptors_passed_on() {
  std::set<int> fds = {0, 1, 2};
  for (const auto& e : fs::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0 && (flags & FD_CLOEXEC) == 0) fds.insert(fd);
  }
  int next = 0;
  while (fds.contains(next)) ++next;
  fds.insert(next);
  std::string out;
  for (int fd : fds) out += std::to_string(fd) + "\n";
  return out;
}

// What the caller sees of a helper: its output, its exit status as its own parent would have seen
// it, and the system's reason when it cannot be started at all.
TEST(ChildProcess, RunsReportExitStatusOutputAndStartErrors) {
  test::TempDir dir;
  const fs::path not_executable = dir.path() / "plain.txt";
  {
    std::FILE* f = std::fopen(not_executable.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
  }
  struct Case {
    ChildSpec spec;
    int exit_code;
    std::string out, err;
    std::string start_error;  // set: the start fails with this text
  };
  const std::vector<Case> cases = {
      {{"/bin/sh", {"-c", "echo out; echo err >&2; exit 3"}, {}}, 3, "out\n", "err\n", ""},
      {{"/bin/sh", {"-c", "kill -TERM $$"}, {}}, 128 + SIGTERM, "", "", ""},
      {{"/bin/sh", {"-c", "echo \"$KOLV_TEST_VALUE\""}, {{"KOLV_TEST_VALUE", "given"}}},
       0,
       "given\n",
       "",
       ""},
      // Standard input is /dev/null, and no descriptor of ours reaches the program but the three
      // standard streams (and what this test was itself given open across exec); ls itself opens
      // one more to read the folder.
      {{"/bin/sh", {"-c", "cat; ls -1v /proc/self/fd"}, {}}, 0, descriptors_passed_on(), "", ""},
      {{dir.path() / "missing", {}, {}}, 0, "", "", "No such file or directory (os error 2)"},
      {{not_executable, {}, {}}, 0, "", "", "Permission denied (os error 13)"},
  };
  for (const auto& c : cases) {
    auto run = run_captured(c.spec);
    if (!c.start_error.empty()) {
      ASSERT_FALSE(run.has_value()) << c.spec.program;
      EXPECT_EQ(chain_text(run.error()), c.start_error);
      continue;
    }
    ASSERT_TRUE(run.has_value()) << chain_text(run.error());
    ASSERT_TRUE(run->has_value());
    EXPECT_EQ((*run)->exit_code, c.exit_code) << c.spec.args.back();
    EXPECT_EQ((*run)->out, c.out) << c.spec.args.back();
    EXPECT_EQ((*run)->err, c.err) << c.spec.args.back();
  }
}

// yt-dlp starts ffmpeg: what a helper started must end with it, whether the helper is stopped (a
// pause) or ends by itself and leaves it behind.
TEST(ChildProcess, WhatTheHelperStartedEndsWithIt) {
  for (const bool stopped : {true, false}) {
    // The background program keeps no pipe of ours open, so only its own end shows it has gone.
    const std::string script = stopped ? "sleep 600 >/dev/null 2>&1 & echo $!; exec sleep 600"
                                       : "sleep 600 >/dev/null 2>&1 & echo $!";
    auto child = ChildProcess::start({"/bin/sh", {"-c", script}, {}});
    ASSERT_TRUE(child.has_value()) << chain_text(child.error());
    std::string line;
    char c = 0;
    while (::read(child->stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
    const pid_t background = std::stoi(line);
    // A helper that ends by itself may be gone, with what it left behind, before this looks.
    if (stopped) {
      ASSERT_TRUE(still_runs(background));
      child->kill_group();
    }
    auto code = child->wait();
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, stopped ? 128 + SIGKILL : 0);
    EXPECT_TRUE(test::eventually([&] { return !still_runs(background); })) << (stopped ? "stopped" : "ended");
    if (still_runs(background)) ::kill(background, SIGKILL);
  }
}

}  // namespace
}  // namespace kolv::core::tools
