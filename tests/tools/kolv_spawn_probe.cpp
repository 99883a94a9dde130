// kolv-spawn-probe: starts a helper child the way the program starts ffmpeg and yt-dlp, from a
// thread that ends at once, and talks to the child once it has (so the child outlived that thread).
// The child is a shell that has started a program of its own in the background, as yt-dlp starts
// ffmpeg. Then the probe prints "<pid spawn_child gave> <shell's pid> <its child's pid>" and waits
// to be killed; the shell and its child wait far longer.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>

#include "common/process.hpp"

extern char** environ;

int main() {
  int to_child[2];
  int from_child[2];
  if (::pipe2(to_child, O_CLOEXEC) != 0 || ::pipe2(from_child, O_CLOEXEC) != 0) return 1;
  pid_t child = -1;
  int rc = -1;
  std::thread([&] {
    kolv::SpawnSetup setup(kolv::signal_set({SIGPIPE}));
    setup.add_dup2(to_child[0], 0);
    setup.add_dup2(from_child[1], 1);
    std::string sh = "/bin/sh", flag = "-c",
                script = "read line; sleep 600 & echo \"$line $$ $!\"; exec sleep 600";
    char* argv[] = {sh.data(), flag.data(), script.data(), nullptr};
    rc = setup.spawn_child(&child, "/bin/sh", argv, environ);
  }).join();
  ::close(to_child[0]);
  ::close(from_child[1]);
  if (rc != 0) return 2;
  if (::write(to_child[1], "alive\n", 6) != 6) return 3;
  std::string line;
  char c = 0;
  while (line.size() < 64) {
    ssize_t n = ::read(from_child[0], &c, 1);
    if (n <= 0) return 4;  // the child did not outlive the thread that started it
    if (c == '\n') break;
    line += c;
  }
  if (!line.starts_with("alive ")) return 5;
  std::printf("%d %s\n", static_cast<int>(child), line.substr(6).c_str());
  std::fflush(stdout);
  for (;;) ::pause();
}
