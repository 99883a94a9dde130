// The engine's disk access against real libtorrent peers on loopback: a link or another file put at
// the name of a torrent's file is never written through or read, a file written over in place is
// neither called complete nor sent, and the bytes of v1 and hybrid torrents land exactly, also
// across a pause whose resume meets files still empty.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <atomic>
#include <fstream>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <httplib.h>

#include <libtorrent/add_torrent_params.hpp>
#include <libtorrent/address.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_info.hpp>
#include <libtorrent/torrent_status.hpp>

#include "core/owned.hpp"
#include "core/torrent/download.hpp"
#include "core/torrent/metadata.hpp"
#include "tests/core/torrent/swarm.hpp"
#include "tests/support/moments.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace kolv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::engine_holds;

using test::quick;

std::set<std::string> names_in(const fs::path& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
  return out;
}

// Puts a link to `target` at `at` in one step, over whatever is there.
void link_over(const fs::path& at, const fs::path& target) {
  const fs::path tmp = at.parent_path() / (at.filename().string() + ".link");
  fs::create_symlink(target, tmp);
  fs::rename(tmp, at);
}

// Writes `bytes` over the file at `at` in place, as `cp` does: the same file, cut and written anew.
void copy_over(const fs::path& at, const std::string& bytes) {
  std::ofstream out(at, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// The peers refuse each other should one hear of the other.
void refuse(test::TestPeer& peer, const char* other) {
  lt::ip_filter filter;
  filter.add_rule(lt::make_address(other), lt::make_address(other), lt::ip_filter::blocked);
  peer.session().set_ip_filter(filter);
}

// A tracker on loopback that answers with no peers and keeps the port the last announce gave.
class AnnounceListener {
 public:
  AnnounceListener() {
    server_.Get("/announce", [this](const httplib::Request& req, httplib::Response& res) {
      if (req.has_param("port")) port_ = std::stoi(req.get_param_value("port"));
      res.set_content("d8:intervali1800e5:peers0:e", "text/plain");
    });
    bound_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~AnnounceListener() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return fmt::format("http://127.0.0.1:{}/announce", bound_); }
  int port() const { return port_; }
  void forget() { port_ = 0; }

 private:
  httplib::Server server_;
  int bound_ = 0;
  std::atomic<int> port_{0};
  std::thread thread_;
};

class TorrentDiskIo : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KOLV_TORRENT_PEERS");
    // Peers may connect to the engine (made once per process, with the settings of its start).
    TorrentSettings s = get_torrent_settings();
    s.listen = true;
    set_torrent_settings(s);
  }
  void TearDown() override {
    unsetenv("KOLV_TORRENT_PEERS");
    TorrentSettings s = get_torrent_settings();
    s.seed_ratio = 0;
    set_torrent_settings(s);
  }
  std::uint64_t index_of(const TorrentInfo& info, const std::string& name) {
    for (const auto& f : info.files)
      if (f.name == name) return f.index;
    ADD_FAILURE() << name;
    return 0;
  }
  test::TempDir dir_{"kolv-torrent-disk"};
};

