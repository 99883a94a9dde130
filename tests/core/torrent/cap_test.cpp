// A torrent under its network's monthly cap, against a real libtorrent seeder on loopback that sends
// as fast as it can: it is charged from its first byte and stops within a piece of the cap, also
// when resumed with little room and when two torrents draw on one allowance at once. Runs with the
// real check interval, so nothing here depends on the machine being slow or quick.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <thread>

#include "core/owned.hpp"
#include "core/torrent/download.hpp"
#include "tests/core/torrent/swarm.hpp"
#include "tests/support/temp_dir.hpp"

namespace kolv::core {
namespace {

namespace fs = std::filesystem;

constexpr std::uint64_t kMiB = 1024 * 1024;
constexpr std::uint64_t kPiece = 256 * 1024;
constexpr std::uint64_t kSize = 48 * kMiB;
constexpr std::uint64_t kMonth = 5'000'000;  // the network's use before the first run
// How far past the cap a torrent may end: the last piece it was let have runs past what was left
// by less than its size. Left to run between two checks at loopback speed, it ends megabytes past.
constexpr std::uint64_t kMostPast = kPiece;

class TorrentCap : public ::testing::Test {
 protected:
  void SetUp() override {
    TorrentSettings s = get_torrent_settings();
    s.upload_limit = 0;  // nothing slows the leecher: the seeder sends at loopback speed
    s.seed_ratio = 0;
    set_torrent_settings(s);
    setenv("KOLV_TORRENT_PEERS", seeder_.endpoint().c_str(), 1);
  }
  void TearDown() override { unsetenv("KOLV_TORRENT_PEERS"); }

  test::MadeTorrent seeded(const std::string& name) {
    // v1 only, as most torrent tests here; hybrid torrents have a benchmark of their own.
    auto t = test::make_torrent(dir_.path() / "seed", "", {{name, kSize}}, true, static_cast<int>(kPiece));
    seeder_.add(t, t.root, true);
    return t;
  }

  struct Run {
    Result<fs::path> result;
    std::uint64_t charged = 0;     // what the job reported under its network
    std::uint64_t downloaded = 0;  // the file's bytes, as the job last showed them
  };
  // One run of a download; `owned` is its record, kept from run to run as the download list keeps it.
  Run fetch(const test::MadeTorrent& t, const std::shared_ptr<ByteBudget>& budget,
            std::shared_ptr<OwnedFiles> owned = nullptr) {
    EngineOptions options = default_engine_options();
    options.budgets = {budget};
    options.owned = std::move(owned);
    auto [tx, rx] = make_job_status_channel();
    auto r = make_torrent_download()(std::nullopt, t.magnet, dir_.path() / "dl", options, CancellationToken(), &tx);
    const JobStatus st = rx.borrow();
    std::uint64_t charged = 0;
    for (const auto& [label, bytes] : st.networks) charged += bytes;
    return Run{std::move(r), charged, st.downloaded};
  }

