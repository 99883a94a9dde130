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

// Private folders for the program and the host; the program asks before it adds a request, so the
// test can take what arrived with take_external_requests.
class HandoffEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* sub : {"home", "appdata", "local", "config", "data", "downloads"})
      fs::create_directories(root_.path() / sub);
    setenv("HOME", (root_.path() / "home").c_str(), 1);
    setenv("APPDATA", (root_.path() / "appdata").c_str(), 1);
    setenv("LOCALAPPDATA", (root_.path() / "local").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root_.path() / "config").c_str(), 1);
    setenv("XDG_DATA_HOME", (root_.path() / "data").c_str(), 1);
    setenv("KOLV_DOWNLOADS", (root_.path() / "downloads").c_str(), 1);
    fs::create_directories(app_dir_);
    ASSERT_TRUE(
        write_file_atomic(app_dir_ / "settings.json", R"({"torrent_dht": false, "browser_confirm": true})"));
  }

  // What take_external_requests answers once it answers anything but an empty list.
  static std::string first_taken(Harness& harness) {
    std::string taken;
    EXPECT_TRUE(eventually([&] {
      taken = harness.command("take_external_requests");
      return taken != R"({"ok":true,"value":[]})";
    }));
    return taken;
  }

  TempDir root_{"kolv-e2e"};
  const fs::path app_dir_ = root_.path() / "appdata" / "com.orva.downloadmanager";
};

TEST_F(HandoffEndToEnd, BrowserLinkReachesTheRunningProgram) {
  Harness harness(KOLV_UI_HARNESS);
  ASSERT_FALSE(harness.base().empty());

  // The stand-in kolv-app only records its start; the running program collects the file itself.
  const fs::path bin = root_.path() / "bin";
  const fs::path host = install_host(bin, "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/args.txt\"\n");
  const std::string add =
      R"({"type":"add","url":"https://example.test/file.zip","referer":"https://example.test/",)"
      R"("cookie":"session=secret-cookie","cookies_txt":"# Netscape secret-jar","file_name":"file.zip"})";
  HostRun run = run_program(host, {"chrome-extension://lkpjmahcgnobifedlkahpjnmcogbeifd/"}, frame(add));
  auto replies = split_frames(run.out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(dump_json(replies[0]), R"({"ok":true})");
  EXPECT_TRUE(
      read_file(bin / "args.txt").value_or("").starts_with("--kolv-inbox " + (app_dir_ / "inbox").string()));

  // The file's disappearance is the host's signal; the program hands the request on right after.
  EXPECT_EQ(first_taken(harness),
            R"({"ok":true,"value":[{"url":"https://example.test/file.zip","referer":"https://example.test/",)"
            R"("cookie":"session=secret-cookie","user_agent":null,"file_name":"file.zip","quality":null,)"
            R"("source":"browser","force_site":false,"cookies_txt":"# Netscape secret-jar"}]})");
  EXPECT_EQ(harness.command("take_external_requests"), R"({"ok":true,"value":[]})");

  auto browser = json::parse(harness.command("browser_status"));
  EXPECT_EQ(browser["value"]["extension_family"], "chromium");

  // The hand-off was logged without the cookies.
  const std::string log = read_file(app_dir_ / "kolv.log").value_or("");
  EXPECT_NE(log.find("https://example.test/file.zip"), std::string::npos) << log;
  EXPECT_EQ(log.find("secret"), std::string::npos) << log;
}

TEST_F(HandoffEndToEnd, AMessageOverAMebibyteIsNotLostOnTheWay) {
  Harness harness(KOLV_UI_HARNESS);
  ASSERT_FALSE(harness.base().empty());
  const fs::path bin = root_.path() / "bin";
  const fs::path host = install_host(bin, "#!/bin/sh\n");
  // Pages with long addresses give referers of this size; the host takes messages up to 4 MiB.
  const std::string referer = "https://example.test/?q=" + std::string(1024 * 1024 + 4096, 'r');
  const std::string add = dump_json(json{{"type", "add"}, {"url", "https://example.test/big.zip"}, {"referer", referer}});
  ASSERT_GT(add.size(), std::size_t{1} << 20);
  HostRun run = run_program(host, {"chrome-extension://lkpjmahcgnobifedlkahpjnmcogbeifd/"}, frame(add));
  auto replies = split_frames(run.out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(dump_json(replies[0]), R"({"ok":true})");

  auto taken = json::parse(first_taken(harness));
  ASSERT_EQ(taken["value"].size(), 1u);
  EXPECT_EQ(taken["value"][0]["url"], "https://example.test/big.zip");
  EXPECT_EQ(taken["value"][0]["referer"], referer);
  EXPECT_EQ(read_file(app_dir_ / "kolv.log").value_or("").find("rejected"), std::string::npos);
}

}  // namespace
}  // namespace kolv::test
