// The HLS engine's memory with a very long media playlist: the program's resident memory before
// the job, its peak while the job resolves the playlist and starts the segments, and what stays
// resident once the job was paused. The playlist comes from a loopback server in a child process
// (so its copy of the text is not counted) that has none of the segments: the job keeps retrying
// them, holding its segment list, until it is paused two seconds in. Run by hand:
//   kolv-hls-memory-bench [segments] [segment name length]
// (default 1,250,000 segments named "s0000000.ts", about 15 MB of text), or
//   kolv-hls-memory-bench padded [lines]      a playlist of one segment and `lines` lines of
//                                             about 1 KB of "#EXT-X-PAD" (default 600,000: 607 MB)
//   kolv-hls-memory-bench padded-key [lines]  a playlist whose key address gives that file
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <curl/curl.h>
#include <fmt/core.h>

#include "core/hls/job.hpp"
#include "core/owned.hpp"
#include "tests/support/fault_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A field of /proc/self/status in KiB ("VmRSS", "VmHWM").
long status_kib(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  const std::string prefix = std::string(field) + ":";
  while (std::getline(in, line))
    if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
  return -1;
}

double mib(long kib) { return static_cast<double>(kib) / 1024.0; }

std::string playlist(std::size_t segments, std::size_t name_length) {
  std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
  text.reserve(segments * (name_length + 1) + 64);
  const std::string pad(name_length > 11 ? name_length - 11 : 0, 'x');
  for (std::size_t i = 0; i < segments; ++i) text += fmt::format("{}s{:07}.ts\n", pad, i);
  text += "#EXT-X-ENDLIST\n";
  return text;
}

// A media playlist of one segment padded with `lines` lines of about 1 KB of "#EXT-X-PAD" text.
std::string padded_playlist(std::size_t lines) {
  std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
  const std::string pad = "#EXT-X-PAD:" + std::string(1000, 'p') + "\n";
  text.reserve(lines * pad.size() + 64);
  for (std::size_t i = 0; i < lines; ++i) text += pad;
  return text + "#EXTINF:1,\ns0.ts\n#EXT-X-ENDLIST\n";
}

// Serves the routes that `make` gives (path, text) from a child process, each with its length
// declared. Gives the port, or 0.
std::uint16_t serve_in_child(const std::function<std::vector<std::pair<std::string, std::string>>()>& make,
                             pid_t& child) {
  int fds[2];
  if (::pipe(fds) != 0) return 0;
  child = ::fork();
  if (child == 0) {
    ::close(fds[0]);
    kolv::test::FaultServer server;
    for (auto& [path, text] : make()) {
      std::fprintf(stderr, "%s: %.1f MB\n", path.c_str(), static_cast<double>(text.size()) / 1e6);
      server.route(path, kolv::test::body_route(std::move(text)));
    }
    const std::uint16_t port = server.port();
    (void)!::write(fds[1], &port, sizeof port);
    for (;;) ::pause();
  }
  ::close(fds[1]);
  std::uint16_t port = 0;
  if (::read(fds[0], &port, sizeof port) != sizeof port) port = 0;
  ::close(fds[0]);
  return port;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 && !std::isdigit(static_cast<unsigned char>(argv[1][0])) ? argv[1] : "";
  char** args = mode.empty() ? argv + 1 : argv + 2;
  const int count = mode.empty() ? argc - 1 : argc - 2;
  const std::size_t segments = count > 0 ? std::strtoull(args[0], nullptr, 10) : mode.empty() ? 1'250'000 : 600'000;
  const std::size_t name_length = count > 1 ? std::strtoull(args[1], nullptr, 10) : 11;
  pid_t child = -1;
  const std::uint16_t port = serve_in_child(
      [&]() -> std::vector<std::pair<std::string, std::string>> {
        if (mode == "padded") return {{"/p/index.m3u8", padded_playlist(segments)}};
        if (mode == "padded-key")
          return {{"/p/index.m3u8", "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXT-X-KEY:METHOD=AES-128,URI=\"pad.m3u8\"\n"
                                    "#EXTINF:1,\ns0.ts\n#EXT-X-ENDLIST\n"},
                  {"/p/pad.m3u8", padded_playlist(segments)},
                  {"/p/s0.ts", std::string(4096, 's')}};
        return {{"/p/index.m3u8", playlist(segments, name_length)}};
      },
      child);
  if (port == 0) return 1;
  curl_global_init(CURL_GLOBAL_DEFAULT);
  signal(SIGPIPE, SIG_IGN);

  kolv::test::TempDir tmp;
  kolv::core::EngineOptions options = kolv::core::default_engine_options();
  options.owned = kolv::core::OwnedFiles::transient();
  options.convert_to_mp4 = false;
  auto [tx, rx] = kolv::core::make_job_status_channel();
  kolv::CancellationToken cancel;

  const long before = status_kib("VmRSS");
  const auto start = Clock::now();
  kolv::Result<std::filesystem::path> result = kolv::fail("not run");
  std::thread job([&] {
    result = kolv::core::download_hls(std::nullopt, fmt::format("http://127.0.0.1:{}/p/index.m3u8", port),
                                      tmp.path(), options, cancel, &tx);
    tx.close();
  });
  // Paused two seconds after the segments began (or as soon as the job ended by itself); a padded
  // stream is given the time its retries would take.
  const auto pause_after = mode.empty() ? std::chrono::seconds(2) : std::chrono::seconds(300);
  std::optional<Clock::time_point> downloading;
  while (auto s = rx.changed()) {
    if (s->stage == kolv::core::JobStage::Downloading && !downloading) {
      downloading = Clock::now();
      std::thread([&cancel, pause_after] {
        std::this_thread::sleep_for(pause_after);
        cancel.cancel();
      }).detach();
    }
  }
  job.join();
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  const long peak = status_kib("VmHWM");
  const long after = status_kib("VmRSS");
  std::printf("%s %zu: RSS before %.1f MiB, peak %.1f MiB, after the pause %.1f MiB; %s after %.1f s%s\n",
              mode.empty() ? "segments" : (mode + " lines").c_str(), segments, mib(before), mib(peak), mib(after),
              result ? "finished" : kolv::chain_text(result.error()).c_str(), seconds,
              downloading ? fmt::format(" (segments from {:.1f} s)",
                                        std::chrono::duration<double>(*downloading - start).count())
                                .c_str()
                          : "");
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  return 0;
}
