#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/disk_interface.hpp>
#include <libtorrent/disk_observer.hpp>
#include <libtorrent/peer_request.hpp>
#include <libtorrent/performance_counters.hpp>
#include <libtorrent/settings_pack.hpp>

#include "core/torrent/disk_errors.hpp"
#include "core/torrent/disk_io.hpp"
#include "core/torrent/disk_storage.hpp"

namespace kolv::core {

namespace {

using torrent_disk::begin_job;
using torrent_disk::Storage;

// The disk I/O: two threads, each taking its jobs in the order the session gives them, and each
// result handed back on the session's network thread. The write thread writes blocks and runs the
// jobs that concern a whole torrent (check, release, priorities, clear a piece); the read thread
// reads for peers and hashes pieces, which costs as much as the writing, beside it. A read or hash
// waits until every job given to the write thread before it is done, so it sees every block
// written before it was asked for; a job of a whole torrent waits until every read or hash given
// before it is done, and no read or hash given after it starts before it is.
class TorrentDiskIo final : public lt::disk_interface, public lt::buffer_allocator_interface {
 public:
  TorrentDiskIo(lt::io_context& ioc, const lt::settings_interface& settings)
      : ioc_(ioc), settings_(settings), work_(boost::asio::make_work_guard(ioc)) {
    settings_updated();
    writer_ = std::thread([this] { run(writes_); });
    reader_ = std::thread([this] { run(reads_); });
  }
  ~TorrentDiskIo() override { abort(true); }

  lt::storage_holder new_torrent(lt::storage_params const& p, std::shared_ptr<void> const& torrent) override {
    auto st = std::make_shared<Storage>(p, torrent);
    lt::storage_index_t index;
    if (!free_.empty()) {
      index = free_.back();
      free_.pop_back();
      storages_[static_cast<std::size_t>(static_cast<std::uint32_t>(index))] = std::move(st);
    } else {
      index = lt::storage_index_t(static_cast<std::uint32_t>(storages_.size()));
      storages_.push_back(std::move(st));
    }
    return lt::storage_holder(index, *this);
  }

  void remove_torrent(lt::storage_index_t index) override {
    // Jobs still queued hold the storage; it closes its files when the last one is done.
    if (slot(index) >= storages_.size() || !storages_[slot(index)]) return;
    storages_[slot(index)].reset();
    free_.push_back(index);
  }

  void async_read(lt::storage_index_t index, lt::peer_request const& r,
                  std::function<void(lt::disk_buffer_holder, lt::storage_error const&)> handler,
                  lt::disk_job_flags_t) override {
    queue(index, Lane::Read, [this, r, handler = std::move(handler)](Storage* st) mutable {
      if (!st) {
        post([handler = std::move(handler)] { handler(lt::disk_buffer_holder(), aborted()); });
        return;
      }
      std::unique_ptr<char[]> buf(new char[static_cast<std::size_t>(std::max(r.length, 0))]);
      lt::storage_error err = st->read(r.piece, r.start, buf.get(), r.length, false);
      if (err) buf.reset();
      post([this, buf = std::move(buf), len = r.length, err, handler = std::move(handler)]() mutable {
        if (!buf) {
          handler(lt::disk_buffer_holder(), err);
          return;
        }
        handler(lt::disk_buffer_holder(*this, buf.release(), len), err);
      });
    });
  }

  bool async_write(lt::storage_index_t index, lt::peer_request const& r, char const* data,
                   std::shared_ptr<lt::disk_observer> o, std::function<void(lt::storage_error const&)> handler,
                   lt::disk_job_flags_t) override {
    const int len = std::max(r.length, 0);
    std::unique_ptr<char[]> copy(new char[static_cast<std::size_t>(len)]);
    std::memcpy(copy.get(), data, static_cast<std::size_t>(len));
    const std::int64_t queued = queued_write_bytes_ += len;
    const bool over = queued > max_queued_bytes_;
    if (over && o) {
      std::lock_guard lock(m_);
      observers_.push_back(std::move(o));
    }
    queue(index, Lane::Write, [this, r, len, copy = std::move(copy), handler = std::move(handler)](Storage* st) mutable {
      const lt::storage_error err = st ? st->write(r.piece, r.start, copy.get(), len) : aborted();
      copy.reset();
      // Run or not, its bytes leave the queue: whoever waits for room is told.
      wrote(len);
      post([err, handler = std::move(handler)] { handler(err); });
    });
    return over;
  }

