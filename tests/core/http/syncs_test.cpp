// What a small download costs in syncs. On a USB stick or a busy disk a sync takes 10 ms and more,
// and a folder of small files pays it once per file per sync: the record keeps every promise
// (an entry on disk before its first byte, a name before the entry is moved to it) with at most
// four — the part's record, the data before the move, the final name, the folder after it.
#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <set>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "core/owned.hpp"
#include "core/owned_hooks.hpp"
#include "core/smart.hpp"
#include "tests/support/fault_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/held_folder.hpp"

namespace {

std::atomic<int> g_syncs{0};

// The files whose data was synced since the last clear, by inode.
std::mutex g_synced_m;
std::set<ino_t> g_synced;

void note_synced(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::lock_guard lock(g_synced_m);
  g_synced.insert(st.st_ino);
}

bool was_synced(ino_t ino) {
  std::lock_guard lock(g_synced_m);
  return g_synced.count(ino) != 0;
}

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// Every sync of this process, SQLite's included, is counted on its way to the C library.
extern "C" int fsync(int fd) {
  ++g_syncs;
  note_synced(fd);
  static auto next = real<int (*)(int)>("fsync");
  return next(fd);
}
extern "C" int fdatasync(int fd) {
  ++g_syncs;
  note_synced(fd);
  static auto next = real<int (*)(int)>("fdatasync");
  return next(fd);
}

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
    g_syncs = 0;
    const fs::path file = fetch(path);
    EXPECT_LE(g_syncs.load(), 4);
    EXPECT_GE(g_syncs.load(), 3) << "the entry, the data and the move are each synced";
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
    {
      std::lock_guard lock(g_synced_m);
      g_synced.clear();
    }
    std::optional<bool> synced_at_move;
    test_hooks::at = [&](const char* moment, int, const std::string&) {
      if (std::string(moment) == "move" && !synced_at_move) synced_at_move = was_synced(st.st_ino);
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
