// The ffmpeg runner and the MP4 conversion with the real Debian ffmpeg.
#include "core/hls/ffmpeg.hpp"

#include <fcntl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "core/job.hpp"
#include "core/tools/locate.hpp"
#include "tests/core/hls/fixtures.hpp"
#include "tests/support/temp_dir.hpp"

namespace kolv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Sets an environment variable for one scope.
class EnvGuard {
 public:
  // The old value is copied into `old_` before the change, as the text getenv points to may not
  // survive setenv. A null `value` removes the variable for the scope.
  EnvGuard(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      ::setenv(name, value, 1);
    else
      ::unsetenv(name);
  }
  // A variable that was set to an empty text is set to it again, and only one that was absent is
  // removed. Guards in one scope undo their changes in reverse order.
  ~EnvGuard() {
    if (old_)
      ::setenv(name_, old_->c_str(), 1);
    else
      ::unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the guard; the tests pass literals.
  const char* name_;
  std::optional<std::string> old_;
};

// A file open for ffmpeg, made with `bytes` when given.
class OpenFile {
 public:
  // Without `bytes` the file must already be there, as the open has no O_CREAT. An empty text
  // still counts as given and makes a file of zero length.
  explicit OpenFile(const fs::path& path, std::optional<std::string> bytes = std::nullopt) : path_(path) {
    if (bytes) {
      EXPECT_TRUE(write_file_atomic(path, *bytes));
    }
    fd_.reset(::open(path.c_str(), O_RDWR | O_CLOEXEC));
    EXPECT_GE(fd_.get(), 0) << path;
  }
  // Lends the descriptor by number, so this object must stay alive while ffmpeg uses it.
  FfmpegFile file() const { return FfmpegFile{fd_.get(), path_}; }