// Mid-download, every file of a 100-file torrent that is not whole yet is replaced by a link to a
// file outside the download folder, or to a name outside where nothing is: no outside file
// changes, none is made, and the download fails naming a file.
TEST_F(TorrentDiskIo, ALinkAtAFileNameIsNeverWrittenThrough) {
  test::TestPeer seeder("127.0.0.2", 256 * 1024);
  std::vector<test::SwarmFile> files;
  for (int i = 0; i < 100; ++i) files.emplace_back(fmt::format("f{:03}.bin", i), 20'000);
  auto t = test::make_torrent(dir_.path() / "seed", "hundred", files, true);
  seeder.add(t, t.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  auto download = make_torrent_download(quick());

  for (const bool dangling : {false, true}) {
    SCOPED_TRACE(dangling ? "links to names where nothing is" : "links to the user's files");
    const fs::path target = dir_.path() / (dangling ? "dl-dangling" : "dl-files");
    const fs::path outside = dir_.path() / (dangling ? "out-dangling" : "out-files");
    fs::create_directories(outside);
    if (!dangling) {
      for (const auto& f : files) std::ofstream(outside / f.path, std::ios::binary) << "the user's " << f.path;
    }
    const auto outside_before = names_in(outside);

    auto [tx, rx] = make_job_status_channel();
    std::optional<Result<fs::path>> r;
    std::atomic<bool> ended{false};
    std::thread job([&, &tx = tx] {
      r = download(std::nullopt, t.magnet, target, default_engine_options(), CancellationToken(), &tx);
      ended = true;
    });
    ASSERT_TRUE(test::eventually([&] { return rx.borrow().downloaded >= 400'000 || ended; }, 30s));
    ASSERT_FALSE(ended) << "the download ended before its files could be replaced";
    const fs::path folder = target / "hundred";
    int replaced = 0;
    for (const auto& f : files) {
      if (test::read_all(folder / f.path) == test::swarm_file_content(f.path, f.size)) continue;
      link_over(folder / f.path, outside / f.path);
      ++replaced;
    }
    ASSERT_GT(replaced, 0);
    ASSERT_TRUE(test::eventually([&] { return ended.load(); }, 60s));
    job.join();

    ASSERT_TRUE(r && !*r) << "the download did not fail";
    const std::string error = chain_text(r->error());
    EXPECT_NE(error.find("is no longer the file this download made"), std::string::npos) << error;
    EXPECT_NE(error.find(folder.string() + "/f"), std::string::npos) << error;
    EXPECT_EQ(names_in(outside), outside_before) << "a file was made outside the download folder";
    if (!dangling) {
      for (const auto& f : files)
        EXPECT_TRUE(test::read_all(outside / f.path) == "the user's " + f.path) << f.path << " written through the link";
    }
    EXPECT_TRUE(test::eventually([&] { return !engine_holds(t.info_hash); }));
  }
}

// A seeding file whose name now leads to the user's `secret` (a link to it, or the file itself
// moved there), or that the user's `secret` was copied over in place (the same file): a peer that
// asks for piece 0 gets no byte, and the torrent stops with an error that the download is told,
// naming the file.
TEST_F(TorrentDiskIo, ASeedingFileReplacedSendsNothingOfWhatStandsThere) {
  TorrentSettings s = get_torrent_settings();
  s.seed_ratio = 1000;  // it seeds on after the download
  set_torrent_settings(s);
  constexpr std::uint64_t kSize = 200'000;
  // The engine's announce to a tracker on loopback tells where it listens.
  AnnounceListener tracker;
  test::TestPeer seeder("127.0.0.2");
  auto t = test::make_torrent(dir_.path() / "seed", "", {{"shared.bin", kSize}}, true, 16 * 1024,
                              tracker.url());
  seeder.add(t, t.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  const std::string secret(kSize, 'S');

  enum class Over { Linked, Moved, CopiedInPlace };
  for (const Over over : {Over::Linked, Over::Moved, Over::CopiedInPlace}) {
    const std::string name = over == Over::Linked ? "linked" : over == Over::Moved ? "moved" : "copied";
    SCOPED_TRACE(name);
    const fs::path target = dir_.path() / name;
    const fs::path secret_file = dir_.path() / ("secret-" + name);
    std::ofstream(secret_file, std::ios::binary) << secret;
    tracker.forget();
    EngineOptions options = default_engine_options();
    // The seeding task may outlive this round.
    struct Told {
      std::mutex m;
      std::vector<std::string> texts;
    };
    auto told = std::make_shared<Told>();
    options.seeding_stopped = [told](const std::string& text) {
      std::lock_guard lock(told->m);
      told->texts.push_back(text);
    };
    auto r = make_torrent_download(quick())(std::nullopt, t.magnet, target, options, CancellationToken(), nullptr);
    ASSERT_TRUE(r) << chain_text(r.error());
    ASSERT_TRUE(engine_holds(t.info_hash));  // seeding
    ASSERT_TRUE(test::eventually([&] { return tracker.port() > 0; }, 30s)) << "no announce";

    if (over == Over::Moved) {
      fs::rename(secret_file, *r);
    } else if (over == Over::Linked) {
      fs::remove(*r);
      fs::create_symlink(secret_file, *r);
    } else {
      copy_over(*r, secret);
    }
    // A leecher that knows only us and wants piece 0 only.
    test::TestPeer leecher("127.0.0.3");
    refuse(leecher, "127.0.0.2");
    lt::add_torrent_params p;
    p.ti = std::make_shared<lt::torrent_info>(
        lt::span<char const>(t.bytes.data(), static_cast<std::ptrdiff_t>(t.bytes.size())), lt::from_span);
    p.ti->clear_trackers();
    p.save_path = (target / "leecher").string();
    p.piece_priorities.assign(static_cast<std::size_t>(p.ti->num_pieces()), lt::dont_download);
    p.piece_priorities[0] = lt::default_priority;
    p.flags &= ~(lt::torrent_flags::auto_managed | lt::torrent_flags::paused);
    lt::torrent_handle lh = leecher.session().add_torrent(std::move(p));
    lh.connect_peer({lt::make_address("127.0.0.1"), static_cast<std::uint16_t>(tracker.port())});

    // The read fails, the torrent with it, and its seeding task takes it out of the engine.
    EXPECT_TRUE(test::eventually([&] { return !engine_holds(t.info_hash); }, 30s)) << "it went on seeding";
    EXPECT_EQ(lh.status().total_payload_download, 0) << "the peer was sent bytes";
    EXPECT_FALSE(lh.have_piece(lt::piece_index_t(0)));
    auto texts = [&] {
      std::lock_guard lock(told->m);
      return told->texts;
    };
    ASSERT_TRUE(test::eventually([&] { return !texts().empty(); }, 30s)) << "the download was not told";
    ASSERT_EQ(texts().size(), 1u);
    EXPECT_TRUE(texts()[0].starts_with("seeding stopped: " + r->string() + " ")) << texts()[0];
  }
}

// Mid-download the user copies a file of their own over one of the torrent's files (the same
// file, written in place; smaller, or of the same size). The download ends with every chosen file
// holding the torrent's bytes exactly, or fails naming the file written over; never Completed
// over the user's bytes.
TEST_F(TorrentDiskIo, AFileWrittenOverInPlaceMidDownloadIsNotCalledComplete) {
  constexpr std::uint64_t kSize = 200'000;
  const std::vector<test::SwarmFile> files = {{"a.bin", kSize}, {"b.bin", kSize}, {"c.bin", kSize}};
  auto t = test::make_torrent(dir_.path() / "seed", "pack", files, true);
  test::TestPeer seeder("127.0.0.2", 150'000);
  seeder.add(t, t.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  struct Case {
    const char* what;
    std::uint64_t user_size;
  };
  for (const Case& c : {Case{"a smaller file of the user's", kSize / 2}, Case{"a file of the same size", kSize}}) {
    SCOPED_TRACE(c.what);
    const fs::path target = dir_.path() / fmt::format("dl-{}", c.user_size);
    auto [tx, rx] = make_job_status_channel();
    std::optional<Result<fs::path>> r;
    std::atomic<bool> ended{false};
    std::thread job([&, &tx = tx] {
      r = make_torrent_download(quick())(std::nullopt, t.magnet, target, default_engine_options(), CancellationToken(),
                                         &tx);
      ended = true;
    });
    const fs::path written = target / "pack" / "c.bin";
    const bool midway = test::eventually([&] { return rx.borrow().downloaded >= kSize || ended; }, 60s);
    ASSERT_FALSE(ended) << "the download ended before its file could be written over";
    copy_over(written, std::string(c.user_size, 'U'));
    ASSERT_TRUE(test::eventually([&] { return ended.load(); }, 120s));
    job.join();
    ASSERT_TRUE(midway);
    ASSERT_TRUE(r);
    if (*r) {
      for (const auto& f : files)
        EXPECT_TRUE(test::read_all(target / "pack" / f.path) == test::swarm_file_content(f.path, f.size))
            << f.path << " does not hold the torrent's bytes";
    } else {
      EXPECT_NE(chain_text(r->error()).find(written.string()), std::string::npos) << chain_text(r->error());
    }
    EXPECT_TRUE(test::eventually([&] { return !engine_holds(t.info_hash); }));
  }
}

// Every piece there, the user copies a file of their own over one of the torrent's files while the
// download finishes: once its files are synced, and once they are checked but not yet sealed. The
// download ends with every chosen file holding the torrent's bytes exactly, or fails naming the
// file written over; never Completed over the user's bytes.
TEST_F(TorrentDiskIo, AFileWrittenOverInPlaceWhileFinishingIsNotCalledComplete) {
  constexpr std::uint64_t kSize = 200'000;
  const std::vector<test::SwarmFile> files = {{"a.bin", kSize}, {"b.bin", kSize}, {"c.bin", kSize}};
  auto t = test::make_torrent(dir_.path() / "seed", "pack", files, true);
  test::TestPeer seeder("127.0.0.2");
  seeder.add(t, t.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  struct Case {
    const char* moment;
    std::uint64_t user_size;
  };
  int n = 0;
  for (const Case& c : {Case{"synced", kSize / 2}, Case{"synced", kSize}, Case{"sealing", kSize / 2},
                        Case{"sealing", kSize}}) {
    SCOPED_TRACE(fmt::format("at {}, a file of {} bytes", c.moment, c.user_size));
    const fs::path target = dir_.path() / fmt::format("dl{}", n++);
    const fs::path written = target / "pack" / "c.bin";
    bool copied = false;
    test::at_moment(c.moment, "", [&](int, const std::string&) {
      copy_over(written, std::string(c.user_size, 'U'));
      copied = true;
    });
    auto r = make_torrent_download(quick())(std::nullopt, t.magnet, target, default_engine_options(),
                                            CancellationToken(), nullptr);
    test_hooks::at = nullptr;
    EXPECT_TRUE(copied) << "the download finished without the moment";
    if (r) {
      for (const auto& f : files)
        EXPECT_TRUE(test::read_all(target / "pack" / f.path) == test::swarm_file_content(f.path, f.size))
            << f.path << " does not hold the torrent's bytes";
    } else {
      EXPECT_NE(chain_text(r.error()).find(written.string()), std::string::npos) << chain_text(r.error());
    }
    EXPECT_TRUE(test::eventually([&] { return !engine_holds(t.info_hash); }));
  }
}

// v1 and hybrid torrents land byte for byte, also when the download is paused with the first file
// fetched as far as it can be and the others still holding nothing, then resumed from the full
// swarm. The first seeder has only the first file, so the pause comes exactly there.
TEST_F(TorrentDiskIo, TorrentsLandExactlyAcrossAPauseBesideEmptyFiles) {
  // Pieces of 16 KiB: in a v1 torrent the first file's last piece is shared with the second, and
  // so is the second's last piece with the third; a hybrid torrent pads each file to a piece.
  const std::vector<test::SwarmFile> files = {{"a.bin", 100'000}, {"b.bin", 30'000}, {"c.bin", 70'000}};
  constexpr std::uint64_t kPiece = 16 * 1024;
  struct Case {
    const char* what;
    bool v1_only;
    bool by_file;      // added from its .torrent file, else by magnet
    bool middle_skipped;  // b.bin not chosen: its bytes that share a piece with c.bin go to the part file
  };
  const std::vector<Case> cases = {
      {"v1, by magnet", true, false, false},
      {"hybrid, by its .torrent file", false, true, false},
      {"v1, the middle file not chosen", true, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path base = dir_.path() / fmt::format("case{}", n++);
    auto t = test::make_torrent(base / "seed", "trio", files, c.v1_only);
    // The first seeder has a.bin only; the second all of it.
    test::TestPeer partial("127.0.0.2");
    fs::create_directories(base / "partial" / "trio");
    fs::copy_file(t.root / "trio" / "a.bin", base / "partial" / "trio" / "a.bin");
    partial.add(t, base / "partial", false);
    const fs::path link = base / "trio.torrent";
    std::ofstream(link, std::ios::binary).write(t.bytes.data(), static_cast<std::streamsize>(t.bytes.size()));
    const std::string url = c.by_file ? link.string() : t.magnet;
    auto info = torrent_info_from_file(t.bytes, std::nullopt);
    ASSERT_TRUE(info);
    EngineOptions o = default_engine_options();
    o.owned = OwnedFiles::transient();  // one download, paused and resumed
    if (c.middle_skipped) o.files = std::vector<std::uint64_t>{index_of(*info, "a.bin"), index_of(*info, "c.bin")};
    auto download = make_torrent_download(quick());

    setenv("KOLV_TORRENT_PEERS", partial.endpoint().c_str(), 1);
    CancellationToken pause;
    auto [tx, rx] = make_job_status_channel();
    std::optional<Result<fs::path>> first;
    std::thread job([&, &tx = tx] { first = download(std::nullopt, url, base / "dl", o, pause, &tx); });
    const fs::path folder = base / "dl" / "trio";
    // What the first seeder can give: a.bin's pieces, all of them in a hybrid torrent, all but the
    // one it shares with b.bin in a v1 torrent.
    const std::uint64_t given = c.v1_only ? files[0].size / kPiece * kPiece : files[0].size;
    const std::string a_given = test::swarm_file_content("a.bin", files[0].size).substr(0, given);
    const bool got_a = test::eventually(
        [&] { return rx.borrow().downloaded >= given && test::read_all(folder / "a.bin").substr(0, given) == a_given; },
        30s);
    pause.cancel();
    job.join();
    ASSERT_TRUE(got_a);
    ASSERT_TRUE(first && !*first);
    EXPECT_TRUE(is_cancelled_error(first->error())) << chain_text(first->error());
    EXPECT_EQ(test::read_all(folder / "c.bin").find_first_not_of('\0'), std::string::npos) << "c.bin got bytes";

    test::TestPeer full("127.0.0.4");
    full.add(t, t.root, true);
    setenv("KOLV_TORRENT_PEERS", full.endpoint().c_str(), 1);
    auto resumed = download(std::nullopt, url, base / "dl", o, CancellationToken(), nullptr);
    ASSERT_TRUE(resumed) << chain_text(resumed.error());
    EXPECT_EQ(*resumed, folder);
    for (const auto& f : files) {
      if (c.middle_skipped && f.path == "b.bin") {
        EXPECT_FALSE(fs::exists(folder / f.path));
        continue;
      }
      EXPECT_TRUE(test::read_all(folder / f.path) == test::swarm_file_content(f.path, f.size)) << f.path;
    }
    EXPECT_TRUE(test::eventually([&] { return !engine_holds(t.info_hash); }));
  }
}

}  // namespace
}  // namespace kolv::core
