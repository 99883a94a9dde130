// The host's message handling in process, with the hand-off wait shortened.
#include "native-host/handoff.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "native-host/framing.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace kolv::host {
namespace {
namespace fs = std::filesystem;

// Records each start and leaves the request file where it is (a program that never collects).
constexpr const char* kIdleApp = "#!/bin/sh\necho \"$@\" >> \"$(dirname \"$0\")/args.txt\"\n";

class Handoff : public ::testing::Test {
 protected:
  // Leaves bin_ without a kolv-app, so a test that needs one has to call install_app first.
  // APPDATA is set for the whole process and therefore has to be pointed at the new folder before
  // each test.
  void SetUp() override {
    fs::create_directories(tmp_.path() / "appdata");
    setenv("APPDATA", (tmp_.path() / "appdata").c_str(), 1);
    bin_ = tmp_.path() / "bin";
    fs::create_directories(bin_);
    ctx_.program_dir = bin_;
    ctx_.times = {std::chrono::milliseconds(1), 3};
  }
  // Mode 0755 matters: the script has to be executable for a start to succeed.
  void install_app(const char* script) { ASSERT_TRUE(write_file_atomic(bin_ / "kolv-app", script, 0755)); }
  fs::path inbox() const { return tmp_.path() / "appdata" / "com.orva.downloadmanager" / "inbox"; }
  // The error_code overload gives an end iterator when the inbox does not exist, so an empty
  // result means either no folder or no files in it.
  std::vector<fs::path> inbox_files() const {
    std::vector<fs::path> files;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(inbox(), ec)) files.push_back(e.path());
    return files;
  }

  kolv::test::TempDir tmp_{"kolv-handoff"};
  fs::path bin_;
  HostContext ctx_;
};

