// Claims on a torrent's top entry without a peer: which name a download takes, and what a claim
// file read back from the folder may make removal delete.
#include <gtest/gtest.h>

#include <fstream>

#include "common/json.hpp"
#include "core/torrent/claim.hpp"
#include "core/torrent/engine.hpp"
#include "tests/core/torrent/swarm.hpp"
#include "tests/support/temp_dir.hpp"

namespace kolv::core {
namespace {

namespace fs = std::filesystem;

const std::string kLink = "magnet:?xt=urn:btih:0000000000000000000000000000000000000000";

class TorrentClaims : public ::testing::Test {
 protected:
  void SetUp() override {
    t_ = test::make_torrent(dir_.path() / "seed", "pack", {{"a.bin", 1'000}, {"b.bin", 1'000}});
    part_ = *torrent_part_file_name(t_.bytes);
    target_ = dir_.path() / "dl";
    fs::create_directories(target_);
  }
  Result<TorrentClaim> claim(const std::string& link = kLink) {
    return claim_torrent_entry(target_, "pack", true, t_.bytes, {{0, "a.bin"}, {1, "b.bin"}}, link);
  }
  test::TempDir dir_{"kolv-torrent-claim"};
  test::MadeTorrent t_;
  std::string part_;
  fs::path target_;
};

TEST_F(TorrentClaims, TheNameADownloadTakes) {
  // Nothing there: the name itself, made at once.
  auto first = claim();
  ASSERT_TRUE(first) << chain_text(first.error());
  EXPECT_EQ(first->entry, "pack");
  EXPECT_TRUE(fs::is_directory(target_ / "pack"));
  // Claimed again (a resume, another link of the torrent): the same entry.
  EXPECT_EQ(claim("other link")->entry, "pack");
  // The entry deleted by hand: the claim still holds the name, which is made again.
  fs::remove_all(target_ / "pack");
  EXPECT_EQ(claim()->entry, "pack");
  // The user's file where the folder was: the next free name.
  fs::remove_all(target_ / "pack");
  std::ofstream(target_ / "pack") << "mine";
  EXPECT_EQ(claim()->entry, "pack (1)");
}

TEST_F(TorrentClaims, AFolderBegunBeforeClaimsIsKnownByItsPartFile) {
  for (const bool part_file : {true, false}) {
    SCOPED_TRACE(part_file);
    fs::remove_all(target_);
    fs::create_directories(target_ / "pack");
    if (part_file) std::ofstream(target_ / "pack" / part_) << "pieces";
    EXPECT_EQ(claim()->entry, part_file ? "pack" : "pack (1)");
  }
}

// A claim file is read from the user's folder: whatever it says, removal deletes nothing outside
// the claimed entry but the part file beside a single file.
TEST_F(TorrentClaims, RemovalKeepsInsideTheClaimedEntry) {
  struct Case {
    std::string what;
    json claim;
  };
  const json files = json::array({json::array({0, "pack/a.bin"})});
  const std::vector<Case> cases = {
      {"part file elsewhere",
       {{"entry", "pack"},
        {"folder", true},
        {"key", "k"},
        {"links", {kLink}},
        {"files", files},
        {"part_file", "notes.txt"}}},
      {"entry above the folder",
       {{"entry", ".."},
        {"folder", true},
        {"key", "k"},
        {"links", {kLink}},
        {"files", files},
        {"part_file", "../." + part_}}},
      {"file outside the entry",
       {{"entry", "pack"},
        {"folder", true},
        {"key", "k"},
        {"links", {kLink}},
        {"files", json::array({json::array({0, "notes.txt"}), json::array({1, "pack/../notes.txt"})})},
        {"part_file", "pack/" + part_}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    fs::create_directories(target_ / "pack");
    std::ofstream(target_ / "notes.txt") << "mine";
    std::ofstream(target_ / "pack" / "a.bin") << "torrent";
    std::ofstream(target_ / (part_.substr(0, part_.size() - 6) + ".kolvtorrent")) << c.claim.dump();
    forget_torrent_download(target_, kLink, std::nullopt, true);
    EXPECT_TRUE(fs::exists(target_ / "notes.txt"));
    EXPECT_TRUE(fs::exists(dir_.path() / "seed"));
  }
}

}  // namespace
}  // namespace kolv::core
