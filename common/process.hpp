#pragma once
// Starting outside programs: always an argument vector (never a shell string), standard input from
// /dev/null, descriptors closed on exec, own process group, every child reaped. A helper program
// working for this one (ffmpeg, yt-dlp) also ends with it, however it ends.
#include <signal.h>
#include <spawn.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace kolv {

// The set of the given signal numbers.
sigset_t signal_set(std::initializer_list<int> signals);

// The program ignores SIGPIPE and SIGXFSZ: a write into a closed pipe fails with EPIPE, and one past
// the file-size limit (RLIMIT_FSIZE) with EFBIG, so only the one job that wrote fails instead of
// the whole program ending. Called once at the start of main, before any thread.
void ignore_write_signals();
// Those signals, for a child to get their default action back (SpawnSetup).
sigset_t write_signals();

// How a child of ours starts: standard input from /dev/null, its own process group (or, with
// `own_session`, its own session, away from our terminal), no blocked signals, and
// `default_signals` back at their default action, since this program ignores some that a child
// must not inherit ignored. Callers add their own standard output and error with add_dup2.
class SpawnSetup {
 public:
  explicit SpawnSetup(const sigset_t& default_signals, bool own_session = false);
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  // The child's descriptor `target` becomes a copy of our `fd`. The same number on both sides
  // hands the descriptor over as it is, close-on-exec cleared for the child alone.
  void add_dup2(int fd, int target);

  // Starts `path` (not looked up on PATH) with this set-up as a helper that ends with this
  // program, a kill -9 included, and never outlives it; nor does anything it starts in its group.
  // The child is a small guard (kolv-child-guard) that leads the group and runs `path` in it: it
  // passes the program's exit status on as its own, ends what the program left in the group when
  // it ends, and ends the whole group when this program does. `pid` is the guard's, which is
  // also the group's number: end_child() ends them all (a kill of the group does too, but then
  // the program's own end is left to the system to collect).
  // Returns once the program runs (0) or could not be started (the error number, ENOENT also when
  // the guard is missing), as posix_spawn. Nothing of this program's memory is copied.
  // Any thread may call it: the guard's parent is one thread kept for the program's whole life,
  // since the kernel sends its parent-death signal when the thread that started it ends.
  int spawn_child(pid_t* pid, const char* path, char* const argv[], char* const envp[]) const;

  // posix_spawn's form of the set-up, for a program that may outlive this one (the program started
  // by the browser's host, an installer). Actions added here directly are posix_spawn's alone.
  posix_spawn_file_actions_t* actions() { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
  sigset_t default_signals_;
  bool own_session_;
  std::vector<std::pair<int, int>> dup2s_;  // (fd, target), in order
};

// Ends a child started by spawn_child and everything in its group, as a kill -9 of them all
// would; the child is then left to be reaped (ended by SIGKILL). Harmless once it has ended.
void end_child(pid_t pid);

// The guard program spawn_child starts children through: found next to the running program (or
// in the build tree, for test programs); none when it is missing.
inline constexpr const char* kChildGuardProgram = "kolv-child-guard";
const std::string* guard_program();

// Starts the program (looked up on PATH when the name has no slash) and returns at once; a
// background thread reaps it. Fails only when the start fails (the OS error text).
[[nodiscard]] Status spawn_detached(const std::vector<std::string>& argv);

}  // namespace kolv