  void async_hash(lt::storage_index_t index, lt::piece_index_t piece, lt::span<lt::sha256_hash> v2,
                  lt::disk_job_flags_t flags,
                  std::function<void(lt::piece_index_t, lt::sha1_hash const&, lt::storage_error const&)> handler)
      override {
    const bool v1 = static_cast<bool>(flags & lt::disk_interface::v1_hash);
    queue(index, Lane::Read, [this, piece, v2, v1, handler = std::move(handler)](Storage* st) mutable {
      lt::sha1_hash h;
      const lt::storage_error err = st ? st->hash(piece, v2, v1, h, buffer_) : aborted();
      post([piece, h, err, handler = std::move(handler)] { handler(piece, h, err); });
    });
  }

  void async_hash2(lt::storage_index_t index, lt::piece_index_t piece, int offset, lt::disk_job_flags_t,
                   std::function<void(lt::piece_index_t, lt::sha256_hash const&, lt::storage_error const&)> handler)
      override {
    queue(index, Lane::Read, [this, piece, offset, handler = std::move(handler)](Storage* st) mutable {
      lt::sha256_hash h;
      const lt::storage_error err = st ? st->hash_block(piece, offset, h, buffer_) : aborted();
      post([piece, h, err, handler = std::move(handler)] { handler(piece, h, err); });
    });
  }

  // A torrent's files stay where its download made them: the engine never moves or renames one.
  void async_move_storage(lt::storage_index_t index, std::string, lt::move_flags_t,
                          std::function<void(lt::status_t, std::string const&, lt::storage_error const&)> handler)
      override {
    const std::string path =
        slot(index) < storages_.size() && storages_[slot(index)] ? storages_[slot(index)]->save_path() : std::string();
    const lt::storage_error err = torrent_disk::failure("the files of a torrent are not moved", lt::file_index_t(-1),
                                          lt::operation_t::file_rename);
    post([path, err, handler = std::move(handler)] { handler(lt::status_t::fatal_disk_error, path, err); });
  }

  void async_rename_file(lt::storage_index_t, lt::file_index_t f, std::string name,
                         std::function<void(std::string const&, lt::file_index_t, lt::storage_error const&)> handler)
      override {
    const lt::storage_error err = torrent_disk::failure("the files of a torrent are not renamed", f, lt::operation_t::file_rename);
    post([name = std::move(name), f, err, handler = std::move(handler)] { handler(name, f, err); });
  }

  void async_release_files(lt::storage_index_t index, std::function<void()> handler) override {
    queue(index, Lane::Barrier, [this, handler = std::move(handler)](Storage* st) mutable {
      if (st) st->release();
      if (handler) post(std::move(handler));
    });
  }

  void async_check_files(lt::storage_index_t index, lt::add_torrent_params const* resume_data,
                         lt::aux::vector<std::string, lt::file_index_t>,
                         std::function<void(lt::status_t, lt::storage_error const&)> handler) override {
    // Files of other torrents are never linked in: a torrent uses only what its download made.
    lt::typed_bitfield<lt::piece_index_t> have;
    bool all = false;
    if (resume_data) {
      have = resume_data->have_pieces;
      all = static_cast<bool>(resume_data->flags & lt::torrent_flags::seed_mode);
    }
    queue(index, Lane::Barrier, [this, have = std::move(have), all, handler = std::move(handler)](Storage* st) mutable {
      lt::storage_error err;
      lt::status_t status = lt::status_t::fatal_disk_error;
      if (st)
        status = st->check(have, all, err);
      else
        err = aborted();
      post([status, err, handler = std::move(handler)] { handler(status, err); });
    });
  }

