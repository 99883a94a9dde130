// kolv-native-host as a real process: framing faults, replies, and the hand-off to a stand-in
// kolv-app that records how it was started.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "tests/native-host/host_process.hpp"
#include "tests/support/temp_dir.hpp"

namespace kolv::test {
namespace {
namespace fs = std::filesystem;

// Records its arguments, a copy of the request file, its session, its ignored signals and whether
// descriptor 7 reached it; then collects the request file like kolv-app does.
constexpr const char* kCollectingApp = R"(#!/bin/sh
here=$(dirname "$0")
printf '%s\n' "$@" >> "$here/args.txt"
cp "$2" "$here/request.json"
awk '{print $1, $6}' /proc/$$/stat > "$here/session.txt"
grep SigIgn /proc/$$/status > "$here/sigign.txt"
if [ -e /proc/$$/fd/7 ]; then echo yes > "$here/fd7.txt"; else echo no > "$here/fd7.txt"; fi
rm -f "$2"
)";

class HostProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    appdata_ = tmp_.path() / "appdata";
    fs::create_directories(appdata_);
    setenv("APPDATA", appdata_.c_str(), 1);
  }
  fs::path app_dir() const { return appdata_ / "com.orva.downloadmanager"; }
  std::string read(const fs::path& p) { return read_file(p).value_or(""); }

  TempDir tmp_{"kolv-host"};
  fs::path appdata_;
};

