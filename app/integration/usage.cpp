/*
 * Counts received bytes per network for one calendar month and keeps the counts as JSON text on
 * disk. Adding bytes, reading a count and reading a generation first compare the stored month with
 * the local clock, and clear the counters when they differ. Changes raise a flag under a second
 * lock taken inside the first, and a save writes only while that flag is set.
 */
#include "app/integration/usage.hpp"


#include <cstdio>
#include <ctime>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/json.hpp"
#include "common/numbers.hpp"

namespace kolv::app {
namespace fs = std::filesystem;

std::string serialize_usage_file(const UsageFile& file) {
  ordered_json j = ordered_json::object();
  j["month"] = file.month;
  j["bytes"] = ordered_json::object();
  for (const auto& [name, bytes] : file.bytes) j["bytes"][name] = bytes;
  return dump_json(j, 2);
}

std::optional<UsageFile> parse_usage_file(std::string_view text) {
  auto parsed = parse_json(text);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json& j = *parsed;
  auto month = j.find("month");
  auto bytes = j.find("bytes");
  if (month == j.end() || bytes == j.end() || !month->is_string() || !bytes->is_object()) return std::nullopt;
  UsageFile out;
  out.month = month->get<std::string>();
  for (const auto& [name, value] : bytes->items()) {
    // One bad counter rejects the whole text; without this check, get would turn -1 into a huge
    // unsigned value.
    if (!value.is_number_unsigned()) return std::nullopt;
    out.bytes[name] = value.get<std::uint64_t>();
  }
  return out;
}

std::string current_usage_month() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  // tm_year counts from 1900 and tm_mon from 0, so 125 and 2 give "2025-03".
  return fmt::format("{:04}-{:02}", tm.tm_year + 1900, tm.tm_mon + 1);
}

UsageStore::UsageStore(fs::path path, UsageFile counters)
    : path_(std::move(path)), counters_(std::move(counters)) {}

// The caller holds counters_lock_. Any difference counts as a new month, also a clock set back or
// the empty month of a fresh store.
void UsageStore::roll_usage_month_locked() {
  std::string month = current_usage_month();
  if (month == counters_.month) return;
  counters_.month = std::move(month);
  counters_.bytes.clear();
  ++rollovers_;
}

void UsageStore::mark_changed() {
  std::lock_guard change(change_lock_);
  changed_ = true;
}

void UsageStore::add_usage(const std::string& network, std::uint64_t bytes) {
  if (bytes == 0) return;
  std::lock_guard counters(counters_lock_);
  roll_usage_month_locked();
  auto& counter = counters_.bytes[network];
  counter = saturating_add(counter, bytes);
  mark_changed();
}

std::uint64_t UsageStore::usage_bytes(const std::string& network) {
  std::lock_guard counters(counters_lock_);
  roll_usage_month_locked();
  auto it = counters_.bytes.find(network);
  return it == counters_.bytes.end() ? 0 : it->second;
}

void UsageStore::reset_network_usage(const std::string& network) {
  std::lock_guard counters(counters_lock_);
  counters_.bytes.erase(network);
  ++resets_[network];
  mark_changed();
}

std::uint64_t UsageStore::usage_generation(const std::string& network) {
  std::lock_guard counters(counters_lock_);
  roll_usage_month_locked();
  auto it = resets_.find(network);
  // Both parts only grow, so a reset or rollover always gives a new sum: 1 rollover and 2 resets
  // give 3, the next month 4. Neither is saved, so generations compare only within one run.
  return rollovers_ + (it == resets_.end() ? 0 : it->second);
}

void UsageStore::save_usage() {
  std::lock_guard counters(counters_lock_);
  // Both locks stay held through the write, so no bytes can be added between the serializing and
  // the clearing of the flag.
  std::lock_guard change(change_lock_);
  if (!changed_) return;
  fs::path tmp = path_;
  // Replaces ".json", so usage.json gives usage.json.tmp in the same folder.
  tmp.replace_extension("json.tmp");
  if (auto s = write_file_atomic_via(path_, tmp, serialize_usage_file(counters_)); !s) {
    // Said once per run of failures: the next tick tries again, and the log should not fill up.
    if (!save_failing_)
      write_log(path_.parent_path(), fmt::format("usage.json could not be saved: {}", chain_text(s.error())));
    save_failing_ = true;
    return;
  }
  save_failing_ = false;
  changed_ = false;
}

std::unique_ptr<UsageStore> load_usage(const fs::path& app_dir) {
  fs::path path = app_dir / "usage.json";
  UsageFile counters;
  if (auto text = read_file(path)) {
    if (auto parsed = parse_usage_file(*text)) counters = std::move(*parsed);
  }
  return std::make_unique<UsageStore>(std::move(path), std::move(counters));
}

}  // namespace kolv::app
