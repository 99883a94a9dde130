/*
 * Runs ffmpeg as a child process and builds MP4 conversion on top of that. convert_to_mp4 hands
 * open descriptors down to run_ffmpeg and names them to ffmpeg as /dev/fd paths, through the
 * argument list from mp4_arguments. It tries a stream copy first and, if that gives nothing
 * usable, a re-encode. run_ffmpeg reads both of the child's output pipes until they close, then
 * reaps it; the tail of standard error becomes the failure message.
 */
#include "core/hls/ffmpeg.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <memory>

#include <fmt/core.h>

#include "common/files.hpp"
#include "common/process.hpp"
#include "common/utf8.hpp"
#include "core/job.hpp"
#include "core/tools/locate.hpp"
#include "core/url.hpp"

extern char** environ;

namespace kolv::core {

namespace fs = std::filesystem;

std::optional<fs::path> locate_ffmpeg() { return tools::locate_tool("ffmpeg"); }

// A closing newline adds no empty last line, and a carriage return is dropped only before a
// newline: "a\r\nb\n" gives "a | b".
std::string ffmpeg_error_tail(std::string_view text) {
  std::string decoded = utf8_lossy(text);
  std::vector<std::string> lines;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (nl != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.emplace_back(line);
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  // With 8 lines this starts at index 2 and keeps 2 to 7; with 6 or fewer everything stays.
  std::size_t from = lines.size() > 6 ? lines.size() - 6 : 0;
  std::string out;
  for (std::size_t i = from; i < lines.size(); ++i) {
    if (i > from) out += " | ";
    out += lines[i];
  }
  return out;
}

Status run_ffmpeg(const fs::path& program, const std::vector<std::string>& arguments,
                  const CancellationToken* cancel, const std::vector<int>& inherited) {
  auto start_error = [](int err) { return fail(os_error(err).context("could not start ffmpeg")); };
  int out_pipe[2];
  int err_pipe[2];
  if (::pipe2(out_pipe, O_CLOEXEC) != 0) return start_error(errno);
  UniqueFd out_r(out_pipe[0]), out_w(out_pipe[1]);
  if (::pipe2(err_pipe, O_CLOEXEC) != 0) return start_error(errno);
  UniqueFd err_r(err_pipe[0]), err_w(err_pipe[1]);

  std::vector<std::string> argv_text;
  argv_text.push_back(program.string());
  argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
  // These pointers lead into the strings of argv_text, so that vector must not grow or change
  // until the spawn is done.
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Its own process group, so stopping it also stops anything it started; and it ends with this
  // program, so it never writes on after the job that wanted its output is gone.
  SpawnSetup setup(write_signals());
  setup.add_dup2(out_w.get(), 1);
  setup.add_dup2(err_w.get(), 2);
  // Each descriptor onto its own number: handed over as it is, close-on-exec cleared for ffmpeg alone.
  for (int fd : inherited) setup.add_dup2(fd, fd);
  pid_t pid = 0;
  int rc = setup.spawn_child(&pid, program.c_str(), argv.data(), environ);
  if (rc != 0) return start_error(rc);
  // The parent must drop its write ends: while it holds them, the reads below would never see end
  // of file and the loop would not finish.
  out_w.reset();
  err_w.reset();

  std::string err_text;
  bool cancelled = false;
  char buf[16384];
  int read_errno = 0;
  // Standard output is read too, though its bytes are thrown away, since a full pipe would block
  // ffmpeg.
  while (out_r.get() >= 0 || err_r.get() >= 0) {
    if (cancel && cancel->is_cancelled()) {
      cancelled = true;
      ::kill(-pid, SIGKILL);
      break;
    }
    pollfd fds[2];
    nfds_t n = 0;
    if (out_r.get() >= 0) fds[n++] = {out_r.get(), POLLIN, 0};
    if (err_r.get() >= 0) fds[n++] = {err_r.get(), POLLIN, 0};
    // With a token the wait is cut to 100 ms so a cancellation is noticed while ffmpeg stays
    // silent; without one it waits for output or hang-up.
    int pr = ::poll(fds, n, cancel ? 100 : -1);
    if (pr < 0) {
      if (errno == EINTR) continue;
      read_errno = errno;
      ::kill(-pid, SIGKILL);
      break;
    }
    for (nfds_t k = 0; k < n; ++k) {
      if (fds[k].revents == 0) continue;
      ssize_t got = ::read(fds[k].fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR) continue;
      bool is_err = fds[k].fd == err_r.get();
      if (got <= 0) {
        if (got < 0) read_errno = errno;
        (is_err ? err_r : out_r).reset();
        continue;
      }
      if (is_err) err_text.append(buf, static_cast<std::size_t>(got));
    }
  }
  int status = 0;
  // Also reached after a kill, so the child never stays behind as a zombie.
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return start_error(errno);
  }
  // Cancellation is tested before the exit status, as the killed child would otherwise be reported
  // as an ffmpeg failure.
  if (cancelled) return fail(Cancelled());
  if (read_errno != 0) return start_error(read_errno);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
  return fail(fmt::format("ffmpeg failed: {}", text_without_user_info(ffmpeg_error_tail(err_text))));
}

// The "?" lets a mapping match no stream without failing. "-f mp4" is needed because a name such
// as /dev/fd/7 has no extension to tell the format.
std::vector<std::string> mp4_arguments(const fs::path& video, const std::optional<fs::path>& audio,
                                       const fs::path& output, bool copy) {
  std::vector<std::string> a = {"-y", "-hide_banner", "-loglevel", "error", "-fflags", "+genpts+discardcorrupt",
                                "-i", video.string()};
  if (audio) {
    a.insert(a.end(), {"-i", audio->string(), "-map", "0:v:0?", "-map", "1:a:0?"});
  } else {
    a.insert(a.end(), {"-map", "0:v?", "-map", "0:a?"});
  }
  if (copy) {
    a.insert(a.end(), {"-c", "copy"});
  } else {
    a.insert(a.end(), {"-c:v", "libx264", "-preset", "veryfast", "-crf", "20", "-c:a", "aac", "-b:a", "192k"});
  }
  a.insert(a.end(), {"-movflags", "+faststart", "-f", "mp4", output.string()});
  return a;
}

std::string FfmpegFile::argument() const { return fmt::format("/dev/fd/{}", fd); }

Status convert_to_mp4(const FfmpegFile& video, const std::optional<FfmpegFile>& audio, const FfmpegFile& output,
                      const CancellationToken* cancel) {
  auto program = locate_ffmpeg();
  if (!program) return fail(kFfmpegNotFound);
  // A descriptor left out of this list would be closed in ffmpeg, and its /dev/fd path would lead
  // nowhere.
  std::vector<int> inherited = {video.fd, output.fd};
  if (audio) inherited.push_back(audio->fd);
  auto arguments = [&](bool copy) {
    return mp4_arguments(video.argument(), audio ? std::optional<fs::path>(audio->argument()) : std::nullopt,
                         output.argument(), copy);
  };
  auto copied = run_ffmpeg(*program, arguments(true), cancel, inherited);
  if (!copied && is_cancelled_error(copied.error())) return copied;
  struct stat st {};
  // Exit code 0 alone is not enough: a copy that left 0 bytes goes on to the re-encode.
  if (copied && ::fstat(output.fd, &st) == 0 && st.st_size > 0) return {};
  // The copy's own failure is of no interest: the re-encode decides.
  auto encoded = run_ffmpeg(*program, arguments(false), cancel, inherited);
  if (!encoded) {
    if (is_cancelled_error(encoded.error())) return encoded;
    return fail(std::move(encoded.error()).context("MP4 conversion failed"));
  }
  return {};
}

}  // namespace kolv::core
