#pragma once
// Monthly per-network byte counters, kept in usage.json in the application-data folder. The
// counters roll over lazily: the first use after the local calendar month changed clears them.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kolv::app {

// The contents of usage.json.
struct UsageFile {
  std::string month;                           // "%Y-%m" of the counted month; empty before any count
  std::map<std::string, std::uint64_t> bytes;  // network name -> bytes received that month
  bool operator==(const UsageFile&) const = default;
};

// The file's text: month, then the counters by name; two-space indent, no final line break.
std::string serialize_usage_file(const UsageFile& file);
// None when the text is not a usage file: not one JSON object, a key missing or given twice, a
// counter that is not an unsigned 64-bit whole number. Unknown keys are ignored.
std::optional<UsageFile> parse_usage_file(std::string_view text);
// The current local month as "%Y-%m".
std::string current_usage_month();

class UsageStore {
 public:
  explicit UsageStore(std::filesystem::path path, UsageFile counters = {});

  // Adds bytes (when > 0) to the network's counter of the current month, rolling over first.
  void add_usage(const std::string& network, std::uint64_t bytes);
  // Bytes the network used this month (0 without a counter), after rolling over.
  std::uint64_t usage_bytes(const std::string& network);
  // Forgets the network's counter; marks the store changed even when there was none.
  void reset_network_usage(const std::string& network);
  // Changes whenever the network's counter starts again from nothing (a reset, a new month), so an
  // allowance measured against the old count is known to be out of date.
  std::uint64_t usage_generation(const std::string& network);
  // Writes usage.json (through usage.json.tmp, synced, renamed over the old one) when the counters
  // changed since the last successful save; a failure is logged once and leaves the change mark for
  // the next call.
  void save_usage();

  const std::filesystem::path& path() const { return path_; }

 private:
  void roll_usage_month_locked();
  void mark_changed();

  std::filesystem::path path_;
  std::mutex counters_lock_;  // always taken before change_lock_
  UsageFile counters_;
  std::uint64_t rollovers_ = 0;                  // month changes seen
  std::map<std::string, std::uint64_t> resets_;  // network name -> resets of its counter
  std::mutex change_lock_;
  bool changed_ = false;
  bool save_failing_ = false;  // under change_lock_
};

// The store of usage.json in `app_dir`; a missing or unreadable file gives empty counters.
std::unique_ptr<UsageStore> load_usage(const std::filesystem::path& app_dir);

}  // namespace kolv::app
