// A link framed as a browser sends it becomes a request in a running program: kolv-native-host
// writes the inbox file, the running kolv-ui-harness's inbox watch collects it, and the page's
// take_external_requests returns it.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>
#include <httplib.h>

#include "common/files.hpp"
#include "tests/native-host/host_process.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace kolv::test {
namespace {
namespace fs = std::filesystem;

// The running program, started with the test's private folders; ends when its input closes.
class Harness {
 public:
  explicit Harness(const fs::path& program) {
    int in[2], out[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    std::string p = program.string();
    char* argv[] = {p.data(), nullptr};
    int rc = posix_spawn(&pid_, p.c_str(), &fa, nullptr, argv, environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    input_ = in[1];
    if (rc != 0) {
      pid_ = -1;
      ::close(out[0]);
      return;
    }
    char c;
    while (::read(out[0], &c, 1) == 1 && c != '\n') base_ += c;
    ::close(out[0]);
  }
  ~Harness() {
    ::close(input_);
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
  }
  // "http://127.0.0.1:PORT/TOKEN/"
  const std::string& base() const { return base_; }

  std::string command(const std::string& name) {
    const std::string rest = base_.substr(std::string("http://").size());
    const std::string host = rest.substr(0, rest.find('/'));
    const std::string path = rest.substr(rest.find('/'));
    httplib::Client client("http://" + host);
    auto res = client.Post(path + "api/cmd/" + name, "{}", "application/json");
    return res ? res->body : std::string("<no answer>");
  }

 private:
  pid_t pid_ = -1;
  int input_ = -1;
  std::string base_;
};

TEST(HandoffEndToEnd, BrowserLinkReachesTheRunningProgram) {
  TempDir root("kolv-e2e");
  for (const char* sub : {"home", "appdata", "local", "config", "data", "downloads"})
    fs::create_directories(root.path() / sub);
  setenv("HOME", (root.path() / "home").c_str(), 1);
  setenv("APPDATA", (root.path() / "appdata").c_str(), 1);
  setenv("LOCALAPPDATA", (root.path() / "local").c_str(), 1);
  setenv("XDG_CONFIG_HOME", (root.path() / "config").c_str(), 1);
  setenv("XDG_DATA_HOME", (root.path() / "data").c_str(), 1);
  setenv("KOLV_DOWNLOADS", (root.path() / "downloads").c_str(), 1);
  const fs::path app_dir = root.path() / "appdata" / "com.orva.downloadmanager";
  fs::create_directories(app_dir);
  ASSERT_TRUE(
      write_file_atomic(app_dir / "settings.json", R"({"torrent_dht": false, "browser_confirm": true})"));

  Harness harness(KOLV_UI_HARNESS);
  ASSERT_FALSE(harness.base().empty());

  // The stand-in kolv-app only records its start; the running program collects the file itself.
  const fs::path bin = root.path() / "bin";
  const fs::path host = install_host(bin, "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/args.txt\"\n");
  const std::string add =
      R"({"type":"add","url":"https://example.test/file.zip","referer":"https://example.test/",)"
      R"("cookie":"session=secret-cookie","cookies_txt":"# Netscape secret-jar","file_name":"file.zip"})";
  HostRun run = run_program(host, {"chrome-extension://lkpjmahcgnobifedlkahpjnmcogbeifd/"}, frame(add));
  auto replies = split_frames(run.out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(dump_json(replies[0]), R"({"ok":true})");
  EXPECT_TRUE(
      read_file(bin / "args.txt").value_or("").starts_with("--kolv-inbox " + (app_dir / "inbox").string()));

  // The file's disappearance is the host's signal; the program hands the request on right after.
  std::string taken;
  EXPECT_TRUE(eventually([&] {
    taken = harness.command("take_external_requests");
    return taken != R"({"ok":true,"value":[]})";
  }));
  EXPECT_EQ(taken,
            R"({"ok":true,"value":[{"url":"https://example.test/file.zip","referer":"https://example.test/",)"
            R"("cookie":"session=secret-cookie","user_agent":null,"file_name":"file.zip","quality":null,)"
            R"("source":"browser","force_site":false,"cookies_txt":"# Netscape secret-jar"}]})");
  EXPECT_EQ(harness.command("take_external_requests"), R"({"ok":true,"value":[]})");

  auto browser = json::parse(harness.command("browser_status"));
  EXPECT_EQ(browser["value"]["extension_family"], "chromium");

  // The hand-off was logged without the cookies.
  const std::string log = read_file(app_dir / "kolv.log").value_or("");
  EXPECT_NE(log.find("https://example.test/file.zip"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

}  // namespace
}  // namespace kolv::test
