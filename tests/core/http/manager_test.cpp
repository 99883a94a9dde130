// The real dispatcher plugged into the download manager: add, pause, resume, against loopback.
#include <chrono>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "app/manager.hpp"
#include "common/files.hpp"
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
  EXPECT_TRUE(fs::exists(target.string() + ".kolvpart.json")) << "the resume state is kept";
  EXPECT_FALSE(fs::exists(target));

  server.route("/slow.bin", test::generated_route(kSize));
  m.resume_downloads({*id});
  ASSERT_TRUE(eventually([&] { return m.find_download(*id)->status == app::DownloadStatus::Completed; }))
      << m.find_download(*id)->error.value_or("");
  EXPECT_EQ(m.find_download(*id)->final_path, target.string());
  EXPECT_EQ(sha256_hex(*read_file(target)), sha256_hex(body));
  EXPECT_FALSE(fs::exists(target.string() + ".kolvpart.json"));
}

}  // namespace
}  // namespace kolv::core
