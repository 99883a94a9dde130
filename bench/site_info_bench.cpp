// The quality table of a site's "-J" document (parse_site_info) for growing numbers of formats,
// side by side with reading the same document (the JSON parse, which no answer can skip). A
// table that grows in one pass keeps the ratio flat as the formats grow; a pass per height makes
// it grow with them. Run by hand: kolv-site-info-bench [formats ...] (default 5000 10000 20000 40000).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/sites/queries.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// A document shaped like yt-dlp's: every video height a few times (avc1 and vp9, with and without
// sound), a few audio-only formats, and a height per format group so the table has many rows.
std::string document(std::size_t formats) {
  nlohmann::json list = nlohmann::json::array();
  for (std::size_t i = 0; i < formats; ++i) {
    nlohmann::json f;
    f["format_id"] = std::to_string(i);
    if (i % 50 == 0) {
      f["vcodec"] = "none";
      f["acodec"] = "mp4a.40.2";
      f["tbr"] = 64 + static_cast<double>(i % 7);
    } else {
      f["height"] = 144 + (i / 2);
      f["width"] = 256 + (i / 2);
      f["vcodec"] = i % 2 ? "avc1.64001f" : "vp09.00.40.08";
      f["acodec"] = i % 3 ? "none" : "mp4a.40.2";
      f["fps"] = i % 4 ? 30 : 60;
      f["tbr"] = 500 + static_cast<double>(i % 97);
    }
    f["ext"] = "mp4";
    list.push_back(std::move(f));
  }
  return nlohmann::json{{"title", "bench"}, {"duration", 600}, {"formats", std::move(list)}}.dump();
}

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoull(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {5000, 10000, 20000, 40000};
  std::printf("| formats | read (JSON parse) s | quality table s | table / read |\n|---|---|---|---|\n");
  for (std::size_t n : sizes) {
    const std::string text = document(n);
    auto start = Clock::now();
    const nlohmann::json doc = nlohmann::json::parse(text);
    const double read = seconds_since(start);
    start = Clock::now();
    const auto info = kolv::core::sites::parse_site_info(doc);
    const double table = seconds_since(start);
    std::printf("| %zu | %.4f | %.4f | %.2f |\n", n, read, table, table / read);
    if (info.heights.empty()) return 1;
  }
  return 0;
}
