/*
 * Starts a program with its output on two pipes, collects what it writes and reaps it.
 * run_captured joins the steps: start() makes the pipes and spawns, a poll loop drains both until
 * they close, wait_end() watches for the end without reaping, and wait() reaps and decodes the
 * exit status. pid_ and reaped_ together tell whether the pid still belongs to this child, so
 * signalling and waiting test both first. The deadline is a point on the steady clock, shared by
 * the reading and the waiting.
 */
#include "core/tools/child_process.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <thread>

#include <fmt/format.h>

#include "common/process.hpp"
#include "core/http/part_file.hpp"

extern char** environ;

namespace kolv::core::tools {

namespace {

// Setting -1 makes a second close do nothing, so a descriptor number the system has since given
// out again is not closed by mistake.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

using Clock = std::chrono::steady_clock;

// poll's time-out until the deadline: -1 for no deadline, rounded up so a wake never comes early.
int poll_timeout(Clock::time_point deadline) {
  // Clock::time_point::max() stands for no deadline and must be caught before the subtraction.
  if (deadline == Clock::time_point::max()) return -1;
  // With 0.4 ms left this gives 1, where rounding down would give 0 and make the caller's loop
  // spin. A passed deadline gives 0. Waits are cut at a minute to fit poll's int, so callers must
  // loop and look at the clock again.
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return static_cast<int>(std::clamp<long long>(left, 0, 60'000));
}

// Exit code 3 gives 3; an end by SIGKILL (9) gives 128 + 9 = 137, as shells report it.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

}  // namespace

Result<ChildProcess> ChildProcess::start(const ChildSpec& spec) {
  std::vector<std::string> argv;
  argv.push_back(spec.program.string());
  argv.insert(argv.end(), spec.args.begin(), spec.args.end());
  std::vector<char*> args;
  // These pointers reach into the strings of argv, so argv must not change or go away before the
  // spawn. The same holds for envp and env below.
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);

  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    bool replaced = false;
    // The '=' right after the key keeps a longer name apart: a key PATH replaces "PATH=/bin" but
    // leaves "PATHX=1" in place.
    for (const auto& [k, v] : spec.env_add)
      if (entry.size() > k.size() && entry.substr(0, k.size()) == k && entry[k.size()] == '=') replaced = true;
    if (!replaced) env.emplace_back(entry);
  }
  for (const auto& [k, v] : spec.env_add) env.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  int out[2] = {-1, -1}, err[2] = {-1, -1};
  // Close-on-exec keeps other children from inheriting these ends. A stray copy of a write end
  // would hold the pipe open and the reader would not see its end.
  if (::pipe2(out, O_CLOEXEC) != 0) return fail(last_os_error());
  if (::pipe2(err, O_CLOEXEC) != 0) {
    Error e = last_os_error();
    ::close(out[0]), ::close(out[1]);
    return fail(std::move(e));
  }
  sigset_t all;
  sigfillset(&all);
  // SIGPIPE is ignored in this program; the child gets the default again.
  SpawnSetup setup(all);
  setup.add_dup2(out[1], 1);
  setup.add_dup2(err[1], 2);
  pid_t pid = -1;
  int rc = setup.spawn_child(&pid, args[0], args.data(), envp.data());
  ::close(out[1]);
  ::close(err[1]);
  // spawn_child hands back the error number itself, so rc is used here and not errno, which the
  // close calls may have changed.
  if (rc != 0) {
    ::close(out[0]), ::close(err[0]);
    if (!guard_program())
      return fail(os_error(rc).context(fmt::format("{} not found next to the program", kChildGuardProgram)));
    return fail(os_error(rc));
  }
  // From here the object owns the pid and both read ends; its destructor closes and reaps them.
  ChildProcess c;
  c.pid_ = pid;
  c.out_ = out[0];
  c.err_ = err[0];
  return c;
}

// The source is left with no pid, no descriptors and reaped_ true, so its destructor has nothing
// to close or kill.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      out_(std::exchange(o.out_, -1)),
      err_(std::exchange(o.err_, -1)),
      reaped_(std::exchange(o.reaped_, true)) {}

ChildProcess::~ChildProcess() {
  close_fd(out_);
  close_fd(err_);
  // The kill comes before the wait, which has no time limit and would otherwise last as long as
  // the child.
  if (pid_ > 0 && !reaped_) {
    kill_group();
    (void)wait();
  }
}

void ChildProcess::close_stdout() { close_fd(out_); }
void ChildProcess::close_stderr() { close_fd(err_); }

void ChildProcess::kill_group() {
  // Once reaped, the pid may be given to an unrelated process, which a late kill would hit.
  if (pid_ > 0 && !reaped_) end_child(pid_);
}

Result<int> ChildProcess::wait() {
  if (pid_ <= 0 || reaped_) return fail("the program has already ended");
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return fail(last_os_error());
  }
  reaped_ = true;
  return decode_status(status);
}

