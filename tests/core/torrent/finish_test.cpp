// When a torrent download is done and what it shows then: its chosen bytes are in their files
// before the job ends, even on a slow disk, and its sizes are the chosen files' own.
#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <fstream>
#include <thread>

#include <libtorrent/settings_pack.hpp>

#include "core/torrent/download.hpp"
#include "core/torrent/metadata.hpp"
#include "tests/core/torrent/slow_disk.hpp"
#include "tests/core/torrent/swarm.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace kolv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::quick;

class TorrentFinish : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("KOLV_TORRENT_PEERS"); }
  void TearDown() override { unsetenv("KOLV_TORRENT_PEERS"); }
  test::TempDir dir_{"kolv-torrent-finish"};
};

// The engine calls a piece finished once its hash checks, while its blocks may still wait to be
// written: a file created, extended or written slowly must still hold every chosen byte when the
// job ends.
TEST_F(TorrentFinish, DoneOnlyOnceTheChosenBytesAreInTheirFiles) {
  test::TestPeer seeder("127.0.0.2");
  auto single = test::make_torrent(dir_.path() / "seed1", "", {{"one.bin", 3'000'000}}, false, 256 * 1024);
  auto pack = test::make_torrent(dir_.path() / "seed2", "pack",
                                 {{"a.bin", 200'000}, {"b.bin", 90'000}, {"c.txt", 5'000}});
  // Without padding files: the chosen file shares its first piece with the one before it.
  auto shared = test::make_torrent(dir_.path() / "seed3", "shared", {{"x.bin", 50'000}, {"y.bin", 30'000}}, true);
  seeder.add(single, single.root, true);
  seeder.add(pack, pack.root, true);
  seeder.add(shared, shared.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  struct Case {
    const char* name;
    test::SlowDisk slow;
    const test::MadeTorrent* torrent;
    std::optional<std::vector<std::uint64_t>> files;
    std::vector<std::pair<std::string, std::uint64_t>> expected;  // path below the result, size
  };
  auto listed = torrent_info_from_file(pack.bytes, std::nullopt);
  ASSERT_TRUE(listed);
  std::vector<std::uint64_t> all_but_b;
  for (const auto& f : listed->files)
    if (f.name != "b.bin") all_but_b.push_back(f.index);
  const std::vector<std::pair<std::string, std::uint64_t>> pack_chosen = {{"a.bin", 200'000},
                                                                          {"c.txt", 5'000}};
  const fs::path out = dir_.path() / "dl";
  const std::vector<Case> cases = {
      {"one file, created slowly", {out / "c1", 1500ms, 0ms}, &single, std::nullopt, {{"", 3'000'000}}},
      {"one file, extended slowly", {out / "e1", 0ms, 1500ms}, &single, std::nullopt, {{"", 3'000'000}}},
      {"two of three files, created slowly", {out / "c2", 1500ms, 0ms}, &pack, all_but_b, pack_chosen},
      {"two of three files, extended slowly", {out / "e2", 0ms, 1500ms}, &pack, all_but_b, pack_chosen},
      {"a file sharing a piece with one not chosen, created slowly", {out / "c3", 1500ms, 0ms}, &shared,
       std::vector<std::uint64_t>{1}, {{"y.bin", 30'000}}},
      {"one file, written slowly", {out / "w1", 0ms, 0ms, 10ms}, &single, std::nullopt, {{"", 3'000'000}}},
      {"two of three files, written slowly", {out / "w2", 0ms, 0ms, 10ms}, &pack, all_but_b, pack_chosen},
      {"a file sharing a piece with one not chosen, written slowly", {out / "w3", 0ms, 0ms, 10ms}, &shared,
       std::vector<std::uint64_t>{1}, {{"y.bin", 30'000}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineOptions o = default_engine_options();
    o.files = c.files;
    auto [tx, rx] = make_job_status_channel();
    std::optional<Result<fs::path>> r;
    {
      test::SlowDiskScope slow(c.slow);
      r = make_torrent_download(quick())(std::nullopt, c.torrent->magnet, c.slow.under, o,
                                         CancellationToken(), &tx);
    }
    ASSERT_TRUE(*r) << chain_text(r->error());
    std::uint64_t total = 0;
    for (const auto& [path, size] : c.expected) {
      const fs::path file = path.empty() ? **r : **r / path;
      // Compared whole but not printed: the contents are binary.
      EXPECT_TRUE(test::read_all(file) == test::swarm_file_content(path.empty() ? "one.bin" : path, size))
          << file << " holds " << (fs::exists(file) ? fs::file_size(file) : 0) << " bytes";
      total += size;
    }
    const JobStatus st = rx.borrow();
    EXPECT_EQ(st.stage, JobStage::Done);
    EXPECT_EQ(st.size, std::optional<std::uint64_t>(total));
    EXPECT_EQ(st.downloaded, total);
    EXPECT_TRUE(test::eventually([&] { return !test::engine_holds(c.torrent->info_hash); }));
  }
}

// Sizes, bytes and parts are those of the chosen files, each counted once: an empty file is 0
// bytes (and is there afterwards), and an index given twice is one file.
TEST_F(TorrentFinish, OddSelectionsHaveExactSizes) {
  test::TestPeer seeder("127.0.0.2");
  auto t = test::make_torrent(dir_.path() / "seed", "odd", {{"empty.txt", 0}, {"data.bin", 40'000}});
  seeder.add(t, t.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  auto info = torrent_info_from_file(t.bytes, std::nullopt);
  ASSERT_TRUE(info);
  std::uint64_t empty = 0, data = 0;
  for (const auto& f : info->files) (f.name == "empty.txt" ? empty : data) = f.index;
  struct Case {
    const char* name;
    std::vector<std::uint64_t> files;
    std::uint64_t size;
    std::uint64_t parts;
  };
  const std::vector<Case> cases = {
      {"only the empty file", {empty}, 0, 1},
      {"one file given twice", {data, data}, 40'000, 1},
      {"the empty file given twice and another", {empty, data, empty}, 40'000, 2},
  };
  int k = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EngineOptions o = default_engine_options();
    o.files = c.files;
    auto [tx, rx] = make_job_status_channel();
    auto r = make_torrent_download(quick())(std::nullopt, t.magnet, dir_.path() / std::to_string(k++), o,
                                            CancellationToken(), &tx);
    ASSERT_TRUE(r) << chain_text(r.error());
    const JobStatus st = rx.borrow();
    EXPECT_EQ(st.stage, JobStage::Done);
    EXPECT_EQ(st.size, std::optional<std::uint64_t>(c.size));
    EXPECT_EQ(st.downloaded, c.size);
    EXPECT_EQ(st.parts_total, c.parts);
    EXPECT_EQ(st.parts_done, c.parts);
    if (std::find(c.files.begin(), c.files.end(), empty) != c.files.end()) {
      EXPECT_TRUE(fs::is_regular_file(*r / "empty.txt"));
      EXPECT_EQ(fs::file_size(*r / "empty.txt"), 0u);
    }
    EXPECT_TRUE(test::eventually([&] { return !test::engine_holds(t.info_hash); }));
  }
}

// A second job of a torrent another job runs waits for it, and says so.
TEST_F(TorrentFinish, ASecondJobOfTheSameTorrentShowsItWaits) {
  test::TestPeer seeder("127.0.0.2", 128 * 1024);
  auto t = test::make_torrent(dir_.path() / "seed", "", {{"shared.bin", 512 * 1024}});
  seeder.add(t, t.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  const fs::path local = dir_.path() / "shared.torrent";
  std::ofstream(local, std::ios::binary).write(t.bytes.data(), static_cast<std::streamsize>(t.bytes.size()));
  auto download = make_torrent_download(quick());
  CancellationToken stop_first;
  auto [tx1, rx1] = make_job_status_channel();
  auto [tx2, rx2] = make_job_status_channel();
  std::optional<Result<fs::path>> r1, r2;
  std::thread first([&, &tx1 = tx1] {
    r1 = download(std::nullopt, t.magnet, dir_.path() / "a", default_engine_options(), stop_first, &tx1);
  });
  ASSERT_TRUE(test::eventually([&] { return rx1.borrow().downloaded > 0; }, 30s));
  std::thread second([&, &tx2 = tx2] {
    r2 = download(std::nullopt, local.string(), dir_.path() / "b", default_engine_options(),
                  CancellationToken(), &tx2);
  });
  EXPECT_TRUE(test::eventually(
      [&] { return rx2.borrow().note == std::optional<std::string>("waiting_same_torrent"); }, 30s));
  EXPECT_EQ(rx2.borrow().downloaded, 0u);
  // Once the first job has ended, the second one runs and the note goes.
  lt::settings_pack fast;
  fast.set_int(lt::settings_pack::upload_rate_limit, 0);
  seeder.session().apply_settings(fast);
  stop_first.cancel();
  first.join();
  second.join();
  ASSERT_TRUE(r2 && *r2) << (r2 ? chain_text(r2->error()) : "");
  EXPECT_TRUE(test::read_all(**r2) == test::swarm_file_content("shared.bin", 512 * 1024));
  EXPECT_FALSE(rx2.borrow().note);
  EXPECT_EQ(rx2.borrow().stage, JobStage::Done);
}

}  // namespace
}  // namespace kolv::core
