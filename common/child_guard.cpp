// kolv-child-guard: starts one helper program for kolv and ties the helper's whole process group
// to kolv's life. A parent-death signal reaches only a direct child, and a program such as yt-dlp
// starts ffmpeg in turn: when kolv is killed (kill -9 included, where nothing of kolv runs any
// more) this guard gets the signal and ends its process group, the helper's children with it.
//
// Started only by kolv (common/process.cpp), in a process group of its own:
//   kolv-child-guard REPORT_FD PARENT_PID PATH ARGV0 [ARG...]
// REPORT_FD closes once PATH runs; a step that fails writes its error number (one int) first.
// Then it waits for the helper and ends with the helper's status. Whatever the helper leaves
// running in the group when it ends is ended too. SIGTERM (or SIGINT, SIGQUIT) asks it to end the
// helper and its group now; it then ends as killed by SIGKILL.
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <initializer_list>

extern char** environ;

namespace {

// What kolv's end sends to this guard (delivered while blocked, so it waits for sigwaitinfo).
constexpr int kParentEnded = SIGHUP;

bool parse_number(const char* text, long* out) {
  char* end = nullptr;
  errno = 0;
  long v = std::strtol(text, &end, 10);
  if (errno != 0 || end == text || *end != '\0' || v < 0) return false;
  *out = v;
  return true;
}

void write_int(int fd, int value) {
  const char* p = reinterpret_cast<const char*>(&value);
  std::size_t left = sizeof value;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
}

void close_all_descriptors() {
  if (::syscall(SYS_close_range, 0u, ~0u, 0u) == 0) return;
  long max = ::sysconf(_SC_OPEN_MAX);
  for (long fd = 0; fd < (max > 0 ? max : 1024); ++fd) ::close(static_cast<int>(fd));
}

// Ends with the status the helper ended with, as its parent would have seen it.
[[noreturn]] void end_like(int status) {
  if (WIFEXITED(status)) ::_exit(WEXITSTATUS(status));
  const int sig = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  rlimit no_core{0, 0};
  ::setrlimit(RLIMIT_CORE, &no_core);  // the helper's crash is reported, not dumped again here
  ::signal(sig, SIG_DFL);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  ::kill(::getpid(), sig);
  ::sigprocmask(SIG_UNBLOCK, &one, nullptr);
  ::_exit(128 + sig);  // a signal whose default is to be ignored
}

}  // namespace

int main(int argc, char** argv) {
  long report = -1;
  long parent = -1;
  if (argc < 5 || !parse_number(argv[1], &report) || report > INT_MAX || !parse_number(argv[2], &parent))
    return 127;
  const int report_fd = static_cast<int>(report);
  auto give_up = [&](int err) {
    write_int(report_fd, err);
    ::_exit(127);
  };

  // Every signal waits for sigwaitinfo: nothing interrupts the steps below halfway.
  sigset_t all;
  sigfillset(&all);
  ::sigprocmask(SIG_BLOCK, &all, nullptr);
  // The helper's end must raise SIGCHLD here, whatever kolv's own disposition was.
  ::signal(SIGCHLD, SIG_DFL);
  if (::getpgrp() != ::getpid() && ::setpgid(0, 0) != 0) give_up(errno);
  const pid_t group = ::getpgrp();
  if (::prctl(PR_SET_PDEATHSIG, kParentEnded) != 0) give_up(errno);
  // Kolv may have ended before the signal was asked for: then nobody would send it.
  if (::getppid() != static_cast<pid_t>(parent)) ::_exit(127);
  if (::fcntl(report_fd, F_SETFD, FD_CLOEXEC) != 0) give_up(errno);

  const pid_t guard = ::getpid();
  const pid_t helper = ::fork();
  if (helper < 0) give_up(errno);
  if (helper == 0) {
    // The helper itself also ends at once should this guard be killed on its own.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(errno);
    if (::getppid() != guard) give_up(ESRCH);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(argv[3], argv + 4, environ);
    give_up(errno);
  }
  // From here the report is the helper's: kolv reads the end of the pipe (close-on-exec: the
  // program runs) or the error number of its failed exec.
  ::close(report_fd);
  // The helper's pipes are its own: kolv sees them close when the helper (and what it started)
  // closes them, not when this guard does.
  close_all_descriptors();

  // Ends everything in the group. The guard steps into kolv's own group first where it can (not
  // as a session leader, nor once kolv's group is gone), so that the kill spares it: it then
  // reaps the helper itself, and no zombie is left for others to collect. True when it did.
  const pid_t kolv_group = ::getpgid(static_cast<pid_t>(parent));
  auto end_group = [&]() -> bool {
    const bool stepped_out = kolv_group > 0 && ::setpgid(0, kolv_group) == 0;
    ::kill(-group, SIGKILL);
    return stepped_out;
  };

  sigset_t wanted;
  sigemptyset(&wanted);
  for (int sig : {SIGCHLD, kParentEnded, SIGTERM, SIGINT, SIGQUIT}) sigaddset(&wanted, sig);
  for (;;) {
    const int sig = ::sigwaitinfo(&wanted, nullptr);
    if (sig < 0) continue;
    if (sig != SIGCHLD) {
      // Kolv has ended, or asks for the helper's end (a pause): the whole group goes. The guard
      // ends as killed too, as the helper was.
      if (end_group()) {
        while (::waitpid(helper, nullptr, 0) < 0 && errno == EINTR) {
        }
      }
      ::kill(::getpid(), SIGKILL);
      ::_exit(128 + SIGKILL);
    }
    int status = 0;
    const pid_t ended = ::waitpid(helper, &status, WNOHANG);
    if (ended != helper) continue;
    // What the helper left running goes with it; its status still reaches kolv. A guard that
    // could not step out leaves the rest to kolv, which ends a helper's group once it has ended.
    if (::getppid() != static_cast<pid_t>(parent)) {
      ::kill(-group, SIGKILL);
      ::_exit(128 + SIGKILL);
    }
    if (kolv_group > 0 && ::setpgid(0, kolv_group) == 0) ::kill(-group, SIGKILL);
    end_like(status);
  }
}