  void async_stop_torrent(lt::storage_index_t index, std::function<void()> handler) override {
    queue(index, Lane::Barrier, [this, handler = std::move(handler)](Storage* st) mutable {
      if (st) st->stop();
      if (handler) post(std::move(handler));
    });
  }

  // A download's removal deletes its own entries, each only while it is still the entry made: the
  // engine deletes nothing, its part file included.
  void async_delete_files(lt::storage_index_t index, lt::remove_flags_t,
                          std::function<void(lt::storage_error const&)> handler) override {
    queue(index, Lane::Barrier, [this, handler = std::move(handler)](Storage* st) mutable {
      if (st) st->release();
      post([handler = std::move(handler), err = st ? lt::storage_error() : aborted()] { handler(err); });
    });
  }

  // Where a file's bytes go follows what the download made, not the priority: a file made takes
  // its bytes, any other file's go to the part file (or nowhere when there is none).
  void async_set_file_priority(
      lt::storage_index_t index, lt::aux::vector<lt::download_priority_t, lt::file_index_t> prio,
      std::function<void(lt::storage_error const&, lt::aux::vector<lt::download_priority_t, lt::file_index_t>)>
          handler) override {
    queue(index, Lane::Barrier, [this, prio = std::move(prio), handler = std::move(handler)](Storage* st) mutable {
      post([prio = std::move(prio), handler = std::move(handler), err = st ? lt::storage_error() : aborted()]() mutable {
        handler(err, std::move(prio));
      });
    });
  }

  void async_clear_piece(lt::storage_index_t index, lt::piece_index_t piece,
                         std::function<void(lt::piece_index_t)> handler) override {
    // Every job given before it has run once this one does.
    queue(index, Lane::Barrier, [this, piece, handler = std::move(handler)](Storage*) mutable {
      post([piece, handler = std::move(handler)] { handler(piece); });
    });
  }

  void update_stats_counters(lt::counters& c) const override {
    c.set_value(lt::counters::queued_disk_jobs, queued_jobs_.load());
    c.set_value(lt::counters::queued_write_bytes, queued_write_bytes_.load());
  }

  std::vector<lt::open_file_state> get_status(lt::storage_index_t index) const override {
    const auto i = slot(index);
    if (i >= storages_.size() || !storages_[i]) return {};
    return storages_[i]->open_files();
  }

  // Jobs not started yet are answered as aborted, each once; those running end first when `wait`.
  void abort(bool wait) override {
    {
      std::lock_guard lock(m_);
      stop_ = true;
    }
    cv_.notify_all();
    if (!wait) return;
    if (writer_.joinable()) writer_.join();
    if (reader_.joinable()) reader_.join();
  }

  void submit_jobs() override { cv_.notify_all(); }

  void settings_updated() override {
    max_queued_bytes_ = std::max(settings_.get_int(lt::settings_pack::max_queued_disk_bytes), 16 * 1024);
  }

  void free_disk_buffer(char* b) override { delete[] b; }

 private:
  // A job of a storage: run with it, or with none when it cannot run (its storage is gone, or the
  // disk I/O stops), when it answers as aborted. Either way it hands its answer to the network
  // thread exactly once.
  using Job = std::move_only_function<void(bool run)>;

  enum class Lane {
    Write,    // a block written: the write thread
    Barrier,  // a job of a whole torrent: the write thread, after the reads and hashes given before
    Read,     // a read or a hash: the read thread, after the write thread's jobs given before
  };

  struct Queued {
    Job job;
    std::uint64_t after = 0;  // how many jobs of the other thread must be done first
  };

  // One thread's jobs, and how many it was given and has done.
  struct Line {
    std::deque<Queued> jobs;
    std::uint64_t given = 0;
    std::uint64_t done = 0;
    bool busy = false;
  };

  static std::size_t slot(lt::storage_index_t index) {
    return static_cast<std::size_t>(static_cast<std::uint32_t>(index));
  }

  static lt::storage_error aborted() {
    return lt::storage_error(boost::asio::error::operation_aborted, lt::file_index_t(-1), lt::operation_t::unknown);
  }

