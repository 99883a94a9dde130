#include "core/torrent/budget.hpp"

#include <algorithm>
#include <climits>
#include <map>
#include <mutex>

namespace kolv::core {

namespace {

// The engine's rate limiter saves up to this much unused allowance and may spend it at once, for
// example when a peer that waited on the disk reads again: a held rate must leave room for it.
constexpr std::chrono::milliseconds kLimiterSaves{3000};
// The lowest rate held: the last bytes before the cap still come at a usable pace, and what the
// limiter may save of it stays within about half a piece of the smallest size.
constexpr std::uint64_t kLowestRate = 32 * 1024;

// The torrents drawing on each allowance now: torrents side by side share what is left, so
// together they cannot outrun it either.
std::mutex g_holders_mutex;
std::map<const ByteBudget*, int> g_holders;

int holders_of(const ByteBudget* budget) {
  std::lock_guard lock(g_holders_mutex);
  auto it = g_holders.find(budget);
  return it == g_holders.end() ? 1 : std::max(it->second, 1);
}

}  // namespace

TorrentBudget::TorrentBudget(const EngineOptions& options, std::chrono::milliseconds check)
    : budget_(options.local_addresses.empty() && !options.budgets.empty() ? options.budgets.front() : nullptr),
      check_(std::max(check, std::chrono::milliseconds(1))) {
  if (options.speed_limit && *options.speed_limit) user_rate_ = *options.speed_limit;
  if (budget_) {
    std::lock_guard lock(g_holders_mutex);
    ++g_holders[budget_.get()];
  }
}

TorrentBudget::~TorrentBudget() {
  if (!budget_) return;
  std::lock_guard lock(g_holders_mutex);
  if (--g_holders[budget_.get()] <= 0) g_holders.erase(budget_.get());
}

std::optional<std::uint64_t> TorrentBudget::rate() const {
  if (!budget_) return user_rate_;
  // What can arrive before the next check, which may come late by up to one more interval, plus
  // what the limiter saved meanwhile, stays within this torrent's share of what is left: each
  // check then finds a good part of it still there, until the last bytes reach the cap.
  const std::uint64_t share = budget_->left() / static_cast<std::uint64_t>(holders_of(budget_.get()));
  const auto window = static_cast<std::uint64_t>((kLimiterSaves + 2 * check_).count());
  if (share / window > static_cast<std::uint64_t>(INT_MAX) / 1000) return user_rate_;  // no hold needed
  const std::uint64_t held = std::max(share * 1000 / window, kLowestRate);
  if (user_rate_ && *user_rate_ <= held) return user_rate_;
  return held;
}

void TorrentBudget::added(const TorrentTicket& ticket) {
  if (ticket.generation == ticket.added) start_ = 0;
}

bool TorrentBudget::charge(std::uint64_t received) {
  if (!start_) start_ = received;
  const std::uint64_t now = received > *start_ ? received - *start_ : 0;
  if (now > counted_) {
    const std::uint64_t more = now - counted_;
    counted_ = now;
    if (budget_ && !budget_->take(more)) spent_ = true;
  }
  // Reached exactly, or spent by other downloads on the network: not one byte more may come.
  if (budget_ && budget_->exhausted()) spent_ = true;
  return !spent_;
}

void TorrentBudget::hold(TorrentEngine& engine, const TorrentTicket& ticket) {
  const std::optional<std::uint64_t> now = rate();
  if (told_ && *told_ == now) return;
  if (engine.set_download_limit(ticket, now.value_or(0))) told_ = now;
}

}  // namespace kolv::core
