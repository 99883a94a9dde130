// The real kolv-fetch killed hard while ffmpeg converts an HLS download: ffmpeg ends with it, no
// part of an MP4 is left under the final name, and the next run finishes under that very name.
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "common/files.hpp"
#include "core/hls/job.hpp"
#include "tests/core/hls/fixtures.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace kolv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t spawn_fetch(const std::string& url, const fs::path& dir, const fs::path& out, const fs::path& err) {
  pid_t pid = test::spawn_with_output({KOLV_FETCH, url, "--dir", dir.string()}, out, err);
  EXPECT_GT(pid, 0);
  return pid;
}

bool holds_an_mp4(const fs::path& dir) {
  std::error_code ec;
  for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    if (it->path().extension() == ".mp4") return true;
  }
  return false;
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

TEST(HlsKill, KilledWhileFfmpegConvertsResumesUnderTheSameName) {
  test::TempDir tmp;
  test::FaultServer server;
  const fs::path src = tmp.path() / "src";
  const fs::path out = tmp.path() / "out";
  ASSERT_TRUE(test::make_hls(src, 60, {}));
  test::serve_dir(server, src, "s");
  // The real ffmpeg reading at the stream's own pace (a minute), telling its pid first.
  const fs::path pid_file = tmp.path() / "ffmpeg.pid";
  const fs::path slow = tmp.path() / "slow-ffmpeg";
  // The pid file appears whole: the test reads it as soon as it is there.
  ASSERT_TRUE(write_file_atomic(
      slow, fmt::format("#!/bin/sh\necho $$ > '{0}.new' && mv '{0}.new' '{0}'\nexec ffmpeg -re \"$@\"\n", pid_file.string())));
  fs::permissions(slow, fs::perms::owner_all);
  // Orphans come to this test, so ffmpeg's end can be seen and reaped here.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

  ::setenv("KOLV_FFMPEG", slow.c_str(), 1);
  pid_t first = spawn_fetch(server.url("/s/index.m3u8"), out, tmp.path() / "out1", tmp.path() / "err1");
  ::unsetenv("KOLV_FFMPEG");
  bool converting = test::eventually([&] { return fs::exists(pid_file) && holds_an_mp4(out); }, 60s);
  pid_t ffmpeg = converting ? std::stoi(read_file(pid_file).value_or("0")) : 0;
  int ended = ffmpeg > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, ffmpeg, 0)) : -1;
  ::kill(first, SIGKILL);
  wait_exit(first);
  ASSERT_TRUE(converting) << read_file(tmp.path() / "err1").value_or("");
  ASSERT_GE(ended, 0);
  pollfd p{ended, POLLIN, 0};
  int ready = ::poll(&p, 1, 30'000);  // a safety net: ffmpeg gets its signal as the program ends
  ::close(ended);
  if (ready != 1) ::kill(ffmpeg, SIGKILL);
  wait_exit(ffmpeg);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_EQ(ready, 1) << "ffmpeg wrote on after the program was killed";
  EXPECT_FALSE(fs::exists(out / "index.mp4")) << "no part of an MP4 under the final name";
  EXPECT_TRUE(fs::exists(out / "index.mp4.kolvwork" / "video.ts")) << "the joined stream waits for the next run";

  pid_t second = spawn_fetch(server.url("/s/index.m3u8"), out, tmp.path() / "out2", tmp.path() / "err2");
  int status = wait_exit(second);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(tmp.path() / "err2").value_or("");
  EXPECT_EQ(*read_file(tmp.path() / "out2"), (out / "index.mp4").string() + "\n");
  EXPECT_NEAR(test::probe_media(out / "index.mp4").duration, 60.0, 1.0);
  EXPECT_FALSE(fs::exists(out / "index (1).mp4"));
  // A run without a download list keeps no record: the killed run's folder is nobody's to take.
  EXPECT_TRUE(fs::exists(out / "index.mp4.kolvwork"));
  EXPECT_FALSE(fs::exists(out / "index (1).mp4.kolvwork")) << "the second run's folder went when it finished";
}

// The same for a .ts link, which the dispatcher fetches whole and converts with ffmpeg.
TEST(HlsKill, KilledWhileATsLinkConvertsResumesUnderTheSameName) {
  test::TempDir tmp;
  test::FaultServer server;
  const fs::path src = tmp.path() / "src.ts";
  const fs::path out = tmp.path() / "out";
  ASSERT_TRUE(
      test::run_program({"ffmpeg",    "-v",      "error",   "-y",
                         "-f",        "lavfi",   "-i",      "testsrc=duration=20:size=160x120:rate=10",
                         "-f",        "lavfi",   "-i",      "sine=duration=20",
                         "-c:v",      "libx264", "-preset", "ultrafast",
                         "-c:a",      "aac",     "-f",      "mpegts",
                         src.string()}));
  auto ts = test::body_route(*read_file(src));
  ts.content_type = "video/mp2t";
  server.route("/media/talk.ts", ts);
  const fs::path pid_file = tmp.path() / "ffmpeg.pid";
  const fs::path slow = tmp.path() / "slow-ffmpeg";
  ASSERT_TRUE(write_file_atomic(
      slow, fmt::format("#!/bin/sh\necho $$ > '{0}.new' && mv '{0}.new' '{0}'\nexec ffmpeg -re \"$@\"\n", pid_file.string())));
  fs::permissions(slow, fs::perms::owner_all);
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

  ::setenv("KOLV_FFMPEG", slow.c_str(), 1);
  pid_t first = spawn_fetch(server.url("/media/talk.ts"), out, tmp.path() / "out1", tmp.path() / "err1");
  ::unsetenv("KOLV_FFMPEG");
  bool converting = test::eventually([&] { return fs::exists(pid_file) && holds_an_mp4(out); }, 60s);
  pid_t ffmpeg = converting ? std::stoi(read_file(pid_file).value_or("0")) : 0;
  int ended = ffmpeg > 0 ? static_cast<int>(::syscall(SYS_pidfd_open, ffmpeg, 0)) : -1;
  ::kill(first, SIGKILL);
  wait_exit(first);
  ASSERT_TRUE(converting) << read_file(tmp.path() / "err1").value_or("");
  ASSERT_GE(ended, 0);
  pollfd p{ended, POLLIN, 0};
  int ready = ::poll(&p, 1, 30'000);
  ::close(ended);
  if (ready != 1) ::kill(ffmpeg, SIGKILL);
  wait_exit(ffmpeg);
  ::prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_EQ(ready, 1) << "ffmpeg wrote on after the program was killed";
  EXPECT_FALSE(fs::exists(out / "talk.mp4")) << "no part of an MP4 under the final name";

  pid_t second = spawn_fetch(server.url("/media/talk.ts"), out, tmp.path() / "out2", tmp.path() / "err2");
  int status = wait_exit(second);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << read_file(tmp.path() / "err2").value_or("");
  EXPECT_EQ(*read_file(tmp.path() / "out2"), (out / "talk.mp4").string() + "\n");
  EXPECT_NEAR(test::probe_media(out / "talk.mp4").duration, 20.0, 1.0);
  EXPECT_FALSE(fs::exists(out / "talk (1).mp4"));
  // A run without a download list keeps no record: the killed run's folder is nobody's to take.
  EXPECT_TRUE(fs::exists(out / "talk.mp4.kolvwork"));
  EXPECT_FALSE(fs::exists(out / "talk (1).mp4.kolvwork")) << "the second run's folder went when it finished";
}

}  // namespace
}  // namespace kolv::core
