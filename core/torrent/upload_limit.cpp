/*
 * Limits upload by delaying the disk reads that serve peers. `configure` puts a pacing layer
 * around the torrent disk I/O when a limit is set, and has to run before the session is built from
 * those parameters; `attach` then works on the session itself. Each read books a turn from the
 * pace and either goes straight to the inner disk I/O or joins a queue that a single timer
 * empties. Calls that stop, move, release, delete or remove a storage first hand over its waiting
 * reads.
 */
#include "core/torrent/upload_limit.hpp"

#include <algorithm>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/steady_timer.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/ip_filter.hpp>

#include "core/torrent/disk_io.hpp"

namespace kolv::core {

namespace {

// The session's disk I/O with the reads that serve peers' requests paced to the payload limit.
// libtorrent reads from disk only to send pieces (hashing has calls of its own), and it reads a
// peer's requests a few at a time as its send buffer drains, so a read held back holds back that
// much payload and nothing else. Everything runs on the session's network thread, as libtorrent
// calls a disk I/O object and runs its timers there.
class PacedDiskIo final : public lt::disk_interface {
 public:
  PacedDiskIo(std::unique_ptr<lt::disk_interface> inner, lt::io_context& ioc, std::uint64_t rate)
      : inner_(std::move(inner)), timer_(ioc), pace_(rate) {}

  lt::storage_holder new_torrent(lt::storage_params const& p, std::shared_ptr<void> const& torrent) override {
    lt::storage_holder held = inner_->new_torrent(p, torrent);
    if (!held) return held;
    // The index is read before the holder is moved away. The inner holder stays here, and
    // libtorrent gets one of its own under the same index that points at this object, so its end
    // arrives in `remove_torrent` below.
    const lt::storage_index_t index = held;
    storages_[index] = std::move(held);
    return lt::storage_holder(index, *this);
  }

  void remove_torrent(lt::storage_index_t storage) override {
    // The index may be given to the next torrent: no read of this one may wait past its removal.
    release_reads(storage);
    storages_.erase(storage);  // the inner storage goes with its holder
  }

  void async_read(lt::storage_index_t storage, lt::peer_request const& r,
                  std::function<void(lt::disk_buffer_holder, lt::storage_error const&)> handler,
                  lt::disk_job_flags_t flags) override {
    const auto now = PayloadPace::Clock::now();
    // Every read is booked, even one that goes through at once, so that its bytes push back the
    // reads after it. A negative length counts as 0, as the cast would make it a huge number.
    const auto at = pace_.book(static_cast<std::uint64_t>(std::max(r.length, 0)), now);
    // A read that is already due still queues behind waiting ones, which keeps the reads in the
    // order they were asked for.
    if (waiting_.empty() && at <= now) {
      inner_->async_read(storage, r, std::move(handler), flags);
      return;
    }
    waiting_.push_back(Read{storage, r, std::move(handler), flags, at});
    arm();
  }

