#pragma once
// A torrent's draw on its network's monthly allowance. The engine's count of received payload is
// read only at each progress check, and between two checks a fast torrent could take far more than
// the allowance has left. So a torrent may fetch only the pieces the allowance can still pay for:
// it starts with as many of its chosen pieces as what is left pays for, and each check opens more
// as room remains. What it may receive is then bounded by the pieces it was let have, at any speed,
// and it stops within a piece of the cap.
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
  // adapter). A torrent on chosen adapters draws on none.
  explicit TorrentBudget(const EngineOptions& options);
  ~TorrentBudget();
  TorrentBudget(const TorrentBudget&) = delete;
  TorrentBudget& operator=(const TorrentBudget&) = delete;

  // The pieces the torrent may fetch from its add, from where its pieces lie: none when every
  // chosen piece may come (no cap, or room for all of them).
  std::optional<std::vector<std::uint64_t>> first_pieces(const TorrentPieceMap& map);

  // The torrent is in the engine under `ticket`. A torrent added now is charged from its first
  // byte; one taken over (seeding, or held since its last job stopped) only for what it receives
  // from now on (the engine counts from the takeover), its earlier bytes having been charged to the
  // job that fetched them. Called again when the run adds its torrent anew, the count goes on from
  // what was charged before.
  void added(const TorrentTicket& ticket);

  // Charges the engine's payload count since the add (or takeover); false once the allowance is
  // spent. The count holds the padding a v2 or hybrid torrent ends each file's last piece with: a
  // peer sends that piece whole, so the padding crosses the network as the files' bytes do.
  bool charge(std::uint64_t received);

  // Lets the torrent fetch as many more of its chosen pieces as the allowance still has room for.
  void open_more(TorrentEngine& engine, const TorrentTicket& ticket);

  // Some chosen pieces are not open yet: the torrent is not done when the engine says it finished.
  bool holds_back() const { return closed_ > 0; }

  // The bytes charged, under the label of the network they count on.
  std::vector<std::pair<std::string, std::uint64_t>> networks() const { return {{"default", counted_}}; }

 private:
  // Opens closed pieces while there is `room`; `had` marks pieces on hand, which open at no cost.
  // Both run under the lock of the shared count of what each allowance has promised.
  std::vector<std::uint64_t> pick(std::uint64_t room, std::uint64_t pending, const std::vector<bool>* had);
  void promise(std::uint64_t pending);

  std::shared_ptr<ByteBudget> budget_;  // null: no cap
  std::uint64_t base_ = 0;  // what earlier adds of the run were charged
  std::uint64_t counted_ = 0;
  bool spent_ = false;
  TorrentPieceMap map_;
  std::vector<bool> open_;
  std::uint64_t closed_ = 0;    // chosen pieces not open yet
  std::uint64_t promised_ = 0;  // bytes of open pieces not on hand, counted at their full size
  bool going_ = true;           // the engine was not told to wait after the check, or was told to go on
};

}  // namespace kolv::core
