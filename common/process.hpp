#pragma once
// Starting outside programs: always an argument vector (never a shell string), standard input from
// /dev/null, descriptors closed on exec, own process group, every child reaped.
#include <signal.h>
#include <spawn.h>

#include <initializer_list>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace kolv {

// The set of the given signal numbers.
sigset_t signal_set(std::initializer_list<int> signals);

// posix_spawn's file actions and attributes for a child of ours: standard input from /dev/null,
// its own process group (or, with `own_session`, its own session, away from our terminal), no
// blocked signals, and `default_signals` back at their default action, since this program ignores
// some that a child must not inherit ignored. Callers add their own standard output and error.
class SpawnSetup {
 public:
  explicit SpawnSetup(const sigset_t& default_signals, bool own_session = false);
  ~SpawnSetup();
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t* actions() { return &actions_; }
  const posix_spawnattr_t* attributes() const { return &attributes_; }

 private:
  posix_spawn_file_actions_t actions_;
  posix_spawnattr_t attributes_;
};

// Starts the program (looked up on PATH when the name has no slash) and returns at once; a
// background thread reaps it. Fails only when the start fails (the OS error text).
[[nodiscard]] Status spawn_detached(const std::vector<std::string>& argv);

}  // namespace kolv
