// The real dispatcher plugged into the download manager: add, pause, resume, against loopback.
#include <chrono>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "app/manager.hpp"
#include "common/files.hpp"
#include "core/http/resume.hpp"
#include "core/owned.hpp"
#include "core/smart.hpp"
#include "tests/support/fault_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace kolv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::sha256_hex;

// A whole download over loopback may take a while on a loaded machine.
bool eventually(const std::function<bool()>& cond) { return test::eventually(cond, 60s); }

std::shared_ptr<app::DownloadManager> open_with_engines(const fs::path& app_dir) {
  app::ManagerOptions mo;
  mo.download = smart_download;
  auto manager = app::open_manager(app_dir, std::move(mo));
  EXPECT_TRUE(manager) << chain_text(manager.error());
  return manager ? *manager : nullptr;
}

// Pauses a running download once more than `bytes` of it are in and waits until its job has ended.
void pause_part_way(app::DownloadManager& m, std::int64_t id, std::uint64_t bytes) {
  ASSERT_TRUE(eventually([&] { return m.find_download(id)->downloaded > bytes; }));
  m.pause_downloads({id});
  ASSERT_TRUE(eventually([&] { return m.find_download(id)->status == app::DownloadStatus::Paused; }));
  ASSERT_TRUE(m.wait_for_jobs(10s));
}

bool completes(app::DownloadManager& m, std::int64_t id) {
  return eventually([&] { return m.find_download(id)->status == app::DownloadStatus::Completed; });
}

std::string slurp(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : std::string("<unreadable>");
}

// The resume state download `id` keeps with its record in the program's data folder; empty when none.
std::string saved_state_of(const fs::path& app_dir, std::int64_t id) {
  auto store = MadeStore::open(app_dir / "downloads.db");
  if (!store) return {};
  auto v = (*store)->value(id, kResumeStateKey);
  return v && *v ? **v : std::string();
}

TEST(HttpWithManager, AddPauseResumeComplete) {
  constexpr std::uint64_t kSize = 8 * 1024 * 1024;
  const std::string body = test::generated_body(kSize);
  test::FaultServer server;
  server.route("/quick.bin", test::generated_route(kSize));
  auto slow = test::generated_route(kSize);
  slow.pace = 512 * 1024;  // about 2 s in all, so the pause lands mid-download
  server.route("/slow.bin", slow);
  test::TempDir dir;
  app::ManagerOptions mo;
  mo.download = smart_download;
  auto manager = app::open_manager(dir.path() / "appdata", std::move(mo));
  ASSERT_TRUE(manager) << chain_text(manager.error());
  auto& m = **manager;
  const std::string downloads = (dir.path() / "dl").string();

  auto quick = m.add_download(server.url("/quick.bin"), downloads, std::nullopt, {}, true);
  ASSERT_TRUE(quick) << chain_text(quick.error());
  ASSERT_TRUE(eventually([&] { return m.find_download(*quick)->status == app::DownloadStatus::Completed; }))
      << m.find_download(*quick)->error.value_or("");
  auto done = m.find_download(*quick);
  ASSERT_TRUE(done->final_path);
  EXPECT_EQ(sha256_hex(*read_file(*done->final_path)), sha256_hex(body));

  auto id = m.add_download(server.url("/slow.bin"), downloads, std::nullopt, {}, true);
  ASSERT_TRUE(id);
  ASSERT_TRUE(eventually([&] { return m.find_download(*id)->downloaded > kSize / 8; }));
  m.pause_downloads({*id});
  ASSERT_TRUE(eventually([&] { return m.find_download(*id)->status == app::DownloadStatus::Paused; }));
  ASSERT_TRUE(m.wait_for_jobs(10s));
  const fs::path target = fs::path(downloads) / "slow.bin";
  EXPECT_TRUE(fs::exists(target.string() + ".kolvpart"));
  EXPECT_FALSE(saved_state_of(dir.path() / "appdata", *id).empty()) << "the resume state is kept";
  EXPECT_FALSE(fs::exists(target.string() + ".kolvpart.json"));
  EXPECT_FALSE(fs::exists(target));

  server.route("/slow.bin", test::generated_route(kSize));
  m.resume_downloads({*id});
  ASSERT_TRUE(eventually([&] { return m.find_download(*id)->status == app::DownloadStatus::Completed; }))
      << m.find_download(*id)->error.value_or("");
  EXPECT_EQ(m.find_download(*id)->final_path, target.string());
  EXPECT_EQ(sha256_hex(*read_file(target)), sha256_hex(body));
  EXPECT_FALSE(fs::exists(target.string() + ".kolvpart"));
}