  test::TempDir dir_{"kolv-torrent-cap"};
  test::TestPeer seeder_{"127.0.0.2"};
};

TEST_F(TorrentCap, StopsWithinAPieceOfTheCapFreshAndResumed) {
  const auto t = seeded("big.bin");
  auto budget = std::make_shared<ByteBudget>(kMonth, kMonth);
  struct Step {
    const char* what;
    std::uint64_t room;  // the cap is raised to leave this much
    bool completes;
  };
  const Step steps[] = {
      {"from an empty folder", 3 * kMiB + 100'000, false},
      {"resumed after the cap was raised a little", 1'077'213, false},
      {"resumed with room for the rest", 2 * kSize, true},
  };
  std::uint64_t had = 0;  // the file's bytes before the step
  const auto owned = OwnedFiles::transient();  // one download, stopped and resumed
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    const std::uint64_t before = budget->used();
    const std::uint64_t limit = before + step.room;
    budget->set_limit(limit);
    const Run run = fetch(t, budget, owned);
    const std::uint64_t after = budget->used();
    // Every byte the torrent received is charged, the first ones included: at least what the file
    // gained, and what the job reported is what the allowance counted.
    EXPECT_EQ(run.charged, after - before);
    EXPECT_GE(after - before, run.downloaded - had);
    had = run.downloaded;
    if (step.completes) {
      ASSERT_TRUE(run.result) << chain_text(run.result.error());
      EXPECT_EQ(test::read_all(*run.result), test::swarm_file_content("big.bin", kSize));
    } else {
      ASSERT_FALSE(run.result);
      EXPECT_TRUE(is_cancelled_error(run.result.error())) << chain_text(run.result.error());
      EXPECT_GE(after, limit);
      EXPECT_LE(after, limit + kMostPast) << "past the cap by " << after - limit;
      EXPECT_LT(run.downloaded, kSize);
    }
  }
}

// Three files, the cap met once the first is whole: the others hold nothing of the torrent yet. Resumed after the cap was raised, the torrent's files are checked on disk beside
// them, and it finishes.
TEST_F(TorrentCap, RaisedAfterOneFileOfSeveralIsWholeTheRestComes) {
  const std::vector<test::SwarmFile> files = {{"a.bin", kMiB}, {"b.bin", kMiB}, {"c.bin", kMiB}};
  auto t = test::make_torrent(dir_.path() / "seed", "trio", files, true, static_cast<int>(kPiece));
  seeder_.add(t, t.root, true);
  auto budget = std::make_shared<ByteBudget>(kMonth, kMonth + kMiB);
  const auto owned = OwnedFiles::transient();
  const Run capped = fetch(t, budget, owned);
  ASSERT_FALSE(capped.result);
  ASSERT_TRUE(is_cancelled_error(capped.result.error())) << chain_text(capped.result.error());
  EXPECT_EQ(capped.downloaded, kMiB);
  EXPECT_FALSE(test::read_all(dir_.path() / "dl" / "trio" / "c.bin") == test::swarm_file_content("c.bin", kMiB));

  budget->set_limit(kMonth + 10 * kMiB);
  const Run raised = fetch(t, budget, owned);
  ASSERT_TRUE(raised.result) << chain_text(raised.result.error());
  for (const auto& f : files)
    EXPECT_TRUE(test::read_all(*raised.result / f.path) == test::swarm_file_content(f.path, f.size)) << f.path;
}

// What a torrent is charged is what its peer sent it. A hybrid torrent aligns each file's end to a
// whole piece with padding, and the last piece of each file comes whole, padding included: those
// bytes cross the network, and the allowance pays for them as for any other.
TEST_F(TorrentCap, ChargedWhatThePeerSent) {
  struct Case {
    const char* what;
    bool v1_only;
    std::uint64_t sent;  // the peer's payload for three files of 1,000,000 bytes in 16 KiB pieces
  };
  const Case cases[] = {{"v1", true, 3'000'000}, {"hybrid", false, 3 * 62 * 16 * 1024}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const std::vector<test::SwarmFile> files = {{"a.bin", 1'000'000}, {"b.bin", 1'000'000}, {"c.bin", 1'000'000}};
    auto t = test::make_torrent(dir_.path() / "seed" / c.what, c.what, files, c.v1_only);
    auto seeding = seeder_.add(t, t.root, true);
    auto budget = std::make_shared<ByteBudget>(kMonth, kMonth + 100 * kMiB);
    const Run run = fetch(t, budget);
    ASSERT_TRUE(run.result) << chain_text(run.result.error());
    EXPECT_EQ(run.downloaded, 3'000'000u) << "shown: the files' own bytes";
    EXPECT_EQ(static_cast<std::uint64_t>(seeding.status().total_payload_upload), c.sent);
    EXPECT_EQ(run.charged, c.sent);
    EXPECT_EQ(budget->used() - kMonth, c.sent);
  }
}

TEST_F(TorrentCap, TwoTorrentsOnOneAllowanceStopWithinAPieceOfIt) {
  const auto a = seeded("a.bin");
  const auto b = seeded("b.bin");
  const std::uint64_t limit = kMonth + 4 * kMiB;
  auto budget = std::make_shared<ByteBudget>(kMonth, limit);
  std::optional<Run> first, second;
  std::thread other([&] { second = fetch(b, budget); });
  first = fetch(a, budget);
  other.join();
  for (const Run* run : {&*first, &*second}) {
    ASSERT_FALSE(run->result);
    EXPECT_TRUE(is_cancelled_error(run->result.error())) << chain_text(run->result.error());
  }
  EXPECT_EQ(first->charged + second->charged, budget->used() - kMonth);
  EXPECT_GE(budget->used(), limit);
  EXPECT_LE(budget->used(), limit + kMostPast) << "past the cap by " << budget->used() - limit;
}

}  // namespace
}  // namespace kolv::core
