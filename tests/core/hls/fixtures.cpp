/*
 * Makes small HLS streams with ffmpeg, serves them from a FaultServer and measures media files
 * with ffprobe. Each external program goes through run_program, which blocks until it ends. The
 * encrypted streams build on make_hls: one has ffmpeg encrypt while it writes, the other encrypts
 * finished segments with openssl and writes a new playlist. serve_dir reads the files at the
 * moment of the call, so it must come after the stream is made, and again when its files change.
 */
#include "tests/core/hls/fixtures.hpp"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <fstream>
#include <map>
#include <sstream>

#include <fmt/core.h>

#include "common/files.hpp"

// The child gets the environment as it is at the spawn, with any variable a test has set by then.
extern char** environ;

namespace kolv::test {

namespace fs = std::filesystem;

// The output is read to its end before waitpid: a child that fills the pipe would otherwise wait
// for a reader while the parent waits for the child. `out` is filled even when the program exits
// with an error, but stays as it was when it could not be started. Standard error is the test's
// own.
bool run_program(const std::vector<std::string>& argv, std::string* out) {
  int p[2];
  // Close-on-exec keeps both pipe ends out of the child; the copy made on descriptor 1 does not
  // carry the flag and stays open.
  if (::pipe2(p, O_CLOEXEC) != 0) return false;
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    return false;
  }
  std::string text;
  char buf[4096];
  // Ends at end of file, which comes only because the parent closed its own write end above.
  for (;;) {
    ssize_t n = ::read(p[0], buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(p[0]);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (out) *out = std::move(text);
  // A program ended by a signal has not exited and counts as failed.
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

bool make_hls(const fs::path& dir, int seconds, const std::vector<std::string>& extra) {
  fs::create_directories(dir);
  // Ten frames a second with a keyframe every 10 frames gives one keyframe a second, where
  // "-hls_time 1" can cut: 4 seconds are 40 frames with keyframes at 0, 10, 20 and 30.
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                                   "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050",
                                   "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast",
                                   "-g", "10", "-c:a", "aac", "-f", "hls", "-hls_time", "1", "-hls_list_size", "0"};
  bool names_output = false;
  for (const auto& e : extra) {
    argv.push_back(e);
    // An extra argument that contains ".m3u8" is taken as the output, and then neither default
    // name is added.
    if (e.find(".m3u8") != std::string::npos) names_output = true;
  }
  if (!names_output) {
    bool names_segments = false;
    // The default segment name would come after the caller's and win over it, so it is added only
    // when the extras have none.
    for (const auto& e : extra) names_segments = names_segments || e == "-hls_segment_filename";
    if (!names_segments) {
      argv.push_back("-hls_segment_filename");
      argv.push_back((dir / "seg%03d.ts").string());
    }
    argv.push_back((dir / "index.m3u8").string());
  }
  return run_program(argv);
}

namespace {
std::string hex(const std::string& bytes) {
  std::string out;
  // The unsigned type matters: a negative char would be formatted with a minus sign. The text "09"
  // becomes "3039".
  for (unsigned char c : bytes) out += fmt::format("{:02x}", c);
  return out;
}
// These 16 characters are the key's raw bytes, not hex digits; openssl gets them as 32 digits
// through hex().
const std::string kKey = "0123456789abcdef";
}  // namespace

bool make_aes_hls(const fs::path& dir, int seconds) { return make_aes_hls(dir, seconds, kKey, {}); }

bool make_aes_hls(const fs::path& dir, int seconds, const std::string& key, const std::vector<std::string>& extra) {
  fs::create_directories(dir);
  if (!write_file_atomic(dir / "key.bin", key)) return false;
  // Three lines: the URI written into the playlist, the path ffmpeg reads the key from, and the
  // IV. The temporary stream is closed at the end of the statement, so the file is complete before
  // ffmpeg starts.
  std::ofstream(dir / "key.info") << "key.bin\n" << (dir / "key.bin").string() << "\n" << kAesIv << "\n";
  std::vector<std::string> args = {"-hls_key_info_file", (dir / "key.info").string()};
  args.insert(args.end(), extra.begin(), extra.end());
  return make_hls(dir, seconds, args);
}

bool make_sequence_iv_hls(const fs::path& dir, int seconds, unsigned first_sequence) {
  fs::path plain = dir / "plain";
  if (!make_hls(plain, seconds, {})) return false;
  if (!write_file_atomic(dir / "key.bin", kKey)) return false;
  auto text = read_file(plain / "index.m3u8");
  if (!text) return false;
  std::istringstream in(*text);
  // One key tag without IV covers all segments, so a player must derive each IV from the sequence
  // number. The number given here has to be the one `seq` starts from.
  std::string out = fmt::format("#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-MEDIA-SEQUENCE:{}\n"
                                "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n",
                                first_sequence);
  std::string line;
  unsigned seq = first_sequence;
  while (std::getline(in, line)) {
    // Only the durations and the file names are carried over; the other tags are replaced by the
    // header above and the end tag below.
    if (line.rfind("#EXTINF", 0) == 0) out += line + "\n";
    if (line.empty() || line[0] == '#') continue;
    // The number as 32 hex digits, padded on the left: from 5 on, the first segment's IV ends in
    // 05 and the second's in 06.
    std::string iv = fmt::format("{:032x}", seq++);
    if (!run_program({"openssl", "enc", "-aes-128-cbc", "-K", hex(kKey), "-iv", iv, "-in", (plain / line).string(),
                      "-out", (dir / line).string()}))
      return false;
    out += line + "\n";
  }
  out += "#EXT-X-ENDLIST\n";
  fs::remove_all(plain);
  return write_file_atomic(dir / "index.m3u8", out).has_value();
}

bool make_master_hls(const fs::path& dir, int seconds) {
  fs::create_directories(dir);
  std::vector<std::string> argv = {"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=160x120:rate=10",
                                   "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=22050",
                                   "-t", std::to_string(seconds), "-c:v", "libx264", "-preset", "ultrafast",
                                   "-g", "10", "-c:a", "aac", "-map", "0:v", "-map", "0:v", "-map", "1:a",
                                   "-s:v:1", "96x72", "-b:v:0", "300k", "-b:v:1", "100k", "-f", "hls",
                                   "-hls_time", "1", "-hls_list_size", "0", "-hls_playlist_type", "vod",
                                   "-var_stream_map", "v:0,agroup:aud v:1,agroup:aud a:0,agroup:aud",
                                   "-master_pl_name", "master.m3u8", "-hls_segment_filename",
                                   (dir / "s%v_%03d.ts").string(), (dir / "p%v.m3u8").string()};
  return run_program(argv);
}

FaultRoute file_route(std::string bytes) {
  auto route = body_route(std::move(bytes));
  // Hashes `route.body`, since `bytes` has been moved from. Equal bytes get the same tag within
  // one run of the tests.
  route.etag = fmt::format("\"{:x}\"", std::hash<std::string>{}(route.body));
  return route;
}

void serve_dir(FaultServer& server, const fs::path& dir, const std::string& prefix) {
  for (const auto& e : fs::directory_iterator(dir)) {
    // Subfolders are not served, and a file that cannot be read is left out without an error.
    if (!e.is_regular_file()) continue;
    auto body = read_file(e.path());
    if (!body) continue;
    auto route = file_route(*body);
    auto ext = e.path().extension();
    if (ext == ".m3u8") route.content_type = "application/vnd.apple.mpegurl";
    if (ext == ".ts") route.content_type = "video/mp2t";
    server.route(fmt::format("/{}/{}", prefix, e.path().filename().string()), route);
  }
}

ProbeSummary probe_media(const fs::path& file) {
  ProbeSummary s;
  std::string out;
  // When ffprobe fails the summary stays all zero, so a missing or broken file shows as no streams
  // and no duration.
  if (!run_program({"ffprobe", "-v", "error", "-show_entries", "stream=index,codec_type:format=duration", "-of",
                    "default=noprint_wrappers=1", file.string()},
                   &out))
    return s;
  std::istringstream in(out);
  std::string line;
  // A transport stream lists its streams once more under its program: count each index once.
  std::map<std::string, std::string> types;
  std::string index;
  while (std::getline(in, line)) {
    if (line.rfind("index=", 0) == 0) index = line.substr(6);
    // Relies on the index line coming before its codec_type. A stream listed twice writes the same
    // entry again: 0 video, 1 audio, 0 video, 1 audio counts as one of each.
    if (line.rfind("codec_type=", 0) == 0) types[index] = line.substr(11);
    if (line.rfind("duration=", 0) == 0) s.duration = std::atof(line.c_str() + 9);
  }
  for (const auto& [i, t] : types) {
    s.video += t == "video";
    s.audio += t == "audio";
  }
  return s;
}

}  // namespace kolv::test