 private:
  fs::path path_;
  UniqueFd fd_;
};

// The tail is the last six lines joined with " | ": ten numbered lines give 5 to 10. An empty line
// in the middle keeps its place, a final line break adds none, and a broken UTF-8 sequence becomes
// one U+FFFD, even when two of its bytes are there.
TEST(FfmpegErrorTail, Table) {
  struct Case {
    std::string text;
    std::string want;
  } cases[] = {
      {"", ""},
      {"one\n", "one"},
      {"a\r\nb\r\n", "a | b"},
      {"a\n\nb", "a |  | b"},
      {"1\n2\n3\n4\n5\n6\n7\n8\n9\n10\n", "5 | 6 | 7 | 8 | 9 | 10"},
      {"bad \xFF byte\n", "bad \xEF\xBF\xBD byte"},
      {"cut \xE2\x82 sequence\n", "cut \xEF\xBF\xBD sequence"},
  };
  for (const auto& c : cases) EXPECT_EQ(ffmpeg_error_tail(c.text), c.want) << c.text;
}

// The last argument chooses between copying the streams and encoding them again. With a separate
// audio file the maps name the first video of input 0 and the first audio of input 1; the "?" lets
// ffmpeg go on when such a stream is absent.
TEST(Mp4Arguments, CommandLines) {
  auto join = [](const std::vector<std::string>& a) {
    std::string s;
    for (const auto& x : a) s += (s.empty() ? "" : " ") + x;
    return s;
  };
  const std::string head = "-y -hide_banner -loglevel error -fflags +genpts+discardcorrupt -i V";
  EXPECT_EQ(join(mp4_arguments("V", std::nullopt, "O", true)),
            head + " -map 0:v? -map 0:a? -c copy -movflags +faststart -f mp4 O");
  EXPECT_EQ(join(mp4_arguments("V", fs::path("A"), "O", true)),
            head + " -i A -map 0:v:0? -map 1:a:0? -c copy -movflags +faststart -f mp4 O");
  EXPECT_EQ(join(mp4_arguments("V", std::nullopt, "O", false)),
            head + " -map 0:v? -map 0:a? -c:v libx264 -preset veryfast -crf 20 -c:a aac -b:a 192k -movflags +faststart"
                   " -f mp4 O");
  EXPECT_EQ(join(mp4_arguments("V", fs::path("A"), "O", false)),
            head + " -i A -map 0:v:0? -map 1:a:0? -c:v libx264 -preset veryfast -crf 20 -c:a aac -b:a 192k "
                   "-movflags +faststart -f mp4 O");
}

TEST(Ffmpeg, LocatedByOverrideThenPath) {
  test::TempDir dir;
  ASSERT_TRUE(write_file_atomic(dir.path() / "my-ffmpeg", "#!/bin/sh\n"));
  {
    EnvGuard e("KOLV_FFMPEG", (dir.path() / "my-ffmpeg").c_str());
    EXPECT_EQ(locate_ffmpeg(), dir.path() / "my-ffmpeg");
  }
  {
    EnvGuard e("KOLV_FFMPEG", dir.path().c_str());  // a folder is no program: the search goes on
    EXPECT_EQ(locate_ffmpeg(), fs::path("/usr/bin/ffmpeg"));
  }
  // Both guards last to the end of the test. PATH then holds a relative entry and a folder without
  // a program named ffmpeg, so the search has nothing to find.
  EnvGuard none("KOLV_FFMPEG", nullptr);
  EnvGuard path("PATH", ("relative:" + dir.path().string()).c_str());
  EXPECT_FALSE(locate_ffmpeg()) << "my-ffmpeg is not named ffmpeg and not executable";
  // Descriptors of -1 are enough here: the expected error is the one of the lookup, and neither
  // file was made.
  auto r = convert_to_mp4(FfmpegFile{-1, dir.path() / "in.ts"}, std::nullopt, FfmpegFile{-1, dir.path() / "out.mp4"});
  ASSERT_FALSE(r);
  EXPECT_EQ(chain_text(r.error()),
            "ffmpeg not found - put it next to the program, in tools/, or on PATH (or set KOLV_FFMPEG)");
}

// ffmpeg is found where every helper program is found: the tools folder comes before PATH.
TEST(Ffmpeg, LocatedLikeEveryHelperProgram) {
  test::TempDir dir;
  const fs::path folder = dir.path() / "tools";
  fs::create_directories(folder);
  ASSERT_TRUE(write_file_atomic(folder / "ffmpeg", "#!/bin/sh\n", 0755));
  EnvGuard none("KOLV_FFMPEG", nullptr);
  EnvGuard path("PATH", "/usr/bin");
  tools::set_tools_dir(folder);
  // The result is kept and the tools folder cleared before any check, because that setting
  // outlives the local guards. The last lookup then shows that PATH is used once the folder is
  // gone.
  auto found = locate_ffmpeg();
  tools::clear_tools_dir();
  EXPECT_EQ(found, folder / "ffmpeg");
  EXPECT_EQ(locate_ffmpeg(), fs::path("/usr/bin/ffmpeg"));
}

TEST(Ffmpeg, FailureCarriesTheLastErrorLines) {
  test::TempDir dir;
  auto r = run_ffmpeg("/usr/bin/ffmpeg", {"-hide_banner", "-i", (dir.path() / "missing.ts").string()});
  ASSERT_FALSE(r);
  // Finding the text at position 0 makes this a test of the prefix only.
  EXPECT_EQ(outer_text(r.error()).rfind("ffmpeg failed: ", 0), 0u);
  EXPECT_NE(outer_text(r.error()).find("No such file or directory"), std::string::npos) << outer_text(r.error());

  // A program that cannot be started has an error of its own, distinct from one that ran and
  // failed.
  auto start = run_ffmpeg(dir.path() / "nothing-here", {});
  ASSERT_FALSE(start);
  EXPECT_EQ(start.error().chain().at(0), "could not start ffmpeg");

  // Both files exist with zero length, so both can be opened and it is the empty input that ffmpeg
  // fails on. The conversion's message comes first in the chain, ffmpeg's own lines second.
  OpenFile empty(dir.path() / "empty.ts", "");
  OpenFile out(dir.path() / "out.mp4", "");
  auto conv = convert_to_mp4(empty.file(), std::nullopt, out.file());
  ASSERT_FALSE(conv);
  EXPECT_EQ(conv.error().chain().at(0), "MP4 conversion failed");
  EXPECT_EQ(conv.error().chain().at(1).rfind("ffmpeg failed: ", 0), 0u);
}

TEST(Ffmpeg, CopyThatWritesNothingFallsBackToReEncode) {
  test::TempDir dir;
  const fs::path in = dir.path() / "pcm.mkv";
  // Both lavfi sources are endless; "-t 1", placed after the inputs, limits the output to one
  // second. The video is H.264 already, while the audio is PCM.
  ASSERT_TRUE(test::run_program({"ffmpeg", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-f",
                                 "lavfi", "-i", "sine", "-t", "1", "-c:v", "libx264", "-preset", "ultrafast", "-c:a",
                                 "pcm_s16le", in.string()}));
  OpenFile video(in);
  // The output starts with other bytes, so finding one video and one audio stream in it proves
  // that they were replaced.
  OpenFile out(dir.path() / "out.mp4", "old content");
  auto r = convert_to_mp4(video.file(), std::nullopt, out.file());
  ASSERT_TRUE(r) << chain_text(r.error());
  auto p = test::probe_media(dir.path() / "out.mp4");
  EXPECT_EQ(p.video, 1);
  EXPECT_EQ(p.audio, 1);
  EXPECT_TRUE(fs::exists(in)) << "inputs are never touched";
}

TEST(Ffmpeg, CancellationKillsAndReapsTheProcessGroup) {
  test::TempDir dir;
  CancellationToken cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(300ms);
    cancel.cancel();
  });
  // An endless source: only the cancellation ends this run.
  auto r = run_ffmpeg("/usr/bin/ffmpeg", {"-v", "error", "-re", "-f", "lavfi", "-i", "testsrc", "-f", "null", "-"},
                      &cancel);
  // Joined before the first ASSERT: a failing one returns from the test, and destroying a joinable
  // thread would end the whole program.
  stopper.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_cancelled_error(r.error()));
  // Cleared so that ECHILD below can only come from waitpid. With WNOHANG a child still running
  // would give 0 and one that ended unreaped its pid; -1 with ECHILD means that no child is left.
  errno = 0;
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1) << "no child left to reap";
  EXPECT_EQ(errno, ECHILD);
}

}  // namespace
}  // namespace kolv::core
