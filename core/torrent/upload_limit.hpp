#pragma once
// The engine's upload limit, held as a limit on payload. libtorrent charges everything it sends to
// its limit: its own messages, above all the requests of a download (a few hundred bytes for every
// MiB received), wait for the limit like payload does, and a download stalls behind its own
// requests (at 100 KiB/s a loopback download ran at 3.5 MiB/s). So the session is held only while
// some peer wants our data, and then to the user's limit plus room for what it sends besides
// payload. Internal to the engine: it speaks libtorrent.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <memory>

#include <libtorrent/alert_types.hpp>
#include <libtorrent/extensions.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>

namespace kolv::core {

// The room beyond the user's limit for what the session sends besides payload: twice that traffic's
// recent rate, and never less than this floor (the requests of a download of some MiB/s).
inline constexpr std::uint64_t kProtocolAllowanceFloor = 16 * 1024;
// How often the session's sending is sampled, and the span its rates are taken over.
inline constexpr std::chrono::milliseconds kUploadSampleEvery{250};
inline constexpr std::chrono::seconds kUploadRateWindow{1};

// What the session sent lately, in bytes per second.
struct SentRates {
  std::uint64_t protocol = 0;  // everything but payload: requests, haves, handshakes
  std::uint64_t payload = 0;
};

// The session's limit (bytes per second, 0 = none) for a payload limit of `payload_limit` (0 =
// none): none while no peer wants our data; else the limit plus room for the sending that is not
// payload, less what payload lately took beyond the limit.
int session_upload_limit(std::uint64_t payload_limit, bool payload_wanted, const SentRates& sent);

class UploadLimit {
 public:
  explicit UploadLimit(std::uint64_t payload_limit);
  UploadLimit(const UploadLimit&) = delete;
  UploadLimit& operator=(const UploadLimit&) = delete;

  // The session's options at its start.
  void configure(lt::settings_pack& pack) const;
  // Hooks into the new session before any torrent is added: the limit then holds for peers on the
  // local network too, and a peer that asks for our data closes the limit at once.
  void attach(lt::session& session);
  // Asks the session for its counters when a sample is due; from the alert thread.
  void sample(lt::session& session);
  // How long the alert thread may wait for alerts before the next sample is due.
  std::chrono::milliseconds until_sample() const;
  // Sets the session's limit from the counters `sample` asked for; from the alert thread.
  void on_stats(lt::session& session, const lt::session_stats_alert& stats);

 private:
  // What the session's thread (a peer asking for our data) and the alert thread share.
  struct Shared {
    std::uint64_t payload_limit = 0;
    std::atomic<std::uint64_t> protocol_rate{0};
    std::atomic<std::uint64_t> payload_rate{0};
    // Counts the peers that asked for our data; the value when a sample was asked for tells whether
    // that sample's "nobody wants it" still holds.
    std::atomic<std::uint64_t> interest{0};
    std::atomic<bool> held{false};
    std::atomic<int> applied{0};
    int limit_now() const;
    void apply(lt::session_handle session, int limit);
  };
  struct Gate;
  struct Sample {
    std::int64_t protocol = 0;  // bytes sent so far
    std::int64_t payload = 0;
    std::chrono::steady_clock::time_point at;
  };

  std::shared_ptr<Shared> shared_;
  const int sent_index_;
  const int sent_payload_index_;
  const int wanted_index_;  // peers interested in our data
  std::chrono::steady_clock::time_point next_sample_{};
  std::uint64_t interest_at_sample_ = 0;
  std::deque<Sample> samples_;  // oldest first, about one window
};

}  // namespace kolv::core
