// kolv-fetch: runs the dispatcher for one link, the way a job does, for tests and benchmarks.
//   kolv-fetch URL --dir DIR [--name NAME] [--connections N] [--limit BYTES_PER_SECOND] [--record DB [--id N]]
//              [--kill-at MOMENT]
// Progress goes to stderr, the final path to stdout (exit 0); a failure prints the error chain
// (exit 1); SIGINT or SIGTERM cancels the job, which saves its resume state (exit 2). With
// --record, what the download made and its resume state are kept in DB (as download N, 1 unless
// --id says otherwise, before or after --record), what a killed run left there is settled first,
// as each job's start does, and running the same command again resumes; without it each run
// starts afresh. --kill-at kills the process (SIGKILL) at that moment of the record's steps
// (core/owned_hooks.hpp: "made", "move", "moved", ...).
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <fmt/core.h>

#include "core/owned.hpp"
#include "core/owned_hooks.hpp"
#include "core/smart.hpp"
#include "core/torrent/settings.hpp"

namespace {

int usage() {
  std::fputs(
      "usage: kolv-fetch URL --dir DIR [--name NAME] [--connections N] [--limit BYTES_PER_SECOND] [--record DB [--id N]]\n"
      "                  [--kill-at MOMENT]\n",
      stderr);
  return 64;
}

bool parse_u64(const char* s, std::uint64_t& out) {
  auto r = std::from_chars(s, s + std::strlen(s), out);
  return r.ec == std::errc() && *r.ptr == '\0';
}

}  // namespace

int main(int argc, char** argv) {
  // Torrents it fetches come from loopback peers: the DHT would reach public hosts.
  kolv::core::keep_torrent_dht_off();
  curl_global_init(CURL_GLOBAL_DEFAULT);
  signal(SIGPIPE, SIG_IGN);
  // Signals are taken by one thread with sigwait, so they never interrupt the engine.
  sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);

  std::optional<std::string> url, name;
  std::optional<std::string> dir;
  kolv::core::EngineOptions options = kolv::core::default_engine_options();
  std::shared_ptr<kolv::core::MadeStore> record;
  std::uint64_t record_id = 1;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (a == "--dir") {
      const char* v = value();
      if (!v) return usage();
      dir = v;
    } else if (a == "--name") {
      const char* v = value();
      if (!v) return usage();
      name = v;
    } else if (a == "--connections") {
      const char* v = value();
      if (!v || !parse_u64(v, options.connections)) return usage();
      options.connections = std::clamp<std::uint64_t>(options.connections, 1, 64);
    } else if (a == "--limit") {
      const char* v = value();
      std::uint64_t n = 0;
      if (!v || !parse_u64(v, n)) return usage();
      if (n > 0) options.speed_limit = n;
    } else if (a == "--record") {
      const char* v = value();
      if (!v) return usage();
      auto store = kolv::core::MadeStore::open(v);
      if (!store) {
        std::fputs((kolv::chain_text(store.error()) + "\n").c_str(), stderr);
        return 1;
      }
      record = std::move(*store);
    } else if (a == "--id") {
      const char* v = value();
      if (!v || !parse_u64(v, record_id) || record_id == 0) return usage();
    } else if (a == "--kill-at") {
      const char* v = value();
      if (!v) return usage();
#ifdef KOLV_TEST_HOOKS
      kolv::core::test_hooks::at = [moment = std::string(v)](const char* now, int, const std::string&) {
        if (moment == now) ::raise(SIGKILL);
      };
#else
      std::fputs("--kill-at needs a build with tests\n", stderr);
      return 64;
#endif
    } else if (!url && a.rfind("--", 0) != 0) {
      url = a;
    } else {
      return usage();
    }
  }
  if (!url || !dir) return usage();
  if (record) options.owned = std::make_shared<kolv::core::OwnedFiles>(std::move(record), static_cast<std::int64_t>(record_id));
  if (options.owned) {
    if (auto settled = options.owned->settle(); !settled) {
      std::fputs((kolv::chain_text(settled.error()) + "\n").c_str(), stderr);
      return 1;
    }
  }

  kolv::CancellationToken cancel;
  std::atomic<bool> stopped{false};
  std::thread signals([&] {
    int sig = 0;
    if (sigwait(&stops, &sig) == 0) {
      stopped = true;
      cancel.cancel();
    }
  });
  signals.detach();

  auto [tx, rx] = kolv::core::make_job_status_channel();
  std::thread progress([rx = std::move(rx)]() mutable {
    auto last = std::chrono::steady_clock::now() - std::chrono::seconds(1);
    while (auto s = rx.changed()) {
      auto now = std::chrono::steady_clock::now();
      if (now - last < std::chrono::milliseconds(500) && s->stage != kolv::core::JobStage::Done) continue;
      last = now;
      std::string size = s->size ? std::to_string(*s->size) : "?";
      std::fputs(
          fmt::format("{} {} {}/{} bytes {:.0f} B/s {} connections\n", kolv::core::job_stage_name(s->stage),
                      s->file_name, s->downloaded, size, s->speed, s->connections)
              .c_str(),
          stderr);
    }
  });

  auto result = kolv::core::smart_download(name, *url, *dir, options, cancel, &tx);
  tx.close();
  progress.join();
  int code = 0;
  if (result) {
    std::fputs((result->string() + "\n").c_str(), stdout);
  } else if (stopped && kolv::core::is_cancelled_error(result.error())) {
    std::fputs((kolv::outer_text(result.error()) + "\n").c_str(), stderr);
    code = 2;
  } else {
    std::fputs((kolv::chain_text(result.error()) + "\n").c_str(), stderr);
    code = 1;
  }
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