TEST_F(Handoff, RefusalsWriteNoRequest) {
  install_app(kIdleApp);
  struct Case {
    const char* message;
    const char* error;
  };
  // A type that is not a string, or a message that is not an object, is reported with an empty
  // type name. A url counts as missing when it is absent, not a string or only white space.
  // "magnet:xt=1" fails because the question mark after the colon is part of the accepted form.
  const Case cases[] = {
      {R"({"type":"PING"})", "unknown message type: PING"},
      {R"({"type":3})", "unknown message type: "},
      {R"(["add"])", "unknown message type: "},
      {R"({"type":"add"})", "missing url"},
      {R"({"type":"add","url":" \t "})", "missing url"},
      {R"({"type":"add","url":5})", "missing url"},
      {R"({"type":"add","url":"ftp://x.test/a"})", "only http/https and magnet links are supported"},
      {R"({"type":"add","url":"magnet:xt=1"})", "only http/https and magnet links are supported"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    json reply = handle_message(json::parse(c.message), ctx_);
    EXPECT_EQ(dump_json(reply), dump_json(json{{"error", c.error}, {"ok", false}}));
  }
  // Checked once after the loop, since a trace left by any one of the cases would still be there.
  EXPECT_TRUE(inbox_files().empty());
  EXPECT_FALSE(fs::exists(bin_ / "args.txt"));
}

TEST_F(Handoff, MissingAppAnswersPingAndRefusesAdd) {
  EXPECT_EQ(dump_json(handle_message(json{{"type", "ping"}}, ctx_)),
            R"({"app":false,"ok":true,"version":"0.3.4"})");
  // The address itself is acceptable, so the refusal comes from the absent program, and it must
  // come before a request file is written.
  EXPECT_EQ(dump_json(handle_message(json{{"type", "add"}, {"url", "http://a.test/"}}, ctx_)),
            R"({"error":"kolv-app not found next to the native host","ok":false})");
  fs::create_directories(bin_ / "kolv-app");  // a folder of that name is no program
  EXPECT_EQ(handle_message(json{{"type", "ping"}}, ctx_)["app"], false);
  EXPECT_TRUE(inbox_files().empty());
}

TEST_F(Handoff, NoApplicationDataFolderRecordsNothing) {
  install_app(kIdleApp);
  const json add{{"type", "add"}, {"url", "http://a.test/f"}};
  // Neither APPDATA nor a home to find the folder in.
  const std::string home = std::getenv("HOME") ? std::getenv("HOME") : "";
  unsetenv("APPDATA");
  unsetenv("XDG_CONFIG_HOME");
  unsetenv("HOME");
  // Both replies are kept and checked only after the environment is back, because the variables
  // are shared by the whole process. The ping must succeed even with nowhere to record it.
  const json ping = handle_message(json{{"type", "ping"}}, ctx_);
  const json reply = handle_message(add, ctx_);
  setenv("HOME", home.c_str(), 1);
  setenv("APPDATA", (tmp_.path() / "appdata").c_str(), 1);
  EXPECT_EQ(ping["ok"], true);
  EXPECT_EQ(dump_json(reply), R"({"error":"APPDATA not set","ok":false})");
  EXPECT_FALSE(fs::exists(tmp_.path() / "appdata" / "com.orva.downloadmanager"));
  EXPECT_FALSE(fs::exists(bin_ / "args.txt"));

  // An inbox that cannot be made: the system's text, nothing started.
  ASSERT_TRUE(write_file_atomic(tmp_.path() / "appdata" / "com.orva.downloadmanager", "a file", 0600));
  // A plain file now stands where the inbox's parent folder belongs, so creating the inbox fails
  // with ENOTDIR, which is 20 on Linux. APPDATA has to be set again by this point, or the earlier
  // error would come back instead.
  const json blocked = handle_message(add, ctx_);
  EXPECT_EQ(blocked["ok"], false);
  EXPECT_EQ(blocked["error"], "Not a directory (os error 20)");
  EXPECT_FALSE(fs::exists(bin_ / "args.txt"));
}

// A request nobody collects is still answered with ok, and its file has to remain for a later
// collection.
TEST_F(Handoff, UncollectedFileGetsASecondStartAndStays) {
  install_app(kIdleApp);
  json reply = handle_message(json{{"type", "add"}, {"url", "http://a.test/f"}, {"quality", "720"}}, ctx_);
  EXPECT_EQ(dump_json(reply), R"({"ok":true})");
  auto files = inbox_files();
  ASSERT_EQ(files.size(), 1u);
  const std::string name = files[0].filename().string();
  EXPECT_TRUE(name.ends_with(fmt::format("-{}.json", ::getpid()))) << name;
  // Only digits may precede the first hyphen: in a name like 123-45.json both searches give 3.
  EXPECT_EQ(name.find_first_not_of("0123456789"), name.find('-'));
  // The request can carry cookies, so only the owner may read or write the file.
  EXPECT_EQ(fs::status(files[0]).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  // The script's echo joins its arguments with spaces and ends the line, so two starts with the
  // same path give this text twice. The script runs on its own time after the reply, hence the
  // polling.
  const std::string line = "--kolv-inbox " + files[0].string() + "\n";
  ASSERT_TRUE(
      kolv::test::eventually([&] { return read_file(bin_ / "args.txt").value_or("") == line + line; }));
}

TEST_F(Handoff, FieldsAreTrimmedAndDefaulted) {
  install_app(kIdleApp);
  // Even with zero checks an uncollected request gets its second start, which the count at the end
  // relies on.
  ctx_.times.checks = 0;
  struct Case {
    json message;
    const char* file;
  };
  // Expected files are compared as whole text, so key order and the explicit nulls count too. In
  // the second case the wide Unicode spaces are trimmed at the ends while the space inside "a
  // b.mp4" stays, the numeric user_agent becomes null and the unknown key is dropped.
  const Case cases[] = {
      {json{{"type", "add"}, {"url", "https://a.test/x"}},
       R"({"cookie":null,"cookies_txt":null,"file_name":null,"force_site":false,"quality":null,"referer":null,"source":"browser","url":"https://a.test/x","user_agent":null})"},
      {json{{"type", "add"},
            {"url", "\u3000magnet:?xt=urn:btih:1 "},
            {"source", " ext "},
            {"force_site", true},
            {"file_name", "\u2003a b.mp4\u2028"},
            {"user_agent", 7},
            {"extra", {1, 2}}},
       R"({"cookie":null,"cookies_txt":null,"file_name":"a b.mp4","force_site":true,"quality":null,"referer":null,"source":"ext","url":"magnet:?xt=urn:btih:1","user_agent":null})"},
      // The scheme's letter case counts for nothing, as in the program's own add.
      {json{{"type", "add"}, {"url", "HTTP://a.test/file"}},
       R"({"cookie":null,"cookies_txt":null,"file_name":null,"force_site":false,"quality":null,"referer":null,"source":"browser","url":"HTTP://a.test/file","user_agent":null})"},
      {json{{"type", "add"}, {"url", "Https://a.test/file"}},
       R"({"cookie":null,"cookies_txt":null,"file_name":null,"force_site":false,"quality":null,"referer":null,"source":"browser","url":"Https://a.test/file","user_agent":null})"},
      {json{{"type", "add"}, {"url", "MAGNET:?xt=urn:btih:1"}},
       R"({"cookie":null,"cookies_txt":null,"file_name":null,"force_site":false,"quality":null,"referer":null,"source":"browser","url":"MAGNET:?xt=urn:btih:1","user_agent":null})"},
  };
  for (const auto& c : cases) {
    for (const auto& f : inbox_files()) fs::remove(f);
    EXPECT_EQ(handle_message(c.message, ctx_)["ok"], true);
    auto files = inbox_files();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(read_file(files[0]).value_or(""), c.file);
  }
  // Each add started the stand-in twice (nothing collects here); let them finish before cleaning up.
  EXPECT_TRUE(kolv::test::eventually([&] {
    // Each start appends one line, so the five cases must reach 10. Until the script first writes,
    // the missing file counts as 0.
    const std::string args = read_file(bin_ / "args.txt").value_or("");
    return std::count(args.begin(), args.end(), '\n') == 2 * static_cast<long>(std::size(cases));
  }));
}

TEST_F(Handoff, BrowserFamilyFromTheFirstArgument) {
  EXPECT_EQ(browser_family(std::string("chrome-extension://lkpjmahcgnobifedlkahpjnmcogbeifd/")), "chromium");
  EXPECT_EQ(browser_family(std::string("chrome-extension:/")), "firefox");
  EXPECT_EQ(browser_family(std::string("/home/u/.mozilla/native-messaging-hosts/com.orva.kolv.json")),
            "firefox");
  EXPECT_EQ(browser_family(std::nullopt), "firefox");
}

TEST(HostFraming, ParsesLikeTheBrowserExpects) {
  // White space around the value is accepted, unlike the trailing text and the byte order mark
  // below.
  EXPECT_EQ(parse_message(" {\"a\":1,\"a\":2}\n")->at("a"), 2);  // the last of two equal keys
  EXPECT_FALSE(parse_message("{} x"));
  EXPECT_FALSE(parse_message("\xEF\xBB\xBF{}"));
  // Nesting of 128 is the deepest accepted. With 129 the error points at column 129, the bracket
  // that goes one level too far.
  EXPECT_TRUE(parse_message(std::string(128, '[') + std::string(128, ']')));
  auto deep = parse_message(std::string(129, '[') + std::string(129, ']'));
  ASSERT_FALSE(deep);
  EXPECT_EQ(outer_text(deep.error()), "recursion limit exceeded at line 1 column 129");
  // The 204 brackets inside the string add no depth; the real nesting here is 1.
  EXPECT_TRUE(parse_message(R"(["[[[[)" + std::string(200, '[') + R"("])"));  // brackets inside a text
}

}  // namespace
}  // namespace kolv::host
