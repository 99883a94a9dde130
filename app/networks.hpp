#pragma once
// Monthly per-network byte counters and the choice of networks for a job.
// In-memory stand-in until the adapter list and usage.json arrive: counters live only in this
// process, no adapter is ever selected and the default route has no name, so nothing is counted
// or capped yet.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace kolv::app {

class UsageStore {
 public:
  // Adds bytes (when > 0) to the network's counter of the current month, rolling over first.
  void add_usage(const std::string& network, std::uint64_t bytes);
  // Bytes the network used this month (0 without a counter), after rolling over.
  std::uint64_t usage_bytes(const std::string& network);
  // Writes the counters when they changed since the last save; errors are ignored.
  void save_usage();

 private:
  void roll_over_locked();
  std::mutex mutex_;
  std::string month_;
  std::map<std::string, std::uint64_t> bytes_;
  bool changed_ = false;
};

// The usage store of the application-data folder; never fails (empty counters).
std::unique_ptr<UsageStore> load_usage(const std::filesystem::path& app_dir);

// (IPv4 address, adapter name) of the selected, uncapped usable adapters; empty unless two or more.
std::vector<std::pair<std::string, std::string>> select_networks(const std::vector<std::string>& selected,
                                                                 const std::vector<std::string>& capped);

// The name of the adapter that carries the default route, or none.
std::optional<std::string> default_network_name();

}  // namespace kolv::app
