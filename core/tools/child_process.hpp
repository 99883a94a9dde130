#pragma once
// A helper program run as a child: an argument vector (never a shell string), standard input from
// /dev/null, standard output and standard error through close-on-exec pipes, its own process group
// (so a kill also reaches what it starts, and nothing of it outlives this program), and always
// reaped.
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "common/error.hpp"

namespace kolv::core::tools {

struct ChildSpec {
  std::filesystem::path program;
  std::vector<std::string> args;                             // after the program itself
  std::vector<std::pair<std::string, std::string>> env_add;  // set on top of this process's environment
};

class ChildProcess {
 public:
  // Starts the program; the OS error when it cannot be started.
  static Result<ChildProcess> start(const ChildSpec& spec);

  ChildProcess(ChildProcess&& other) noexcept;
  ChildProcess& operator=(ChildProcess&&) = delete;
  ChildProcess(const ChildProcess&) = delete;
  // A child still running when its handle goes away is killed (its whole group) and reaped, so an
  // abandoned run never outlives its caller.
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  int stdout_fd() const { return out_; }
  int stderr_fd() const { return err_; }
  // Closes our end of a pipe (the child then gets EPIPE if it still writes).
  void close_stdout();
  void close_stderr();
  // Hands our end of the standard-error pipe to the caller, who then closes it.
  int release_stderr() { return std::exchange(err_, -1); }

  // Ends the child and everything in its process group, as SIGKILL to the group would; harmless
  // once it has ended.
  void kill_group();
  // Waits for the child's end: its exit code, or 128 + the signal that ended it.
  Result<int> wait();
  // Waits until the child has ended (true), or `wake_fd` (unless -1) has become readable or the
  // deadline has passed (false). An ended child is not reaped yet: kill_group() is still harmless
  // before wait() reaps it. What the program left running in its group has ended with it.
  Result<bool> wait_end(int wake_fd, std::chrono::steady_clock::time_point deadline =
                                         std::chrono::steady_clock::time_point::max());
  // Leaves the child running; a background thread reaps it when it ends.
  void detach();

 private:
  ChildProcess() = default;
  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  bool reaped_ = false;
};

struct CapturedRun {
  std::string out;
  std::string err;
  int exit_code = 0;
};

// What becomes of a run that outlasts its limit.
enum class OverLimit {
  Leave,  // left running, reaped in the background when it ends
  End,    // killed with its process group and reaped
};

// Runs the program to its end, reading both pipes to their ends. With a limit, a run that has not
// ended (or not closed its output) by then is left or ended as `over_limit` says and the result is
// none; without one it waits as long as it takes.
Result<std::optional<CapturedRun>> run_captured(const ChildSpec& spec,
                                                std::optional<std::chrono::milliseconds> limit = std::nullopt,
                                                OverLimit over_limit = OverLimit::Leave);

}  // namespace kolv::core::tools
