// CPU and memory of the program itself (not its web process) with a long download list and one
// download running, so the "downloads" event goes out every 500 ms. The real window and page run
// under a virtual display (see list_cpu.sh):
//   kolv-window-list [rows, default 10000] [seconds, default 20]
// Prints the size of one list as JSON, the share of one core the program used over the measured
// seconds, and its resident memory (VmRSS) after start-up, once the page showed the list, and the
// highest and last value while the download ran.
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtk/gtk.h>
#include <httplib.h>
#include <sqlite3.h>
#include <webkit2/webkit2.h>

#include "app/db.hpp"
#include "app/manager.hpp"
#include "app/shell/window.hpp"
#include "bench/page/paced_file.hpp"
#include "tests/window/window_harness.hpp"

namespace {

using namespace kolv;
using namespace kolv::app;
using window_test::pump;
using Clock = std::chrono::steady_clock;

[[noreturn]] void die(const std::string& what) { window_test::finish(false, what); }

// CPU seconds (user + system) of this process, every thread included.
double own_cpu_seconds() {
  std::ifstream in("/proc/self/stat");
  std::string text((std::istreambuf_iterator<char>(in)), {});
  const auto close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // After the name: state is field 3, utime field 14, stime field 15.
  for (int i = 3; i <= 15 && fields >> field; ++i) {
    if (i == 14) utime = std::stod(field);
    if (i == 15) stime = std::stod(field);
  }
  return (utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Resident memory of this process in MiB.
double own_rss_mib() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  return 0;
}

// Rows as a user's history looks: finished files of every kind, a few paused and failed ones.
void fill_database(const std::filesystem::path& app_dir, int rows) {
  auto db = Database::open(app_dir / kDatabaseFileName);
  if (!db) die("database: " + chain_text(db.error()));
  sqlite3_exec(db->handle(), "BEGIN", nullptr, nullptr, nullptr);
  static const char* kExtensions[] = {"mp4", "zip", "pdf", "mp3", "iso", "jpg", "exe", "mkv"};
  for (int i = 0; i < rows; ++i) {
    DownloadRecord r;
    const std::string name = fmt::format("file-{:05}-some-longer-descriptive-name.{}", i, kExtensions[i % 8]);
    r.url = fmt::format("https://downloads.example.net/archive/{}/{}?token=abcdef{}", i / 100, name, i);
    r.dir = "/home/user/Downloads";
    r.file_name = name;
    r.category = category_for_extension(name);
    r.added_at = 1700000000 + i;
    r.options.connections = 8;
    r.status = DownloadStatus::Paused;
    auto id = db->insert(r);
    if (!id) die("insert: " + chain_text(id.error()));
    r.id = *id;
    if (i % 50 == 7) {
      r.status = DownloadStatus::Failed;
      r.error = "server answered 404 Not Found";
    } else if (i % 50 != 3) {
      r.status = DownloadStatus::Completed;
      r.final_path = r.dir + "/" + name;
      r.size = 1'000'000 + static_cast<std::uint64_t>(i) * 4096;
      r.downloaded = *r.size;
      r.finished_at = r.added_at + 60;
    }
    if (auto s = db->persist_row(r); !s) die("persist: " + chain_text(s.error()));
  }
  sqlite3_exec(db->handle(), "COMMIT", nullptr, nullptr, nullptr);
}

}  // namespace

int main(int argc, char** argv) {
  const int rows = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10000;
  const int seconds = argc > 2 ? std::max(2, std::atoi(argv[2])) : 20;
  const auto root =
      window_test::private_environment("kolv-window-list", R"({"torrent_dht": false, "language": "en"})");
  fill_database(root / "appdata" / "com.orva.downloadmanager", rows);

  // Runs through the whole measurement.
  httplib::Server server;
  const int port = bench::serve_paced_file(server, 64 * 1024 * 1024);

  window_test::init_display(argc, argv);
  MainWindow* window = nullptr;
  AppContext& app = window_test::start_window([&](MainWindow& w) { window = &w; });
  const double rss_started = own_rss_mib();

  window_test::wait_for(window->view(), "the list", "document.querySelectorAll('tbody tr').length > 0", 120000, 100);
  pump(2000);
  const double rss_listed = own_rss_mib();

  auto manager = app.manager();
  const std::string url = "http://127.0.0.1:" + std::to_string(port) + "/slow.bin";
  DownloadOptions one;
  one.connections = 1;
  auto id = manager->add_download(url, std::nullopt, std::nullopt, one, true);
  if (!id) die("add: " + chain_text(id.error()));
  const auto until = Clock::now() + std::chrono::seconds(30);
  while (manager->find_download(*id)->status != DownloadStatus::Downloading) {
    if (Clock::now() > until) die("the download did not start");
    pump(100);
  }
  pump(2000);
  const std::size_t list_bytes = records_json_text(manager->list_downloads()).size();

  const double cpu_before = own_cpu_seconds();
  const auto start = Clock::now();
  double rss_peak = 0, rss_last = 0;
  for (int s = 0; s < seconds; ++s) {
    pump(1000);
    rss_last = own_rss_mib();
    rss_peak = std::max(rss_peak, rss_last);
  }
  const double wall = std::chrono::duration<double>(Clock::now() - start).count();
  const double cpu = (own_cpu_seconds() - cpu_before) / wall;
  if (manager->find_download(*id)->status != DownloadStatus::Downloading) die("the download stopped early");

  std::printf(
      "%d rows, one running: list %.2f MB as JSON; program %.1f %% of one core over %d s; RSS MiB: started %.0f, "
      "listed %.0f, running peak %.0f, last %.0f\n",
      rows, static_cast<double>(list_bytes) / 1e6, cpu * 100, seconds, rss_started, rss_listed, rss_peak, rss_last);
  std::fflush(nullptr);
  std::error_code ec;
  std::filesystem::remove_all(root, ec);  // the part file holds its whole size
  std::_Exit(0);
}
