#include "core/torrent/upload_limit.hpp"

#include <algorithm>
#include <climits>

#include <libtorrent/peer_connection_handle.hpp>
#include <libtorrent/session_stats.hpp>

namespace kolv::core {

namespace {

// The session hands out its limit this often; with libtorrent's 500 ms every small message of a
// held session (a download's requests among them) could wait half a second for its turn.
constexpr int kQuotaTickMs = 100;

std::uint64_t rate_of(std::int64_t bytes, double seconds) {
  return bytes > 0 && seconds > 0 ? static_cast<std::uint64_t>(static_cast<double>(bytes) / seconds) : 0;
}

}  // namespace

int session_upload_limit(std::uint64_t payload_limit, bool payload_wanted, const SentRates& sent) {
  if (payload_limit == 0 || !payload_wanted) return 0;
  const std::uint64_t protocol = std::min<std::uint64_t>(sent.protocol, INT_MAX);
  const std::uint64_t room = 2 * protocol + kProtocolAllowanceFloor;
  const std::uint64_t excess = sent.payload > payload_limit ? sent.payload - payload_limit : 0;
  const std::uint64_t limit = payload_limit + (room > excess ? room - excess : 0);
  return limit > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(limit);
}

int UploadLimit::Shared::limit_now() const {
  return session_upload_limit(payload_limit, true, {protocol_rate, payload_rate});
}

void UploadLimit::Shared::apply(lt::session_handle session, int limit) {
  applied = limit;
  lt::settings_pack pack;
  pack.set_int(lt::settings_pack::upload_rate_limit, limit);
  session.apply_settings(std::move(pack));
}

// Sees every peer that says it wants our data, before it can be unchoked: that is when payload can
// start to flow, so the limit closes then, on the session's own thread.
struct UploadLimit::Gate final : lt::plugin {
  struct Peer final : lt::peer_plugin {
    explicit Peer(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
    std::shared_ptr<Gate> gate;
    bool on_interested() override {
      gate->wanted();
      return false;  // libtorrent goes on as usual
    }
  };
  struct Torrent final : lt::torrent_plugin {
    explicit Torrent(std::shared_ptr<Gate> g) : gate(std::move(g)) {}
    std::shared_ptr<Gate> gate;
    std::shared_ptr<lt::peer_plugin> new_connection(const lt::peer_connection_handle&) override {
      return std::make_shared<Peer>(gate);
    }
  };

  explicit Gate(std::shared_ptr<Shared> s) : shared(std::move(s)) {}
  std::shared_ptr<Shared> shared;
  lt::session_handle session;
  std::weak_ptr<Gate> self;

  void added(const lt::session_handle& s) override { session = s; }
  std::shared_ptr<lt::torrent_plugin> new_torrent(const lt::torrent_handle&, lt::client_data_t) override {
    return std::make_shared<Torrent>(self.lock());
  }
  void wanted() {
    ++shared->interest;
    if (!shared->held.exchange(true)) shared->apply(session, shared->limit_now());
  }
};

UploadLimit::UploadLimit(std::uint64_t payload_limit)
    : shared_(std::make_shared<Shared>()),
      sent_index_(lt::find_metric_idx("net.sent_bytes")),
      sent_payload_index_(lt::find_metric_idx("net.sent_payload_bytes")),
      wanted_index_(lt::find_metric_idx("peer.num_peers_up_interested")) {
  shared_->payload_limit = payload_limit;
}

void UploadLimit::configure(lt::settings_pack& pack) const {
  pack.set_int(lt::settings_pack::upload_rate_limit, 0);
  // The estimated TCP/IP overhead of a download (its acknowledgements) would be charged as well:
  // at 100 KiB/s that alone held a download to 3.5 MiB/s.
  pack.set_bool(lt::settings_pack::rate_limit_ip_overhead, false);
  if (shared_->payload_limit != 0) pack.set_int(lt::settings_pack::tick_interval, kQuotaTickMs);
}

void UploadLimit::attach(lt::session& session) {
  // Session limits skip peers on the local network unless every address is in the global class.
  lt::ip_filter classes;
  const auto global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
  classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global);
  classes.add_rule(lt::make_address("::"), lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), global);
  session.set_peer_class_filter(classes);
  if (shared_->payload_limit == 0) return;
  auto gate = std::make_shared<Gate>(shared_);
  gate->self = gate;
  session.add_extension(gate);
}

void UploadLimit::sample(lt::session& session) {
  if (shared_->payload_limit == 0) return;
  const auto now = std::chrono::steady_clock::now();
  if (now < next_sample_) return;
  next_sample_ = now + kUploadSampleEvery;
  interest_at_sample_ = shared_->interest;
  session.post_session_stats();
}

std::chrono::milliseconds UploadLimit::until_sample() const {
  constexpr std::chrono::milliseconds kIdle{200};
  if (shared_->payload_limit == 0) return kIdle;
  const auto left =
      std::chrono::duration_cast<std::chrono::milliseconds>(next_sample_ - std::chrono::steady_clock::now());
  return std::clamp(left, std::chrono::milliseconds(1), kIdle);
}

void UploadLimit::on_stats(lt::session& session, const lt::session_stats_alert& stats) {
  if (shared_->payload_limit == 0) return;
  const auto counters = stats.counters();
  const auto size = static_cast<int>(counters.size());
  if (std::min({sent_index_, sent_payload_index_, wanted_index_}) < 0 ||
      std::max({sent_index_, sent_payload_index_, wanted_index_}) >= size)
    return;
  // A held session sends in bursts, as it hands out its limit, so the rates over one sample would
  // swing between nothing and twice the truth: they are taken over the last window instead.
  const Sample now{counters[sent_index_] - counters[sent_payload_index_], counters[sent_payload_index_],
                   std::chrono::steady_clock::now()};
  samples_.push_back(now);
  while (samples_.size() > 2 && now.at - samples_[1].at >= kUploadRateWindow) samples_.pop_front();
  const Sample& first = samples_.front();
  const double seconds = std::chrono::duration<double>(now.at - first.at).count();
  shared_->protocol_rate = rate_of(now.protocol - first.protocol, seconds);
  shared_->payload_rate = rate_of(now.payload - first.payload, seconds);

  if (counters[wanted_index_] > 0 || shared_->interest != interest_at_sample_) {
    shared_->held = true;
    const int limit = shared_->limit_now();
    if (limit != shared_->applied) shared_->apply(session, limit);
    return;
  }
  // Lifted first, marked as lifted after: a peer that asks before the mark finds the limit still
  // held and leaves it to the check below; one that asks after it closes the limit itself, and
  // the session takes that after the lifting.
  if (shared_->applied != 0) shared_->apply(session, 0);
  shared_->held = false;
  if (shared_->interest != interest_at_sample_ && !shared_->held.exchange(true))
    shared_->apply(session, shared_->limit_now());
}

}  // namespace kolv::core
