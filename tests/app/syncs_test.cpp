// What a small download costs the whole program in syncs: the list, the record of its files and
// the engine together. On a USB stick or a busy disk a sync takes 10 ms and more, and a folder of
// small files pays every one of them per file.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "app/db.hpp"
#include "core/smart.hpp"
#include "tests/app/manager_fixture.hpp"
#include "tests/support/fault_server.hpp"
#include "tests/support/sync_count.hpp"

namespace kolv::test {
namespace {

using app::DownloadStatus;

TEST_F(ManagerTest, ASmallDownloadThroughTheProgramSyncsAtMostFourTimes) {
  constexpr int kDownloads = 20;
  constexpr std::uint64_t kSize = 20 * 1024;
  FaultServer server;
  for (int i = 0; i <= kDownloads; ++i) server.route(fmt::format("/f{}.bin", i), generated_route(kSize));
  app::ManagerOptions o = options();
  o.download = core::smart_download;
  o.timing = app::ManagerTiming{};  // the program's own loops
  open(o);
  const auto done = [&](std::int64_t id) {
    return eventually([&] { return status(id) == DownloadStatus::Completed; }, 60s);
  };
  // The list's and the record's first writes set their logs up; what a download costs comes after.
  const auto first = add(server.url("/f0.bin"));
  ASSERT_TRUE(done(first)) << record(first)->error.value_or("");
  syncs::clear();
  std::vector<std::int64_t> ids;
  for (int i = 1; i <= kDownloads; ++i) ids.push_back(add(server.url(fmt::format("/f{}.bin", i))));
  for (auto id : ids) ASSERT_TRUE(done(id)) << record(id)->error.value_or("");
  // Now and then (every thousand pages or so of its log, some fifty small downloads) the database
  // copies its log into its file: one sync of each, a cost of the database and no download's.
  const int checkpoints = syncs::of_paths_ending("/" + std::string(app::kDatabaseFileName));
  EXPECT_LE(syncs::count.load() - 2 * checkpoints, 4 * kDownloads) << syncs::report();
  for (auto id : ids) EXPECT_EQ(read_file(*record(id)->final_path).value(), generated_body(kSize));
}

}  // namespace
}  // namespace kolv::test
