#include "common/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "common/paths.hpp"

extern char** environ;

namespace kolv {

namespace {

// The one thread that starts helper programs. A child's parent-death signal is sent when the
// thread that started it ends, not when the program does: a job or pool thread that started a
// program and then ended would take the program with it. This thread is started once and lives
// as long as the program; it has every signal blocked, so no handler ever runs on it.
class Spawner {
 public:
  static Spawner& instance() {
    static Spawner* s = new Spawner;  // never destroyed: its thread runs until the program ends
    return *s;
  }

  // Runs `fn` on the spawner thread and gives back its result.
  int run(const std::function<int()>& fn) {
    Request r{&fn};
    {
      std::lock_guard lock(m_);
      queue_.push_back(&r);
    }
    cv_.notify_all();
    std::unique_lock lock(m_);
    cv_.wait(lock, [&] { return r.done; });
    return r.result;
  }

 private:
  struct Request {
    const std::function<int()>* fn;
    int result = 0;
    bool done = false;
  };

  Spawner() {
    std::thread([this] {
      sigset_t all;
      sigfillset(&all);
      pthread_sigmask(SIG_BLOCK, &all, nullptr);
      for (;;) {
        Request* r = nullptr;
        {
          std::unique_lock lock(m_);
          cv_.wait(lock, [&] { return !queue_.empty(); });
          r = queue_.front();
          queue_.pop_front();
        }
        int result = (*r->fn)();
        {
          std::lock_guard lock(m_);
          r->result = result;
          r->done = true;
        }
        cv_.notify_all();
      }
    }).detach();
  }

  std::mutex m_;
  std::condition_variable cv_;
  std::deque<Request*> queue_;
};

// The start's report: the end of the pipe once the program runs, else the failed step's error.
int read_errno_from(int fd) {
  int err = 0;
  for (;;) {
    ssize_t n = ::read(fd, &err, sizeof err);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof err) ? err : 0;
  }
}

const std::string* find_guard() {
  auto usable = [](const std::filesystem::path& p) { return ::access(p.c_str(), X_OK) == 0; };
  if (auto dir = executable_dir(); dir && usable(*dir / kChildGuardProgram))
    return new std::string((*dir / kChildGuardProgram).string());
#ifdef KOLV_CHILD_GUARD_BUILT
  // Test programs and tools of the build tree run from folders of their own.
  if (usable(KOLV_CHILD_GUARD_BUILT)) return new std::string(KOLV_CHILD_GUARD_BUILT);
#endif
  return nullptr;
}

}  // namespace

const std::string* guard_program() {
  static const std::string* const path = find_guard();  // never destroyed: any thread may start a child
  return path;
}

sigset_t signal_set(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  return set;
}

void ignore_write_signals() {
  std::signal(SIGPIPE, SIG_IGN);
  std::signal(SIGXFSZ, SIG_IGN);
}

sigset_t write_signals() {
  return signal_set({SIGPIPE, SIGXFSZ});
}

SpawnSetup::SpawnSetup(const sigset_t& default_signals, bool own_session)
    : default_signals_(default_signals), own_session_(own_session) {
  posix_spawn_file_actions_init(&actions_);
  posix_spawnattr_init(&attributes_);
  posix_spawn_file_actions_addopen(&actions_, 0, "/dev/null", O_RDONLY, 0);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  flags |= own_session ? POSIX_SPAWN_SETSID : POSIX_SPAWN_SETPGROUP;
  posix_spawnattr_setflags(&attributes_, flags);
  if (!own_session) posix_spawnattr_setpgroup(&attributes_, 0);
  sigset_t none;
  sigemptyset(&none);
  posix_spawnattr_setsigmask(&attributes_, &none);
  posix_spawnattr_setsigdefault(&attributes_, &default_signals);
}

SpawnSetup::~SpawnSetup() {
  posix_spawn_file_actions_destroy(&actions_);
  posix_spawnattr_destroy(&attributes_);
}

void SpawnSetup::add_dup2(int fd, int target) {
  posix_spawn_file_actions_adddup2(&actions_, fd, target);
  dup2s_.emplace_back(fd, target);
}

int SpawnSetup::spawn_child(pid_t* pid, const char* path, char* const argv[], char* const envp[]) const {
  const std::string* guard = guard_program();
  if (!guard) return ENOENT;
  const pid_t parent = ::getpid();
  return Spawner::instance().run([&]() -> int {
    // Closed by the program's exec; a step that fails writes its error number first.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    // Handed over under a number that none of the caller's descriptors is moved to.
    int highest = 2;
    for (const auto& [fd, target] : dup2s_) highest = std::max(highest, target);
    const int report_fd = ::fcntl(report[1], F_DUPFD_CLOEXEC, highest + 1);
    const int dup_errno = errno;
    ::close(report[1]);
    if (report_fd < 0) {
      ::close(report[0]);
      return dup_errno;
    }
    std::string report_text = std::to_string(report_fd), parent_text = std::to_string(parent);
    std::vector<char*> args = {const_cast<char*>(guard->c_str()), report_text.data(), parent_text.data(),
                               const_cast<char*>(path)};
    for (char* const* a = argv; *a; ++a) args.push_back(*a);
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    for (const auto& [fd, target] : dup2s_) posix_spawn_file_actions_adddup2(&actions, fd, target);
    // The same number on both sides clears close-on-exec for the guard alone.
    posix_spawn_file_actions_adddup2(&actions, report_fd, report_fd);
    pid_t child = -1;
    int rc = ::posix_spawn(&child, guard->c_str(), &actions, &attributes_, args.data(), envp);
    posix_spawn_file_actions_destroy(&actions);
    ::close(report_fd);
    if (rc != 0) {
      ::close(report[0]);
      return rc;
    }
    int err = read_errno_from(report[0]);
    ::close(report[0]);
    if (err != 0) {
      // The guard ends without running the program: reaped here, as posix_spawn does.
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
      return err;
    }
    *pid = child;
    return 0;
  });
}

void end_child(pid_t pid) {
  if (pid <= 0) return;
  siginfo_t info{};
  if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
      info.si_pid == pid) {
    // The guard has ended, and with it what the program left, unless it could not step out of
    // the group to end it.
    ::kill(-pid, SIGKILL);
    return;
  }
  // The guard ends the group, reaps the program and ends itself as killed.
  ::kill(pid, SIGTERM);
}

Status spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no program to start");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // SIGPIPE and SIGXFSZ are ignored in this program only: what it starts gets the default back.
  SpawnSetup setup(write_signals());
  posix_spawn_file_actions_addopen(setup.actions(), 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(setup.actions(), 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], setup.actions(), setup.attributes(), args.data(), environ);
  if (rc != 0) return fail(os_error(rc));
  std::thread([pid] {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
  }).detach();
  return {};
}

}  // namespace kolv
