// What a torrent download claims in its folder, without a peer: the names it takes, what a later
// run and another download of the torrent use again, and what a removal deletes, with entries that
// are not the download's own standing at each of its names.
#include <gtest/gtest.h>

#include <fstream>

#include <fmt/core.h>

#include "core/owned.hpp"
#include "core/torrent/claim.hpp"
#include "core/torrent/engine.hpp"
#include "tests/core/torrent/swarm.hpp"
#include "tests/support/foreign_entries.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/temp_dir.hpp"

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
    if (folder) return claim_torrent_entry(owned, target, "pack", true, multi_.bytes, {{0, "a.bin"}, {1, "b.bin"}}, chosen);
    return claim_torrent_entry(owned, target, "one.bin", false, single_.bytes, {{0, "one.bin"}}, {0});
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

}  // namespace
}  // namespace kolv::core
