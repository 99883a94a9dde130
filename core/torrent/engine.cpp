#include "core/torrent/engine.hpp"

#include <algorithm>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <tuple>

#include <fmt/core.h>
#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/alert_types.hpp>
#include <libtorrent/bencode.hpp>
#include <libtorrent/create_torrent.hpp>
#include <libtorrent/error_code.hpp>
#include <libtorrent/address.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/magnet_uri.hpp>
#include <libtorrent/peer_info.hpp>
#include <libtorrent/session.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_handle.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/version.hpp"
#include "core/torrent/upload_limit.hpp"

namespace kolv::core {

namespace {

const std::string kClientText = std::string("KOLV/") + kAppVersion;
constexpr const char* kNoListInTime = "could not get the torrent's file list in time - no peers found yet";

std::string hex_of(const lt::sha1_hash& h) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (char c : h) {
    auto b = static_cast<unsigned char>(c);
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

// The key of a torrent in the register: its v1 hash when it has one (a magnet's btih), else the
// truncated v2 hash, as the session itself looks torrents up.
std::string key_of(const lt::info_hash_t& ih) { return hex_of(ih.has_v1() ? ih.v1 : ih.get_best()); }

// A file the user did not choose must not be touched. libtorrent puts the parts of such a file that
// share a piece with a chosen one into its part file, but only while nothing exists at the file's
// path: a file there (the user's own of that name, another torrent's) it writes into and resizes.
// So such a file gets a path below the part file's own name, where nothing can exist once the part
// file does.
std::string part_file_name_of(const lt::info_hash_t& ih) { return "." + hex_of(ih.get_best()) + ".parts"; }

std::string unchosen_path(const lt::info_hash_t& ih, std::uint64_t index) {
  return part_file_name_of(ih) + "/" + std::to_string(index);
}

int capped_int(std::uint64_t v) { return v > static_cast<std::uint64_t>(INT_MAX) ? INT_MAX : static_cast<int>(v); }

std::vector<lt::tcp::endpoint> endpoints_of(const std::vector<SocketAddress>& peers) {
  std::vector<lt::tcp::endpoint> out;
  for (const auto& p : peers) {
    lt::error_code ec;
    auto a = lt::make_address(p.ip, ec);
    if (!ec) out.emplace_back(a, p.port);
  }
  return out;
}

std::vector<SocketAddress> addresses_of(const std::vector<lt::tcp::endpoint>& peers) {
  std::vector<SocketAddress> out;
  for (const auto& e : peers) out.push_back({e.address().to_string(), e.port()});
  return out;
}

// The .torrent form of metadata got from peers: the info dictionary exactly as received (so the
// hash stays), without v2 piece layers, which peers hand out again on request.
std::vector<char> torrent_bytes_of(const lt::torrent_info& ti) {
  auto info = ti.info_section();
  std::string text = "d4:info";
  text.append(info.data(), static_cast<std::size_t>(info.size()));
  text += 'e';
  return std::vector<char>(text.begin(), text.end());
}

// The torrent of a handle as .torrent bytes with the piece layers of a v2 (or hybrid) torrent: what
// the torrent has learned of its hashes, which a torrent added from its info dictionary alone must
// ask its peers for again. None for a v1 torrent, or while some file's piece layer is not known yet.
std::optional<std::vector<char>> layered_bytes_of(const lt::torrent_handle& h) {
  try {
    const auto ti = h.torrent_file_with_hashes();
    if (!ti || !ti->is_valid() || !ti->info_hashes().has_v2()) return std::nullopt;
    const lt::file_storage& fs = ti->files();
    for (const lt::file_index_t f : fs.file_range()) {
      if (fs.pad_file_at(f) || fs.file_size(f) <= ti->piece_length()) continue;
      const auto pieces = static_cast<std::ptrdiff_t>(fs.file_num_pieces(f));
      if (ti->piece_layer(f).size() != pieces * static_cast<std::ptrdiff_t>(lt::sha256_hash::size()))
        return std::nullopt;
    }
    std::vector<char> out;
    lt::bencode(std::back_inserter(out), lt::create_torrent(*ti).generate());
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The peers the torrent has reached itself (not those that reached it, whose ports are their own).
std::vector<lt::tcp::endpoint> reached_peers(const lt::torrent_handle& h) {
  std::vector<lt::tcp::endpoint> out;
  try {
    std::vector<lt::peer_info> peers;
    h.get_peer_info(peers);
    for (const auto& p : peers)
      if (p.flags & lt::peer_info::local_connection) out.push_back(p.ip);
  } catch (const std::exception&) {
  }
  return out;
}

// Whether .torrent bytes are of a v2 (or hybrid) torrent whose piece layers they do not hold.
bool lacks_piece_layers(const lt::torrent_info& ti) {
  return ti.info_hashes().has_v2() && !ti.v2_piece_hashes_verified();
}

struct AddPlan;

}  // namespace

// A list-only query shared by every caller that waits for the same hash.
struct MetadataQuery {
  std::optional<Result<TorrentMetadata>> answer;
  int waiters = 0;
};

struct RegisterEntry {
  lt::torrent_handle handle;             // invalid while `adding`
  std::shared_ptr<MetadataQuery> query;  // set while the torrent is a metadata torrent
  bool adding = false;                   // a caller is putting it into the session, without the lock
  bool job = false;                      // a job runs it; otherwise it only seeds
  std::uint64_t generation = 0;          // the newest job claim
  std::filesystem::path save_path;       // where a job's torrent writes
  std::vector<std::uint64_t> files;      // the selection it was added with, sorted
  std::vector<std::pair<std::uint64_t, std::string>> paths;  // where its files go below save_path
  std::uint64_t added = 0;               // the claim that added this torrent to the session
  std::vector<lt::tcp::endpoint> met;    // the peers it had reached when its job stopped it
  // Taken over and not started again yet: libtorrent starts its payload counts over when the torrent
  // starts after its check, and until then they are the last job's.
  bool restarting = false;
};

struct TorrentEngine::Impl {
  // The handle of the ticket's torrent while it is in the session under that ticket: to change the
  // torrent, the ticket must be its newest claim (`newest`); to read it, from the add that put it in.
  std::optional<lt::torrent_handle> handle_of(const TorrentTicket& ticket, bool newest) {
    std::lock_guard lk(m);
    auto it = reg.find(ticket.info_hash);
    if (it == reg.end() || it->second.query || it->second.adding ||
        (newest ? it->second.generation != ticket.generation : it->second.added != ticket.added))
      return std::nullopt;
    return it->second.handle;
  }
  // The payload counts of the ticket's torrent in `st` as this claim's own: none yet while a torrent
  // taken over has not started again (see RegisterEntry::restarting).
  std::pair<std::uint64_t, std::uint64_t> payload_of(const TorrentTicket& ticket, const lt::torrent_status& st) {
    const bool stopped = static_cast<bool>(st.flags & lt::torrent_flags::paused) ||
                         st.state == lt::torrent_status::checking_files ||
                         st.state == lt::torrent_status::checking_resume_data;
    std::lock_guard lk(m);
    auto it = reg.find(ticket.info_hash);
    if (it != reg.end() && it->second.added == ticket.added && it->second.restarting) {
      if (stopped) return {0, 0};
      it->second.restarting = false;
    }
    return {static_cast<std::uint64_t>(std::max<std::int64_t>(st.total_payload_download, 0)),
            static_cast<std::uint64_t>(std::max<std::int64_t>(st.total_payload_upload, 0))};
  }
  std::unique_ptr<lt::session> session;  // null once closed
  std::shared_mutex life;                // shared by every session call, unique for the close
  std::mutex m;  // guards reg, gen and every query; never held across a wait for the session
  std::condition_variable cv;
  std::map<std::string, RegisterEntry> reg;
  std::uint64_t gen = 0;
  std::thread pump;
  bool stop = false;  // under m
  std::unique_ptr<UploadLimit> upload;  // the upload limit the session was made with
  // Torrents whose written files someone waits for (flush), with the flushes seen so far.
  std::map<lt::torrent_handle, std::uint64_t> flushes;  // under m
  // The .torrent bytes with piece layers of v2 torrents that were in the session, by key: a torrent
  // added again (resumed, with other files, into another folder) starts from the hashes already
  // known instead of asking for them again while its pieces come.
  std::map<std::string, std::vector<char>> layered;  // under m
  // The first failed disk access of each torrent. libtorrent stops a torrent whose write or check
  // fails, but after a failed read it only turns the peer away and seeds on: a torrent whose file
  // is no longer its download's has failed all the same.
  std::map<lt::torrent_handle, std::string> disk_errors;  // under m

  void answer_query(std::unique_lock<std::mutex>& lk, const std::string& key, Result<TorrentMetadata> r);
  // Makes way for a job's add of the plan's torrent, under the lock: answers a list-only query of
  // it, waits while another job runs it or someone puts it in, takes over the torrent seeding or
  // held where the job wants it (its ticket then), or takes out one that writes elsewhere. None
  // once nothing of the hash is left in the register.
  Result<std::optional<TorrentTicket>> make_room(std::unique_lock<std::mutex>& lk, const AddPlan& plan,
                                                 const TorrentAddRequest& request, const CancellationToken& cancel);
  void pump_alerts();
  void on_alert(lt::alert* a);
  void wait_gone(const lt::sha1_hash& v1);
  // Waits on cv for a while; false when the token fired or the deadline passed.
  bool wait_a_little(std::unique_lock<std::mutex>& lk, const CancellationToken& cancel,
                     std::chrono::steady_clock::time_point deadline);
  // Puts a torrent into the session for `key` without holding the lock: the caller has put a
  // placeholder with this `added` under the key, so nobody else adds the hash meanwhile. Waits for
  // an earlier torrent of the hash to leave first. Under the lock again on return; the
  // placeholder is gone on failure, and a handle nobody waits for any more is dropped.
  Result<lt::torrent_handle> put_in_session(std::unique_lock<std::mutex>& lk, const std::string& key,
                                            std::uint64_t added, const lt::sha1_hash& lookup,
                                            lt::add_torrent_params p);
  // Runs f on the session unless the engine is closed; false then.
  template <class F>
  bool with_session(F&& f) {
    std::shared_lock l(life);
    if (!session) return false;
    f(*session);
    return true;
  }
  void drop(const lt::torrent_handle& h) {
    {
      std::lock_guard lk(m);
      disk_errors.erase(h);
    }
    keep_layers(h);
    try {
      with_session([&](lt::session& s) { s.remove_torrent(h); });
    } catch (const std::exception&) {
    }
  }
  // Keeps what the torrent knows of its piece layers for a later add of it. Not under m.
  void keep_layers(const lt::torrent_handle& h) {
    std::optional<std::vector<char>> bytes;
    std::string key;
    try {
      std::shared_lock l(life);
      if (!session || !h.is_valid()) return;
      bytes = layered_bytes_of(h);
      key = key_of(h.info_hashes());
    } catch (const std::exception&) {
      return;
    }
    if (!bytes) return;
    std::lock_guard lk(m);
    layered[key] = std::move(*bytes);
  }
};

// Hands the answer to every waiter of the key's metadata torrent and retires that torrent.
void TorrentEngine::Impl::answer_query(std::unique_lock<std::mutex>& lk, const std::string& key,
                                       Result<TorrentMetadata> r) {
  auto it = reg.find(key);
  if (it == reg.end() || !it->second.query) return;
  it->second.query->answer = std::move(r);
  lt::torrent_handle h = it->second.handle;
  reg.erase(it);
  cv.notify_all();
  lk.unlock();
  drop(h);
  lk.lock();
}

void TorrentEngine::Impl::on_alert(lt::alert* a) {
  if (auto* f = lt::alert_cast<lt::file_error_alert>(a)) {
    std::lock_guard lk(this->m);
    disk_errors.emplace(f->handle, f->error.message());
    return;
  }
  if (auto* c = lt::alert_cast<lt::cache_flushed_alert>(a)) {
    std::lock_guard lk(this->m);
    if (auto it = flushes.find(c->handle); it != flushes.end()) {
      ++it->second;
      cv.notify_all();
    }
    return;
  }
  if (auto* m = lt::alert_cast<lt::metadata_received_alert>(a)) {
    bool wanted = false;
    {
      std::lock_guard lk(this->m);
      auto it = reg.find(key_of(m->handle.info_hashes()));
      wanted = it != reg.end() && it->second.query && (it->second.adding || it->second.handle == m->handle);
    }
    try {
      if (wanted) m->handle.save_resume_data(lt::torrent_handle::save_info_dict);
    } catch (const std::exception&) {
    }
    return;
  }
  if (auto* s = lt::alert_cast<lt::save_resume_data_alert>(a)) {
    std::unique_lock lk(this->m);
    const std::string key = key_of(s->params.info_hashes);
    auto it = reg.find(key);
    if (it == reg.end() || !it->second.query || !(it->second.adding || it->second.handle == s->handle)) return;
    TorrentMetadata md;
    if (!s->params.ti) {
      answer_query(lk, key, fail("unexpected torrent engine response"));
      return;
    }
    md.torrent_file = torrent_bytes_of(*s->params.ti);
    md.peers = addresses_of(s->params.peers);
    answer_query(lk, key, std::move(md));
    return;
  }
  if (auto* f = lt::alert_cast<lt::save_resume_data_failed_alert>(a)) {
    std::unique_lock lk(this->m);
    try {
      const std::string key = key_of(f->handle.info_hashes());
      auto it = reg.find(key);
      if (it != reg.end() && it->second.query && (it->second.adding || it->second.handle == f->handle))
        answer_query(lk, key, fail(f->error.message()));
    } catch (const std::exception&) {
    }
  }
}

// One thread takes every alert off the session and hands it to whoever waits for it.
void TorrentEngine::Impl::pump_alerts() {
  std::vector<lt::alert*> alerts;
  while (true) {
    {
      std::lock_guard lk(m);
      if (stop) return;
    }
    if (!session->wait_for_alert(std::chrono::milliseconds(200))) continue;
    session->pop_alerts(&alerts);
    for (lt::alert* a : alerts) {
      try {
        on_alert(a);
      } catch (const std::exception&) {
      }
    }
  }
}

// A removal is finished by the session thread later: a new add of the same hash must wait for it,
// or the session would hand back the torrent on its way out.
void TorrentEngine::Impl::wait_gone(const lt::sha1_hash& v1) {
  for (int i = 0; i < 500; ++i) {
    try {
      bool present = false;
      if (!with_session([&](lt::session& s) { present = s.find_torrent(v1).is_valid(); }) || !present) return;
    } catch (const std::exception&) {
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

bool TorrentEngine::Impl::wait_a_little(std::unique_lock<std::mutex>& lk, const CancellationToken& cancel,
                                        std::chrono::steady_clock::time_point deadline) {
  const auto now = std::chrono::steady_clock::now();
  if (cancel.is_cancelled() || now >= deadline || stop) return false;
  cv.wait_until(lk, std::min(deadline, now + std::chrono::milliseconds(50)));
  return !cancel.is_cancelled() && !stop;
}

Result<lt::torrent_handle> TorrentEngine::Impl::put_in_session(std::unique_lock<std::mutex>& lk,
                                                               const std::string& key, std::uint64_t added,
                                                               const lt::sha1_hash& lookup,
                                                               lt::add_torrent_params p) {
  lk.unlock();
  wait_gone(lookup);
  lt::error_code ec;
  lt::torrent_handle h;
  Result<lt::torrent_handle> r = h;
  try {
    if (!with_session([&](lt::session& ses) { h = ses.add_torrent(std::move(p), ec); })) {
      r = fail("the torrent engine has ended");
    } else if (ec) {
      r = fail(ec.message());
    } else {
      r = h;
    }
  } catch (const std::exception& e) {
    r = fail(e.what());
  }
  lk.lock();
  auto it = reg.find(key);
  const bool mine = it != reg.end() && it->second.adding && it->second.added == added;
  if (!r || !mine || !h.is_valid()) {
    if (mine) reg.erase(it);
    cv.notify_all();
    if (r && !mine) {
      // Settled without it meanwhile: the engine closed, or the query it was for got its answer.
      lk.unlock();
      drop(h);
      lk.lock();
      return fail("the torrent engine has ended");
    }
    return r;
  }
  it->second.handle = h;
  it->second.adding = false;
  cv.notify_all();
  return r;
}

TorrentEngine::TorrentEngine(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

TorrentEngine::~TorrentEngine() { close(); }

void TorrentEngine::close() {
  {
    std::lock_guard lk(impl_->m);
    if (impl_->stop) return;
    impl_->stop = true;
    impl_->reg.clear();
    impl_->cv.notify_all();
  }
  if (impl_->pump.joinable()) impl_->pump.join();
  std::unique_ptr<lt::session> ending;
  {
    std::unique_lock l(impl_->life);
    ending = std::move(impl_->session);
  }
  if (!ending) return;
  // The session's thread is joined by the last of the session and its proxy to go: the proxy.
  try {
    lt::session_proxy proxy = ending->abort();
    ending.reset();
  } catch (const std::exception&) {
  }
}

Result<std::shared_ptr<TorrentEngine>> TorrentEngine::create(const TorrentSettings& settings) {
  lt::settings_pack pack;
  pack.set_str(lt::settings_pack::user_agent, kClientText);
  pack.set_bool(lt::settings_pack::enable_dht, settings.dht && !torrent_dht_kept_off());
  pack.set_bool(lt::settings_pack::enable_lsd, false);
  pack.set_bool(lt::settings_pack::enable_upnp, false);
  pack.set_bool(lt::settings_pack::enable_natpmp, false);
  // An empty listen list would also stop DHT and outgoing connections: "not listening" is an
  // ephemeral port that turns every incoming connection away.
  pack.set_str(lt::settings_pack::listen_interfaces, torrent_ipv6_from_env() ? "0.0.0.0:0,[::]:0" : "0.0.0.0:0");
  pack.set_bool(lt::settings_pack::enable_incoming_tcp, settings.listen);
  pack.set_bool(lt::settings_pack::enable_incoming_utp, settings.listen);
  // Outgoing connections over TCP only: measured on loopback, libtorrent's uTP moved a 256 MiB
  // torrent at 8 MiB/s where TCP moved it at 230 MiB/s.
  pack.set_bool(lt::settings_pack::enable_outgoing_utp, false);
  // Several peers may share one address (a machine with several clients, loopback).
  pack.set_bool(lt::settings_pack::allow_multiple_connections_per_ip, true);
  // A torrent checked again (added again while it seeds) drops its peers, and libtorrent's default
  // meets a peer again only after a minute: the torrent sat that long with no peers before it
  // fetched what failed the check. Ten seconds, times the peer's failures, still spares a peer
  // that keeps refusing.
  pack.set_int(lt::settings_pack::min_reconnect_time, 10);
  pack.set_int(lt::settings_pack::alert_mask,
               static_cast<int>(static_cast<std::uint32_t>(lt::alert_category::status | lt::alert_category::error |
                                                           lt::alert_category::storage)));
  auto impl = std::make_unique<Impl>();
  impl->upload = std::make_unique<UploadLimit>(std::min<std::uint64_t>(settings.upload_limit, INT_MAX));
  try {
    lt::session_params params(std::move(pack));
    impl->upload->configure(params);
    impl->session = std::make_unique<lt::session>(std::move(params));
    impl->upload->attach(*impl->session);
  } catch (const std::exception& e) {
    return fail(Error(e.what()).context("could not start the torrent engine"));
  }
  Impl* raw = impl.get();
  impl->pump = std::thread([raw] { raw->pump_alerts(); });
  return std::shared_ptr<TorrentEngine>(new TorrentEngine(std::move(impl)));
}

Result<TorrentMetadata> TorrentEngine::resolve_magnet(const std::string& magnet,
                                                      const std::vector<SocketAddress>& peers,
                                                      std::chrono::steady_clock::time_point deadline,
                                                      const CancellationToken& cancel,
                                                      std::chrono::milliseconds remind_every,
                                                      const std::function<void()>& remind) {
  Impl& I = *impl_;
  lt::error_code ec;
  lt::add_torrent_params p = lt::parse_magnet_uri(magnet, ec);
  if (ec) return fail(ec.message());
  const std::string key = key_of(p.info_hashes);
  const lt::sha1_hash lookup = p.info_hashes.has_v1() ? p.info_hashes.v1 : p.info_hashes.get_best();
  auto gave_up = [&] { return cancel.is_cancelled() ? fail(Cancelled()) : fail(kNoListInTime); };

  std::unique_lock lk(I.m);
  std::shared_ptr<MetadataQuery> q;
  while (!q) {
    auto it = I.reg.find(key);
    if (it != I.reg.end() && it->second.query) {
      q = it->second.query;
      ++q->waiters;
    } else if (it != I.reg.end() && it->second.adding) {
      // A job is putting this torrent in: its metadata is there in a moment.
      if (!I.wait_a_little(lk, cancel, deadline)) return gave_up();
    } else if (it != I.reg.end()) {
      // A job runs this torrent, or it seeds: read its metadata and leave the torrent alone.
      lt::torrent_handle h = it->second.handle;
      lk.unlock();
      try {
        if (auto layered = layered_bytes_of(h)) return TorrentMetadata{std::move(*layered), {}};
        if (auto ti = h.torrent_file()) return TorrentMetadata{torrent_bytes_of(*ti), {}};
      } catch (const std::exception&) {
      }
      return fail("unexpected torrent engine response");
    } else {
      // Nothing is wanted, so nothing is written; the save path is never touched.
      p.save_path = temp_dir().string();
      p.flags |= lt::torrent_flags::default_dont_download;
      p.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
      p.peers = endpoints_of(peers);
      q = std::make_shared<MetadataQuery>();
      ++q->waiters;
      const std::uint64_t added = ++I.gen;
      I.reg[key] = RegisterEntry{{}, q, true, false, 0, {}, {}, {}, added, {}, false};
      auto h = I.put_in_session(lk, key, added, lookup, std::move(p));
      if (!q->answer && (!h || !h->is_valid())) {
        // Whoever joined meanwhile learns it too.
        q->answer = h ? fail("unexpected torrent engine response") : fail(std::move(h.error()));
        I.cv.notify_all();
      }
    }
  }
  auto next_remind = std::chrono::steady_clock::now() + remind_every;
  while (!q->answer) {
    auto now = std::chrono::steady_clock::now();
    if (cancel.is_cancelled() || now >= deadline) break;
    if (remind && remind_every.count() > 0 && now >= next_remind) {
      next_remind = now + remind_every;
      lk.unlock();
      remind();
      lk.lock();
      continue;
    }
    auto until = std::min(deadline, now + std::chrono::milliseconds(50));
    if (remind && remind_every.count() > 0) until = std::min(until, next_remind);
    I.cv.wait_until(lk, until);
  }
  --q->waiters;
  if (q->answer) return *q->answer;
  // The last one to give up takes the metadata torrent out again.
  auto still = I.reg.find(key);
  if (q->waiters == 0 && still != I.reg.end() && still->second.query == q && !still->second.adding) {
    lt::torrent_handle h = still->second.handle;
    I.reg.erase(still);
    I.cv.notify_all();
    lk.unlock();
    I.drop(h);
  }
  return gave_up();
}

namespace {

// Which pieces hold bytes of the chosen files, a piece shared with files not chosen included.
std::vector<bool> chosen_pieces(const lt::torrent_info& ti, const std::vector<std::uint64_t>& files) {
  const lt::file_storage& fs = ti.files();
  std::vector<bool> chosen(static_cast<std::size_t>(std::max(ti.num_pieces(), 0)), false);
  for (auto i : files) {
    if (i >= static_cast<std::uint64_t>(fs.num_files())) continue;
    const lt::file_index_t f(static_cast<int>(i));
    if (fs.pad_file_at(f) || fs.file_size(f) <= 0) continue;
    const int first = static_cast<int>(fs.map_file(f, 0, 1).piece);
    const int last = static_cast<int>(fs.map_file(f, fs.file_size(f) - 1, 1).piece);
    for (int p = first; p <= last && p < static_cast<int>(chosen.size()); ++p)
      chosen[static_cast<std::size_t>(p)] = true;
  }
  return chosen;
}

// Every piece closed but the given ones, which must lie in the chosen files.
std::vector<lt::download_priority_t> piece_priorities(const lt::torrent_info& ti,
                                                      const std::vector<std::uint64_t>& files,
                                                      const std::vector<std::uint64_t>& open) {
  const std::vector<bool> chosen = chosen_pieces(ti, files);
  std::vector<lt::download_priority_t> out(chosen.size(), lt::dont_download);
  for (auto i : open)
    if (i < chosen.size() && chosen[i]) out[i] = lt::default_priority;
  return out;
}

}  // namespace

std::optional<TorrentPieceMap> torrent_piece_map(const std::vector<char>& torrent_file,
                                                 const std::vector<std::uint64_t>& files) {
  lt::error_code ec;
  const lt::torrent_info ti(
      lt::span<char const>(torrent_file.data(), static_cast<std::ptrdiff_t>(torrent_file.size())), ec,
      lt::from_span);
  if (ec) return std::nullopt;
  TorrentPieceMap map;
  map.chosen = chosen_pieces(ti, files);
  map.sizes.reserve(map.chosen.size());
  for (int p = 0; p < ti.num_pieces(); ++p)
    map.sizes.push_back(static_cast<std::uint64_t>(ti.piece_size(lt::piece_index_t(p))));
  return map;
}

namespace {

// What a job's add works from: the torrent, its names in the session and the register, and the
// chosen files.
struct AddPlan {
  std::shared_ptr<lt::torrent_info> ti;
  std::string key;
  lt::sha1_hash lookup;
  std::vector<std::uint64_t> files;  // chosen, each once, in order, each a file of the torrent
  std::filesystem::path folder;      // where it writes, as the register names folders
};

Result<AddPlan> plan_add(const TorrentAddRequest& request) {
  lt::error_code ec;
  AddPlan plan;
  plan.ti = std::make_shared<lt::torrent_info>(
      lt::span<char const>(request.torrent_file.data(), static_cast<std::ptrdiff_t>(request.torrent_file.size())),
      ec, lt::from_span);
  if (ec) return fail(Error(ec.message()).context("could not start the torrent"));
  const lt::info_hash_t& ih = plan.ti->info_hashes();
  plan.key = key_of(ih);
  plan.lookup = ih.has_v1() ? ih.v1 : ih.get_best();
  for (auto i : request.files)
    if (i < static_cast<std::uint64_t>(plan.ti->num_files())) plan.files.push_back(i);
  std::sort(plan.files.begin(), plan.files.end());
  plan.files.erase(std::unique(plan.files.begin(), plan.files.end()), plan.files.end());
  plan.folder = folder_identity(request.save_path);
  return plan;
}

// Runs a torrent taken over from the engine for the job: checked on disk again, its pieces opened
// as the job allows, and connected to the peers it had met and the job's own.
void restart_taken_over(lt::torrent_handle h, std::vector<lt::tcp::endpoint> peers, const AddPlan& plan,
                        const TorrentAddRequest& request) {
  // The check below drops its peers, and libtorrent would meet a dropped peer again only after
  // a wait: they go from its list and come back as new, with this job's own.
  for (const auto& p : reached_peers(h)) peers.push_back(p);
  for (const auto& p : endpoints_of(request.peers)) peers.push_back(p);
  try {
    // Quiet before anything else: nothing this job counts comes in before its check.
    h.pause();
    // What it holds is what it had when it finished or stopped, not what the files hold now:
    // they may have been cut, changed or replaced since. What fails the check is fetched again.
    h.force_recheck();
    // The pieces the last job left closed open again, unless this job's allowance holds some
    // back. Set after the check began: a torrent that seeds takes no priorities.
    std::vector<std::uint64_t> open;
    if (request.open_pieces) {
      open = *request.open_pieces;
      h.set_flags(lt::torrent_flags::stop_when_ready);
    } else {
      const std::vector<bool> chosen = chosen_pieces(*plan.ti, plan.files);
      for (std::size_t i = 0; i < chosen.size(); ++i)
        if (chosen[i]) open.push_back(i);
      h.unset_flags(lt::torrent_flags::stop_when_ready);
    }
    h.prioritize_pieces(piece_priorities(*plan.ti, plan.files, open));
    h.clear_peers();
    h.resume();
    h.set_download_limit(request.download_limit && *request.download_limit ? capped_int(*request.download_limit)
                                                                           : 0);
    for (const auto& p : peers) h.connect_peer(p);
  } catch (const std::exception&) {
  }
}

// What the session is given for a torrent put in anew: the chosen files at their paths and every
// other file below the part file's name, the hashes an earlier torrent of it learned (`layered`,
// by key), its peers, its limit and the pieces open to it.
lt::add_torrent_params add_params(const AddPlan& plan, const TorrentAddRequest& request,
                                  const std::map<std::string, std::vector<char>>& layered) {
  const lt::torrent_info& ti = *plan.ti;
  const int num_files = ti.num_files();
  lt::add_torrent_params p;
  p.ti = plan.ti;
  if (lacks_piece_layers(ti)) {
    // The hashes an earlier torrent of it learned: without them a hybrid torrent asks for them while
    // its pieces come, and libtorrent can then find its own v1 and v2 checks of a piece at odds.
    if (auto known = layered.find(plan.key); known != layered.end()) {
      lt::error_code ec;
      auto learned = std::make_shared<lt::torrent_info>(
          lt::span<char const>(known->second.data(), static_cast<std::ptrdiff_t>(known->second.size())), ec,
          lt::from_span);
      if (!ec && key_of(learned->info_hashes()) == plan.key && learned->num_files() == num_files) p.ti = learned;
    }
  }
  p.save_path = request.save_path.string();
  p.file_priorities.assign(static_cast<std::size_t>(num_files), lt::dont_download);
  for (auto i : plan.files) p.file_priorities[i] = lt::default_priority;
  // Its files were given their length before the add, which alone would have the engine read them
  // all to learn that they hold nothing.
  if (request.nothing_on_disk) p.have_pieces.resize(ti.num_pieces(), false);
  for (int i = 0; i < num_files; ++i) {
    const lt::file_index_t index(i);
    if (ti.files().pad_file_at(index)) continue;
    const auto u = static_cast<std::uint64_t>(i);
    if (!std::binary_search(plan.files.begin(), plan.files.end(), u)) {
      p.renamed_files[index] = unchosen_path(ti.info_hashes(), u);
      continue;
    }
    const auto given = std::find_if(request.file_paths.begin(), request.file_paths.end(),
                                    [&](const auto& fp) { return fp.first == u; });
    if (given != request.file_paths.end()) p.renamed_files[index] = given->second;
  }
  p.peers = endpoints_of(request.peers);
  if (request.download_limit && *request.download_limit) p.download_limit = capped_int(*request.download_limit);
  if (request.open_pieces) {
    // A torrent whose open pieces are all on hand would finish at once, and its peers, seeds that
    // leave a finished torrent, would not be met again for a minute: it waits, unconnected, until
    // what it holds is known and pieces it lacks are open.
    p.piece_priorities = piece_priorities(ti, plan.files, *request.open_pieces);
    p.flags |= lt::torrent_flags::stop_when_ready;
  }
  p.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused | lt::torrent_flags::upload_mode);
  return p;
}

}  // namespace

Result<std::optional<TorrentTicket>> TorrentEngine::Impl::make_room(std::unique_lock<std::mutex>& lk,
                                                                    const AddPlan& plan,
                                                                    const TorrentAddRequest& request,
                                                                    const CancellationToken& cancel) {
  bool told = false;
  while (true) {
    auto it = reg.find(plan.key);
    if (it == reg.end()) return std::optional<TorrentTicket>{};
    RegisterEntry& e = it->second;
    if (e.query && !e.adding) {
      // A list-only query holds the hash: it gets its answer from this add, and its metadata
      // torrent (every file deselected) goes before the real one comes in.
      answer_query(lk, plan.key, TorrentMetadata{request.torrent_file, {}});
    } else if (e.adding || e.job) {
      // Another job runs this torrent, or someone is putting it in: this job waits for that to
      // end. Taken over, the other job would lose its torrent; and one torrent cannot write into
      // two folders or two selections at once.
      if (!told && e.job && request.on_wait) {
        told = true;
        lk.unlock();
        request.on_wait();
        lk.lock();
        continue;
      }
      if (!wait_a_little(lk, cancel, std::chrono::steady_clock::time_point::max()))
        return cancel.is_cancelled() ? fail(Cancelled()) : fail("the torrent engine has ended");
    } else if (e.save_path == plan.folder && e.files == plan.files && e.paths == request.file_paths) {
      // Seeding where this job wants it, or held there since its last job stopped, the same files at
      // the same paths: this job takes it over, with the hashes it has learned.
      e.job = true;
      e.generation = ++gen;
      e.restarting = true;
      const TorrentTicket t{plan.key, e.generation, e.added};
      lt::torrent_handle h = e.handle;
      std::vector<lt::tcp::endpoint> met = std::move(e.met);
      e.met.clear();
      lk.unlock();
      restart_taken_over(h, std::move(met), plan, request);
      return std::optional<TorrentTicket>(t);
    } else {
      // Seeding into another folder or with other files: taken over, this job would end with
      // files that are not where its result says. The old one leaves, the new one comes in.
      lt::torrent_handle old = e.handle;
      reg.erase(it);
      lk.unlock();
      drop(old);
      lk.lock();
    }
  }
}

Result<TorrentTicket> TorrentEngine::add(const TorrentAddRequest& request, const CancellationToken& cancel) {
  Impl& I = *impl_;
  auto plan = plan_add(request);
  if (!plan) return fail(std::move(plan.error()));
  std::unique_lock lk(I.m);
  auto taken_over = I.make_room(lk, *plan, request, cancel);
  if (!taken_over) return fail(std::move(taken_over.error()));
  if (*taken_over) return **taken_over;

  lt::add_torrent_params p = add_params(*plan, request, I.layered);
  const std::uint64_t added = ++I.gen;
  I.reg[plan->key] =
      RegisterEntry{{}, nullptr, true, true, added, plan->folder, plan->files, request.file_paths, added, {}, false};
  auto h = I.put_in_session(lk, plan->key, added, plan->lookup, std::move(p));
  if (!h) return fail(std::move(h.error()).context("could not start the torrent"));
  if (!h->is_valid()) return fail("torrent was not added");
  return TorrentTicket{plan->key, added, added};
}

std::optional<TorrentStats> TorrentEngine::stats(const TorrentTicket& ticket) {
  const auto held = impl_->handle_of(ticket, false);
  if (!held) return std::nullopt;
  const lt::torrent_handle& h = *held;
  try {
    lt::torrent_status st = h.status();
    TorrentStats s;
    if (st.errc) {
      s.error = st.errc.message();
      s.hashes_disagree = st.errc == lt::errors::torrent_inconsistent_hashes;
    } else {
      std::lock_guard lk(impl_->m);
      if (auto e = impl_->disk_errors.find(h); e != impl_->disk_errors.end()) s.error = e->second;
    }
    std::tie(s.received, s.uploaded) = impl_->payload_of(ticket, st);
    s.total = static_cast<std::uint64_t>(std::max<std::int64_t>(st.total_wanted, 0));
    // While the files are checked, what the torrent has is not known yet.
    s.finished = st.is_finished && st.state != lt::torrent_status::checking_files &&
                 st.state != lt::torrent_status::checking_resume_data;
    // Whole pieces that passed their check only: blocks of a piece still coming are dropped when
    // the torrent is checked again (a resume), and what was shown would go back.
    s.file_bytes = h.file_progress(lt::torrent_handle::piece_granularity);
    const bool paused = static_cast<bool>(st.flags & lt::torrent_flags::paused);
    s.live = !paused && (st.state == lt::torrent_status::downloading || st.state == lt::torrent_status::finished ||
                         st.state == lt::torrent_status::seeding);
    if (s.live) {
      s.download_rate = st.download_payload_rate;
      s.peers = static_cast<std::uint64_t>(std::max(st.num_peers, 0));
    }
    return s;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

Status TorrentEngine::flush(const TorrentTicket& ticket, const CancellationToken& cancel) {
  Impl& I = *impl_;
  auto held = [&](const lt::torrent_handle& h) {
    auto it = I.reg.find(ticket.info_hash);
    return it != I.reg.end() && !it->second.query && !it->second.adding && it->second.added == ticket.added &&
           it->second.handle == h;
  };
  std::unique_lock lk(I.m);
  auto it = I.reg.find(ticket.info_hash);
  if (it == I.reg.end() || it->second.query || it->second.adding || it->second.added != ticket.added)
    return fail("the torrent left the engine");
  const lt::torrent_handle h = it->second.handle;
  // The engine answers that every write it held when asked is done: a flush counted from now on.
  const std::uint64_t before = I.flushes[h];
  Status out;
  auto ask = [&] {
    lk.unlock();
    try {
      h.flush_cache();
    } catch (const std::exception& e) {
      out = fail(e.what());
    }
    lk.lock();
  };
  ask();
  // The engine drops alerts when its queue is full: an answer that does not come is asked again.
  auto ask_again = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (out) {
    if (I.flushes[h] > before) break;
    if (cancel.is_cancelled()) {
      out = fail(Cancelled());
    } else if (I.stop || !held(h)) {
      out = fail("the torrent left the engine");
    } else if (std::chrono::steady_clock::now() >= ask_again) {
      ask_again = std::chrono::steady_clock::now() + std::chrono::seconds(5);
      ask();
    } else {
      I.cv.wait_for(lk, std::chrono::milliseconds(50));
    }
  }
  I.flushes.erase(h);
  return out;
}

bool TorrentEngine::owns(const TorrentTicket& ticket) {
  std::lock_guard lk(impl_->m);
  auto it = impl_->reg.find(ticket.info_hash);
  return it != impl_->reg.end() && !it->second.query && !it->second.adding &&
         it->second.generation == ticket.generation;
}

bool TorrentEngine::remove(const TorrentTicket& ticket) {
  lt::torrent_handle h;
  {
    std::lock_guard lk(impl_->m);
    auto it = impl_->reg.find(ticket.info_hash);
    if (it == impl_->reg.end() || it->second.query || it->second.adding ||
        it->second.generation != ticket.generation)
      return false;
    h = it->second.handle;
    impl_->reg.erase(it);
    impl_->cv.notify_all();
  }
  impl_->drop(h);
  return true;
}

bool TorrentEngine::hold(const TorrentTicket& ticket) {
  const auto h = impl_->handle_of(ticket, true);
  if (!h) return false;
  std::vector<lt::tcp::endpoint> met = reached_peers(*h);
  try {
    // Stopped first: a job that takes it over must find it quiet, and resumes it itself.
    h->pause();
  } catch (const std::exception&) {
  }
  std::lock_guard lk(impl_->m);
  auto it = impl_->reg.find(ticket.info_hash);
  if (it == impl_->reg.end() || it->second.query || it->second.adding || it->second.generation != ticket.generation)
    return false;
  it->second.job = false;
  it->second.met = std::move(met);
  impl_->cv.notify_all();
  return true;
}

bool TorrentEngine::retire(const std::string& info_hash, const std::filesystem::path& save_path) {
  lt::sha1_hash lookup;
  if (info_hash.size() != 2 * lookup.size()) return true;
  for (std::size_t i = 0; i < lookup.size(); ++i) {
    int b = 0;
    for (char c : info_hash.substr(2 * i, 2)) {
      const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : -1;
      if (d < 0) return true;
      b = b * 16 + d;
    }
    lookup[static_cast<int>(i)] = static_cast<char>(b);
  }
  std::optional<lt::torrent_handle> h;
  {
    std::lock_guard lk(impl_->m);
    auto it = impl_->reg.find(info_hash);
    if (it != impl_->reg.end()) {
      // The torrent of another folder, or a list-only query: nothing of this folder is there.
      if (it->second.query || it->second.save_path != folder_identity(save_path)) return true;
      if (it->second.job || it->second.adding) return false;
      h = it->second.handle;
      impl_->reg.erase(it);
      impl_->cv.notify_all();
    }
  }
  if (h) impl_->drop(*h);
  impl_->wait_gone(lookup);
  return true;
}

std::optional<TorrentPieceState> TorrentEngine::had_pieces(const TorrentTicket& ticket) {
  const auto h = impl_->handle_of(ticket, false);
  if (!h) return std::nullopt;
  try {
    const lt::torrent_status st = h->status(lt::torrent_handle::query_pieces);
    if (!st.has_metadata || st.state == lt::torrent_status::checking_files ||
        st.state == lt::torrent_status::checking_resume_data)
      return std::nullopt;
    TorrentPieceState out;
    out.had.resize(static_cast<std::size_t>(st.pieces.size()));
    for (std::size_t i = 0; i < out.had.size(); ++i)
      out.had[i] = st.pieces[lt::piece_index_t(static_cast<int>(i))];
    out.received = impl_->payload_of(ticket, st).first;
    return out;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

bool TorrentEngine::open_pieces(const TorrentTicket& ticket, const std::vector<std::uint64_t>& pieces) {
  const auto h = impl_->handle_of(ticket, true);
  if (!h) return false;
  try {
    std::vector<std::pair<lt::piece_index_t, lt::download_priority_t>> open;
    open.reserve(pieces.size());
    for (auto i : pieces) open.emplace_back(lt::piece_index_t(static_cast<int>(i)), lt::default_priority);
    h->prioritize_pieces(open);
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TorrentEngine::go_on(const TorrentTicket& ticket) {
  const auto h = impl_->handle_of(ticket, true);
  if (!h) return false;
  try {
    h->resume();
    return true;
  } catch (const std::exception&) {
    return false;
  }
}

bool TorrentEngine::release(const TorrentTicket& ticket) {
  std::lock_guard lk(impl_->m);
  auto it = impl_->reg.find(ticket.info_hash);
  if (it == impl_->reg.end() || it->second.query || it->second.adding || it->second.generation != ticket.generation)
    return false;
  it->second.job = false;
  impl_->cv.notify_all();
  return true;
}

SessionUploadLimit TorrentEngine::upload_limit() {
  SessionUploadLimit out;
  try {
    impl_->with_session([&](lt::session& s) {
      const lt::settings_pack pack = s.get_settings();
      out.limit = pack.get_int(lt::settings_pack::upload_rate_limit);
      out.ip_overhead_charged = pack.get_bool(lt::settings_pack::rate_limit_ip_overhead);
      out.payload_limit = impl_->upload->payload_limit();
      const lt::ip_filter classes = s.get_peer_class_filter();
      const auto global = 1u << static_cast<std::uint32_t>(lt::session::global_peer_class_id);
      out.local_peers_limited = true;
      for (const char* a : {"127.0.0.1", "10.0.0.1", "192.168.1.1", "::1", "fe80::1"})
        out.local_peers_limited = out.local_peers_limited && (classes.access(lt::make_address(a)) & global) != 0;
    });
  } catch (const std::exception&) {
  }
  return out;
}

bool TorrentEngine::dht_enabled() {
  bool running = false;
  try {
    impl_->with_session([&](lt::session& s) { running = s.get_settings().get_bool(lt::settings_pack::enable_dht); });
  } catch (const std::exception&) {
  }
  return running;
}

std::vector<std::string> TorrentEngine::held_torrents() {
  std::vector<std::string> out;
  try {
    impl_->with_session([&](lt::session& s) {
      for (const auto& h : s.get_torrents()) out.push_back(key_of(h.info_hashes()));
    });
  } catch (const std::exception&) {
  }
  return out;
}

std::optional<std::string> torrent_engine_key(const std::vector<char>& torrent_file) {
  lt::error_code ec;
  lt::torrent_info ti(
      lt::span<char const>(torrent_file.data(), static_cast<std::ptrdiff_t>(torrent_file.size())), ec,
      lt::from_span);
  if (ec) return std::nullopt;
  return key_of(ti.info_hashes());
}

std::optional<std::string> torrent_part_file_name(const std::vector<char>& torrent_file) {
  lt::error_code ec;
  lt::torrent_info ti(lt::span<char const>(torrent_file.data(), static_cast<std::ptrdiff_t>(torrent_file.size())), ec,
                      lt::from_span);
  if (ec) return std::nullopt;
  return part_file_name_of(ti.info_hashes());
}

namespace {
std::mutex g_creating;
std::shared_ptr<TorrentEngine>* g_cell = nullptr;  // never freed: the session's end blocks
}  // namespace

std::shared_ptr<TorrentEngine> running_torrent_engine() {
  std::lock_guard lk(g_creating);
  return g_cell ? *g_cell : nullptr;
}

Result<std::shared_ptr<TorrentEngine>> start_torrent_engine() {
  auto& cell = g_cell;
  std::lock_guard lk(g_creating);
  if (cell) return *cell;
  auto made = TorrentEngine::create(get_torrent_settings());
  if (!made) return fail(std::move(made.error()));
  cell = new std::shared_ptr<TorrentEngine>(std::move(*made));
  std::atexit([] { (*g_cell)->close(); });
  return *cell;
}

}  // namespace kolv::core
