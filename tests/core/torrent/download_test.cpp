// Torrent downloads against real libtorrent peers on loopback: selection, pause and resume,
// seeding to a ratio, and who may remove a torrent from the engine.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <fmt/core.h>

#include <libtorrent/address.hpp>
#include <libtorrent/ip_filter.hpp>
#include <libtorrent/settings_pack.hpp>
#include <libtorrent/torrent_status.hpp>

#include "core/owned_hooks.hpp"
#include "core/smart.hpp"
#include "core/torrent/claim.hpp"
#include "core/torrent/download.hpp"
#include "core/torrent/metadata.hpp"
#include "tests/core/torrent/swarm.hpp"
#include "tests/support/foreign_entries.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace kolv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::engine_holds;

using test::quick;

class TorrentDownload : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("KOLV_TORRENT_PEERS"); }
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
  // A download's options with its own record in the test's store.
  EngineOptions recorded(std::int64_t id) {
    EngineOptions o = default_engine_options();
    o.owned = std::make_shared<OwnedFiles>(store_, id);
    return o;
  }
  test::TempDir dir_{"kolv-torrent-dl"};
  std::shared_ptr<MadeStore> store_ = MadeStore::in_memory();
};

TEST_F(TorrentDownload, PartialSelectionThroughTheDispatcher) {
  test::TestPeer seeder("127.0.0.2");
  auto t = test::make_torrent(dir_.path() / "seed", "pack",
                              {{"a/b.mkv", 70'000}, {"a/c.srt", 3'000}, {"d.txt", 20'000}});
  seeder.add(t, t.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  auto info = torrent_info_from_file(t.bytes, std::nullopt);
  ASSERT_TRUE(info);

  EngineOptions o = default_engine_options();
  o.force_site = true;  // a torrent link goes to the torrent branch whatever the user marked
  o.files = std::vector<std::uint64_t>{index_of(*info, "a\\c.srt"), 999, index_of(*info, "d.txt")};
  auto [tx, rx] = make_job_status_channel();
  const fs::path target = dir_.path() / "dl";
  auto r = smart_download(std::string("My Pack"), t.magnet, target, o, CancellationToken(), &tx);
  ASSERT_TRUE(r) << chain_text(r.error());
  EXPECT_EQ(*r, target / "My Pack");
  EXPECT_EQ(test::read_all(target / "My Pack" / "a" / "c.srt"), test::swarm_file_content("a/c.srt", 3'000));
  EXPECT_EQ(test::read_all(target / "My Pack" / "d.txt"), test::swarm_file_content("d.txt", 20'000));
  EXPECT_FALSE(fs::exists(target / "My Pack" / "a" / "b.mkv"));
  const JobStatus st = rx.borrow();
  EXPECT_EQ(st.stage, JobStage::Done);
  EXPECT_EQ(st.file_name, "My Pack");
  EXPECT_EQ(st.parts_total, 2u);
  EXPECT_EQ(st.parts_done, 2u);
  EXPECT_EQ(st.downloaded, 23'000u);
  EXPECT_FALSE(st.note);
  // Seed ratio 0: the torrent left the engine at once.
  EXPECT_TRUE(test::eventually([&] { return !engine_holds(t.info_hash); }));
}

TEST_F(TorrentDownload, FilesWhoseNamesCleanAlikeAreWrittenApart) {
  test::TestPeer seeder("127.0.0.2");
  auto t = test::make_torrent(dir_.path() / "seed", "pack", {{"a:b.txt", 30'000}, {"a_b.txt", 20'000}}, true);
  seeder.add(t, t.root, true);
  EngineOptions o = default_engine_options();
  o.peers = {{"127.0.0.2", static_cast<std::uint16_t>(seeder.session().listen_port())}};
  auto r = make_torrent_download(quick())(std::nullopt, t.magnet, dir_.path() / "dl", o, CancellationToken(), nullptr);
  ASSERT_TRUE(r) << chain_text(r.error());
  // Compared whole but not printed: the contents are binary.
  EXPECT_TRUE(test::read_all(*r / "a_b.txt") == test::swarm_file_content("a:b.txt", 30'000));
  EXPECT_TRUE(test::read_all(*r / "a_b (1).txt") == test::swarm_file_content("a_b.txt", 20'000));
}

TEST_F(TorrentDownload, SingleFileAndSelectionErrors) {
  test::TestPeer seeder("127.0.0.2");
  auto t = test::make_torrent(dir_.path() / "seed", "", {{"one.bin", 50'000}});
  seeder.add(t, t.root, true);
  EngineOptions o = default_engine_options();
  o.peers = {{"127.0.0.2", static_cast<std::uint16_t>(seeder.session().listen_port())}};
  const fs::path local = dir_.path() / "one.torrent";
  std::ofstream(local, std::ios::binary).write(t.bytes.data(), static_cast<std::streamsize>(t.bytes.size()));
  auto download = make_torrent_download(quick());

  auto [tx, rx] = make_job_status_channel();
  auto r = download(std::string("other name"), local.string(), dir_.path() / "dl", o, CancellationToken(), &tx);
  ASSERT_TRUE(r) << chain_text(r.error());
  EXPECT_EQ(*r, dir_.path() / "dl" / "one.bin");
  EXPECT_EQ(test::read_all(*r), test::swarm_file_content("one.bin", 50'000));
  EXPECT_EQ(rx.borrow().file_name, "other name");

  o.files = std::vector<std::uint64_t>{7, 8};
  auto none = download(std::nullopt, local.string(), dir_.path() / "none", o, CancellationToken(), nullptr);
  ASSERT_FALSE(none);
  EXPECT_EQ(chain_text(none.error()), "no files selected");
  EXPECT_TRUE(fs::is_directory(dir_.path() / "none"));

  // A folder that cannot be made: the system's own message, as for any other engine.
  o.files.reset();
  auto blocked = download(std::nullopt, local.string(), local / "below-a-file", o, CancellationToken(), nullptr);
  ASSERT_FALSE(blocked);
  EXPECT_EQ(chain_text(blocked.error()), os_error_text(ENOTDIR));
}

TEST_F(TorrentDownload, PauseKeepsTheFilesAndResumeFinishes) {
  test::TestPeer seeder("127.0.0.2", 128 * 1024);
  auto t = test::make_torrent(dir_.path() / "seed", "", {{"slow.bin", 768 * 1024}});
  auto seeding = seeder.add(t, t.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  auto download = make_torrent_download(quick());
  const fs::path target = dir_.path() / "dl";

  CancellationToken cancel;
  auto [tx, rx] = make_job_status_channel();
  std::optional<Result<fs::path>> first;
  const EngineOptions mine = recorded(1);
  std::thread job([&] { first = download(std::nullopt, t.magnet, target, mine, cancel, &tx); });
  ASSERT_TRUE(test::eventually([&] { return rx.borrow().downloaded > 0; }, 30s));
  EXPECT_EQ(rx.borrow().stage, JobStage::Downloading);

  // A file-list query for the running torrent reads its metadata and leaves it to the job.
  auto listed = fetch_torrent_info(t.magnet, default_engine_options(), 10s, CancellationToken());
  ASSERT_TRUE(listed) << chain_text(listed.error());
  EXPECT_EQ(listed->info.files.size(), 1u);
  EXPECT_TRUE(engine_holds(t.info_hash));

  cancel.cancel();
  job.join();
  ASSERT_TRUE(first && !*first);
  EXPECT_TRUE(is_cancelled_error(first->error()));
  // Held in the engine, stopped: nothing more comes until the download is resumed.
  EXPECT_TRUE(engine_holds(t.info_hash));
  std::this_thread::sleep_for(300ms);
  const auto sent = seeding.status().total_payload_upload;
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(seeding.status().total_payload_upload, sent);
  EXPECT_TRUE(fs::exists(target / "slow.bin"));

  lt::settings_pack unlimited;
  unlimited.set_int(lt::settings_pack::upload_rate_limit, 0);
  seeder.session().apply_settings(unlimited);
  auto second = download(std::nullopt, t.magnet, target, mine, CancellationToken(), nullptr);
  ASSERT_TRUE(second) << chain_text(second.error());
  EXPECT_EQ(*second, target / "slow.bin");
  EXPECT_EQ(test::read_all(*second), test::swarm_file_content("slow.bin", 768 * 1024));
  EXPECT_TRUE(test::eventually([&] { return !engine_holds(t.info_hash); }));
}

// What a download shows it has does not go back when it is resumed: the resumed run checks the
// files on disk, and a piece whose blocks were only partly there when it was paused is fetched
// again, so bytes of it were never the download's to show.
TEST_F(TorrentDownload, AResumeShowsNoLessThanThePauseShowed) {
  test::TestPeer seeder("127.0.0.2", 64 * 1024);
  // Pieces of 16 blocks at 4 blocks a second: at any moment one is on its way.
  auto t = test::make_torrent(dir_.path() / "seed", "", {{"slow.bin", 2 * 1024 * 1024}}, true, 256 * 1024);
  auto seeding = seeder.add(t, t.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  auto download = make_torrent_download(quick());
  const fs::path target = dir_.path() / "dl";
  const EngineOptions mine = recorded(1);

  CancellationToken pause;
  auto [tx, rx] = make_job_status_channel();
  std::optional<Result<fs::path>> first;
  std::thread job([&, &tx = tx] { first = download(std::nullopt, t.magnet, target, mine, pause, &tx); });
  EXPECT_TRUE(test::eventually([&, &rx = rx] { return rx.borrow().downloaded >= 400 * 1024; }, 60s));
  pause.cancel();
  job.join();
  ASSERT_TRUE(first && !*first && is_cancelled_error(first->error()));
  const std::uint64_t shown = rx.borrow().downloaded;
  ASSERT_GT(shown, 0u);
  // Nothing more comes: the resumed run has only what the files hold.
  seeder.session().remove_torrent(seeding);

  CancellationToken stop;
  auto [tx2, rx2] = make_job_status_channel();
  std::optional<Result<fs::path>> second;
  std::thread resumed([&, &tx2 = tx2] { second = download(std::nullopt, t.magnet, target, mine, stop, &tx2); });
  EXPECT_TRUE(test::eventually([&, &rx2 = rx2] { return rx2.borrow().downloaded >= shown; }, 30s))
      << "shown " << shown << " before the pause, " << rx2.borrow().downloaded << " after the resume";
  stop.cancel();
  resumed.join();
}

// A torrent paused on an exFAT drive, and the drive plugged in again meanwhile: exfat-fuse numbers
// inodes afresh, yet the resumed download finishes in its own folder and files, not in new ones
// beside them.
TEST_F(TorrentDownload, APausedTorrentOnAnExfatDriveThatCameBackFinishesInItsOwnFiles) {
  if (auto why = test::Disk::unavailable(test::DiskKind::Exfat)) GTEST_SKIP() << *why;
  test::Disk disk(test::DiskKind::Exfat);
  ASSERT_TRUE(disk.ok());
  test::TestPeer seeder("127.0.0.2", 128 * 1024);
  auto t = test::make_torrent(dir_.path() / "seed", "pair", {{"one.bin", 384 * 1024}, {"two.bin", 384 * 1024}});
  auto seeding = seeder.add(t, t.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  auto download = make_torrent_download(quick());
  const fs::path target = disk.root() / "dl";

  CancellationToken cancel;
  auto [tx, rx] = make_job_status_channel();
  std::optional<Result<fs::path>> first;
  const EngineOptions mine = recorded(1);
  std::thread job([&] { first = download(std::nullopt, t.magnet, target, mine, cancel, &tx); });
  ASSERT_TRUE(test::eventually([&] { return rx.borrow().downloaded > 0; }, 30s));
  cancel.cancel();
  job.join();
  ASSERT_TRUE(first && !*first);
  ASSERT_TRUE(is_cancelled_error(first->error())) << chain_text(first->error());
  std::ofstream(disk.root() / "a user file.txt") << "the user's";
  ASSERT_TRUE(disk.unplug());
  ASSERT_TRUE(disk.plug_in_again());
  (void)identity_at(disk.root() / "a user file.txt");

  lt::settings_pack unlimited;
  unlimited.set_int(lt::settings_pack::upload_rate_limit, 0);
  seeder.session().apply_settings(unlimited);
  auto second = download(std::nullopt, t.magnet, target, mine, CancellationToken(), nullptr);
  ASSERT_TRUE(second) << chain_text(second.error());
  EXPECT_EQ(*second, target / "pair");
  EXPECT_TRUE(test::read_all(target / "pair" / "one.bin") == test::swarm_file_content("one.bin", 384 * 1024))
      << "one.bin is not what the torrent holds";
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(target)) names.push_back(e.path().filename().string());
  EXPECT_EQ(names, std::vector<std::string>{"pair"});
  EXPECT_TRUE(test::eventually([&] { return !engine_holds(t.info_hash); }));
}

TEST_F(TorrentDownload, NoPeersNoteWhileNothingMoves) {
  auto seeder = std::make_unique<test::TestPeer>("127.0.0.2", 64 * 1024);
  auto t = test::make_torrent(dir_.path() / "seed", "", {{"stuck.bin", 1024 * 1024}});
  seeder->add(t, t.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder->endpoint().c_str(), 1);
  CancellationToken cancel;
  auto [tx, rx] = make_job_status_channel();
  std::optional<Result<fs::path>> r;
  std::thread job([&, &tx = tx] {
    r = make_torrent_download(quick())(std::nullopt, t.magnet, dir_.path() / "dl", default_engine_options(), cancel, &tx);
  });
  ASSERT_TRUE(test::eventually([&] { return rx.borrow().downloaded > 0; }, 30s));
  EXPECT_FALSE(rx.borrow().note);
  seeder.reset();  // the only peer is gone
  EXPECT_TRUE(test::eventually([&] { return rx.borrow().note == std::optional<std::string>("no_peers"); }, 30s));
  cancel.cancel();
  job.join();
  ASSERT_TRUE(r && !*r);
  EXPECT_TRUE(is_cancelled_error(r->error()));
}

TEST_F(TorrentDownload, SeedsToTheRatioThenLeavesTheEngine) {
  TorrentSettings s = get_torrent_settings();
  s.seed_ratio = 1.0;
  set_torrent_settings(s);
  test::TestPeer seeder("127.0.0.2");
  test::TestPeer leecher("127.0.0.3");
  auto t = test::make_torrent(dir_.path() / "seed", "", {{"share.bin", 200'000}});
  seeder.add(t, t.root, true);
  // The leecher knows nobody, and the two refuse each other should peer exchange name one to the
  // other: all the leecher gets comes from our engine.
  auto refuse = [](test::TestPeer& peer, const char* other) {
    lt::ip_filter filter;
    filter.add_rule(lt::make_address(other), lt::make_address(other), lt::ip_filter::blocked);
    peer.session().set_ip_filter(filter);
  };
  refuse(seeder, "127.0.0.3");
  refuse(leecher, "127.0.0.2");
  auto lh = leecher.add(t, dir_.path() / "leecher", false);
  setenv("KOLV_TORRENT_PEERS", (seeder.endpoint() + "," + leecher.endpoint()).c_str(), 1);

  auto r = make_torrent_download(quick())(std::nullopt, t.magnet, dir_.path() / "dl", default_engine_options(),
                                          CancellationToken(), nullptr);
  ASSERT_TRUE(r) << chain_text(r.error());
  ASSERT_TRUE(test::eventually([&] { return lh.status().is_seeding; }, 60s));
  EXPECT_TRUE(test::eventually([&] { return !engine_holds(t.info_hash); }, 30s));
  EXPECT_EQ(test::read_all(*r), test::swarm_file_content("share.bin", 200'000));
  EXPECT_EQ(test::read_all(dir_.path() / "leecher" / "share.bin"), test::swarm_file_content("share.bin", 200'000));
}

// A file the user did not choose is never created, written, resized or deleted, even where a
// chosen file shares a piece with it (a v1 torrent without padding files): the user's own file of
// that name stays as it was.
TEST_F(TorrentDownload, AFileNotChosenIsLeftAlone) {
  test::TestPeer seeder("127.0.0.2");
  auto t = test::make_torrent(dir_.path() / "seed", "pair", {{"one.bin", 50'000}, {"two.bin", 30'000}}, true);
  seeder.add(t, t.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  auto info = torrent_info_from_file(t.bytes, std::nullopt);
  ASSERT_TRUE(info);
  ASSERT_EQ(info->files.size(), 2u);  // no padding files between them: they share a piece
  EngineOptions o = default_engine_options();
  o.files = std::vector<std::uint64_t>{index_of(*info, "two.bin")};
  auto download = make_torrent_download(quick());

  const std::string mine = "the user's own notes, not the torrent's";
  for (const bool user_file : {true, false}) {
    SCOPED_TRACE(user_file ? "the folder holds the user's one.bin" : "no one.bin");
    const fs::path target = dir_.path() / (user_file ? "with" : "without");
    const fs::path one = target / "pair" / "one.bin";
    if (user_file) {
      fs::create_directories(one.parent_path());
      std::ofstream(one, std::ios::binary) << mine;
    }
    o.owned = std::make_shared<OwnedFiles>(store_, user_file ? 1 : 2);
    auto r = download(std::nullopt, t.magnet, target, o, CancellationToken(), nullptr);
    ASSERT_TRUE(r) << chain_text(r.error());
    EXPECT_TRUE(test::read_all(*r / "two.bin") == test::swarm_file_content("two.bin", 30'000));
    if (user_file) {
      EXPECT_TRUE(test::read_all(one) == mine) << "one.bin was written";
    } else {
      EXPECT_FALSE(fs::exists(one));
    }
    EXPECT_TRUE(test::eventually([&] { return !engine_holds(t.info_hash); }));
    // Removing the download with its files takes what it wrote and leaves the user's file.
    EXPECT_TRUE(forget_torrent_download(*o.owned, true));
    EXPECT_FALSE(fs::exists(*r / "two.bin"));
    EXPECT_EQ(fs::exists(one), user_file);
  }
}

// Size and progress are the chosen files' bytes, not those of the whole pieces they lie in.
TEST_F(TorrentDownload, SizeAndProgressCountTheChosenFiles) {
  test::TestPeer seeder("127.0.0.2");
  auto t = test::make_torrent(dir_.path() / "seed", "pair", {{"one.bin", 50'000}, {"two.bin", 30'000}}, true);
  seeder.add(t, t.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  struct Case {
    std::vector<std::uint64_t> files;
    std::uint64_t size;
  };
  for (const Case& c : {Case{{0}, 50'000}, Case{{1}, 30'000}, Case{{1, 0}, 80'000}}) {
    SCOPED_TRACE(c.size);
    EngineOptions o = default_engine_options();
    o.files = c.files;
    auto [tx, rx] = make_job_status_channel();
    auto r = make_torrent_download(quick())(std::nullopt, t.magnet, dir_.path() / std::to_string(c.size), o,
                                            CancellationToken(), &tx);
    ASSERT_TRUE(r) << chain_text(r.error());
    const JobStatus st = rx.borrow();
    EXPECT_EQ(st.size, std::optional<std::uint64_t>(c.size));
    EXPECT_EQ(st.downloaded, c.size);
    EXPECT_TRUE(test::eventually([&] { return !engine_holds(t.info_hash); }));
  }
}

// The pieces a chosen file shares with one not chosen wait in the engine's hidden part file in the
// torrent's folder; removing the download with its files takes that file too, and so the folder.
TEST_F(TorrentDownload, RemovingWithFilesTakesThePartFileAndTheFolder) {
  test::TestPeer seeder("127.0.0.2");
  auto t = test::make_torrent(dir_.path() / "seed", "pair", {{"one.bin", 50'000}, {"two.bin", 30'000}}, true);
  seeder.add(t, t.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  const fs::path link = dir_.path() / "pair.torrent";
  std::ofstream(link, std::ios::binary).write(t.bytes.data(), static_cast<std::streamsize>(t.bytes.size()));
  EngineOptions o = recorded(1);
  o.files = std::vector<std::uint64_t>{1};  // two.bin
  auto r = make_torrent_download(quick())(std::nullopt, link.string(), dir_.path() / "dl", o, CancellationToken(),
                                          nullptr);
  ASSERT_TRUE(r) << chain_text(r.error());
  EXPECT_TRUE(test::eventually([&] { return !engine_holds(t.info_hash); }));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(*r)) names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"." + t.info_hash + ".parts", "two.bin"}));

  EXPECT_TRUE(forget_torrent_download(*o.owned, true));
  EXPECT_FALSE(fs::exists(*r));
  EXPECT_TRUE(fs::exists(dir_.path() / "dl"));
}

// Two torrents given the same name get a folder each: the second, with a file of the same name as
// one of the first's, neither writes that file nor deletes it; deleting either with its files takes
// only its own.
TEST_F(TorrentDownload, TwoTorrentsOfOneNameInAFolderKeepToTheirOwnFiles) {
  test::TestPeer seeder("127.0.0.2");
  auto x = test::make_torrent(dir_.path() / "seed-x", "x", {{"a.bin", 20'000}, {"b.bin", 20'000}}, true);
  auto y = test::make_torrent(dir_.path() / "seed-y", "y", {{"b.bin", 30'000}, {"c.bin", 10'000}}, true);
  seeder.add(x, x.root, true);
  seeder.add(y, y.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  const fs::path target = dir_.path() / "dl";
  auto download = make_torrent_download(quick());
  const EngineOptions ox = recorded(1);
  auto rx = download(std::string("same"), x.magnet, target, ox, CancellationToken(), nullptr);
  ASSERT_TRUE(rx) << chain_text(rx.error());
  EngineOptions o = recorded(2);
  o.files = std::vector<std::uint64_t>{1};  // c.bin only
  auto ry = download(std::string("same"), y.magnet, target, o, CancellationToken(), nullptr);
  ASSERT_TRUE(ry) << chain_text(ry.error());
  EXPECT_EQ(*rx, target / "same");
  ASSERT_EQ(*ry, target / "same (1)");
  EXPECT_TRUE(test::read_all(*ry / "c.bin") == test::swarm_file_content("c.bin", 10'000));
  EXPECT_TRUE(test::read_all(*rx / "b.bin") == test::swarm_file_content("b.bin", 20'000));

  EXPECT_TRUE(forget_torrent_download(*o.owned, true));
  EXPECT_FALSE(fs::exists(*ry / "c.bin"));
  EXPECT_TRUE(test::read_all(*rx / "a.bin") == test::swarm_file_content("a.bin", 20'000));
  EXPECT_TRUE(test::read_all(*rx / "b.bin") == test::swarm_file_content("b.bin", 20'000));
  EXPECT_TRUE(forget_torrent_download(*ox.owned, true));
  EXPECT_FALSE(fs::exists(*rx));
}

// The user's own file at the torrent's file name, or own folder at its folder's name, is never
// written into: the torrent takes the next free name, and removing the download with its files
// takes only what the torrent wrote.
TEST_F(TorrentDownload, TheUsersEntryAtTheTorrentsNameIsLeftAlone) {
  test::TestPeer seeder("127.0.0.2");
  struct Case {
    std::string name;
    std::vector<test::SwarmFile> files;
    std::string users;         // the user's file, below the download folder
    std::string taken;         // the torrent's top entry then
    std::string torrent_file;  // a file of the torrent, below its top entry
  };
  const std::vector<Case> cases = {
      {"", {{"song.bin", 50'000}}, "song.bin", "song (1).bin", ""},
      {"album", {{"one.bin", 50'000}, {"two.bin", 20'000}}, "album/one.bin", "album (1)", "one.bin"},
  };
  const std::string mine(80'000, 'u');
  for (const auto& c : cases) {
    SCOPED_TRACE(c.taken);
    // A torrent of several files is made v1 only, as elsewhere here: libtorrent can fail a hybrid
    // one fetched by magnet with "v1 and v2 hashes do not describe the same data" on a loaded machine.
    auto t = test::make_torrent(dir_.path() / "seed" / c.taken, c.name, c.files, c.files.size() > 1);
    seeder.add(t, t.root, true);
    EngineOptions o = recorded(c.files.size() == 1 ? 1 : 2);
    o.peers = {{"127.0.0.2", static_cast<std::uint16_t>(seeder.session().listen_port())}};
    const fs::path target = dir_.path() / "dl" / c.taken;
    fs::create_directories((target / c.users).parent_path());
    std::ofstream(target / c.users, std::ios::binary) << mine;

    auto r = make_torrent_download(quick())(std::nullopt, t.magnet, target, o, CancellationToken(), nullptr);
    ASSERT_TRUE(r) << chain_text(r.error());
    EXPECT_EQ(*r, target / c.taken);
    const std::string path = c.torrent_file.empty() ? c.files[0].path : c.torrent_file;
    EXPECT_TRUE(test::read_all(c.torrent_file.empty() ? *r : *r / c.torrent_file) ==
                test::swarm_file_content(path, 50'000));
    EXPECT_TRUE(test::read_all(target / c.users) == mine) << "the user's file was written";

    EXPECT_TRUE(forget_torrent_download(*o.owned, true));
    EXPECT_FALSE(fs::exists(*r));
    EXPECT_TRUE(test::read_all(target / c.users) == mine) << "the user's file was deleted";
    EXPECT_TRUE(test::eventually([&] { return !engine_holds(t.info_hash); }));
  }
}

// Two different torrents with a file of the same name in one folder, run together or one after the
// other: each writes a file of its own, and the first one's stays whole.
TEST_F(TorrentDownload, TwoTorrentsWithOneFileNameInOneFolderWriteApart) {
  test::TestPeer seeder("127.0.0.2");
  auto x = test::make_torrent(dir_.path() / "seed-x", "", {{"b.bin", 40'000}});
  auto y = test::make_torrent(dir_.path() / "seed-y", "", {{"b.bin", 30'000}});
  seeder.add(x, x.root, true);
  seeder.add(y, y.root, true);
  EngineOptions o = default_engine_options();
  o.peers = {{"127.0.0.2", static_cast<std::uint16_t>(seeder.session().listen_port())}};
  auto download = make_torrent_download(quick());
  for (const bool together : {true, false}) {
    SCOPED_TRACE(together ? "together" : "one after the other");
    const fs::path target = dir_.path() / (together ? "together" : "after");
    std::optional<Result<fs::path>> rx, ry;
    std::thread first(
        [&] { rx = download(std::nullopt, x.magnet, target, o, CancellationToken(), nullptr); });
    if (!together) first.join();
    std::thread second(
        [&] { ry = download(std::nullopt, y.magnet, target, o, CancellationToken(), nullptr); });
    if (together) first.join();
    second.join();
    ASSERT_TRUE(rx && *rx) << chain_text(rx->error());
    ASSERT_TRUE(ry && *ry) << chain_text(ry->error());
    EXPECT_NE(**rx, **ry);
    if (!together) {
      EXPECT_EQ(**ry, target / "b (1).bin");
    }
    EXPECT_TRUE(test::read_all(**rx) == test::swarm_file_content("b.bin", 40'000));
    EXPECT_TRUE(test::read_all(**ry) == test::swarm_file_content("b.bin", 30'000));
    EXPECT_TRUE(test::eventually([&] { return !engine_holds(x.info_hash) && !engine_holds(y.info_hash); }));
  }
}

// A torrent seeding from one name is not taken over by a job that claimed another name in the same
// folder (a download without a record of the first's file): the job would end with its own file
// still empty.
TEST_F(TorrentDownload, ASeedingTorrentAtAnotherNameIsNotTakenOver) {
  TorrentSettings s = get_torrent_settings();
  s.seed_ratio = 5;
  set_torrent_settings(s);
  test::TestPeer seeder("127.0.0.2");
  auto t = test::make_torrent(dir_.path() / "seed", "", {{"kept.bin", 40'000}});
  seeder.add(t, t.root, true);
  EngineOptions o = default_engine_options();
  o.peers = {{"127.0.0.2", static_cast<std::uint16_t>(seeder.session().listen_port())}};
  const fs::path target = dir_.path() / "dl";
  auto download = make_torrent_download(quick());
  o.owned = std::make_shared<OwnedFiles>(store_, 1);
  auto first = download(std::nullopt, t.magnet, target, o, CancellationToken(), nullptr);
  ASSERT_TRUE(first) << chain_text(first.error());
  EXPECT_TRUE(engine_holds(t.info_hash));  // seeding

  o.owned = OwnedFiles::transient();
  auto second = download(std::nullopt, t.magnet, target, o, CancellationToken(), nullptr);
  ASSERT_TRUE(second) << chain_text(second.error());
  EXPECT_EQ(*second, target / "kept (1).bin");
  EXPECT_TRUE(test::read_all(*second) == test::swarm_file_content("kept.bin", 40'000));
  EXPECT_TRUE(test::read_all(*first) == test::swarm_file_content("kept.bin", 40'000));
  forget_torrent_download(*o.owned, true);
  EXPECT_FALSE(engine_holds(t.info_hash));
}

// Links inside a torrent point where their targets went on disk, always inside the torrent's folder.
TEST_F(TorrentDownload, LinksPointAtTheirTargetsInsideTheFolder) {
  test::TestPeer seeder("127.0.0.2");
  auto t = test::make_torrent(dir_.path() / "seed", "syml", test::files_with_links(), true);
  seeder.add(t, t.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  auto r = make_torrent_download(quick())(std::nullopt, t.magnet, dir_.path() / "dl", default_engine_options(),
                                          CancellationToken(), nullptr);
  ASSERT_TRUE(r) << chain_text(r.error());
  struct Case {
    std::string link;
    std::string target;  // empty: no link there
  };
  const std::vector<Case> cases = {{"rel_link", "real.txt"}, {"sub/up_link", "../real.txt"}, {"dir_link", "sub"},
                                   {"ab_link", "a_b.txt"},   {"out_link", ""},       {"abs_link", ""}};
  const fs::path folder = fs::canonical(*r);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    const fs::path at = *r / c.link;
    if (c.target.empty()) {
      EXPECT_FALSE(fs::exists(fs::symlink_status(at)));
      continue;
    }
    ASSERT_TRUE(fs::is_symlink(at));
    EXPECT_EQ(fs::read_symlink(at), fs::path(c.target));
    const fs::path resolved = fs::canonical(at);
    EXPECT_EQ(resolved.lexically_relative(folder).begin()->string() == "..", false) << resolved;
  }
  EXPECT_TRUE(test::read_all(*r / "rel_link") == test::swarm_file_content("real.txt", 100));
  EXPECT_TRUE(test::read_all(*r / "dir_link" / "o.txt") == test::swarm_file_content("sub/o.txt", 50));
}

// A torrent's links are the download's own by its record, as its files are: "Remove with files"
// takes them too, and then the emptied folders; a link the user put in place of one stays.
TEST_F(TorrentDownload, TheLinksMadeGoWithTheFilesAndTheUsersStay) {
  test::TestPeer seeder("127.0.0.2");
  auto t = test::make_torrent(dir_.path() / "seed", "syml", test::files_with_links(), true);
  seeder.add(t, t.root, true);
  for (const bool users_link : {false, true}) {
    SCOPED_TRACE(users_link ? "the user's link in place of one" : "the torrent's links only");
    EngineOptions o = recorded(users_link ? 2 : 1);
    o.peers = {{"127.0.0.2", static_cast<std::uint16_t>(seeder.session().listen_port())}};
    const fs::path target = dir_.path() / (users_link ? "dl-users" : "dl");
    auto r = make_torrent_download(quick())(std::nullopt, t.magnet, target, o, CancellationToken(), nullptr);
    ASSERT_TRUE(r) << chain_text(r.error());
    if (users_link) {
      fs::create_symlink("o.txt", *r / "sub" / "users-link");
      fs::rename(*r / "sub" / "users-link", *r / "sub" / "up_link");
    }
    forget_torrent_download(*o.owned, true);
    if (users_link) {
      EXPECT_EQ(test::tree_of(target), (std::map<std::string, std::string>{
                                           {"syml", "/"}, {"syml/sub", "/"}, {"syml/sub/up_link", "-> o.txt"}}));
    } else {
      EXPECT_TRUE(test::tree_of(target).empty()) << "left " << test::tree_of(target).begin()->first;
    }
  }
}

// The torrent's folder, or a folder inside it, replaced by a link to the user's folder once its
// files are there and before its links are made: nothing is made in the user's folder, and the
// download does not end with a folder that is not the one it wrote into.
TEST_F(TorrentDownload, AFolderSwappedForALinkBeforeTheLinksAreMade) {
  test::TestPeer seeder("127.0.0.2");
  auto t = test::make_torrent(dir_.path() / "seed", "syml", test::files_with_links(), true);
  seeder.add(t, t.root, true);
  struct Case {
    const char* what;
    std::string swapped;  // below the download folder
    std::string made_in;  // where the torrent's link stands afterwards, below the download folder
  };
  const std::vector<Case> cases = {{"the torrent's folder", "syml", "syml-moved/rel_link"},
                                   {"a folder inside it", "syml/sub", ""}};
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = dir_.path() / fmt::format("dl{}", n);
    const fs::path users = dir_.path() / fmt::format("users{}", n++);
    fs::create_directories(users / "sub");
    std::ofstream(users / "notes.txt") << "the user's notes";
    const auto before = test::tree_of(users);
    bool swapped = false;
    test_hooks::at = [&](const char* moment, int, const std::string&) {
      if (std::string(moment) != "links" || swapped) return;
      const fs::path at = target / c.swapped;
      fs::rename(at, at.string() + "-moved");
      fs::create_symlink(users, at);
      swapped = true;
    };
    EngineOptions o = default_engine_options();
    o.peers = {{"127.0.0.2", static_cast<std::uint16_t>(seeder.session().listen_port())}};
    auto r = make_torrent_download(quick())(std::nullopt, t.magnet, target, o, CancellationToken(), nullptr);
    test_hooks::at = nullptr;
    ASSERT_TRUE(swapped);
    EXPECT_EQ(test::tree_of(users), before) << "the user's folder is as it was";
    EXPECT_FALSE(r) << "ended with " << *r;
    if (!c.made_in.empty()) {
      EXPECT_TRUE(fs::is_symlink(target / c.made_in));
    }
  }
}

// A torrent still seeding from one folder, added again into another: the new job's file is where
// its result says, not only in the old folder.
TEST_F(TorrentDownload, AddedAgainIntoAnotherFolderWhileSeeding) {
  TorrentSettings s = get_torrent_settings();
  s.seed_ratio = 1000;
  set_torrent_settings(s);
  test::TestPeer seeder("127.0.0.2");
  auto t = test::make_torrent(dir_.path() / "seed", "", {{"again.bin", 40'000}});
  seeder.add(t, t.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  auto download = make_torrent_download(quick());
  auto first = download(std::nullopt, t.magnet, dir_.path() / "one", default_engine_options(), CancellationToken(),
                        nullptr);
  ASSERT_TRUE(first) << chain_text(first.error());
  ASSERT_TRUE(engine_holds(t.info_hash));  // seeding
  auto second = download(std::nullopt, t.magnet, dir_.path() / "two", default_engine_options(), CancellationToken(),
                         nullptr);
  ASSERT_TRUE(second) << chain_text(second.error());
  EXPECT_EQ(*second, dir_.path() / "two" / "again.bin");
  EXPECT_EQ(test::read_all(*second), test::swarm_file_content("again.bin", 40'000));
  EXPECT_EQ(test::read_all(*first), test::swarm_file_content("again.bin", 40'000));
}

// The same torrent under two links, added into two folders while the first still downloads: the
// second job waits for the first instead of taking its torrent away, then fetches its own copy.
TEST_F(TorrentDownload, TheSameTorrentUnderTwoLinksIntoTwoFolders) {
  test::TestPeer seeder("127.0.0.2", 128 * 1024);
  auto t = test::make_torrent(dir_.path() / "seed", "", {{"twice.bin", 512 * 1024}});
  seeder.add(t, t.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  const fs::path file = dir_.path() / "twice.torrent";
  const fs::path copy = dir_.path() / "copy of twice.torrent";
  for (const auto& p : {file, copy})
    std::ofstream(p, std::ios::binary).write(t.bytes.data(), static_cast<std::streamsize>(t.bytes.size()));
  struct Case {
    std::string first;
    std::string second;
  };
  const std::vector<Case> cases = {{file.string(), copy.string()}, {file.string(), t.magnet}, {t.magnet, file.string()}};
  auto download = make_torrent_download(quick());
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first + " then " + c.second);
    lt::settings_pack slow;
    slow.set_int(lt::settings_pack::upload_rate_limit, 128 * 1024);
    seeder.session().apply_settings(slow);
    const fs::path a = dir_.path() / ("a" + std::to_string(k));
    const fs::path b = dir_.path() / ("b" + std::to_string(k++));
    auto [tx1, rx1] = make_job_status_channel();
    auto [tx2, rx2] = make_job_status_channel();
    std::optional<Result<fs::path>> r1, r2;
    std::thread first([&, &tx1 = tx1] {
      r1 = download(std::nullopt, c.first, a, default_engine_options(), CancellationToken(), &tx1);
    });
    ASSERT_TRUE(test::eventually([&] { return rx1.borrow().downloaded > 0; }, 30s));
    std::thread second([&, &tx2 = tx2] {
      r2 = download(std::nullopt, c.second, b, default_engine_options(), CancellationToken(), &tx2);
    });
    // The second job has its list and adds now; the rest may go at full speed.
    ASSERT_TRUE(test::eventually([&] { return rx2.borrow().stage == JobStage::Downloading; }, 30s));
    lt::settings_pack fast;
    fast.set_int(lt::settings_pack::upload_rate_limit, 0);
    seeder.session().apply_settings(fast);
    first.join();
    second.join();
    ASSERT_TRUE(r1 && *r1) << (r1 ? chain_text(r1->error()) : "");
    ASSERT_TRUE(r2 && *r2) << (r2 ? chain_text(r2->error()) : "");
    EXPECT_EQ(**r1, a / "twice.bin");
    EXPECT_EQ(**r2, b / "twice.bin");
    EXPECT_TRUE(test::read_all(**r1) == test::swarm_file_content("twice.bin", 512 * 1024));
    EXPECT_TRUE(test::read_all(**r2) == test::swarm_file_content("twice.bin", 512 * 1024));
    EXPECT_EQ(rx1.borrow().stage, JobStage::Done);
    EXPECT_EQ(rx2.borrow().stage, JobStage::Done);
    EXPECT_TRUE(test::eventually([&] { return !engine_holds(t.info_hash); }));
  }
}

TEST_F(TorrentDownload, OnlyTheNewestClaimRemoves) {
  auto t = test::make_torrent(dir_.path() / "seed", "", {{"claim.bin", 10'000}});
  auto engine = start_torrent_engine();
  ASSERT_TRUE(engine);
  TorrentAddRequest req;
  req.torrent_file = t.bytes;
  req.files = {0};
  req.save_path = dir_.path() / "claim";
  auto older = (*engine)->add(req, CancellationToken());
  ASSERT_TRUE(older) << chain_text(older.error());
  // The older job is done and leaves its torrent seeding; a newer job of the same torrent, folder
  // and files takes it over.
  EXPECT_TRUE((*engine)->release(*older));
  auto newer = (*engine)->add(req, CancellationToken());
  ASSERT_TRUE(newer);
  EXPECT_NE(older->generation, newer->generation);
  // A seeding task of the older job ends without taking the torrent from the newer one.
  seed_until_ratio(*engine, *older, 1e-9, 10ms);
  EXPECT_FALSE((*engine)->remove(*older));
  EXPECT_FALSE((*engine)->release(*older));
  EXPECT_TRUE(engine_holds(t.info_hash));
  EXPECT_TRUE((*engine)->remove(*newer));
  EXPECT_TRUE(test::eventually([&] { return !engine_holds(t.info_hash); }));

  req.torrent_file = {'d', 'e'};
  auto bad = (*engine)->add(req, CancellationToken());
  ASSERT_FALSE(bad);
  EXPECT_EQ(outer_text(bad.error()), "could not start the torrent");
}

// A seeding torrent replaced by an add into another folder is gone for the older claim: its seeding
// task must not read the newer torrent's progress as its own.
TEST_F(TorrentDownload, AReplacedTorrentIsGoneForTheOlderClaim) {
  auto t = test::make_torrent(dir_.path() / "seed", "", {{"moved.bin", 10'000}});
  auto engine = start_torrent_engine();
  ASSERT_TRUE(engine);
  TorrentAddRequest req;
  req.torrent_file = t.bytes;
  req.files = {0};
  req.save_path = dir_.path() / "here";
  auto older = (*engine)->add(req, CancellationToken());
  ASSERT_TRUE(older) << chain_text(older.error());
  EXPECT_TRUE((*engine)->stats(*older));
  EXPECT_TRUE((*engine)->release(*older));
  req.save_path = dir_.path() / "there";
  auto newer = (*engine)->add(req, CancellationToken());
  ASSERT_TRUE(newer) << chain_text(newer.error());
  EXPECT_FALSE((*engine)->stats(*older));
  EXPECT_TRUE((*engine)->stats(*newer));
  EXPECT_TRUE((*engine)->remove(*newer));
}

TEST_F(TorrentDownload, AJobTakesOverAWaitingListQuery) {
  test::TestPeer seeder("127.0.0.2");
  auto t = test::make_torrent(dir_.path() / "seed", "pair", {{"l.bin", 30'000}, {"r.bin", 30'000}}, true);
  seeder.add(t, t.root, true);
  std::optional<Result<FetchedTorrent>> query;
  // No peers for the query: only the job's add can answer it.
  std::thread waiting([&] { query = fetch_torrent_info(t.magnet, default_engine_options(), 30s, CancellationToken()); });
  ASSERT_TRUE(test::eventually([&] { return engine_holds(t.info_hash); }));

  const fs::path local = dir_.path() / "pair.torrent";
  std::ofstream(local, std::ios::binary).write(t.bytes.data(), static_cast<std::streamsize>(t.bytes.size()));
  EngineOptions o = default_engine_options();
  o.peers = {{"127.0.0.2", static_cast<std::uint16_t>(seeder.session().listen_port())}};
  auto r = make_torrent_download(quick())(std::nullopt, local.string(), dir_.path() / "dl", o, CancellationToken(),
                                          nullptr);
  waiting.join();
  ASSERT_TRUE(r) << chain_text(r.error());
  EXPECT_EQ(test::read_all(*r / "r.bin"), test::swarm_file_content("r.bin", 30'000));
  ASSERT_TRUE(query && *query) << (query ? chain_text(query->error()) : "");
  EXPECT_EQ((*query)->info.name, "pair");
}

}  // namespace
}  // namespace kolv::core

namespace kolv::core {
namespace {

// A torrent added again while it seeds, or resumed after it left the engine, over a file that was
// cut and changed since: that file is no longer the one the torrent left (its size and time differ
// from the seal), so it is left as it stands and the torrent is fetched again under a free name;
// nothing is called done before the files were checked on disk.
TEST_F(TorrentDownload, ATorrentAddedAgainIsCheckedOnDisk) {
  test::TestPeer seeder("127.0.0.2");
  auto t = test::make_torrent(dir_.path() / "seed", "", {{"big.bin", 3'000'000}});
  seeder.add(t, t.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  auto download = make_torrent_download(quick());
  const std::string whole = test::swarm_file_content("big.bin", 3'000'000);
  for (const bool seeding : {true, false}) {
    SCOPED_TRACE(seeding ? "added again while it seeds" : "resumed after it left the engine");
    TorrentSettings s = get_torrent_settings();
    s.seed_ratio = seeding ? 1000 : 0;
    set_torrent_settings(s);
    const fs::path target = dir_.path() / (seeding ? "seeding" : "resumed");
    const EngineOptions first_options = recorded(seeding ? 1 : 3);
    auto first = download(std::nullopt, t.magnet, target, first_options, CancellationToken(), nullptr);
    ASSERT_TRUE(first) << chain_text(first.error());
    ASSERT_EQ(test::read_all(*first), whole);
    EXPECT_EQ(engine_holds(t.info_hash), seeding);
    fs::resize_file(*first, 2'000'000);
    {
      std::fstream f(*first, std::ios::in | std::ios::out | std::ios::binary);
      f.seekp(1'000'000);
      f.write("sixteen changed!", 16);
    }
    // The same torrent's magnet added into the folder (another download), or the first resumed.
    const EngineOptions again_options = seeding ? recorded(2) : first_options;
    auto again = download(std::nullopt, t.magnet, target, again_options, CancellationToken(), nullptr);
    ASSERT_TRUE(again) << chain_text(again.error());
    EXPECT_EQ(again->filename(), "big (1).bin");
    EXPECT_EQ(fs::file_size(*again), 3'000'000u);
    EXPECT_TRUE(test::read_all(*again) == whole) << "the file is not the torrent's";
    EXPECT_EQ(fs::file_size(*first), 2'000'000u) << "the changed file was written";
    // Removed as the list removes a download: its entries, then its record.
    for (const auto* o : {&again_options, &first_options}) {
      forget_torrent_download(*o->owned, false);
      (void)o->owned->forget_all();
    }
    EXPECT_TRUE(test::eventually([&] { return !engine_holds(t.info_hash); }));
  }
}

// A torrent of several files added again into the folder where one of its files is whole, the others
// chosen now and made empty before the add: its files are checked on disk beside those empty ones,
// and every chosen file comes.
TEST_F(TorrentDownload, AddedAgainWithMoreFilesBesideAWholeOne) {
  test::TestPeer seeder("127.0.0.2");
  const std::vector<test::SwarmFile> files = {{"a.bin", 1'000'000}, {"sub/b.bin", 1'000'000}, {"c.bin", 1'000'000}};
  auto t = test::make_torrent(dir_.path() / "seed", "trio", files, true);
  seeder.add(t, t.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  auto download = make_torrent_download(quick());
  struct Case {
    const char* what;
    std::int64_t first;
    std::int64_t again;  // the download that adds it again
  };
  const Case cases[] = {{"by another download", 1, 2}, {"by the same download", 3, 3}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path target = dir_.path() / fmt::format("dl{}", c.first);
    EngineOptions one = recorded(c.first);
    one.files = std::vector<std::uint64_t>{0};
    auto first = download(std::nullopt, t.magnet, target, one, CancellationToken(), nullptr);
    ASSERT_TRUE(first) << chain_text(first.error());
    ASSERT_TRUE(test::read_all(*first / "a.bin") == test::swarm_file_content("a.bin", 1'000'000));
    EXPECT_TRUE(test::eventually([&] { return !engine_holds(t.info_hash); }));

    auto again = download(std::nullopt, t.magnet, target, recorded(c.again), CancellationToken(), nullptr);
    ASSERT_TRUE(again) << chain_text(again.error());
    EXPECT_EQ(*again, *first);
    for (const auto& f : files)
      EXPECT_TRUE(test::read_all(*again / f.path) == test::swarm_file_content(f.path, f.size)) << f.path;
    EXPECT_TRUE(test::eventually([&] { return !engine_holds(t.info_hash); }));
  }
}

// The user's own file moved over one of the torrent's files while it downloads: the torrent's bytes
// go to the file it replaced, so the download does not end complete; run again, it fetches that
// file anew beside the user's.
TEST_F(TorrentDownload, AFileMovedOverOneOfItsFilesIsNotCalledComplete) {
  test::TestPeer seeder("127.0.0.2", 256 * 1024);
  struct Case {
    std::string name;  // empty: a single file
    std::vector<test::SwarmFile> files;
    std::string replaced;  // below the download folder
    std::string again;     // where the file is fetched anew
  };
  const std::vector<Case> cases = {
      {"", {{"solo.bin", 900'000}}, "solo.bin", "solo (1).bin"},
      {"Pack", {{"a.bin", 300'000}, {"b.bin", 300'000}, {"c.bin", 300'000}}, "Pack/c.bin", "Pack/c (1).bin"},
  };
  const std::string mine(500'000, 'm');
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.replaced);
    auto t = test::make_torrent(dir_.path() / fmt::format("seed{}", n), c.name, c.files, true);
    seeder.add(t, t.root, true);
    setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
    const fs::path target = dir_.path() / fmt::format("dl{}", n);
    const EngineOptions o = recorded(10 + n++);
    auto download = make_torrent_download(quick());
    auto [tx, rx] = make_job_status_channel();
    std::optional<Result<fs::path>> r;
    std::thread job([&, &tx = tx] { r = download(std::nullopt, t.magnet, target, o, CancellationToken(), &tx); });
    ASSERT_TRUE(test::eventually([&] { return rx.borrow().downloaded >= 150'000; }, 30s));
    std::ofstream(target / "mine.bin", std::ios::binary) << mine;
    fs::rename(target / "mine.bin", target / c.replaced);
    job.join();
    ASSERT_TRUE(r && !*r) << "ended complete";
    // The engine's next write to it fails, or the check at the end finds it: either names it.
    EXPECT_NE(chain_text(r->error()).find((target / c.replaced).string()), std::string::npos)
        << chain_text(r->error());
    EXPECT_NE(rx.borrow().stage, JobStage::Done);

    auto again = download(std::nullopt, t.magnet, target, o, CancellationToken(), nullptr);
    ASSERT_TRUE(again) << chain_text(again.error());
    const auto& last = c.files.back();
    EXPECT_TRUE(test::read_all(target / c.again) == test::swarm_file_content(last.path, last.size));
    EXPECT_TRUE(test::eventually([&] { return !engine_holds(t.info_hash); }));
  }
}

// Removing a download of some of a torrent's files, with its files or without, takes the engine's
// part file, which holds the pieces shared with files not chosen.
TEST_F(TorrentDownload, RemovingWithoutFilesTakesThePartFile) {
  test::TestPeer seeder("127.0.0.2");
  auto t = test::make_torrent(dir_.path() / "seed", "pair", {{"one.bin", 50'000}, {"two.bin", 30'000}}, true);
  seeder.add(t, t.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  EngineOptions o = recorded(1);
  o.files = std::vector<std::uint64_t>{1};  // two.bin
  auto r = make_torrent_download(quick())(std::nullopt, t.magnet, dir_.path() / "dl", o, CancellationToken(), nullptr);
  ASSERT_TRUE(r) << chain_text(r.error());
  const fs::path part = *r / ("." + t.info_hash + ".parts");
  ASSERT_TRUE(fs::exists(part));
  EXPECT_TRUE(forget_torrent_download(*o.owned, false));
  EXPECT_FALSE(fs::exists(part));
  EXPECT_TRUE(test::read_all(*r / "two.bin") == test::swarm_file_content("two.bin", 30'000));
}

// Entries that are not the download's at its top entry's name or at an old claim's name, for a
// single file and a folder: the download writes elsewhere, and removing it with its files takes
// its own and leaves them as they were.
TEST_F(TorrentDownload, ForeignEntriesAtItsNamesAreLeftAlone) {
  test::TestPeer seeder("127.0.0.2");
  auto single = test::make_torrent(dir_.path() / "seed-s", "", {{"solo.bin", 40'000}});
  auto multi = test::make_torrent(dir_.path() / "seed-m", "duo", {{"x.bin", 30'000}, {"y.bin", 20'000}}, true);
  seeder.add(single, single.root, true);
  seeder.add(multi, multi.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  auto download = make_torrent_download(quick());
  int n = 0;
  for (const auto& kind : test::foreign_entries()) {
    for (const bool folder : {false, true}) {
      for (const bool claim_name : {false, true}) {
        SCOPED_TRACE(std::string(kind.what) + (claim_name ? " at an old claim's name" : " at the top entry") +
                     (folder ? ", a folder" : ", a single file"));
        const auto& t = folder ? multi : single;
        const fs::path target = dir_.path() / fmt::format("dl{}", n);
        const fs::path outside = dir_.path() / fmt::format("out{}", n);
        fs::create_directories(target);
        fs::create_directories(outside);
        const std::string part = *torrent_part_file_name(t.bytes);  // ".<hash>.parts"
        const fs::path at =
            target / (claim_name ? part.substr(0, part.size() - 6) + ".kolvtorrent" : folder ? "duo" : "solo.bin");
        kind.make(at, outside);
        EngineOptions o = recorded(100 + n++);
        auto r = download(std::nullopt, t.magnet, target, o, CancellationToken(), nullptr);
        ASSERT_TRUE(r) << chain_text(r.error());
        EXPECT_NE(*r, at);
        if (folder) {
          EXPECT_TRUE(test::read_all(*r / "x.bin") == test::swarm_file_content("x.bin", 30'000));
        } else {
          EXPECT_TRUE(test::read_all(*r) == test::swarm_file_content("solo.bin", 40'000));
        }
        EXPECT_TRUE(kind.intact(at, outside));
        EXPECT_TRUE(forget_torrent_download(*o.owned, true));
        EXPECT_FALSE(fs::exists(*r));
        EXPECT_TRUE(kind.intact(at, outside));
        EXPECT_TRUE(test::eventually([&] { return !engine_holds(t.info_hash); }));
      }
    }
  }
}

}  // namespace
}  // namespace kolv::core
