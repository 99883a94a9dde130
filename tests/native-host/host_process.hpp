#pragma once
// Runs kolv-native-host as a browser would: a copy of the program in a folder of its own beside a
// stand-in kolv-app script, fed the test's bytes on standard input.
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/files.hpp"
#include "common/json.hpp"

extern char** environ;

namespace kolv::test {

// One frame: the body's byte length, least significant byte first, then the body.
inline std::string frame(const std::string& body, std::uint32_t announced) {
  std::string f;
  for (int shift = 0; shift < 32; shift += 8) f.push_back(static_cast<char>((announced >> shift) & 0xff));
  return f + body;
}
inline std::string frame(const std::string& body) {
  return frame(body, static_cast<std::uint32_t>(body.size()));
}

// The frames of `out`, parsed; a trailing piece that is not a whole frame fails the test's check.
inline std::vector<json> split_frames(const std::string& out, bool* whole = nullptr) {
  std::vector<json> replies;
  size_t at = 0;
  while (at + 4 <= out.size()) {
    std::uint32_t n = 0;
    for (int i = 3; i >= 0; --i) n = n << 8 | static_cast<unsigned char>(out[at + i]);
    if (at + 4 + n > out.size()) break;
    replies.push_back(json::parse(out.substr(at + 4, n)));
    at += 4 + n;
  }
  if (whole) *whole = at == out.size();
  return replies;
}

struct HostRun {
  int exit_code = -1;
  std::string out;
};

// Starts `program` with `args`, writes `input` to its standard input and closes it, collects the
// standard output until the program ends.
inline HostRun run_program(const std::filesystem::path& program, const std::vector<std::string>& args,
                           const std::string& input) {
  int in[2];
  int out[2];
  if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return {};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  std::vector<std::string> argv_s{program.string()};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    return {};
  }
  std::thread writer([fd = in[1], input] {
    size_t at = 0;
    while (at < input.size()) {
      ssize_t n = ::write(fd, input.data() + at, input.size() - at);
      if (n <= 0) break;
      at += static_cast<size_t>(n);
    }
    ::close(fd);
  });
  HostRun run;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(out[0], buf, sizeof buf);
    if (n <= 0) break;
    run.out.append(buf, static_cast<size_t>(n));
  }
  ::close(out[0]);
  writer.join();
  int status = 0;
  ::waitpid(pid, &status, 0);
  run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return run;
}

// A folder holding a copy of the host (the host finds kolv-app beside its real path, so a link
// would not do) and, when `app_script` is given, a stand-in kolv-app.
inline std::filesystem::path install_host(const std::filesystem::path& dir, const std::string& app_script) {
  namespace fs = std::filesystem;
  fs::create_directories(dir);
  const fs::path host = dir / "kolv-native-host";
  fs::copy_file(KOLV_NATIVE_HOST, host, fs::copy_options::overwrite_existing);
  fs::permissions(host, fs::perms::owner_all);
  if (!app_script.empty()) {
    (void)write_file_atomic(dir / "kolv-app", app_script, 0755);
  }
  return host;
}

}  // namespace kolv::test
