#pragma once
// What the real-window page benchmarks share: a download history in the database, and the CPU time
// of the window's processes and threads read from /proc.
#include <dirent.h>
#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "app/db.hpp"
#include "app/manager.hpp"
#include "tests/window/window_harness.hpp"

namespace kolv::bench {

// The private folders of this run (window_test::private_environment), removed however the run ends:
// each running download's part file takes its whole size on the disk at once.
inline std::filesystem::path& run_root() {
  static std::filesystem::path root;
  return root;
}

// Removes the run's folders and ends the process, naming what failed.
[[noreturn]] inline void fail_run(const std::string& what) {
  std::error_code ec;
  if (!run_root().empty()) std::filesystem::remove_all(run_root(), ec);
  window_test::finish(false, what);
}

// `rows` finished downloads, as a user's history looks.
inline void fill_finished_rows(const std::filesystem::path& app_dir, int rows) {
  using namespace kolv::app;
  const auto die = [](const std::string& what) { fail_run(what); };
  auto db = Database::open(app_dir / kDatabaseFileName);
  if (!db) die("database: " + chain_text(db.error()));
  sqlite3_exec(db->handle(), "BEGIN", nullptr, nullptr, nullptr);
  for (int i = 0; i < rows; ++i) {
    DownloadRecord r;
    const std::string name = fmt::format("lecture-notes-part-{:05}.pdf", i);
    r.url = fmt::format("https://downloads.example.net/archive/{}/{}", i / 100, name);
    r.dir = "/home/user/Downloads";
    r.file_name = name;
    r.category = category_for_extension(name);
    r.added_at = 1700000000 + i;
    r.status = DownloadStatus::Paused;
    auto id = db->insert(r);
    if (!id) die("insert: " + chain_text(id.error()));
    r.id = *id;
    r.status = DownloadStatus::Completed;
    r.final_path = r.dir + "/" + name;
    r.size = 1'000'000 + static_cast<std::uint64_t>(i) * 4096;
    r.downloaded = *r.size;
    r.finished_at = r.added_at + 60;
    if (auto s = db->persist_row(r); !s) die("persist: " + chain_text(s.error()));
  }
  sqlite3_exec(db->handle(), "COMMIT", nullptr, nullptr, nullptr);
}

// Turns the main loop until every download has `status`; ends the run naming `what` when one has
// not within two minutes.
inline void wait_all(const app::DownloadManager& manager, const std::vector<std::int64_t>& ids,
                     app::DownloadStatus status, const std::string& what) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  for (auto id : ids)
    while (manager.find_download(id)->status != status) {
      if (std::chrono::steady_clock::now() > until)
        fail_run(fmt::format("{} (download {}: {})", what, id, app::status_name(manager.find_download(id)->status)));
      window_test::pump(100);
    }
}

// Adds `count` downloads of the paced file served at `port` (serve_paced_file), one connection
// each, and waits until all of them run.
inline std::vector<std::int64_t> start_paced_downloads(app::DownloadManager& manager, int port, int count) {
  std::vector<std::int64_t> ids;
  for (int i = 0; i < count; ++i) {
    app::DownloadOptions one;
    one.connections = 1;
    auto id = manager.add_download(fmt::format("http://127.0.0.1:{}/slow.bin?n={}", port, i), std::nullopt,
                                   std::nullopt, one, true);
    if (!id) fail_run("add: " + chain_text(id.error()));
    ids.push_back(*id);
  }
  wait_all(manager, ids, app::DownloadStatus::Downloading, "the downloads did not start");
  return ids;
}

// CPU seconds (user + system) from a /proc stat file (a process's or one thread's), 0 when unreadable.
inline double stat_cpu_seconds(const std::string& stat_path) {
  std::ifstream in(stat_path);
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  std::string field;
  for (char c : text.substr(close + 2)) {
    if (c == ' ') {
      fields.push_back(field);
      field.clear();
    } else {
      field += c;
    }
  }
  // Fields after the name start at "state" (field 3): utime is field 14, stime field 15.
  if (fields.size() < 13) return 0;
  return (std::stod(fields[11]) + std::stod(fields[12])) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Every thread of a process.
inline double process_cpu_seconds(pid_t pid) { return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/stat"); }

// A process's main thread alone (its id is the process's).
inline double main_thread_cpu_seconds(pid_t pid) {
  return stat_cpu_seconds("/proc/" + std::to_string(pid) + "/task/" + std::to_string(pid) + "/stat");
}

// The web processes WebKit started for this program.
inline std::vector<pid_t> web_processes() {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* e = ::readdir(dir)) {
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("WebKitWebProces", 0) != 0) continue;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close = text.rfind(')');
    int ppid = 0;
    char state = 0;
    if (close != std::string::npos && std::sscanf(text.c_str() + close + 2, "%c %d", &state, &ppid) == 2 &&
        ppid == getpid())
      out.push_back(pid);
  }
  ::closedir(dir);
  return out;
}

// The machine's load average over the last minute, as /proc/loadavg gives it.
inline double load_average() {
  std::ifstream in("/proc/loadavg");
  double one = 0;
  in >> one;
  return one;
}

}  // namespace kolv::bench