  template <class F>
  void post(F&& f) {
    boost::asio::post(ioc_, std::forward<F>(f));
  }

  // Queues a job of the storage; the job keeps the storage and its torrent alive until it has run.
  // A job for a storage that is gone, or given once the disk I/O stops, is answered at once.
  template <class F>
  void queue(lt::storage_index_t index, Lane lane, F&& f) {
    std::shared_ptr<Storage> st = slot(index) < storages_.size() ? storages_[slot(index)] : nullptr;
    if (!st) {
      f(nullptr);
      return;
    }
    Job job = [st, owner = st->owner(), f = std::forward<F>(f)](bool run) mutable { f(run ? st.get() : nullptr); };
    {
      std::unique_lock lock(m_);
      if (!stop_) {
        Line& line = lane == Lane::Read ? reads_ : writes_;
        const std::uint64_t after = lane == Lane::Read ? writes_.given : lane == Lane::Barrier ? reads_.given : 0;
        line.jobs.push_back(Queued{std::move(job), after});
        ++line.given;
        ++queued_jobs_;
        lock.unlock();
        cv_.notify_all();
        return;
      }
    }
    // Stopping: no disk work begins any more, and none ever runs on the network thread.
    job(false);
  }

  void run(Line& line) {
    Line& other = &line == &writes_ ? reads_ : writes_;
    std::unique_lock lock(m_);
    while (true) {
      cv_.wait(lock, [&] {
        if (line.jobs.empty()) return stop_ && other.jobs.empty() && !other.busy;
        return stop_ || other.done >= line.jobs.front().after;
      });
      if (line.jobs.empty()) {
        // Stopped with nothing left on either thread: every answer is handed to the network
        // thread, which may stop once it has run them.
        if (!ended_) work_.reset();
        ended_ = true;
        cv_.notify_all();
        return;
      }
      Queued next = std::move(line.jobs.front());
      line.jobs.pop_front();
      line.busy = true;
      const bool go = !stop_;
      lock.unlock();
      begin_job();
      next.job(go);
      next.job = nullptr;
      --queued_jobs_;
      lock.lock();
      line.busy = false;
      ++line.done;
      cv_.notify_all();
    }
  }

  // A write is done: peers held back by a full queue go on once it is half empty.
  void wrote(int len) {
    const std::int64_t left = queued_write_bytes_ -= len;
    if (left > max_queued_bytes_ / 2) return;
    std::vector<std::shared_ptr<lt::disk_observer>> waiting;
    {
      std::lock_guard lock(m_);
      waiting.swap(observers_);
    }
    for (auto& o : waiting) post([o = std::move(o)] { o->on_disk(); });
  }

  lt::io_context& ioc_;
  const lt::settings_interface& settings_;
  // Keeps the network thread running while the disk threads may still hand back results: a result
  // dropped unrun at the session's end would destroy parts of it that are already gone.
  boost::asio::executor_work_guard<lt::io_context::executor_type> work_;
  // Touched on the network thread only.
  std::vector<std::shared_ptr<Storage>> storages_;
  std::vector<lt::storage_index_t> free_;
  // The two threads' jobs.
  std::mutex m_;
  std::condition_variable cv_;
  Line writes_;
  Line reads_;
  bool stop_ = false;
  bool ended_ = false;
  std::vector<std::shared_ptr<lt::disk_observer>> observers_;
  std::atomic<std::int64_t> queued_write_bytes_{0};
  std::atomic<std::int64_t> queued_jobs_{0};
  std::atomic<std::int64_t> max_queued_bytes_{1024 * 1024};
  std::vector<char> buffer_;  // the read thread's hash buffer
  std::thread writer_;
  std::thread reader_;
};

}  // namespace

std::unique_ptr<lt::disk_interface> make_torrent_disk_io(lt::io_context& ioc, const lt::settings_interface& settings,
                                                         lt::counters&) {
  return std::make_unique<TorrentDiskIo>(ioc, settings);
}

}  // namespace kolv::core