TEST(HttpWithManager, ValidatorThatAppearsOrVanishesBeforeAResumeStartsAfresh) {
  constexpr std::uint64_t kSize = 8 * 1024 * 1024;
  struct Case {
    const char* name;
    std::optional<std::string> paused_with, resumed_with;  // the server's ETag at each time
  };
  const Case cases[] = {
      {"no validators when paused, an ETag at the resume", std::nullopt, "\"v2\""},
      {"an ETag when paused, none at the resume", "\"v1\"", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FaultServer server;
    auto old_version = test::generated_route(kSize);
    old_version.pace = 128 * 1024;  // about 8 s in all: the pause lands long before the end
    old_version.etag = c.paused_with;
    server.route("/f.bin", old_version);
    test::TempDir dir;
    auto m = open_with_engines(dir.path() / "appdata");
    ASSERT_TRUE(m);
    const fs::path downloads = dir.path() / "dl";
    auto id = m->add_download(server.url("/f.bin"), downloads.string(), std::nullopt, {}, true);
    ASSERT_TRUE(id) << chain_text(id.error());
    ASSERT_NO_FATAL_FAILURE(pause_part_way(*m, *id, kSize / 8));
    auto saved = saved_state_from_json(saved_state_of(dir.path() / "appdata", *id));
    ASSERT_TRUE(saved);
    EXPECT_EQ(saved->etag, c.paused_with);

    // The file is replaced on the server meanwhile: every byte differs.
    auto new_version = test::generated_route(kSize);
    new_version.replaced_after = 0;
    new_version.replaced_etag = c.resumed_with;
    server.route("/f.bin", new_version);
    m->resume_downloads({*id});
    ASSERT_TRUE(completes(*m, *id)) << m->find_download(*id)->error.value_or("");
    EXPECT_EQ(m->find_download(*id)->final_path, (downloads / "f.bin").string());
    EXPECT_TRUE(slurp(downloads / "f.bin") == test::replaced_body(kSize)) << "bytes of two versions";
  }
}

TEST(HttpWithManager, SameNamedLinkLeavesAPausedDownloadItsPartFile) {
  constexpr std::uint64_t kSize = 8 * 1024 * 1024;
  test::FaultServer server;
  auto slow_a = test::generated_route(kSize);
  slow_a.pace = 128 * 1024;  // about 8 s in all: the pause lands long before the end
  server.route("/a/f.bin", slow_a);
  auto other_file = test::generated_route(kSize);
  other_file.replaced_after = 0;  // B's file: same name and size, other bytes
  server.route("/b/f.bin", other_file);
  test::TempDir dir;
  auto m = open_with_engines(dir.path() / "appdata");
  ASSERT_TRUE(m);
  const fs::path downloads = dir.path() / "dl";

  auto a = m->add_download(server.url("/a/f.bin"), downloads.string(), std::nullopt, {}, true);
  ASSERT_TRUE(a) << chain_text(a.error());
  ASSERT_NO_FATAL_FAILURE(pause_part_way(*m, *a, kSize / 8));
  const std::string a_state = saved_state_of(dir.path() / "appdata", *a);
  const std::string a_part = slurp(downloads / "f.bin.kolvpart");
  auto saved = saved_state_from_json(a_state);
  ASSERT_TRUE(saved);

  auto b = m->add_download(server.url("/b/f.bin"), downloads.string(), std::nullopt, {}, true);
  ASSERT_TRUE(b) << chain_text(b.error());
  ASSERT_TRUE(completes(*m, *b)) << m->find_download(*b)->error.value_or("");
  EXPECT_EQ(m->find_download(*b)->final_path, (downloads / "f (1).bin").string());
  EXPECT_TRUE(slurp(downloads / "f (1).bin") == test::replaced_body(kSize));
  EXPECT_EQ(saved_state_of(dir.path() / "appdata", *a), a_state) << "the second link took over the paused download's state";
  EXPECT_TRUE(slurp(downloads / "f.bin.kolvpart") == a_part) << "the second link took over the paused download's part file";

  server.route("/a/f.bin", test::generated_route(kSize));
  const std::size_t before = server.requests_for("/a/f.bin").size();
  m->resume_downloads({*a});
  ASSERT_TRUE(completes(*m, *a)) << m->find_download(*a)->error.value_or("");
  EXPECT_EQ(m->find_download(*a)->final_path, (downloads / "f.bin").string());
  EXPECT_TRUE(slurp(downloads / "f.bin") == test::generated_body(kSize));
  // It went on where it stopped: no request of the resumed run asks again for saved bytes.
  const auto log = server.requests_for("/a/f.bin");
  ASSERT_GT(log.size(), before + 1);
  EXPECT_EQ(log[before].range, "bytes=0-0") << "the dispatcher's probe comes first";
  for (std::size_t i = before + 1; i < log.size(); ++i) {
    ASSERT_TRUE(log[i].range);
    const std::uint64_t from = std::stoull(log[i].range->substr(6));
    for (const auto& g : saved->segments)
      EXPECT_FALSE(from >= g.start && from < g.written) << *log[i].range << " fetches saved bytes again";
  }
}

// A link whose name is a file the user already has is written under the next free name, and its
// row names that file from the moment the job holds it, not only once it is whole: a row that
// names the user's own file while running invites opening or deleting the wrong one.
TEST(HttpWithManager, ARunningDownloadNamesTheFileItWritesWhenTheNameIsTaken) {
  constexpr std::uint64_t kSize = 2 * 1024 * 1024;
  test::FaultServer server;
  auto slow = test::generated_route(kSize);
  slow.pace = 256 * 1024;  // seconds in all: the row is read long before the end
  server.route("/big.bin", slow);
  test::TempDir dir;
  auto m = open_with_engines(dir.path() / "appdata");
  ASSERT_TRUE(m);
  const fs::path downloads = dir.path() / "dl";
  fs::create_directories(downloads);
  ASSERT_TRUE(write_file_atomic(downloads / "big.bin", "the user's own file"));

  auto id = m->add_download(server.url("/big.bin"), downloads.string(), std::nullopt, {}, true);
  ASSERT_TRUE(id) << chain_text(id.error());
  ASSERT_TRUE(eventually([&] {
    auto r = m->find_download(*id);
    return r->status == app::DownloadStatus::Downloading && r->downloaded > 0;
  }));
  EXPECT_EQ(m->find_download(*id)->file_name, "big (1).bin");
  ASSERT_TRUE(completes(*m, *id)) << m->find_download(*id)->error.value_or("");
  EXPECT_EQ(m->find_download(*id)->final_path, (downloads / "big (1).bin").string());
  EXPECT_EQ(slurp(downloads / "big.bin"), "the user's own file");
}

// A kill -9 leaves the row with the bytes it was last saved with (here none): at the next start the
// list shows the bytes the download's recorded resume state holds, which the next run goes on from.
TEST(HttpWithManager, AfterACrashTheListShowsTheBytesTheResumeStateHolds) {
  test::TempDir dir;
  const fs::path app_dir = dir.path() / "appdata";
  const std::string url = "http://127.0.0.1:9/f.bin";  // never asked: the download is not started
  std::int64_t id = 0;
  {
    auto m = open_with_engines(app_dir);
    ASSERT_TRUE(m);
    auto added = m->add_download(url, (dir.path() / "dl").string(), "f.bin", {}, false);
    ASSERT_TRUE(added) << chain_text(added.error());
    id = *added;
    std::weak_ptr<app::DownloadManager> gone = m;
    m.reset();
    ASSERT_TRUE(eventually([&] { return gone.expired(); }));
  }
  {
    // What the running download had recorded when the program was killed.
    auto store = MadeStore::open(app_dir / "downloads.db");
    ASSERT_TRUE(store);
    const SavedState state{url, 3'000'000, std::nullopt, std::nullopt,
                           {{0, 1'500'000, 1'200'000}, {1'500'000, 3'000'000, 2'000'000}}};
    ASSERT_TRUE((*store)->put_value(id, kResumeStateKey, saved_state_to_json(state)));
  }
  auto m = open_with_engines(app_dir);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->find_download(id));
  EXPECT_EQ(m->find_download(id)->downloaded, 1'700'000u);
}

}  // namespace
}  // namespace kolv::core