  bool async_write(lt::storage_index_t storage, lt::peer_request const& r, char const* buf,
                   std::shared_ptr<lt::disk_observer> o,
                   std::function<void(lt::storage_error const&)> handler,
                   lt::disk_job_flags_t flags) override {
    return inner_->async_write(storage, r, buf, std::move(o), std::move(handler), flags);
  }
  void async_hash(lt::storage_index_t storage, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
                  lt::disk_job_flags_t flags,
                  std::function<void(lt::piece_index_t, lt::sha1_hash const&, lt::storage_error const&)>
                      handler) override {
    inner_->async_hash(storage, piece, v2, flags, std::move(handler));
  }
  void async_hash2(lt::storage_index_t storage, lt::piece_index_t piece, int offset,
                   lt::disk_job_flags_t flags,
                   std::function<void(lt::piece_index_t, lt::sha256_hash const&, lt::storage_error const&)>
                       handler) override {
    inner_->async_hash2(storage, piece, offset, flags, std::move(handler));
  }
  void async_move_storage(
      lt::storage_index_t storage, std::string p, lt::move_flags_t flags,
      std::function<void(lt::status_t, std::string const&, lt::storage_error const&)> handler) override {
    // Reads asked for before the move reach the disk ahead of it, so the inner disk I/O sees the
    // calls in their first order.
    release_reads(storage);
    inner_->async_move_storage(storage, std::move(p), flags, std::move(handler));
  }
  void async_release_files(lt::storage_index_t storage, std::function<void()> handler) override {
    release_reads(storage);
    inner_->async_release_files(storage, std::move(handler));
  }
  void async_check_files(lt::storage_index_t storage, lt::add_torrent_params const* resume_data,
                         lt::aux::vector<std::string, lt::file_index_t> links,
                         std::function<void(lt::status_t, lt::storage_error const&)> handler) override {
    inner_->async_check_files(storage, resume_data, std::move(links), std::move(handler));
  }
  void async_stop_torrent(lt::storage_index_t storage, std::function<void()> handler) override {
    release_reads(storage);
    inner_->async_stop_torrent(storage, std::move(handler));
  }
  void async_rename_file(
      lt::storage_index_t storage, lt::file_index_t index, std::string name,
      std::function<void(std::string const&, lt::file_index_t, lt::storage_error const&)> handler) override {
    inner_->async_rename_file(storage, index, std::move(name), std::move(handler));
  }
  void async_delete_files(lt::storage_index_t storage, lt::remove_flags_t options,
                          std::function<void(lt::storage_error const&)> handler) override {
    release_reads(storage);
    inner_->async_delete_files(storage, options, std::move(handler));
  }
  void async_set_file_priority(lt::storage_index_t storage,
                               lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
                               std::function<void(lt::storage_error const&,
                                                  lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>
                                   handler) override {
    inner_->async_set_file_priority(storage, std::move(prio), std::move(handler));
  }
  void async_clear_piece(lt::storage_index_t storage, lt::piece_index_t index,
                         std::function<void(lt::piece_index_t)> handler) override {
    inner_->async_clear_piece(storage, index, std::move(handler));
  }
  void update_stats_counters(lt::counters& c) const override { inner_->update_stats_counters(c); }
  std::vector<lt::open_file_state> get_status(lt::storage_index_t storage) const override {
    return inner_->get_status(storage);
  }
  void abort(bool wait) override {
    // The waiting reads go to the inner disk I/O before it is told to abort, so their handlers
    // pass to it instead of being dropped with the queue.
    timer_.cancel();
    release_reads(std::nullopt);
    inner_->abort(wait);
  }
  void submit_jobs() override { inner_->submit_jobs(); }
  void settings_updated() override { inner_->settings_updated(); }

 private:
  struct Read {
    lt::storage_index_t storage;
    lt::peer_request request;
    std::function<void(lt::disk_buffer_holder, lt::storage_error const&)> handler;
    lt::disk_job_flags_t flags;
    PayloadPace::Clock::time_point at;
  };

  // Hands the waiting reads of `storage` (of every storage: none) to the disk at once, in order.
  void release_reads(std::optional<lt::storage_index_t> storage) {
    bool any = false;
    for (auto it = waiting_.begin(); it != waiting_.end();) {
      if (storage && it->storage != *storage) {
        ++it;
        continue;
      }
      inner_->async_read(it->storage, it->request, std::move(it->handler), it->flags);
      it = waiting_.erase(it);
      any = true;
    }
    // libtorrent's disk I/O may hold queued jobs until they are submitted, and reads handed over
    // here need not be followed by a submit from the session.
    if (any) inner_->submit_jobs();
  }

  // Wakes at the first waiting read's turn.
  void arm() {
    // One wait at a time is enough, since new reads join at the back with turns no earlier than
    // the front's. If the front read was released meanwhile, the timer wakes early, finds nothing
    // due and is set again for the new front.
    if (armed_ || waiting_.empty()) return;
    armed_ = true;
    timer_.expires_at(waiting_.front().at);
    timer_.async_wait([this](const boost::system::error_code& ec) {
      if (ec) return;  // cancelled: the disk I/O is going away, and nothing of it may be touched
      // Cleared before the call to `arm` at the end, which would otherwise return at once and
      // leave the remaining reads without a timer.
      armed_ = false;
      const auto now = PayloadPace::Clock::now();
      bool any = false;
      while (!waiting_.empty() && waiting_.front().at <= now) {
        Read r = std::move(waiting_.front());
        waiting_.pop_front();
        inner_->async_read(r.storage, r.request, std::move(r.handler), r.flags);
        any = true;
      }
      if (any) inner_->submit_jobs();
      arm();
    });
  }

  std::unique_ptr<lt::disk_interface> inner_;
  boost::asio::steady_timer timer_;
  PayloadPace pace_;
  std::deque<Read> waiting_;  // in the order of their turns
  bool armed_ = false;
  // Declared after `inner_` and so destroyed before it: each holder left here calls back into the
  // inner disk I/O to remove its storage, which must still exist then.
  std::map<lt::storage_index_t, lt::storage_holder> storages_;
};

}  // namespace

PayloadPace::Clock::time_point PayloadPace::book(std::uint64_t bytes, Clock::time_point now) {
  // Idle time counts as credit only up to `kUploadBurst`. After a long pause, reads start at once
  // until their summed time has used that up, then they are spaced at the rate.
  free_at_ = std::max(free_at_, now - std::chrono::duration_cast<Clock::duration>(kUploadBurst));
  const Clock::time_point start = free_at_;
  const double seconds = static_cast<double>(bytes) / static_cast<double>(rate_);
  free_at_ += std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  return std::max(start, now);
}

void UploadLimit::configure(lt::session_params& params) const {
  // 0 switches off libtorrent's own upload limit, so the reads are held back in one place only.
  params.settings.set_int(lt::settings_pack::upload_rate_limit, 0);
  params.settings.set_bool(lt::settings_pack::rate_limit_ip_overhead, false);
  // The rate is copied into the lambda, which therefore does not depend on this object still
  // existing when the session builds its disk I/O.
  const std::uint64_t rate = payload_limit_;
  params.disk_io_constructor = [rate](lt::io_context& ioc, lt::settings_interface const& settings,
                                      lt::counters& counters) -> std::unique_ptr<lt::disk_interface> {
    auto disk = make_torrent_disk_io(ioc, settings, counters);
    // A limit of 0 means none, so the disk I/O is used without the pacing layer.
    if (rate == 0) return disk;
    return std::make_unique<PacedDiskIo>(std::move(disk), ioc, rate);
  };
}

void UploadLimit::attach(lt::session& session) const {
  // Session limits skip peers on the local network unless every address is in the global class.
  lt::ip_filter classes;
  // The filter holds a bit mask of peer classes for each address range, so the class id becomes a
  // bit position.
  const auto global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
  // IPv4 and IPv6 ranges are kept apart in the filter, so each family needs a rule over its whole
  // range.
  classes.add_rule(lt::make_address("0.0.0.0"), lt::make_address("255.255.255.255"), global);
  classes.add_rule(lt::make_address("::"), lt::make_address("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), global);
  session.set_peer_class_filter(classes);
}

}  // namespace kolv::core
