#pragma once
// A torrent's draw on its network's monthly allowance. The engine's count of received payload is
// read only at each progress check, and between two checks a fast torrent could take far more than
// the allowance has left: the torrent's download rate is therefore held so that what can arrive
// before the next check stays within what is left, and the torrent stops within about a piece of
// the cap at any speed.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "core/byte_budget.hpp"
#include "core/job.hpp"
#include "core/torrent/engine.hpp"

namespace kolv::core {

class TorrentBudget {
 public:
  // The allowance of the network a torrent runs on (the default one: a torrent binds to no
  // adapter), checked every `check`. A torrent on chosen adapters draws on none.
  TorrentBudget(const EngineOptions& options, std::chrono::milliseconds check);
  ~TorrentBudget();
  TorrentBudget(const TorrentBudget&) = delete;
  TorrentBudget& operator=(const TorrentBudget&) = delete;

  // The download rate (bytes per second; none = unlimited) the torrent may have until the next
  // check: the user's limit, lowered near the cap.
  std::optional<std::uint64_t> rate() const;

  // The torrent is in the engine under `ticket`. A torrent added now is charged from its first
  // byte; one taken over from seeding only for what it receives from now on, its earlier bytes
  // having been charged to the job that fetched them.
  void added(const TorrentTicket& ticket);

  // Charges the engine's payload count since the add; false once the allowance is spent.
  bool charge(std::uint64_t received);

  // Gives the torrent the rate of rate() when it changed since it was last told.
  void hold(TorrentEngine& engine, const TorrentTicket& ticket);

  // The bytes charged, under the label of the network they count on.
  std::vector<std::pair<std::string, std::uint64_t>> networks() const { return {{"default", counted_}}; }

 private:
  std::shared_ptr<ByteBudget> budget_;  // null: no cap
  std::optional<std::uint64_t> user_rate_;
  std::chrono::milliseconds check_;
  std::optional<std::uint64_t> start_;
  std::uint64_t counted_ = 0;
  bool spent_ = false;
  std::optional<std::optional<std::uint64_t>> told_;  // the rate the engine has, once it was told one
};

}  // namespace kolv::core
