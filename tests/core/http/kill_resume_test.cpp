// The real kolv-fetch process killed mid-download and started again: the second run continues
// every segment from the offset its recorded state held and the file comes out byte-exact.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "common/files.hpp"
#include "core/http/resume.hpp"
#include "core/owned.hpp"
#include "tests/support/fault_server.hpp"
#include "tests/support/spawn.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace kolv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

pid_t spawn_fetch(const std::string& url, const fs::path& dir, const fs::path& out, const fs::path& err,
                  const std::optional<fs::path>& record = std::nullopt, const char* kill_at = nullptr) {
  std::vector<std::string> args{KOLV_FETCH, url, "--dir", dir.string(), "--connections", "4"};
  if (record) {
    args.push_back("--record");
    args.push_back(record->string());
  }
  if (kill_at) {
    args.push_back("--kill-at");
    args.push_back(kill_at);
  }
  pid_t pid = test::spawn_with_output(args, out, err);
  EXPECT_GT(pid, 0);
  return pid;
}

// The resume state kolv-fetch keeps in its record `db`; empty when none.
std::string saved_text(const fs::path& db) {
  auto store = MadeStore::open(db);
  if (!store) return {};
  auto v = (*store)->value(1, kResumeStateKey);
  return v && *v ? **v : std::string();
}

std::uint64_t saved_done(const fs::path& db) {
  auto s = saved_state_from_json(saved_text(db));
  if (!s) return 0;
  std::uint64_t n = 0;
  for (const auto& g : s->segments) n += g.written - g.start;
  return n;
}

TEST(KolvFetch, StoppedMidDownloadResumesWhereItStood) {
  constexpr std::uint64_t kSize = 32 * 1024 * 1024;
  const std::string body = test::generated_body(kSize);
  struct Case {
    int signal;
    int exit_code;                  // -1: killed by the signal
    const char* kill_at = nullptr;  // killed there by itself, instead of part way by the test
  };
  // Killed right after its part file was made, before the record confirmed it: the next run
  // settles that empty file away and makes its part under the same name, not "data (1).bin".
  for (const Case c : {Case{SIGKILL, -1}, Case{SIGTERM, 2}, Case{SIGINT, 2}, Case{SIGKILL, -1, "made"}}) {
    SCOPED_TRACE(fmt::format("{} {}", c.signal, c.kill_at ? c.kill_at : "part way"));
    test::FaultServer server;
    auto slow = test::generated_route(kSize);
    slow.pace = 2 * 1024 * 1024;
    slow.etag = "\"v1\"";
    server.route("/data.bin", slow);
    test::TempDir dir;
    const fs::path downloads = dir.path() / "dl";
    const fs::path state = dir.path() / "record.db";

    pid_t first = spawn_fetch(server.url("/data.bin"), downloads, dir.path() / "out1", dir.path() / "err1",
                              state, c.kill_at);
    if (!c.kill_at) {
      auto give_up = std::chrono::steady_clock::now() + 60s;
      while (saved_done(state) < kSize / 4 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(20ms);
      ASSERT_GE(saved_done(state), kSize / 4) << *read_file(dir.path() / "err1");
      ::kill(first, c.signal);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(first, &status, 0), first);
    if (c.exit_code < 0) {
      ASSERT_TRUE(WIFSIGNALED(status)) << *read_file(dir.path() / "err1");
      EXPECT_EQ(WTERMSIG(status), c.signal);
    } else {
      ASSERT_TRUE(WIFEXITED(status));
      EXPECT_EQ(WEXITSTATUS(status), c.exit_code);
    }
    auto saved = saved_state_from_json(saved_text(state));
    if (c.kill_at) {
      EXPECT_FALSE(saved);
      EXPECT_EQ(fs::file_size(downloads / "data.bin.kolvpart"), 0u);
      saved = SavedState{};  // nothing to resume: every byte is asked for again
    }
    ASSERT_TRUE(saved);
    EXPECT_FALSE(fs::exists(downloads / "data.bin"));

    auto fast = test::generated_route(kSize);
    fast.etag = "\"v1\"";
    server.route("/data.bin", fast);
    std::size_t before = server.requests().size();
    pid_t second =
        spawn_fetch(server.url("/data.bin"), downloads, dir.path() / "out2", dir.path() / "err2", state);
    ASSERT_EQ(::waitpid(second, &status, 0), second);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << *read_file(dir.path() / "err2");
    std::string printed = *read_file(dir.path() / "out2");
    EXPECT_EQ(printed, (downloads / "data.bin").string() + "\n");
    EXPECT_EQ(test::sha256_hex(*read_file(downloads / "data.bin")), test::sha256_hex(body));
    for (const auto& e : fs::directory_iterator(downloads))
      EXPECT_EQ(e.path().filename(), "data.bin") << "left beside the finished file";

    // The probe, then ranges: each unfinished saved segment is first asked for at its saved
    // offset, and no request starts inside bytes the recorded state had confirmed.
    auto log = server.requests();
    ASSERT_GT(log.size(), before);
    EXPECT_EQ(log[before].range, "bytes=0-0");
    std::vector<std::uint64_t> starts;
    for (std::size_t i = before + 1; i < log.size(); ++i)
      starts.push_back(std::stoull(log[i].range->substr(6)));
    for (const auto& g : saved->segments) {
      if (g.written >= g.end) continue;
      EXPECT_NE(std::find(starts.begin(), starts.end(), g.written), starts.end()) << g.written;
      for (auto s : starts) EXPECT_FALSE(s >= g.start && s < g.written) << s;
    }

    // Started once more, it finds its finished file through its record: nothing is fetched again
    // and no second copy is made.
    const std::size_t done_before = server.requests().size();
    pid_t third =
        spawn_fetch(server.url("/data.bin"), downloads, dir.path() / "out3", dir.path() / "err3", state);
    ASSERT_EQ(::waitpid(third, &status, 0), third);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0) << *read_file(dir.path() / "err3");
    EXPECT_EQ(*read_file(dir.path() / "out3"), (downloads / "data.bin").string() + "\n");
    EXPECT_EQ(server.requests().size(), done_before + 1) << "only the probe";
    EXPECT_FALSE(fs::exists(downloads / "data (1).bin"));
  }
}

}  // namespace
}  // namespace kolv::core

