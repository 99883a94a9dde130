#pragma once
// The engine's upload limit, held as a limit on payload only. libtorrent's rate limits charge
// everything a peer connection sends: while a peer took our data, the requests of our own download
// (a few hundred bytes for every MiB received) and our other messages waited for the limit like
// payload did, and a second leecher halved a loopback download. So the session gets no upload
// limit of its own, and payload is paced where it starts: each disk read that serves a peer's
// request waits for its turn at the user's rate, while everything else the session sends goes out
// at once. Internal to the engine: it speaks libtorrent.
#include <chrono>
#include <cstdint>

#include <libtorrent/session.hpp>
#include <libtorrent/session_params.hpp>
#include <libtorrent/settings_pack.hpp>

namespace kolv::core {

// What payload may go out at once after a quiet spell, as time at the limit.
inline constexpr std::chrono::milliseconds kUploadBurst{250};

// When each read of payload may start under a limit of `rate` bytes per second (> 0): one after
// the other at the rate, with at most kUploadBurst of unused time saved up.
class PayloadPace {
 public:
  using Clock = std::chrono::steady_clock;
  explicit PayloadPace(std::uint64_t rate) : rate_(rate) {}
  // The instant a read of `bytes` asked for at `now` may start (`now` or later); books it.
  Clock::time_point book(std::uint64_t bytes, Clock::time_point now);

 private:
  std::uint64_t rate_;
  Clock::time_point free_at_{};
};

class UploadLimit {
 public:
  // `payload_limit` in bytes per second; 0 = none.
  explicit UploadLimit(std::uint64_t payload_limit) : payload_limit_(payload_limit) {}

  // The session's options at its start: no upload limit of the session's own, no TCP/IP overhead
  // charged, and the session's disk I/O (disk_io.hpp), under a limit behind the pacing of payload
  // reads.
  void configure(lt::session_params& params) const;
  // Every address in the global peer class, so limits the session applies hold for peers on the
  // local network too.
  void attach(lt::session& session) const;
  std::uint64_t payload_limit() const { return payload_limit_; }

 private:
  std::uint64_t payload_limit_;
};

}  // namespace kolv::core
