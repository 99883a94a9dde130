// What a small download costs in syncs. On a USB stick or a busy disk a sync takes 10 ms and more,
// and a folder of small files pays it once per file per sync: the record keeps every promise
// (an entry on disk before its first byte, a name before the entry is moved to it) with at most
// four — the part's record, the data before the move, the final name, the folder after it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "core/owned.hpp"
#include "core/owned_hooks.hpp"
#include "core/smart.hpp"
#include "tests/support/fault_server.hpp"
#include "tests/support/sync_count.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/held_folder.hpp"

namespace kolv::core {
namespace {

namespace fs = std::filesystem;

TEST(DownloadSyncs, ASmallDownloadSyncsAtMostFourTimes) {
  test::FaultServer server;
  for (const char* name : {"/a.bin", "/b.bin", "/c.bin"})
    server.route(name, test::generated_route(20 * 1024));
  test::TempDir dir, data;
  auto store = MadeStore::open(data.path() / "downloads.db");
  ASSERT_TRUE(store) << chain_text(store.error());
  int owner = 0;
  auto fetch = [&](const char* path) {
    EngineOptions options;
    options.owned = std::make_shared<OwnedFiles>(*store, ++owner);
    CancellationToken cancel;
    auto done = smart_download(std::nullopt, server.url(path), dir.path(), options, cancel, nullptr);
    EXPECT_TRUE(done) << chain_text(done.error());
    return done ? *done : fs::path();
  };
  // The record's first write sets its log up; what a download costs is seen after it.
  ASSERT_FALSE(fetch("/a.bin").empty());
  for (const char* path : {"/b.bin", "/c.bin"}) {
    SCOPED_TRACE(path);
    test::syncs::clear();
    const fs::path file = fetch(path);
    EXPECT_LE(test::syncs::count.load(), 4) << test::syncs::report();
    EXPECT_GE(test::syncs::count.load(), 3) << "the entry, the data and the move are each synced";
    EXPECT_EQ(read_file(file).value(), test::generated_body(20 * 1024));
  }
}

// A converted stream, a kept .ts or a site's video is written by this program or by ffmpeg and
// then moved to its final name: its bytes are on disk by the time the name is, whichever folder it
// leaves (its own or a work folder).
TEST(DownloadSyncs, AResultsDataIsOnDiskBeforeItTakesItsName) {
  for (const bool from_work_folder : {false, true}) {
    SCOPED_TRACE(from_work_folder ? "out of a work folder" : "in its own folder");
    test::TempDir dir;
    auto owned = OwnedFiles::transient();
    fs::path from = dir.path();
    if (from_work_folder) {
      auto work = test::make_folder_at(*owned, dir.path(), numbered_names("v.mp4", ".kolvwork"), "work");
      ASSERT_TRUE(work) << chain_text(work.error());
      from = work->path;
    }
    auto made = test::make_file_at(*owned, from, numbered_names("converted.mp4"), "converted");
    ASSERT_TRUE(made) << chain_text(made.error());
    ASSERT_TRUE(write_all(made->fd.get(), "the converted video"));
    struct stat st {};
    ASSERT_EQ(::fstat(made->fd.get(), &st), 0);
    test::syncs::clear();
    std::optional<bool> synced_at_move;
    test_hooks::at = [&](const char* moment, int, const std::string&) {
      if (std::string(moment) == "move" && !synced_at_move)
        synced_at_move = test::syncs::was_synced(st.st_ino);
    };
    auto moved = test::move_own_to(*owned, *made, dir.path(), numbered_names("v.mp4"), "final", EntryUse::Result);
    test_hooks::at = nullptr;
    ASSERT_TRUE(moved) << chain_text(moved.error());
    ASSERT_TRUE(synced_at_move.has_value()) << "the move never reached its rename";
    EXPECT_TRUE(*synced_at_move) << "renamed with its data not synced";
    EXPECT_EQ(read_file(*moved).value(), "the converted video");
  }
}

}  // namespace
}  // namespace kolv::core
