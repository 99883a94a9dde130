#include "core/torrent/budget.hpp"

#include <algorithm>
#include <map>
#include <mutex>

namespace kolv::core {

namespace {

// What the torrents drawing on each allowance may still receive from the pieces they were let
// have: torrents side by side open pieces only from what the others have not been promised, so
// together they cannot outrun the allowance either.
std::mutex g_promised_mutex;
std::map<const ByteBudget*, std::uint64_t> g_promised;

}  // namespace

TorrentBudget::TorrentBudget(const EngineOptions& options)
    : budget_(options.local_addresses.empty() && !options.budgets.empty() ? options.budgets.front()
                                                                          : nullptr) {}

TorrentBudget::~TorrentBudget() {
  if (!budget_) return;
  std::lock_guard lock(g_promised_mutex);
  promise(0);
}

void TorrentBudget::promise(std::uint64_t pending) {
  std::uint64_t& all = g_promised[budget_.get()];
  all = all - std::min(all, promised_) + pending;
  promised_ = pending;
  if (all == 0) g_promised.erase(budget_.get());
}

std::vector<std::uint64_t> TorrentBudget::pick(std::uint64_t room, std::uint64_t pending,
                                               const std::vector<bool>* had) {
  // Pieces open while there is room, the last one past it by less than its size: when every open
  // piece is done the torrent has reached the cap, so it never sits idle below it with peers that
  // have left it for finished.
  std::vector<std::uint64_t> opened;
  for (std::size_t i = 0; i < map_.chosen.size(); ++i) {
    if (!map_.chosen[i] || open_[i]) continue;
    const bool on_hand = had && i < had->size() && (*had)[i];
    if (!on_hand) {
      if (room == 0) continue;
      room -= std::min(room, map_.sizes[i]);
      pending += map_.sizes[i];
    }
    open_[i] = true;
    --closed_;
    opened.push_back(i);
  }
  promise(pending);
  return opened;
}

std::optional<std::vector<std::uint64_t>> TorrentBudget::first_pieces(const TorrentPieceMap& map) {
  if (!budget_) return std::nullopt;
  map_ = map;
  open_.assign(map_.chosen.size(), false);
  closed_ = static_cast<std::uint64_t>(std::count(map_.chosen.begin(), map_.chosen.end(), true));
  going_ = false;
  std::lock_guard lock(g_promised_mutex);
  auto it = g_promised.find(budget_.get());
  // Another add of the same torrent starts over: what it had promised itself is not the others'.
  const std::uint64_t all = it == g_promised.end() ? 0 : it->second;
  const std::uint64_t others = all - std::min(all, promised_);
  const std::uint64_t left = budget_->left();
  // Nothing is known to be on hand yet: each piece counts whole.
  auto opened = pick(left > others ? left - others : 0, 0, nullptr);
  if (closed_ == 0) return std::nullopt;
  return opened;
}

void TorrentBudget::added(const TorrentTicket&) {
  // The count of this add goes on from what earlier adds of the run were charged.
  base_ = counted_;
}

bool TorrentBudget::charge(std::uint64_t received) {
  const std::uint64_t now = base_ + received;
  if (now > counted_) {
    const std::uint64_t more = now - counted_;
    counted_ = now;
    if (budget_ && !budget_->take(more)) spent_ = true;
  }
  // Reached exactly, or spent by other downloads on the network: not one byte more may come.
  if (budget_ && budget_->exhausted()) spent_ = true;
  return !spent_;
}

void TorrentBudget::open_more(TorrentEngine& engine, const TorrentTicket& ticket) {
  if (!budget_ || (going_ && closed_ == 0 && promised_ == 0)) return;
  const auto state = engine.had_pieces(ticket);
  if (!state) return;  // still checking its files: what it holds is not known yet
  // Every piece it holds is charged before what is left is weighed: one that came after the last
  // charge would otherwise count neither as left to come nor as taken.
  charge(state->received);
  const std::vector<bool>* had = &state->had;
  // Open pieces not on hand count whole, the bytes of them already charged too: the count stays
  // on the safe side until they are done.
  std::uint64_t pending = 0;
  for (std::size_t i = 0; i < open_.size(); ++i)
    if (open_[i] && !(i < had->size() && (*had)[i])) pending += map_.sizes[i];
  std::vector<std::uint64_t> opened;
  {
    std::lock_guard lock(g_promised_mutex);
    auto it = g_promised.find(budget_.get());
    const std::uint64_t all = it == g_promised.end() ? 0 : it->second;
    const std::uint64_t taken = all - std::min(all, promised_) + pending;
    const std::uint64_t left = budget_->left();
    opened = pick(left > taken ? left - taken : 0, pending, had);
  }
  if (!opened.empty()) engine.open_pieces(ticket, opened);
  // It waits after the check until it has pieces to fetch, or nothing more to wait for.
  if (!going_ && (promised_ > 0 || closed_ == 0)) going_ = engine.go_on(ticket);
}

}  // namespace kolv::core