TEST_F(HostProcess, FramingFaultsAndEnds) {
  const fs::path host = install_host(tmp_.path() / "bin", "");
  struct Case {
    const char* what;
    std::string input;
    const char* error;  // nullptr: no reply at all
  };
  const Case cases[] = {
      {"empty input", "", nullptr},
      {"two bytes", std::string("\x05\x00", 2), nullptr},
      {"zero length", frame("", 0), "bad message length"},
      {"one byte over 4 MiB", frame("", 4194305), "bad message length"},
      {"cut body", frame("{\"ty", 10), "failed to fill whole buffer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostRun run = run_program(host, {}, c.input);
    EXPECT_EQ(run.exit_code, 0);
    if (!c.error) {
      EXPECT_EQ(run.out, "");
      continue;
    }
    bool whole = false;
    auto replies = split_frames(run.out, &whole);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_TRUE(whole);
    EXPECT_EQ(dump_json(replies[0]), dump_json(json{{"error", c.error}, {"ok", false}}));
  }
  EXPECT_FALSE(fs::exists(app_dir() / "browser-seen.json"));
}

TEST_F(HostProcess, BadJsonIsAnsweredAndNothingIsRecorded) {
  const fs::path host = install_host(tmp_.path() / "bin", kCollectingApp);
  HostRun run = run_program(host, {}, frame("{\"type\": pi}") + frame(R"({"type":"ping"})"));
  EXPECT_EQ(run.exit_code, 0);
  auto replies = split_frames(run.out);
  ASSERT_EQ(replies.size(), 1u);  // the second frame is never read
  EXPECT_EQ(replies[0]["ok"], false);
  const std::string text = replies[0]["error"];
  EXPECT_NE(text.find("line 1, column 10"), std::string::npos) << text;
  EXPECT_FALSE(fs::exists(app_dir()));
}

// An error reply names the fault without sending the message back: the browser drops a reply over
// 1 MiB, and the extension gets nothing from its own text a second time.
TEST_F(HostProcess, ErrorRepliesStaySmall) {
  const fs::path host = install_host(tmp_.path() / "bin", kCollectingApp);
  const std::string long_text(2 * 1024 * 1024, 'q');
  struct Case {
    const char* what;
    std::string body;
    std::string error;
  };
  const Case cases[] = {
      {"long type", R"({"type":")" + long_text + R"("})",
       "unknown message type: " + long_text.substr(0, kQuotedChars) + "..."},
      {"unclosed string", R"({"type":"add","url":")" + long_text,
       "parse error at line 1, column 2097174: syntax error while parsing value - invalid string: missing "
       "closing quote"},
      {"long literal", R"({"type":)" + long_text + "}",
       "parse error at line 1, column 9: syntax error while parsing value - invalid literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostRun run = run_program(host, {}, frame(c.body));
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_LT(run.out.size(), 1024u);
    auto replies = split_frames(run.out);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(dump_json(replies[0]), dump_json(json{{"error", c.error}, {"ok", false}}));
  }
}

TEST_F(HostProcess, RepliesInOrderWithByteLengths) {
  const fs::path host = install_host(tmp_.path() / "bin", kCollectingApp);
  // The largest body allowed, padded with white space around the value.
  std::string big = R"({"type":"ping"})";
  big.resize(4194304, ' ');
  const std::string input = frame(R"({"type":"ping"})") + frame(big) + frame(R"({"type":"পিং"})");
  HostRun run = run_program(host, {"chrome-extension://lkpjmahcgnobifedlkahpjnmcogbeifd/"}, input);
  EXPECT_EQ(run.exit_code, 0);
  bool whole = false;
  auto replies = split_frames(run.out, &whole);
  EXPECT_TRUE(whole);
  ASSERT_EQ(replies.size(), 3u);
  const std::string ping = R"({"app":true,"ok":true,"version":"0.3.4"})";
  EXPECT_EQ(dump_json(replies[0]), ping);
  EXPECT_EQ(dump_json(replies[1]), ping);
  // The length counts UTF-8 bytes, and the reply keeps the characters as they are.
  const std::string unknown = "{\"error\":\"unknown message type: পিং\",\"ok\":false}";
  EXPECT_EQ(run.out.substr(run.out.size() - unknown.size()), unknown);
  EXPECT_EQ(static_cast<unsigned char>(run.out[run.out.size() - unknown.size() - 4]), unknown.size());

  auto seen = json::parse(read(app_dir() / "browser-seen.json"));
  EXPECT_EQ(seen["family"], "chromium");
  EXPECT_GT(seen["time"].get<std::int64_t>(), 1700000000);
  EXPECT_FALSE(fs::exists(tmp_.path() / "bin" / "args.txt")) << "a ping starts nothing";
}

TEST_F(HostProcess, AddHandsTheRequestToADetachedApp) {
  const fs::path bin = tmp_.path() / "bin";
  const fs::path host = install_host(bin, kCollectingApp);
  // A descriptor the browser might leave open: it must not reach kolv-app.
  int fd = ::open("/dev/null", O_RDONLY);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::dup2(fd, 7), 7);
  const std::string add =
      R"({"type":"add","url":"  https://example.test/a.zip )"
      "\u00a0"
      R"(","referer":"   ","cookie":"sid=1","source":"","force_site":"yes","cookies_txt":" x "})";
  HostRun run = run_program(host, {"moz-extension://x"}, frame(add));
  ::close(7);
  ::close(fd);
  EXPECT_EQ(run.exit_code, 0);
  auto replies = split_frames(run.out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(dump_json(replies[0]), R"({"ok":true})");

  std::istringstream args(read(bin / "args.txt"));
  std::string sw, path;
  std::getline(args, sw);
  std::getline(args, path);
  EXPECT_EQ(sw, "--kolv-inbox");
  const fs::path file(path);
  EXPECT_EQ(file.parent_path(), app_dir() / "inbox");
  EXPECT_EQ(file.extension(), ".json");
  EXPECT_FALSE(fs::exists(file));
  EXPECT_EQ(read(bin / "request.json"),
            R"({"cookie":"sid=1","cookies_txt":"x","file_name":null,"force_site":false,"quality":null,)"
            R"("referer":null,"source":"browser","url":"https://example.test/a.zip","user_agent":null})");
  EXPECT_EQ(json::parse(read(app_dir() / "browser-seen.json"))["family"], "firefox");

  // Its own session, no inherited descriptor, SIGPIPE and SIGCHLD handled by default.
  std::istringstream session(read(bin / "session.txt"));
  std::string pid, sid;
  session >> pid >> sid;
  EXPECT_EQ(pid, sid);
  EXPECT_EQ(read(bin / "fd7.txt"), "no\n");
  const std::string sigign = read(bin / "sigign.txt");
  const unsigned long long ignored = std::strtoull(sigign.substr(sigign.find(':') + 1).c_str(), nullptr, 16);
  EXPECT_EQ(ignored & (1ull << (13 - 1)), 0u) << sigign;
  EXPECT_EQ(ignored & (1ull << (17 - 1)), 0u) << sigign;
  // Nothing of the message was written anywhere else.
  EXPECT_FALSE(fs::exists(app_dir() / "kolv.log"));
}

// A link the program would drop is refused here, with the reason, and nothing is handed over.
TEST_F(HostProcess, LinksTheProgramWouldDropAreRefused) {
  const fs::path bin = tmp_.path() / "bin";
  const fs::path host = install_host(bin, kCollectingApp);
  struct Case {
    const char* url;
    const char* error;
  } const cases[] = {
      {"http://exa mple.com/x", "invalid URL"},
      {"http://", "invalid URL"},
      {"https://[::1/x", "invalid URL"},
      {"https://exa mple.com/x.torrent", "invalid URL"},
      {"ftp://example.test/x", "only http/https and magnet links are supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const json add = {{"type", "add"}, {"url", c.url}};
    HostRun run = run_program(host, {}, frame(add.dump()));
    EXPECT_EQ(run.exit_code, 0);
    auto replies = split_frames(run.out);
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(dump_json(replies[0]), dump_json(json{{"error", c.error}, {"ok", false}}));
  }
  EXPECT_FALSE(fs::exists(bin / "args.txt")) << "nothing was handed to the program";
  EXPECT_TRUE(!fs::exists(app_dir() / "inbox") || fs::is_empty(app_dir() / "inbox"));
}

TEST_F(HostProcess, FailedStartRemovesTheRequestFile) {
  const fs::path bin = tmp_.path() / "bin";
  const fs::path host = install_host(bin, "");
  // A kolv-app that exists but cannot be run.
  ASSERT_TRUE(write_file_atomic(bin / "kolv-app", "not a program", 0644));
  HostRun run = run_program(host, {}, frame(R"({"type":"add","url":"magnet:?xt=urn:btih:abc"})"));
  auto replies = split_frames(run.out);
  ASSERT_EQ(replies.size(), 1u);
  EXPECT_EQ(replies[0]["ok"], false);
  EXPECT_EQ(replies[0]["error"], "Permission denied (os error 13)");
  ASSERT_TRUE(fs::is_directory(app_dir() / "inbox"));
  EXPECT_TRUE(fs::is_empty(app_dir() / "inbox"));
}

}  // namespace
}  // namespace kolv::test
