// What a small download costs in syncs. On a USB stick or a busy disk a sync takes 10 ms and more,
// and a folder of small files pays it once per file per sync: the record keeps every promise
// (an entry on disk before its first byte, a name before the entry is moved to it) with at most
// four — the part's record, the data before the move, the final name, the folder after it.
#include <dlfcn.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "core/owned.hpp"
#include "core/smart.hpp"
#include "tests/support/fault_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace {

std::atomic<int> g_syncs{0};

template <class F>
F real(const char* name) {
  return reinterpret_cast<F>(::dlsym(RTLD_NEXT, name));
}

}  // namespace

// Every sync of this process, SQLite's included, is counted on its way to the C library.
extern "C" int fsync(int fd) {
  ++g_syncs;
  static auto next = real<int (*)(int)>("fsync");
  return next(fd);
}
extern "C" int fdatasync(int fd) {
  ++g_syncs;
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

}  // namespace
}  // namespace kolv::core
