// Torrent downloads on a drive that goes away and comes back (an ext4 image on a loop device,
// mounted again through another one), against real libtorrent peers on loopback.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <optional>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <libtorrent/settings_pack.hpp>

#include "core/owned.hpp"
#include "core/owned_hooks.hpp"
#include "core/torrent/claim.hpp"
#include "core/torrent/download.hpp"
#include "core/torrent/metadata.hpp"
#include "tests/core/torrent/swarm.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/held_folder.hpp"

namespace kolv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A single file (named `file`) or a folder, downloaded into the mount point itself or into a
// folder on the drive.
struct DriveCase {
  const char* what;
  std::string name;  // empty: a single file
  std::vector<test::SwarmFile> files;
  std::string below;  // the download folder below the mount point; empty: the mount point
};

std::vector<DriveCase> drive_cases(const char* file) {
  return {
      {"a file into the mount point", "", {{file, 120'000}}, ""},
      {"a folder into the mount point", "pack", {{"a.bin", 70'000}, {"b/c.bin", 50'000}}, ""},
      {"a file into a folder on the drive", "", {{file, 120'000}}, "Downloads"},
      {"a folder into a folder on the drive", "pack", {{"a.bin", 70'000}, {"b/c.bin", 50'000}}, "Downloads"},
  };
}

class TorrentDrive : public ::testing::Test {
 protected:
  void SetUp() override {
    unsetenv("KOLV_TORRENT_PEERS");
    if (auto why = test::Disk::unavailable(test::DiskKind::Ext4)) GTEST_SKIP() << *why;
  }
  // A download's options with its own record in the test's store, fetching from `peer`.
  EngineOptions recorded(std::int64_t id, test::TestPeer& peer) {
    EngineOptions o = default_engine_options();
    o.owned = std::make_shared<OwnedFiles>(store_, id);
    o.peers = {{"127.0.0.2", static_cast<std::uint16_t>(peer.session().listen_port())}};
    return o;
  }
  // The torrent as a local .torrent file: its file list needs no peer.
  fs::path torrent_file(const test::MadeTorrent& t, const std::string& name) {
    const fs::path at = dir_.path() / (name + ".torrent");
    std::ofstream(at, std::ios::binary).write(t.bytes.data(), static_cast<std::streamsize>(t.bytes.size()));
    return at;
  }
  static std::string disk_path(std::string name) {
    std::replace(name.begin(), name.end(), '\\', '/');
    return name;
  }
  test::TempDir dir_{"kolv-torrent-drive"};
  std::shared_ptr<MadeStore> store_ = MadeStore::in_memory();
};

// A download resumed while its drive is away, into the mount point itself (an empty folder of the
// system disk then) or into a folder on the drive: nothing is made there, it fails saying its
// folder is not there, its record stays, and with the drive back it goes on in its own entries.
TEST_F(TorrentDrive, ResumedWhileItsDriveIsAwayItMakesNothingAndWaits) {
  test::TestPeer seeder("127.0.0.2");
  const auto cases = drive_cases("away.bin");
  auto download = make_torrent_download(test::quick());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::Disk disk(test::DiskKind::Ext4);
    ASSERT_TRUE(disk.ok());
    const fs::path target = c.below.empty() ? disk.root() : disk.root() / c.below;
    auto t = test::make_torrent(dir_.path() / fmt::format("seed{}", n), c.name, c.files, true);
    seeder.add(t, t.root, true);
    const fs::path link = torrent_file(t, fmt::format("t{}", n));
    const EngineOptions o = recorded(++n, seeder);

    // What its first run claimed before the engine wrote a byte.
    auto info = torrent_info_from_file(t.bytes, std::nullopt);
    ASSERT_TRUE(info);
    std::vector<std::pair<std::uint64_t, std::string>> paths;
    std::set<std::uint64_t> all;
    for (const auto& f : info->files) {
      paths.emplace_back(f.index, disk_path(f.name));
      all.insert(f.index);
    }
    fs::create_directories(target);
    const bool several = paths.size() >= 2;
    auto first = claim_torrent_entry(*o.owned, test::download_folder_at(*o.owned, target), several ? info->name : paths.front().second, several, t.bytes,
                                     paths, all);
    ASSERT_TRUE(first) << chain_text(first.error());
    const fs::path top = first->top;

    ASSERT_TRUE(disk.unplug());
    auto away = download(std::nullopt, link.string(), target, o, CancellationToken(), nullptr);
    ASSERT_FALSE(away) << "downloaded to " << away->string();
    EXPECT_EQ(away.error().kind(), ErrorKind::FolderGone);
    EXPECT_EQ(chain_text(away.error()),
              fmt::format("the folder {} is not there (is its drive connected?)", target.string()));
    EXPECT_TRUE(fs::is_empty(disk.root())) << "made on the system disk under the mount point";
    auto kept = o.owned->entries();
    ASSERT_TRUE(kept);
    EXPECT_TRUE(std::any_of(kept->begin(), kept->end(), [&](const MadeEntry& e) { return e.path == top; }));

    ASSERT_TRUE(disk.plug_in_again());
    auto back = download(std::nullopt, link.string(), target, o, CancellationToken(), nullptr);
    ASSERT_TRUE(back) << chain_text(back.error());
    EXPECT_EQ(*back, top);
    for (const auto& f : c.files) {
      const fs::path at = several ? top / f.path : top;
      EXPECT_TRUE(test::read_all(at) == test::swarm_file_content(f.path, f.size)) << at;
    }
    EXPECT_TRUE(test::eventually([&] { return !test::engine_holds(t.info_hash); }));
  }
}

// A paused download stays in the engine, stopped, for its next run: meanwhile it holds nothing of
// its drive, which can be unmounted. Mounted again (through another device), the download resumed
// ends with every byte in its own files.
TEST_F(TorrentDrive, APausedDownloadLetsItsDriveBeUnmounted) {
  test::TestPeer seeder("127.0.0.2");
  auto seed_at = [&](int rate) {
    lt::settings_pack pack;
    pack.set_int(lt::settings_pack::upload_rate_limit, rate);
    seeder.session().apply_settings(pack);
  };
  struct Case {
    const char* what;
    std::string name;  // empty: a single file
    std::vector<test::SwarmFile> files;
    std::vector<std::uint64_t> chosen;  // empty: every file
    std::string top;
  };
  // The folder's last file is not chosen: it shares a piece with a chosen one, so the engine keeps
  // a part file there as well.
  const std::vector<Case> cases = {
      {"a file", "", {{"slow.bin", 768 * 1024}}, {}, "slow.bin"},
      {"a folder", "pack", {{"a.bin", 400'000}, {"b/c.bin", 300'000}, {"d.bin", 90'000}}, {0, 1}, "pack"},
  };
  auto download = make_torrent_download(test::quick());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::Disk disk(test::DiskKind::Ext4);
    ASSERT_TRUE(disk.ok());
    auto t = test::make_torrent(dir_.path() / fmt::format("seed{}", n), c.name, c.files, true);
    seeder.add(t, t.root, true);
    const fs::path link = torrent_file(t, fmt::format("t{}", n));
    EngineOptions o = recorded(++n, seeder);
    if (!c.chosen.empty()) o.files = c.chosen;
    seed_at(128 * 1024);

    CancellationToken cancel;
    auto [tx, rx] = make_job_status_channel();
    std::optional<Result<fs::path>> first;
    std::thread job([&, &tx = tx] { first = download(std::nullopt, link.string(), disk.root(), o, cancel, &tx); });
    ASSERT_TRUE(test::eventually([&] { return rx.borrow().downloaded > 0; }, 30s));
    cancel.cancel();
    job.join();
    ASSERT_TRUE(first && !*first);
    EXPECT_TRUE(is_cancelled_error(first->error()));
    EXPECT_TRUE(test::engine_holds(t.info_hash)) << "held for its next run";

    bool unmounted = false;
    for (int i = 0; i < 100 && !unmounted; ++i) {
      unmounted = disk.unplug();
      if (!unmounted) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(unmounted) << "the drive stayed busy";
    ASSERT_TRUE(disk.plug_in_again());

    seed_at(0);
    auto second = download(std::nullopt, link.string(), disk.root(), o, CancellationToken(), nullptr);
    ASSERT_TRUE(second) << chain_text(second.error());
    EXPECT_EQ(*second, disk.root() / c.top);
    for (std::size_t i = 0; i < c.files.size(); ++i) {
      const auto& f = c.files[i];
      const fs::path at = c.name.empty() ? *second : *second / f.path;
      const bool chosen = c.chosen.empty() || std::count(c.chosen.begin(), c.chosen.end(), i);
      if (chosen) {
        EXPECT_TRUE(test::read_all(at) == test::swarm_file_content(f.path, f.size)) << at;
      } else {
        EXPECT_FALSE(fs::exists(at)) << at;
      }
    }
    EXPECT_TRUE(test::eventually([&] { return !test::engine_holds(t.info_hash); }));
  }
}

// The kernel forgets an inode no descriptor holds when memory runs short; exfat-fuse then gives the
// file a new inode number at its next lookup. A torrent of more files than its disk access keeps
// open, on an exFAT drive, with the kernel's caches dropped as a file is closed mid-download or
// once every piece is there: it ends with every byte in the files it made, under their own names.
TEST_F(TorrentDrive, ItsFilesKeepTheirInodeNumbersWhileItRunsOnExfat) {
  if (auto why = test::Disk::unavailable(test::DiskKind::Exfat)) GTEST_SKIP() << *why;
  test::TestPeer seeder("127.0.0.2");
  struct Case {
    const char* what;
    const char* moment;
    int drops;  // how many times at most
  };
  const std::vector<Case> cases = {
      {"a file closed mid-download", "closed", 40},
      {"every piece there", "links", 1},
  };
  std::vector<test::SwarmFile> files;
  for (int i = 0; i < 24; ++i) files.emplace_back(fmt::format("f{:02}.bin", i), 40'000 + 1'000 * i);
  auto download = make_torrent_download(test::quick());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::Disk disk(test::DiskKind::Exfat);
    ASSERT_TRUE(disk.ok());
    auto t = test::make_torrent(dir_.path() / fmt::format("many{}", n), fmt::format("many{}", n), files, true);
    seeder.add(t, t.root, true);
    const fs::path link = torrent_file(t, fmt::format("many{}", n));
    const EngineOptions o = recorded(++n, seeder);
    const fs::path root = disk.root();
    int dropped = 0;
    test_hooks::at = [&](const char* moment, int, const std::string&) {
      if (std::string(moment) != c.moment || dropped >= c.drops) return;
      ++dropped;
      UniqueFd drive(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
      if (drive.get() >= 0) ::syncfs(drive.get());
      std::ofstream("/proc/sys/vm/drop_caches") << "2\n";
    };
    auto got = download(std::nullopt, link.string(), root, o, CancellationToken(), nullptr);
    test_hooks::at = nullptr;
    EXPECT_GT(dropped, 0) << "the caches were never dropped";
    if (!got) {
      ADD_FAILURE() << chain_text(got.error());
      continue;
    }
    EXPECT_EQ(*got, root / fmt::format("many{}", n - 1));
    for (const auto& f : files)
      EXPECT_TRUE(test::read_all(*got / f.path) == test::swarm_file_content(f.path, f.size)) << f.path;
    EXPECT_TRUE(test::eventually([&] { return !test::engine_holds(t.info_hash); }));
  }
}

// A magnet download stopped before its file list came wrote nothing, yet its folder is the one it
// was started in: resumed while that folder's drive is away (the mount point itself, an empty
// folder of the system disk then, or a folder on the drive), it makes nothing there, fails saying
// its folder is not there, and with the drive back it downloads into the drive.
TEST_F(TorrentDrive, AMagnetStoppedBeforeItsFileListWaitsForItsDrive) {
  test::TestPeer seeder("127.0.0.2");
  const auto cases = drive_cases("early.bin");
  auto download = make_torrent_download(test::quick());
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::Disk disk(test::DiskKind::Ext4);
    ASSERT_TRUE(disk.ok());
    const fs::path target = c.below.empty() ? disk.root() : disk.root() / c.below;
    fs::create_directories(target);
    auto t = test::make_torrent(dir_.path() / fmt::format("seed{}", n), c.name, c.files, true);
    seeder.add(t, t.root, true);
    const EngineOptions o = recorded(++n, seeder);

    // Its first run finds no peer to give it the file list and is stopped meanwhile.
    EngineOptions nobody = o;
    nobody.peers = {{"127.0.0.2", 9}};
    CancellationToken cancel;
    auto [tx, rx] = make_job_status_channel();
    std::optional<Result<fs::path>> first;
    std::thread job([&, &tx = tx] { first = download(std::nullopt, t.magnet, target, nobody, cancel, &tx); });
    ASSERT_TRUE(test::eventually([&] { return rx.borrow().note == std::optional<std::string>("no_peers"); }, 30s));
    cancel.cancel();
    job.join();
    ASSERT_TRUE(first && !*first);
    ASSERT_TRUE(is_cancelled_error(first->error())) << chain_text(first->error());

    ASSERT_TRUE(disk.unplug());
    auto away = download(std::nullopt, t.magnet, target, o, CancellationToken(), nullptr);
    ASSERT_FALSE(away) << "downloaded to " << away->string();
    EXPECT_EQ(away.error().kind(), ErrorKind::FolderGone);
    EXPECT_EQ(chain_text(away.error()),
              fmt::format("the folder {} is not there (is its drive connected?)", target.string()));
    EXPECT_TRUE(fs::is_empty(disk.root())) << "made on the system disk under the mount point";
    EXPECT_TRUE(test::eventually([&] { return !test::engine_holds(t.info_hash); }));
    std::error_code ec;
    fs::remove_all(disk.root(), ec);  // what the run left on the system disk stays out of the next
    fs::create_directories(disk.root());

    ASSERT_TRUE(disk.plug_in_again());
    auto back = download(std::nullopt, t.magnet, target, o, CancellationToken(), nullptr);
    ASSERT_TRUE(back) << chain_text(back.error());
    const fs::path top = target / (c.name.empty() ? c.files.front().path : c.name);
    EXPECT_EQ(*back, top);
    for (const auto& f : c.files) {
      const fs::path at = c.name.empty() ? top : top / f.path;
      EXPECT_TRUE(test::read_all(at) == test::swarm_file_content(f.path, f.size)) << at;
    }
    EXPECT_TRUE(test::eventually([&] { return !test::engine_holds(t.info_hash); }));
  }
}

}  // namespace
}  // namespace kolv::core
