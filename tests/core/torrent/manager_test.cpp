// A magnet link added through the command table downloads to the end with the real dispatcher, and
// the Add dialog's file list comes from the same engine.
#include <gtest/gtest.h>

#include <fstream>

#include "core/smart.hpp"
#include "core/torrent/download.hpp"
#include "core/torrent/metadata.hpp"
#include "tests/app/manager_fixture.hpp"
#include "tests/app/shell_fixture.hpp"
#include "tests/core/torrent/swarm.hpp"

namespace kolv::test {
namespace {

class TorrentThroughCommands : public ShellTest {
 protected:
  void TearDown() override {
    ShellTest::TearDown();
    unsetenv("KOLV_TORRENT_PEERS");
  }
};

TEST_F(TorrentThroughCommands, MagnetCompletes) {
  TestPeer seeder("127.0.0.2");
  auto t = make_torrent(root_.path() / "seed", "album", {{"one.flac", 40'000}, {"two.flac", 25'000}});
  seeder.add(t, t.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  engine_ = core::smart_download;
  auto m = open();

  auto listed = call("torrent_files", json{{"url", " " + t.magnet + " "}}.dump());
  ASSERT_TRUE(listed) << listed.error();
  auto info = json::parse(*listed);
  EXPECT_EQ(info["name"], "album");
  ASSERT_EQ(info["files"].size(), 2u);
  const auto second = info["files"][1]["index"].get<std::uint64_t>();

  const fs::path target = root_.path() / "downloads";
  auto added = call("add_download", json{{"url", t.magnet},
                                         {"dir", target.string()},
                                         {"options", {{"files", {second}}}},
                                         {"start", true}}
                                        .dump());
  ASSERT_TRUE(added) << added.error();
  ASSERT_TRUE(wait_until(
      [&] {
        auto list = m->list_downloads();
        return !list.empty() && list[0].status == app::DownloadStatus::Completed;
      },
      60s));
  auto record = m->list_downloads().at(0);
  EXPECT_EQ(record.final_path, (target / "album").string());
  EXPECT_EQ(read_all(target / "album" / "two.flac"), swarm_file_content("two.flac", 25'000));
  EXPECT_FALSE(fs::exists(target / "album" / "one.flac"));
}

// A download seeding after it finished, removed with its files, leaves the engine first: added
// again it downloads anew instead of ending at once with no file.
TEST_F(TorrentThroughCommands, RemovedWithFilesWhileSeedingThenAddedAgain) {
  TestPeer seeder("127.0.0.2");
  engine_ = core::smart_download;
  auto m = open();
  core::TorrentSettings seeding = core::get_torrent_settings();
  seeding.seed_ratio = 5;
  core::set_torrent_settings(seeding);
  struct Case {
    std::string name;  // empty: a single file
    std::vector<SwarmFile> files;
    std::string entry;
  };
  const std::vector<Case> cases = {{"", {{"tune.bin", 40'000}}, "tune.bin"},
                                   {"disc", {{"a.bin", 30'000}, {"b/c.bin", 20'000}}, "disc"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    // v1 only, as most torrent tests here; hybrid torrents have a benchmark of their own.
    auto t = make_torrent(root_.path() / "seed" / c.entry, c.name, c.files, true);
    seeder.add(t, t.root, true);
    setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
    const fs::path target = root_.path() / "downloads";
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(round);
      auto id = m->add_download(t.magnet, target.string(), std::nullopt, {}, true);
      ASSERT_TRUE(id) << chain_text(id.error());
      ASSERT_TRUE(wait_until(
          [&] {
            auto r = m->find_download(*id);
            return r && r->status == app::DownloadStatus::Completed;
          },
          60s))
          << [&] {
               auto r = m->find_download(*id);
               return r ? std::string(app::status_name(r->status)) + " " + r->error.value_or("") : "gone";
             }();
      for (const auto& f : c.files) {
        const fs::path at = c.name.empty() ? target / f.path : target / c.name / f.path;
        EXPECT_TRUE(read_all(at) == swarm_file_content(f.path, f.size)) << at;
      }
      EXPECT_TRUE(engine_holds(t.info_hash));  // seeding
      m->remove_downloads({*id}, true);
      EXPECT_FALSE(fs::exists(target / c.entry));
      EXPECT_FALSE(engine_holds(t.info_hash));
    }
  }
  seeding.seed_ratio = 0;
  core::set_torrent_settings(seeding);
}

// Removed with its files while it downloads, or after a restart of the program (so nothing of this
// run knows the magnet link's files), a torrent download takes its files and folder with it.
TEST_F(TorrentThroughCommands, RemovedWithFilesMidDownloadOrAfterARestart) {
  TestPeer seeder("127.0.0.2", 64 * 1024);
  auto t = make_torrent(root_.path() / "seed", "slowpack", {{"a.bin", 1'500'000}, {"b/c.bin", 500'000}});
  seeder.add(t, t.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  engine_ = core::smart_download;
  auto m = open();
  for (const bool restart : {false, true}) {
    SCOPED_TRACE(restart ? "after a restart" : "while downloading");
    const fs::path target = root_.path() / (restart ? "restart" : "running");
    auto id = m->add_download(t.magnet, target.string(), std::nullopt, {}, true);
    ASSERT_TRUE(id) << chain_text(id.error());
    ASSERT_TRUE(wait_until(
        [&] {
          auto r = m->find_download(*id);
          return r && r->downloaded > 0;
        },
        60s));
    ASSERT_TRUE(fs::exists(target / "slowpack" / "a.bin") || fs::exists(target / "slowpack" / "b" / "c.bin"));
    if (restart) {
      m->pause_all();
      ASSERT_TRUE(m->wait_for_jobs(20s));
      std::weak_ptr<app::DownloadManager> gone = m;
      m.reset();
      m = open();
      ASSERT_TRUE(wait_until([&] { return gone.expired(); }));
      ASSERT_EQ(m->find_download(*id)->status, app::DownloadStatus::Paused);
    }
    m->remove_downloads({*id}, true);
    ASSERT_TRUE(wait_until([&] { return !m->find_download(*id); }, 20s));
    EXPECT_TRUE(wait_until([&] { return !fs::exists(target / "slowpack"); }));
    EXPECT_TRUE(fs::is_directory(target));
    EXPECT_FALSE(engine_holds(t.info_hash));
  }
}

// A torrent download stored without a record of what it made (a row from before records were
// kept) has made nothing it can prove: its folder may hold the user's files under the torrent's
// names, so removing it with its files deletes nothing there, whatever its link lists.
TEST(TorrentRemoval, WithoutARecordNothingInItsFolderGoes) {
  TempDir base("kolv-torrent-rm");
  const fs::path dl = base.path() / "dl";
  auto t = make_torrent(base.path() / "made", "pack", {{"a/b.bin", 10}, {"a/deep/c.bin", 10}, {"d.bin", 10}});
  const fs::path link = base.path() / "pack.torrent";
  std::ofstream(link, std::ios::binary).write(t.bytes.data(), static_cast<std::streamsize>(t.bytes.size()));
  const fs::path folder = dl / "Pack";
  const std::vector<std::string> files = {"a/b.bin", "a/deep/c.bin", "d.bin", "a/mine.txt", "notes.txt"};
  for (const auto& f : files) {
    fs::create_directories((folder / f).parent_path());
    std::ofstream(folder / f) << "x";
  }
  for (const std::string& url : {link.string(), t.magnet}) {
    SCOPED_TRACE(url);
    app::DownloadRecord r;
    r.url = url;
    r.dir = dl.string();
    r.category = app::kCategoryTorrent;
    r.file_name = "Pack";
    r.final_path = folder.string();
    core::OwnedFiles nothing(core::MadeStore::in_memory(), 1);
    app::remove_side_files(r, true, &nothing);
    for (const auto& kept : files) EXPECT_TRUE(fs::exists(folder / kept)) << kept;
  }
}

// A torrent is a download on the default network like any other: its received bytes count in that
// network's month, a spent cap keeps a new torrent from starting, and a cap met midway stops it
// with the cap's error.
class TorrentCaps : public ManagerTest {
 protected:
  void TearDown() override {
    ManagerTest::TearDown();
    unsetenv("KOLV_TORRENT_PEERS");
  }
  app::ManagerOptions torrent_options() {
    app::ManagerOptions o = options();
    core::TorrentTiming timing;
    timing.monitor_tick = 50ms;
    o.download = core::make_torrent_download(timing);
    o.networks.default_network_name = [] { return std::optional<std::string>("Loopback"); };
    return o;
  }
  bool settled(std::int64_t id) {
    const auto s = status(id);
    return s != app::DownloadStatus::Queued && s != app::DownloadStatus::Downloading;
  }
};

TEST_F(TorrentCaps, ATorrentCountsAgainstTheDefaultNetworkAndStopsAtItsCap) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  // 4 MiB/s from the seeder: the 12 MiB torrent meets a 2 MB cap long before its end.
  TestPeer seeder("127.0.0.2", 4 * kMiB);
  auto whole = make_torrent(root.path() / "seed", "", {{"whole.bin", 3 * kMiB}}, false, 256 * 1024);
  auto later = make_torrent(root.path() / "seed", "", {{"later.bin", 3 * kMiB}}, false, 256 * 1024);
  auto big = make_torrent(root.path() / "seed", "", {{"big.bin", 12 * kMiB}}, false, 256 * 1024);
  for (const auto* t : {&whole, &later, &big}) seeder.add(*t, t->root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  write_settings_file([](app::Settings& s) { s.data_caps = {{"Loopback", 2}}; });
  open(torrent_options());
  auto used = [&] { return manager->usage().usage_bytes("Loopback"); };
  auto set_cap = [&](std::uint64_t mb) {
    app::Settings s = manager->settings_snapshot();
    s.data_caps = {{"Loopback", mb}};
    ASSERT_TRUE(manager->save_settings(s));
  };

  set_cap(100);
  const auto first = add(whole.magnet);
  ASSERT_TRUE(eventually([&] { return settled(first); }, 60s));
  ASSERT_EQ(status(first), app::DownloadStatus::Completed) << record(first)->error.value_or("");
  EXPECT_GE(used(), 3 * kMiB);
  EXPECT_LE(used(), 3 * kMiB + 256 * 1024);

  // The month's usage is past a cap of 2 MB: the next torrent does not start.
  set_cap(2);
  const auto second = add(later.magnet);
  ASSERT_TRUE(eventually([&] { return settled(second); }, 60s));
  EXPECT_EQ(status(second), app::DownloadStatus::Paused);
  EXPECT_EQ(record(second)->error, "monthly data limit reached: Loopback");
  EXPECT_FALSE(fs::exists(download_dir / "later.bin"));

  // With the usage reset, a torrent stops once it has received the 2 MB.
  manager->usage().reset_network_usage("Loopback");
  events->clear();
  const auto third = add(big.magnet);
  ASSERT_TRUE(eventually([&] { return settled(third); }, 60s));
  EXPECT_EQ(status(third), app::DownloadStatus::Paused);
  EXPECT_EQ(record(third)->error, "monthly data limit reached: Loopback");
  EXPECT_GE(used(), 2 * kMiB);
  EXPECT_LT(used(), 12 * kMiB);
  const auto notices = events->notices();
  EXPECT_FALSE(notices.empty());
  for (const auto& n : notices) EXPECT_EQ(n, "data_limit:Loopback");
}

}  // namespace
}  // namespace kolv::test
