#include "common/process.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

extern char** environ;

namespace kolv {

namespace {

// The one thread that starts helper programs. A child's parent-death signal is sent when the
// thread that forked it ends, not when the program does: a job or pool thread that started a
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

int read_errno_from(int fd) {
  int err = 0;
  for (;;) {
    ssize_t n = ::read(fd, &err, sizeof err);
    if (n < 0 && errno == EINTR) continue;
    return n == static_cast<ssize_t>(sizeof err) ? err : 0;
  }
}

}  // namespace

sigset_t signal_set(std::initializer_list<int> signals) {
  sigset_t set;
  sigemptyset(&set);
  for (int s : signals) sigaddset(&set, s);
  return set;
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
  const pid_t parent = ::getpid();
  return Spawner::instance().run([&]() -> int {
    // Closed by a successful exec; an exec that fails writes its error number first.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) return errno;
    pid_t child = ::fork();
    if (child < 0) {
      int err = errno;
      ::close(report[0]);
      ::close(report[1]);
      return err;
    }
    if (child == 0) {
      // Only async-signal-safe calls from here on: the other threads' locks were copied as they stood.
      auto give_up = [&](int err) {
        (void)!::write(report[1], &err, sizeof err);
        ::_exit(127);
      };
      if ((own_session_ ? ::setsid() : ::setpgid(0, 0)) < 0) give_up(errno);
      if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) give_up(errno);
      // The program may have ended before the signal was asked for: then nobody would send it.
      if (::getppid() != parent) ::_exit(127);
      int null = ::open("/dev/null", O_RDONLY);
      if (null < 0 || ::dup2(null, 0) < 0) give_up(errno);
      if (null != 0) ::close(null);
      for (const auto& [fd, target] : dup2s_) {
        if (::dup2(fd, target) < 0) give_up(errno);
      }
      struct sigaction deflt {};
      deflt.sa_handler = SIG_DFL;
      for (int sig = 1; sig < NSIG; ++sig) {
        if (sigismember(&default_signals_, sig) == 1) ::sigaction(sig, &deflt, nullptr);
      }
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execve(path, argv, envp);
      give_up(errno);
    }
    ::close(report[1]);
    int err = read_errno_from(report[0]);
    ::close(report[0]);
    if (err != 0) {
      // The child ended without running the program: reaped here, as posix_spawn does.
      while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
      }
      return err;
    }
    *pid = child;
    return 0;
  });
}

Status spawn_detached(const std::vector<std::string>& argv) {
  if (argv.empty()) return fail("no program to start");
  std::vector<char*> args;
  args.reserve(argv.size() + 1);
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);

  // SIGPIPE is ignored in this program only: what it starts gets the default back.
  SpawnSetup setup(signal_set({SIGPIPE}));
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
