#include "common/process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

extern char** environ;

namespace kolv {

// The program ignores SIGPIPE and SIGXFSZ for itself; what it starts (the desktop's opener, a
// browser, an installer) must get the defaults back, or a shell pipeline inside them never ends on
// a closed pipe, and a tool writing past the file-size limit goes on as if it had not.
TEST(Process, DetachedProgramsStartWithSigpipeAtItsDefault) {
  test::TempDir dir;
  const auto out = dir.path() / "sigign";
  struct sigaction ignore {};
  ignore.sa_handler = SIG_IGN;
  struct sigaction before {};
  struct sigaction before_xfsz {};
  ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &before), 0);
  ASSERT_EQ(::sigaction(SIGXFSZ, &ignore, &before_xfsz), 0);
  const std::string script = "grep SigIgn /proc/self/status > '" + out.string() + ".tmp' && mv '" + out.string() +
                             ".tmp' '" + out.string() + "'";
  ASSERT_TRUE(spawn_detached({"/bin/sh", "-c", script}));
  ::sigaction(SIGPIPE, &before, nullptr);
  ::sigaction(SIGXFSZ, &before_xfsz, nullptr);
  ASSERT_TRUE(test::eventually([&] { return std::filesystem::exists(out); }));
  const std::string line = read_file(out).value_or("");
  ASSERT_GE(line.size(), 8u) << line;
  // SIGPIPE is signal 13: bit 12 of the mask, in the fourth hex digit from the right.
  const unsigned long mask = std::stoul(line.substr(line.find_first_of("0123456789abcdef", 7)), nullptr, 16);
  EXPECT_EQ(mask & (1ul << (SIGPIPE - 1)), 0ul) << line;
  EXPECT_EQ(mask & (1ul << (SIGXFSZ - 1)), 0ul) << line;
}

// A helper program (ffmpeg, yt-dlp) must not write on after the program that wanted its output
// was killed: the next run would find a file it did not expect, or make a second copy. The same
// holds for what the helper started itself (yt-dlp's ffmpeg), which no parent-death signal reaches.
TEST(Process, HelperChildrenAndTheirChildrenEndWithTheProgramKilledHard) {
  // Orphans come to this test, so their end can be seen and they can be reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  SpawnSetup setup(signal_set({SIGPIPE}));
  setup.add_dup2(out[1], 1);
  std::string program = KOLV_SPAWN_PROBE;
  char* argv[] = {program.data(), nullptr};
  pid_t probe = -1;
  ASSERT_EQ(::posix_spawn(&probe, program.c_str(), setup.actions(), setup.attributes(), argv, environ), 0);
  ::close(out[1]);
  std::string line;
  char c = 0;
  while (::read(out[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out[0]);
  struct Started {
    const char* what;
    pid_t pid = -1;
    int ended = -1;  // a pidfd
  } started[] = {{"the started child"}, {"the helper program"}, {"the helper's own child"}};
  {
    std::istringstream in(line);
    for (auto& s : started) in >> s.pid;
  }
  for (const auto& s : started) {
    ASSERT_GT(s.pid, 0) << "the helper did not outlive the thread that started it: " << line;
  }
  for (auto& s : started) {
    s.ended = static_cast<int>(::syscall(SYS_pidfd_open, s.pid, 0));
    ASSERT_GE(s.ended, 0) << s.what;
  }

  ::kill(probe, SIGKILL);
  while (::waitpid(probe, nullptr, 0) < 0 && errno == EINTR) {
  }
  for (auto& s : started) {
    pollfd p{s.ended, POLLIN, 0};
    const int ready = ::poll(&p, 1, 30'000);  // a safety net: the end comes as the program ends
    ::close(s.ended);
    EXPECT_EQ(ready, 1) << s.what << " still ran after the program was killed";
    if (ready != 1) ::kill(s.pid, SIGKILL);
  }
  // Reaped here once they come to this test, or already by the guard that started them.
  int status = -1;
  for (const auto& s : started) {
    EXPECT_TRUE(test::eventually([&] {
      int st = 0;
      const pid_t r = ::waitpid(s.pid, &st, WNOHANG);
      if (r == s.pid && s.pid == started[0].pid) status = st;
      return r == s.pid ||
             (r < 0 && errno == ECHILD && !std::filesystem::exists("/proc/" + std::to_string(s.pid)));
    })) << s.what;
  }
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

}  // namespace kolv
