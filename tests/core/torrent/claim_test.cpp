// What a torrent download claims in its folder, without a peer: the names it takes, what a later
// run and another download of the torrent use again, and what a removal deletes, with entries that
// are not the download's own standing at each of its names.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <thread>
#include <optional>

#include <fmt/core.h>

#include "core/owned.hpp"
#include "core/torrent/claim.hpp"
#include "core/torrent/disk_io.hpp"
#include "core/torrent/download.hpp"
#include "core/torrent/engine.hpp"
#include "tests/core/torrent/swarm.hpp"
#include "tests/support/foreign_entries.hpp"
#include "tests/support/moments.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/sync_count.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/held_folder.hpp"

namespace kolv::core {
namespace {

namespace fs = std::filesystem;

class TorrentClaims : public ::testing::Test {
 protected:
  void SetUp() override {
    multi_ = test::make_torrent(dir_.path() / "seed-multi", "pack", {{"a.bin", 1'000}, {"b.bin", 1'000}});
    single_ = test::make_torrent(dir_.path() / "seed-single", "", {{"one.bin", 1'000}});
  }
  Result<TorrentClaim> claim(OwnedFiles& owned, const fs::path& target, bool folder,
                             const std::set<std::uint64_t>& chosen = {0}) {
    fs::create_directories(target);
    if (folder) return claim_torrent_entry(owned, test::download_folder_at(owned, target), "pack", true, multi_.bytes, {{0, "a.bin"}, {1, "b.bin"}}, chosen);
    return claim_torrent_entry(owned, test::download_folder_at(owned, target), "one.bin", false, single_.bytes, {{0, "one.bin"}}, {0});
  }
  test::TempDir dir_{"kolv-torrent-claim"};
  test::MadeTorrent multi_;
  test::MadeTorrent single_;
};

TEST_F(TorrentClaims, TheNameADownloadTakes) {
  auto store = MadeStore::in_memory();
  OwnedFiles first(store, 1), second(store, 2);
  const fs::path target = dir_.path() / "dl";
  auto c = claim(first, target, true);
  ASSERT_TRUE(c) << chain_text(c.error());
  EXPECT_EQ(c->entry, "pack");
  EXPECT_TRUE(fs::is_directory(target / "pack"));
  EXPECT_TRUE(fs::is_regular_file(target / "pack" / "a.bin"));  // made before the engine writes
  EXPECT_FALSE(fs::exists(target / "pack" / "b.bin"));           // not chosen
  EXPECT_TRUE(fs::is_regular_file(target / "pack" / *torrent_part_file_name(multi_.bytes)));
  // Claimed again (a resume) and by another download of the torrent: the same entries.
  EXPECT_EQ(claim(first, target, true)->entry, "pack");
  EXPECT_EQ(claim(second, target, true)->entry, "pack");
  // A folder of that name that no record names (one made before records were kept): a free name.
  auto store2 = MadeStore::in_memory();
  OwnedFiles unrecorded(store2, 1);
  EXPECT_EQ(claim(unrecorded, target, true)->entry, "pack (1)");
  // The entry deleted by hand and made again by someone: not the download's, a free name.
  fs::remove_all(target / "pack");
  fs::create_directory(target / "pack");
  EXPECT_EQ(claim(first, target, true)->entry, "pack (2)");
}

// A torrent's finished file that the user deleted and replaced with their own (a FUSE drive hands
// the new file the very inode number), or copied over in place, is not the torrent's file any
// more: "Remove with files" leaves it. An untouched one goes.
TEST_F(TorrentClaims, AFinishedFileReplacedSinceIsLeftByTheRemoval) {
  if (auto why = test::Disk::unavailable(test::DiskKind::Bindfs)) GTEST_SKIP() << *why;
  test::Disk disk(test::DiskKind::Bindfs);
  ASSERT_TRUE(disk.ok());
  for (const bool folder : {true, false}) {
    SCOPED_TRACE(folder ? "a folder torrent" : "a one-file torrent");
    auto store = MadeStore::in_memory();
    OwnedFiles owned(store, 1);
    const fs::path target = disk.root() / (folder ? "multi" : "single");
    auto c = claim(owned, target, folder, {0, 1});
    ASSERT_TRUE(c) << chain_text(c.error());
    const fs::path first = c->save_path / c->paths.front().second;
    // As the engine leaves them: every chosen file written whole.
    for (const auto& [index, rel] : c->paths) {
      std::ofstream(c->save_path / rel, std::ios::binary | std::ios::trunc) << std::string(1'000, 'T');
    }
    ASSERT_TRUE(check_claimed_files(owned, *c));
    // The user deletes the first file and puts their own there; on bindfs it takes the same inode.
    // (The system disk under bindfs gives the freed number to the next new file unless another
    // process takes it first: the case holds either way.)
    fs::remove(first);
    std::ofstream(first, std::ios::binary) << std::string(1'000, 'U');
    auto left = owned.remove_all(true);
    EXPECT_TRUE(fs::exists(first));
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left.front().path, first);
    if (folder) {
      EXPECT_FALSE(fs::exists(c->save_path / c->paths.back().second)) << "the untouched file goes";
    }
  }
}

// Each entry that is not the download's, at each name the download uses, over a start, a resume,
// another download of the torrent and removals: it stays as it was, and the download's entries
// are elsewhere.
TEST_F(TorrentClaims, ForeignEntriesAtTheTorrentsNamesStayAsTheyWere) {
  enum class Where { Top, ChosenFile, NewlyChosen, PartFile, ClaimName };
  struct Place {
    const char* what;
    Where where;
    bool folder;
  };
  const std::vector<Place> places = {
      {"the top file", Where::Top, false},
      {"the top folder", Where::Top, true},
      {"a chosen file", Where::ChosenFile, true},
      {"a newly chosen file", Where::NewlyChosen, true},
      {"the part file", Where::PartFile, true},
      {"an old claim's name beside a single file", Where::ClaimName, false},
      {"an old claim's name beside a folder", Where::ClaimName, true},
  };
  int n = 0;
  for (const auto& kind : test::foreign_entries()) {
    for (const auto& place : places) {
      for (const bool with_files : {false, true}) {
        SCOPED_TRACE(std::string(kind.what) + " at " + place.what + (with_files ? ", removed with files" : ""));
        const fs::path target = dir_.path() / fmt::format("dl{}", n);
        const fs::path outside = dir_.path() / fmt::format("outside{}", n++);
        fs::create_directories(target);
        fs::create_directories(outside);
        auto store = MadeStore::in_memory();
        OwnedFiles owned(store, 1), other(store, 2);
        const auto& t = place.folder ? multi_ : single_;
        const std::string part = *torrent_part_file_name(t.bytes);
        fs::path at;
        if (place.where == Where::Top) at = target / (place.folder ? "pack" : "one.bin");
        if (place.where == Where::ClaimName) at = target / (part.substr(0, part.size() - 6) + ".kolvtorrent");
        if (!at.empty()) kind.make(at, outside);

        auto first = claim(owned, target, place.folder);
        ASSERT_TRUE(first) << chain_text(first.error());
        if (place.where == Where::Top) {
          EXPECT_NE(first->top, at);
        }
        if (place.where == Where::ChosenFile || place.where == Where::PartFile || place.where == Where::NewlyChosen) {
          // Since the last run, the user put their own entry at a path of the torrent's folder.
          at = first->top / (place.where == Where::ChosenFile ? "a.bin" : place.where == Where::PartFile ? part : "b.bin");
          std::error_code ec;
          fs::remove(at, ec);
          kind.make(at, outside);
        }
        // A resume of the download, with one more file chosen for the newly chosen case.
        auto again = claim(owned, target, place.folder, place.where == Where::NewlyChosen ? std::set<std::uint64_t>{0, 1}
                                                                                         : std::set<std::uint64_t>{0});
        if (place.where == Where::PartFile) {
          ASSERT_FALSE(again);  // the engine would write into whatever stands there
        } else {
          ASSERT_TRUE(again) << chain_text(again.error());
          EXPECT_EQ(again->top, first->top);
          for (const auto& [i, rel] : again->paths) EXPECT_NE(again->save_path / rel, at);
          // Another download of the torrent in the folder uses the same entries.
          auto shared = claim(other, target, place.folder);
          ASSERT_TRUE(shared) << chain_text(shared.error());
          EXPECT_EQ(shared->top, first->top);
          EXPECT_TRUE(forget_torrent_download(other, true));
          EXPECT_TRUE(fs::exists(first->top)) << "another download's entries went";
        }
        EXPECT_TRUE(forget_torrent_download(owned, with_files));
        EXPECT_TRUE(kind.intact(at, outside));
        if (!place.folder) {
          EXPECT_EQ(fs::exists(first->top), !with_files);
        } else {
          EXPECT_FALSE(fs::exists(first->top / part) && place.where != Where::PartFile) << "the part file stayed";
          if (with_files && place.where != Where::ChosenFile && place.where != Where::PartFile &&
              place.where != Where::NewlyChosen) {
            EXPECT_FALSE(fs::exists(first->top));
          }
        }
      }
    }
  }
}

// A torrent of many files costs the record as many syncs as one of a few: on a USB stick a sync
// takes 10 ms and more, 20,000 files would wait minutes for their first byte. Each entry is still
// recorded before it is made (see the kill right after a create in the table of moments).
TEST_F(TorrentClaims, ClaimingATorrentOfManyFilesSyncsTheRecordOnce) {
  auto store = MadeStore::open(dir_.path() / "made.db");
  ASSERT_TRUE(store) << chain_text(store.error());
  // The record's first write sets its log up; what a claim costs is seen after it.
  OwnedFiles warm(*store, 99);
  ASSERT_TRUE(claim(warm, dir_.path() / "warm", true));
  std::int64_t owner = 0;
  for (const int count : {20, 200}) {
    SCOPED_TRACE(fmt::format("{} files", count));
    std::vector<test::SwarmFile> files;
    std::vector<std::pair<std::uint64_t, std::string>> paths;
    std::set<std::uint64_t> chosen;
    for (int i = 0; i < count; ++i) {
      files.emplace_back(fmt::format("d{}/f{:03}.bin", i % 4, i), 10);
      paths.emplace_back(i, files.back().path);
      chosen.insert(i);
    }
    const auto t = test::make_torrent(dir_.path() / fmt::format("seed-{}", count), "many", files, true);
    const fs::path target = dir_.path() / fmt::format("many-{}", count);
    fs::create_directories(target);
    OwnedFiles owned(*store, ++owner);
    const core::HeldFolder folder = test::download_folder_at(owned, target);
    test::syncs::clear();
    auto c = claim_torrent_entry(owned, folder, "many", true, t.bytes, paths, chosen);
    ASSERT_TRUE(c) << chain_text(c.error());
    EXPECT_GE(test::syncs::count.load(), 1) << "the record is on disk before the engine writes";
    EXPECT_LE(test::syncs::count.load(), 3);
    EXPECT_EQ(c->paths.size(), static_cast<std::size_t>(count));
    // The record names every entry made.
    EXPECT_EQ(test::not_recorded(target, owned), std::vector<std::string>{});
  }
}

// Two different torrents fetched from one web link are two downloads, each with a record of its
// own: removing one with its files never reaches the other's.
TEST_F(TorrentClaims, RemovingOneOfTwoTorrentsOfOneLinkLeavesTheOthersFiles) {
  auto store = MadeStore::in_memory();
  OwnedFiles first(store, 1), second(store, 2);
  const fs::path target = dir_.path() / "dl";
  ASSERT_TRUE(claim(first, target, false));
  ASSERT_TRUE(claim(second, target, true));
  std::ofstream(target / "one.bin") << "the first torrent's file";
  EXPECT_TRUE(forget_torrent_download(second, true));
  EXPECT_FALSE(fs::exists(target / "pack"));
  EXPECT_EQ(test::read_or_missing(target / "one.bin"), "the first torrent's file");
}

// The shared table of moments, for a torrent download's entries: its top file or folder with the
// files inside and the engine's part file, made at their names in the download folder and
// deleted by a removal with files.
TEST_F(TorrentClaims, EveryMomentOfTheSharedTable) {
  using test::Moment;
  const std::string no_work_folder =
      "a torrent has no work folder: its files are made at their own names in its folder, where the "
      "foreign-entries table puts links and others' entries";
  int n = 0;
  auto fresh = [&](const char* what) {
    const fs::path base = dir_.path() / fmt::format("moment-{}-{}", what, n++);
    fs::create_directories(base / "outside");
    return base;
  };
  struct Place {
    const char* what;
    bool folder;
    std::string name;  // the entry the moment acts on
  };
  const std::vector<Place> places = {{"the single file", false, "one.bin"},
                                     {"the top folder", true, "pack"},
                                     {"a file in the folder", true, "a.bin"},
                                     {"the part file", true, *torrent_part_file_name(multi_.bytes)}};
  test::run_moments("torrent", {
    // Right after the claim made the last of the torrent's entries, its folder (the download
    // folder of a single file, the torrent's own folder of several) goes; the engine then writes
    // what a seeder on loopback sends.
    // Right after the claim made the last of the torrent's entries, or once its first bytes are on
    // disk (a seeder on loopback sends slowly), its folder goes: the download folder of a single
    // file, the torrent's own folder of several.
    test::runs(Moment::FolderSwappedForLink, [&] {
      test::TestPeer seeder("127.0.0.2", 128 * 1024);
      struct Case {
        std::string name;
        std::vector<test::SwarmFile> files;
        std::string last;     // the last entry the claim makes
        std::string swapped;  // the folder that goes, below the download folder ("" for itself)
      };
      const std::vector<Case> cases = {
          {"", {{"song.bin", 300'000}}, "song.bin", ""},
          {"album", {{"one.bin", 300'000}, {"two.bin", 100'000}}, "two.bin", "album"}};
      for (const bool arriving : {false, true}) {
        for (const auto& c : cases) {
          SCOPED_TRACE(fmt::format("{}, {}", c.name.empty() ? "a single file" : "a folder",
                                   arriving ? "as its bytes arrive" : "after the claim"));
          const fs::path base = fresh("folder");
          auto t = test::make_torrent(base / "seed", c.name, c.files, c.files.size() > 1);
          seeder.add(t, t.root, true);
          EngineOptions o = default_engine_options();
          o.owned = std::make_shared<OwnedFiles>(MadeStore::in_memory(), 1);
          o.peers = {{"127.0.0.2", static_cast<std::uint16_t>(seeder.session().listen_port())}};
          const fs::path target = base / "dl", users = base / "mine", away = base / "moved away";
          const fs::path folder = c.swapped.empty() ? target : target / c.swapped;
          fs::create_directories(target);
          fs::create_directories(users);
          for (const auto& f : c.files)
            std::ofstream(users / f.path, std::ios::binary) << "the user's " << f.path;
          const auto before = test::tree_of(users);
          if (!arriving) {
            test::at_moment("made", c.last,
                            [&](int, const std::string&) { test::swap_for_link(folder, away, users); });
          }
          auto [tx, rx] = make_job_status_channel();
          std::optional<Result<fs::path>> r;
          std::atomic<bool> ended{false};
          std::thread job([&, &tx = tx] {
            r = make_torrent_download(test::quick())(std::nullopt, t.magnet, target, o, CancellationToken(), &tx);
            ended = true;
          });
          if (arriving) {
            EXPECT_TRUE(test::eventually([&, &rx = rx] { return rx.borrow().downloaded > 0 || ended; },
                                         std::chrono::seconds(30)));
            EXPECT_FALSE(ended) << "it ended before its bytes arrived";
            test::swap_for_link(folder, away, users);
          }
          job.join();
          core::test_hooks::at = nullptr;
          ASSERT_TRUE(fs::is_symlink(folder)) << "the swap happened";
          EXPECT_EQ(test::tree_of(users), before) << "the user's folder is as it was";
          // Whatever came after the swap was written into the folder the claim held.
          if (*r || arriving) {
            for (const auto& f : c.files)
              EXPECT_TRUE(test::read_all(away / f.path) == test::swarm_file_content(f.path, f.size))
                  << f.path << " is not whole in the folder the claim held";
          }
          (void)forget_torrent_download(*o.owned, true);
          EXPECT_EQ(test::tree_of(users), before) << "the user's folder is as it was after the removal";
        }
      }
    }),
    test::skips(Moment::LinkInsideWorkFolder, no_work_folder),
    test::skips(Moment::OtherDownloadInsideWorkFolder, no_work_folder),
    test::skips(Moment::SwappedDuringMove,
                "a torrent's entries are made at their final names and never moved"),
    test::runs(Moment::SwappedDuringDelete, [&] {
      for (const auto& f : test::foreign_entries()) {
        for (const Place& place : places) {
          if (place.name == "pack") continue;  // a folder goes only when empty: its files are the row
          SCOPED_TRACE(fmt::format("{} at {}", f.what, place.what));
          const fs::path base = fresh("delete"), target = base / "dl";
          OwnedFiles owned(MadeStore::in_memory(), 1);
          auto c = claim(owned, target, place.folder);
          ASSERT_TRUE(c) << chain_text(c.error());
          test::at_moment("remove", place.name, [&](int dir_fd, const std::string& name) {
            test::swap_in(dir_fd, name, "aside", f, base / "outside");
          });
          EXPECT_TRUE(forget_torrent_download(owned, true));
          core::test_hooks::at = nullptr;
          const fs::path at = place.folder ? c->top / place.name : c->top;
          EXPECT_TRUE(f.intact(at, base / "outside"));
          EXPECT_TRUE(fs::exists(at.parent_path() / "aside"));
          std::vector<std::string> left = {"aside", at.filename().string()};
          std::sort(left.begin(), left.end());
          EXPECT_EQ(test::names_in(at.parent_path()), left) << "left under a private name";
        }
      }
    }),
    test::runs(Moment::KilledAfterCreate, [&] {
      for (const Place& place : places) {
        SCOPED_TRACE(place.what);
        const fs::path base = fresh("made"), target = base / "dl", db = base / "made.db";
        EXPECT_TRUE(test::killed_at("made", place.name, [&] {
          OwnedFiles owned(*MadeStore::open(db), 3);
          (void)claim(owned, target, place.folder);
        }));
        OwnedFiles owned(*MadeStore::open(db), 3);  // the program started again
        EXPECT_TRUE(owned.settle());
        EXPECT_EQ(test::not_recorded(target, owned), std::vector<std::string>{});
        auto c = claim(owned, target, place.folder);
        ASSERT_TRUE(c) << chain_text(c.error());
        EXPECT_EQ(c->entry, place.folder ? "pack" : "one.bin") << "numbered past a name the killed run left";
        EXPECT_EQ(test::names_in(target), std::vector<std::string>{c->entry});
      }
    }),
    test::runs(Moment::KilledDuringRemoval, [&] {
      for (const bool folder : {false, true}) {
        SCOPED_TRACE(folder ? "a folder" : "a single file");
        const fs::path base = fresh("removal"), target = base / "dl", db = base / "made.db";
        {
          OwnedFiles owned(*MadeStore::open(db), 3);
          auto c = claim(owned, target, folder);
          ASSERT_TRUE(c) << chain_text(c.error());
        }
        // What the removal does once no engine runs the torrent (an engine's threads are not in
        // the child).
        EXPECT_TRUE(test::killed_at("hidden", "",
                                    [&] { (void)OwnedFiles(*MadeStore::open(db), 3).remove_all(true); }));
        OwnedFiles owned(*MadeStore::open(db), 3);  // the program started again
        EXPECT_TRUE(owned.settle());
        (void)forget_torrent_download(owned, true);
        EXPECT_EQ(test::names_in(target), std::vector<std::string>{}) << "the removal was not finished";
        EXPECT_TRUE(owned.entries().value().empty());
      }
    }),
  });
}

// A paused torrent on an exFAT drive that came back (exfat-fuse numbers inodes afresh at each
// mount, in lookup order): its next run claims the very files and folders it wrote, not new ones
// beside them, and "Remove with files" takes them all, resumed or not.
TEST_F(TorrentClaims, APausedTorrentOnAnExfatDriveThatCameBackClaimsItsOwnEntries) {
  if (auto why = test::Disk::unavailable(test::DiskKind::Exfat)) GTEST_SKIP() << *why;
  const auto nested = test::make_torrent(dir_.path() / "seed-nested", "album", {{"cd1/a.bin", 1'000}, {"cd2/b.bin", 1'000}});
  using Files = std::vector<std::pair<std::uint64_t, std::string>>;
  struct Case {
    const char* what;
    const test::MadeTorrent* torrent;
    std::string name;
    bool folder;
    Files files;
    std::set<std::uint64_t> chosen;
    int returns;   // times it is paused and the drive comes back (a resume after each)
    bool removed;  // removed with files once the drive is back, before any resume
  };
  const Case cases[] = {
      {"a one-file torrent", &single_, "one.bin", false, {{0, "one.bin"}}, {0}, 1, false},
      {"a folder with a file not chosen (the part file), paused twice", &multi_, "pack", true,
       {{0, "a.bin"}, {1, "b.bin"}}, {0}, 2, false},
      {"a folder of folders", &nested, "album", true, {{0, "cd1/a.bin"}, {1, "cd2/b.bin"}}, {0, 1}, 1, false},
      {"a folder of folders, removed", &nested, "album", true, {{0, "cd1/a.bin"}, {1, "cd2/b.bin"}}, {0, 1}, 1, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    test::Disk disk(test::DiskKind::Exfat);
    ASSERT_TRUE(disk.ok());
    const fs::path target = disk.root() / "dl";
    fs::create_directories(target);
    auto store = MadeStore::in_memory();
    OwnedFiles owned(store, 1);
    auto first = claim_torrent_entry(owned, test::download_folder_at(owned, target), c.name, c.folder, c.torrent->bytes, c.files, c.chosen);
    ASSERT_TRUE(first) << chain_text(first.error());
    const TorrentClaim made = *first;
    std::ofstream(disk.root() / "a user file.txt") << "the user's";
    for (int n = 1; n <= c.returns; ++n) {
      // A run: the files get their length, the engine writes part of them and the torrent is paused.
      std::vector<std::pair<std::uint64_t, std::uint64_t>> lengths;
      for (const auto& [index, rel] : c.files) lengths.emplace_back(index, 1'000);
      ASSERT_TRUE(size_claimed_files(owned, made, lengths));
      for (const auto& [index, rel] : made.paths) {
        std::fstream f(made.save_path / rel, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(100 * n);
        f << "received " << n;
      }
      if (made.part_id) std::ofstream(made.save_path / *torrent_part_file_name(c.torrent->bytes)) << "held pieces";
      ASSERT_TRUE(seal_claimed_files(owned, made));

      ASSERT_TRUE(disk.unplug());
      ASSERT_TRUE(disk.plug_in_again());
      (void)identity_at(disk.root() / "a user file.txt");
      if (c.removed) break;
      auto again = claim_torrent_entry(owned, test::download_folder_at(owned, target), c.name, c.folder, c.torrent->bytes, c.files, c.chosen);
      ASSERT_TRUE(again) << chain_text(again.error());
      EXPECT_EQ(again->top, made.top) << "claimed a new entry beside its own";
      EXPECT_EQ(again->paths, made.paths);
      // The engine's own check of what it is given: the entries as they are now.
      EXPECT_TRUE(hold_torrent_folder(*again, c.torrent->bytes));
      for (const auto& [index, rel] : made.paths) {
        EXPECT_NE(test::read_or_missing(made.save_path / rel).find("received 1"), std::string::npos)
            << rel << " lost what it received";
      }
    }
    auto left = owned.remove_all(true);
    EXPECT_TRUE(left.empty()) << left.front().path;
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(target)) names.push_back(e.path().filename().string());
    EXPECT_TRUE(names.empty()) << names.front() << " stays for good";
  }
}

}  // namespace
}  // namespace kolv::core