Result<bool> ChildProcess::wait_end(int wake_fd, Clock::time_point deadline) {
  if (pid_ <= 0 || reaped_) return fail("the program has already ended");
  // WNOWAIT leaves an ended child unreaped, so its pid stays reserved for kill_group() and wait().
  // With WNOHANG, si_pid remains 0 while the child runs.
  auto ended = [this]() -> Result<bool> {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) < 0)
      if (errno != EINTR) return fail(last_os_error());
    return info.si_pid != 0;
  };
  // A pidfd becomes readable when the child ends; where the kernel has none, the end is looked for
  // every few milliseconds instead.
  const UniqueFd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
  while (true) {
    auto done = ended();
    if (!done || *done) return done;
    // Tested after the child, so one that has ended by the deadline still counts as ended.
    if (Clock::now() >= deadline) return false;
    pollfd fds[2];
    nfds_t n = 0;
    if (pidfd.get() >= 0) fds[n++] = {pidfd.get(), POLLIN, 0};
    if (wake_fd >= 0) fds[n++] = {wake_fd, POLLIN, 0};
    int timeout = poll_timeout(deadline);
    if (pidfd.get() < 0 && (timeout < 0 || timeout > 10)) timeout = 10;
    if (::poll(fds, n, timeout) < 0 && errno != EINTR) return fail(last_os_error());
    // wake_fd is added last, hence n - 1. The child is looked at once more, as it may have ended
    // in the same moment.
    if (wake_fd >= 0 && fds[n - 1].revents != 0) return ended();
  }
}

void ChildProcess::detach() {
  close_fd(out_);
  close_fd(err_);
  if (pid_ > 0 && !reaped_) {
    pid_t pid = pid_;
    // Marked as reaped here so that the destructor neither kills the child nor waits for it. The
    // thread works on a copy of the pid because this object may be gone long before the child
    // ends.
    reaped_ = true;
    std::thread([pid] {
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
      }
    }).detach();
  }
}

// Both pipes are polled together: reading one to its end first could block for good while the
// child is stuck writing to the other, full one.
Result<std::optional<CapturedRun>> run_captured(const ChildSpec& spec, std::optional<std::chrono::milliseconds> limit,
                                                OverLimit over_limit) {
  auto child = ChildProcess::start(spec);
  if (!child) return fail(child.error());
  const auto deadline = limit ? Clock::now() + *limit : Clock::time_point::max();
  auto out_of_time = [&]() -> Result<std::optional<CapturedRun>> {
    if (over_limit == OverLimit::End) {
      child->kill_group();
      if (auto code = child->wait(); !code) return fail(code.error());
    } else {
      child->detach();
    }
    return std::optional<CapturedRun>{};
  };
  CapturedRun run;
  char buf[8192];
  while (child->stdout_fd() >= 0 || child->stderr_fd() >= 0) {
    pollfd fds[2];
    nfds_t n = 0;
    if (child->stdout_fd() >= 0) fds[n++] = {child->stdout_fd(), POLLIN, 0};
    if (child->stderr_fd() >= 0) fds[n++] = {child->stderr_fd(), POLLIN, 0};
    // Looked at on every round, so a child that keeps writing cannot outlast its limit.
    if (Clock::now() >= deadline) return out_of_time();
    int r = ::poll(fds, n, poll_timeout(deadline));
    if (r < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    for (nfds_t i = 0; i < n; ++i) {
      // A hang-up without data also sets revents; the read then returns 0 and the pipe is closed
      // below.
      if (fds[i].revents == 0) continue;
      bool is_out = fds[i].fd == child->stdout_fd();
      ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        (is_out ? run.out : run.err).append(buf, static_cast<std::size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // A read error other than EINTR ends that pipe like an end of file, and what was read
        // before is kept.
        is_out ? child->close_stdout() : child->close_stderr();
      }
    }
  }
  // Both pipes are closed: the child has ended or is about to, unless it closed them itself.
  auto ended = child->wait_end(-1, deadline);
  if (!ended) return fail(ended.error());
  if (!*ended) return out_of_time();
  // The child has already ended, so this wait returns without blocking.
  auto code = child->wait();
  if (!code) return fail(code.error());
  run.exit_code = *code;
  return std::optional<CapturedRun>(std::move(run));
}

}  // namespace kolv::core::tools
