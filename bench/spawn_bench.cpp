// kolv-spawn-bench: how many helper programs per second the program can start (and reap) at a small
// and at a large resident size, through SpawnSetup::spawn_child against plain posix_spawn, and
// against fork + exec for reference. Run by hand (see bench/README.md).
//   kolv-spawn-bench [--seconds S] [--large-mib N]
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "common/process.hpp"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

char kTrue[] = "/bin/true";
char* const kArgv[] = {kTrue, nullptr};

double resident_mib() {
  long pages_total = 0, pages_resident = 0;
  std::FILE* f = std::fopen("/proc/self/statm", "r");
  if (!f) return 0;
  if (std::fscanf(f, "%ld %ld", &pages_total, &pages_resident) != 2) pages_resident = 0;
  std::fclose(f);
  return static_cast<double>(pages_resident) * static_cast<double>(::sysconf(_SC_PAGESIZE)) /
         (1024.0 * 1024.0);
}

void reap(pid_t pid) {
  while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
  }
}

bool start_ours() {
  kolv::SpawnSetup setup(kolv::signal_set({SIGPIPE}));
  pid_t pid = -1;
  if (setup.spawn_child(&pid, kTrue, kArgv, environ) != 0) return false;
  reap(pid);
  return true;
}

bool start_posix_spawn() {
  pid_t pid = -1;
  if (::posix_spawn(&pid, kTrue, nullptr, nullptr, kArgv, environ) != 0) return false;
  reap(pid);
  return true;
}

bool start_fork() {
  pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) {
    ::execve(kTrue, kArgv, environ);
    ::_exit(127);
  }
  reap(pid);
  return true;
}

// Starts per second over about `seconds` (at least three starts).
double rate(const std::function<bool()>& start, double seconds) {
  const auto begin = Clock::now();
  int n = 0;
  for (;;) {
    if (!start()) {
      std::fprintf(stderr, "a start failed\n");
      std::exit(1);
    }
    ++n;
    const double took = std::chrono::duration<double>(Clock::now() - begin).count();
    if (n >= 3 && took >= seconds) return n / took;
  }
}

void measure(const char* label, double seconds) {
  const double ours = rate(start_ours, seconds);
  const double plain = rate(start_posix_spawn, seconds);
  const double forked = rate(start_fork, seconds);
  std::printf(
      "%-8s resident %6.0f MiB: spawn_child %7.0f/s  posix_spawn %7.0f/s  fork+exec %7.1f/s  "
      "spawn_child/posix_spawn %.2f  fork/posix_spawn %.3f\n",
      label, resident_mib(), ours, plain, forked, ours / plain, forked / plain);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  double seconds = 2.0;
  std::size_t large_mib = 1024;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--seconds") == 0) seconds = std::atof(argv[i + 1]);
    if (std::strcmp(argv[i], "--large-mib") == 0)
      large_mib = static_cast<std::size_t>(std::atol(argv[i + 1]));
  }
  if (!kolv::guard_program()) {
    std::fprintf(stderr, "%s not found\n", kolv::kChildGuardProgram);
    return 1;
  }
  // The small case: about what the program holds with a few downloads.
  const std::size_t small_target = 18u << 20;
  const double have = resident_mib() * 1024 * 1024;
  const std::size_t pad = have < small_target ? small_target - static_cast<std::size_t>(have) : 0;
  void* small =
      pad > 0 ? ::mmap(nullptr, pad, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) : nullptr;
  if (small == MAP_FAILED) return 1;
  if (small) std::memset(small, 1, pad);
  measure("small", seconds);

  const std::size_t bytes = large_mib << 20;
  void* large = ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (large == MAP_FAILED) return 1;
  std::memset(large, 1, bytes);  // resident, page by page, as a program's heap is
  measure("large", seconds);
  return 0;
}
