/*
 * Counts bytes per network for the current local calendar month, in memory and behind one mutex.
 * Adding and reading both roll the month over first, so neither works on counters from an earlier
 * month. The functions that choose networks give empty results whatever their arguments.
 */
#include "app/networks.hpp"

#include <ctime>

#include <fmt/format.h>

#include "common/numbers.hpp"

namespace kolv::app {
namespace {

std::string current_month() {
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  localtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1);
}

}  // namespace

// Call with mutex_ held. Any difference in the month text clears the counters, even when the clock
// was set back. On a fresh store month_ is empty, so the first call only sets it.
void UsageStore::roll_over_locked() {
  std::string month = current_month();
  if (month != month_) {
    if (!month_.empty() && !bytes_.empty()) changed_ = true;
    bytes_.clear();
    month_ = std::move(month);
  }
}

void UsageStore::add_usage(const std::string& network, std::uint64_t bytes) {
  if (bytes == 0) return;
  std::lock_guard lock(mutex_);
  roll_over_locked();
  auto& counter = bytes_[network];
  counter = saturating_add(counter, bytes);
  changed_ = true;
}

std::uint64_t UsageStore::usage_bytes(const std::string& network) {
  std::lock_guard lock(mutex_);
  roll_over_locked();
  auto it = bytes_.find(network);
  return it == bytes_.end() ? 0 : it->second;
}

void UsageStore::save_usage() {
  std::lock_guard lock(mutex_);
  // Nothing is written until usage.json arrives; the mark is cleared as a save would.
  changed_ = false;
}

std::unique_ptr<UsageStore> load_usage(const std::filesystem::path&) { return std::make_unique<UsageStore>(); }

std::vector<std::pair<std::string, std::string>> select_networks(const std::vector<std::string>&,
                                                                 const std::vector<std::string>&) {
  return {};
}

std::optional<std::string> default_network_name() { return std::nullopt; }

}  // namespace kolv::app