namespace kolv::core {
namespace {

TEST(KolvFetch, FailurePrintsTheChainAndExitsOne) {
  test::FaultServer server;
  server.route("/missing", test::status_route(404));
  test::TempDir dir;
  pid_t pid = spawn_fetch(server.url("/missing"), dir.path(), dir.path() / "out", dir.path() / "err");
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 1);
  EXPECT_EQ(*read_file(dir.path() / "out"), "");
  std::string err = *read_file(dir.path() / "err");
  EXPECT_TRUE(err.ends_with("server returned 404 Not Found\n")) << err;
}

}  // namespace
}  // namespace kolv::core

namespace kolv::core {
namespace {

// Several processes fetching one link into one folder: each writes its own part file (the lock of
// one is never taken by another), so every one finishes with the whole file under its own name.
TEST(KolvFetch, ProcessesFetchingOneLinkIntoOneFolderNeverShareAPartFile) {
  constexpr std::uint64_t kSize = 2 * 1024 * 1024;
  constexpr int kProcesses = 6;
  test::FaultServer server;
  test::FaultRoute route = test::generated_route(kSize);
  route.pace = 1024 * 1024;  // slow enough that they all overlap
  server.route("/same.bin", route);
  test::TempDir dir;
  fs::path downloads = dir.path() / "dl";
  std::vector<pid_t> pids;
  for (int i = 0; i < kProcesses; ++i) {
    pids.push_back(spawn_fetch(server.url("/same.bin"), downloads, dir.path() / fmt::format("out{}", i),
                               dir.path() / fmt::format("err{}", i)));
  }
  std::set<std::string> finals;
  for (int i = 0; i < kProcesses; ++i) {
    int status = 0;
    ASSERT_EQ(::waitpid(pids[i], &status, 0), pids[i]);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0) << *read_file(dir.path() / fmt::format("err{}", i));
    std::string out = read_file(dir.path() / fmt::format("out{}", i)).value_or("");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    finals.insert(out);
  }
  EXPECT_EQ(finals.size(), static_cast<std::size_t>(kProcesses));
  const std::string want = test::generated_body(kSize);
  for (const auto& f : finals) EXPECT_TRUE(read_file(f).value_or("") == want) << f;
  for (const auto& e : fs::directory_iterator(downloads))
    EXPECT_FALSE(e.path().string().ends_with(".kolvpart")) << e.path();
}

}  // namespace
}  // namespace kolv::core
