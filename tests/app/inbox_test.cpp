// The browser inbox: which files are taken, in which order, what is refused and logged, and that
// two collections never hand out one file twice.
#include "app/inbox.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <set>
#include <thread>

#include "common/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace kolv::test {
namespace {

namespace fs = std::filesystem;

class InboxTest : public ::testing::Test {
 protected:
  void SetUp() override { fs::create_directories(inbox()); }
  fs::path inbox() const { return dir_.path() / "inbox"; }
  fs::path put(const std::string& name, const std::string& content) const {
    std::ofstream(inbox() / name, std::ios::binary) << content;
    return inbox() / name;
  }
  std::string log() const {
    auto t = read_file(dir_.path() / "kolv.log");
    return t ? *t : std::string();
  }
  TempDir dir_{"kolv-inbox"};
};

std::string request_text(const std::string& url) {
  return R"({"cookie":null,"cookies_txt":null,"file_name":null,"force_site":false,"quality":null,"referer":null,"source":"browser","url":")" +
         url + R"(","user_agent":null})";
}

TEST_F(InboxTest, FileNamesAreCheckedBeforeAnythingIsReadAndRefusedFilesStay) {
  struct NameCase {
    std::string name;
    std::string reason;
  };
  const std::vector<NameCase> cases = {
      {"abc.json", "unexpected inbox file name: abc.json"},
      {".json", "unexpected inbox file name: .json"},
      {"12 3.json", "unexpected inbox file name: 12 3.json"},
      // Names that are not UTF-8: an overlong form and a surrogate.
      {"\xC0\xAF" "1-1.json", "no file name"},
      {"\xED\xA0\x80" "1-1.json", "no file name"},
  };
  for (const auto& c : cases) put(c.name, request_text("https://127.0.0.1/x"));
  for (int round = 0; round < 2; ++round) EXPECT_TRUE(app::take_inbox_requests(dir_.path()).empty());
  const std::string text = log();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_TRUE(fs::exists(inbox() / c.name));
    const std::string line = "inbox: rejected " + (inbox() / c.name).string() + ": " + c.reason + "\n";
    const auto first = text.find(line);
    ASSERT_NE(first, std::string::npos) << text;
    EXPECT_NE(text.find(line, first + 1), std::string::npos) << "logged again at the next scan";
  }
}

// Names without the ".json" ending are the host's files still being written: the scan leaves
// them alone and says nothing; named one by one they are refused.
TEST_F(InboxTest, TheScanIgnoresNamesWithoutTheJsonEnding) {
  for (const std::string name : {"123.JSON", "123.json.tmp", ".123-4.tmp"}) {
    SCOPED_TRACE(name);
    put(name, request_text("https://127.0.0.1/x"));
    EXPECT_TRUE(app::take_inbox_requests(dir_.path()).empty());
    EXPECT_TRUE(fs::exists(inbox() / name));
    EXPECT_EQ(log(), "");
  }
  EXPECT_FALSE(app::process_inbox_file(dir_.path(), inbox() / "123.json.tmp"));
  EXPECT_NE(log().find("123.json.tmp: not a .json file"), std::string::npos) << log();
}

// A file that does not parse while it is young may still be being written: the scan keeps it until
// it is older than the settle time, then refuses and deletes it.
TEST_F(InboxTest, AYoungHalfWrittenFileWaitsForTheNextScan) {
  const fs::path half = put("50-1.json", R"({"url":"https://127.0.0.1/ha)");
  EXPECT_TRUE(app::take_inbox_requests(dir_.path()).empty());
  EXPECT_TRUE(fs::exists(half));
  EXPECT_EQ(log(), "");

  // Completed in time: taken whole.
  put("50-1.json", request_text("https://127.0.0.1/half"));
  auto taken = app::take_inbox_requests(dir_.path());
  ASSERT_EQ(taken.size(), 1u);
  EXPECT_EQ(taken[0].url, "https://127.0.0.1/half");

  // Never completed: refused once it is old.
  const fs::path stale = put("51-1.json", R"({"url":"https://127.0.0.1/st)");
  fs::last_write_time(stale, fs::file_time_type::clock::now() - std::chrono::seconds(5));
  EXPECT_TRUE(app::take_inbox_requests(dir_.path()).empty());
  EXPECT_FALSE(fs::exists(stale));
  EXPECT_NE(log().find("51-1.json: bad json: "), std::string::npos) << log();

  // A time stamp ahead of the clock does not keep a broken file forever.
  const fs::path ahead = put("52-1.json", R"({"url":"https://127.0.0.1/ah)");
  fs::last_write_time(ahead, fs::file_time_type::clock::now() + std::chrono::hours(1));
  EXPECT_TRUE(app::take_inbox_requests(dir_.path()).empty());
  EXPECT_FALSE(fs::exists(ahead));
}

// The reader's message names only the place where it stopped: never the text it read, which may be a
// cookie or another secret of the request.
TEST_F(InboxTest, ARefusedFileIsLoggedWithoutItsText) {
  const std::vector<std::string> contents = {
      R"({"url":"https://127.0.0.1/a","cookie":"SECRET-COOKIE\uZZZZ"})",
      R"({"url":"https://127.0.0.1/a",)" "\n" R"("cookie":"SECRET-COOKIE" "x"})",
      R"({"cookie":"SECRET-COOKIE)",
      R"({"cookie":SECRET-COOKIE})",
  };
  for (std::size_t i = 0; i < contents.size(); ++i) {
    SCOPED_TRACE(contents[i]);
    const fs::path path = put(std::to_string(60 + i) + "-1.json", contents[i]);
    EXPECT_FALSE(app::process_inbox_file(dir_.path(), path));
  }
  const std::string text = log();
  EXPECT_EQ(text.find("SECRET"), std::string::npos) << text;
  EXPECT_NE(text.find("60-1.json: bad json: syntax error at line 1, column "), std::string::npos) << text;
  EXPECT_NE(text.find("61-1.json: bad json: syntax error at line 2, column "), std::string::npos) << text;
}

// A file larger than any the host writes, or deeply nested, is refused before it costs memory, and
// only the request's own keys must be unique.
TEST_F(InboxTest, SizeDepthAndKeyLimits) {
  struct LimitCase {
    std::string content;
    std::optional<std::string> reason;  // none: accepted
  };
  const std::string url = R"("url":"https://127.0.0.1/a")";
  auto nested = [&](int depth) { return "{" + url + R"(,"x":)" + std::string(depth, '[') + std::string(depth, ']') + "}"; };
  const std::vector<LimitCase> cases = {
      {std::string(kMaxInboxFileBytes + 1, '['), "read: File too large (os error 27)"},
      {"{" + url + R"(,"pad":")" + std::string(kMaxInboxFileBytes - 100, 'a') + R"("})", std::nullopt},
      {nested(127), std::nullopt},
      {nested(128), "bad json: recursion limit exceeded"},
      {nested(100000), "bad json: recursion limit exceeded"},
      {"{" + url + R"(,"x":1,"x":2,"y":[],"y":{}})", std::nullopt},
      {"{" + url + "," + url + "}", "bad json: duplicate field `url`"},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].content.substr(0, 80));
    const fs::path path = put(std::to_string(70 + i) + "-1.json", cases[i].content);
    EXPECT_EQ(app::process_inbox_file(dir_.path(), path).has_value(), !cases[i].reason.has_value());
    EXPECT_FALSE(fs::exists(path));
    if (cases[i].reason) {
      EXPECT_NE(log().find(path.string() + ": " + *cases[i].reason + "\n"), std::string::npos) << log().substr(0, 400);
    }
  }
}

TEST_F(InboxTest, ContentIsCheckedAfterTheFileIsDeleted) {
  struct ContentCase {
    std::string content;
    std::optional<std::string> reason;  // none: accepted
  };
  const std::vector<ContentCase> cases = {
      {"{}", "not an http/https/magnet link"},
      {R"({"url":"ftp://127.0.0.1/a"})", "not an http/https/magnet link"},
      // The scheme in any letter case, as the browser host hands it on.
      {R"({"url":"HTTP://127.0.0.1/a"})", std::nullopt},
      {R"({"url":"Https://127.0.0.1/a"})", std::nullopt},
      {R"({"url":"MAGNET:?xt=urn:btih:1"})", std::nullopt},
      {R"({"url":" http://127.0.0.1/a"})", "not an http/https/magnet link"},
      {R"({"url":"http://127.0.0.1/a","url":"http://127.0.0.1/b"})", "bad json: duplicate field `url`"},
      {R"({"url":"http://127.0.0.1/a","force_site":null})", "bad json: "},
      {R"({"url":"http://127.0.0.1/a","referer":5})", "bad json: "},
      {R"({"url":"http://127.0.0.1/a"} x)", "bad json: "},
      {R"([1,2])", "bad json: "},
      {"\xEF\xBB\xBF" R"({"url":"http://127.0.0.1/a"})", "bad json: "},
      // Only the request's own keys must be unique; what an unknown key holds is skipped.
      {R"({"url":"http://127.0.0.1/a","extra":{"k":1,"k":2},"more":[{"k":1,"k":2}]})", std::nullopt},
      {R"(  {"url":"magnet:?xt=urn:btih:1","referer":null,"extra":12}  )", std::nullopt},
      {request_text("https://127.0.0.1/ok"), std::nullopt},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    SCOPED_TRACE(cases[i].content);
    const std::string name = std::to_string(1000 + i) + "-1.json";
    const fs::path path = put(name, cases[i].content);
    auto r = app::process_inbox_file(dir_.path(), path);
    EXPECT_FALSE(fs::exists(path));
    EXPECT_EQ(r.has_value(), !cases[i].reason.has_value());
    if (cases[i].reason) {
      EXPECT_NE(log().find("inbox: rejected " + path.string() + ": " + *cases[i].reason), std::string::npos) << log();
    }
  }
  auto r = parse_external_request(R"({"url":"magnet:?xt=urn:btih:1","referer":null,"extra":12})");
  ASSERT_TRUE(r.has_value());
  EXPECT_FALSE(r->referer.has_value());
  EXPECT_FALSE(r->force_site);
}

TEST_F(InboxTest, OnlyTheLastComponentOfTheGivenPathNamesTheFile) {
  struct PathCase {
    std::string path;
    std::optional<std::string> reason;  // none: the inbox file 42-1.json is taken
  };
  const std::vector<PathCase> cases = {
      {"/elsewhere/42-1.json", std::nullopt},
      {"/elsewhere/42-1.json/", std::nullopt},
      {"/elsewhere/42-1.json/.", std::nullopt},
      {"42-1.json", std::nullopt},
      {"/elsewhere/42-1.json/..", "no file name"},
      {"/", "no file name"},
      {"", "no file name"},
      {"./.", "no file name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    put("42-1.json", request_text("https://127.0.0.1/42"));
    auto r = app::process_inbox_file(dir_.path(), c.path);
    EXPECT_EQ(r.has_value(), !c.reason.has_value());
    EXPECT_EQ(fs::exists(inbox() / "42-1.json"), c.reason.has_value());
    if (c.reason) {
      EXPECT_NE(log().find("inbox: rejected " + c.path + ": " + *c.reason + "\n"), std::string::npos) << log();
    }
  }
}

TEST_F(InboxTest, FilesComeInNameOrder) {
  put("1700000000000000000-9.json", request_text("https://127.0.0.1/second"));
  put("1600000000000000000-99999.json", request_text("https://127.0.0.1/first"));
  put("9-1.json", request_text("https://127.0.0.1/fourth"));
  put("10-1.json", request_text("https://127.0.0.1/third"));
  std::vector<std::string> urls;
  for (const auto& r : app::take_inbox_requests(dir_.path())) urls.push_back(r.url);
  EXPECT_EQ(urls, (std::vector<std::string>{"https://127.0.0.1/third", "https://127.0.0.1/first",
                                            "https://127.0.0.1/second", "https://127.0.0.1/fourth"}));
  EXPECT_TRUE(fs::is_empty(inbox()));
  EXPECT_EQ(log(), "");
}

TEST_F(InboxTest, OnlyRegularFilesInsideTheInboxAreReadAndLinksAreNotFollowed) {
  TempDir elsewhere("kolv-elsewhere");
  const fs::path outside = elsewhere.path() / "5-5.json";
  std::ofstream(outside) << request_text("https://127.0.0.1/outside");

  // A path into another folder names only a file of the inbox.
  auto r = app::process_inbox_file(dir_.path(), outside);
  EXPECT_FALSE(r.has_value());
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_NE(log().find("inbox: rejected " + outside.string() + ": read: No such file or directory (os error 2)"),
            std::string::npos)
      << log();

  // A link in the inbox is not followed, and only the link goes.
  fs::create_symlink(outside, inbox() / "6-6.json");
  EXPECT_TRUE(app::take_inbox_requests(dir_.path()).empty());
  EXPECT_FALSE(fs::exists(fs::symlink_status(inbox() / "6-6.json")));
  EXPECT_TRUE(fs::exists(outside));
  EXPECT_NE(log().find("6-6.json: read: Too many levels of symbolic links (os error 40)"), std::string::npos) << log();

  // A folder with a valid name fails the read and stays.
  fs::create_directory(inbox() / "7-7.json");
  EXPECT_TRUE(app::take_inbox_requests(dir_.path()).empty());
  EXPECT_TRUE(fs::is_directory(inbox() / "7-7.json"));
  EXPECT_NE(log().find("7-7.json: read: Is a directory (os error 21)"), std::string::npos) << log();
}

TEST_F(InboxTest, MissingFolderGivesNothingAndLogsNothing) {
  TempDir empty("kolv-noinbox");
  EXPECT_TRUE(app::take_inbox_requests(empty.path()).empty());
  EXPECT_FALSE(fs::exists(empty.path() / "kolv.log"));
}

TEST_F(InboxTest, ConcurrentCollectionsNeverReturnOneFileTwice) {
  constexpr int kFiles = 300;
  for (int i = 0; i < kFiles; ++i) put(std::to_string(100000 + i) + "-1.json", request_text("https://127.0.0.1/" + std::to_string(i)));
  std::vector<ExternalRequest> a, b;
  std::thread ta([&] { a = app::take_inbox_requests(dir_.path()); });
  std::thread tb([&] { b = app::take_inbox_requests(dir_.path()); });
  ta.join();
  tb.join();
  std::multiset<std::string> urls;
  for (const auto& r : a) urls.insert(r.url);
  for (const auto& r : b) urls.insert(r.url);
  EXPECT_EQ(urls.size(), static_cast<std::size_t>(kFiles));
  EXPECT_EQ(std::set<std::string>(urls.begin(), urls.end()).size(), static_cast<std::size_t>(kFiles));
}

TEST(ExternalRequestTest, FormsKeepTheirKeyOrder) {
  ExternalRequest r;
  r.url = "https://127.0.0.1/a";
  r.cookies_txt = "# Netscape";
  r.force_site = true;
  EXPECT_EQ(external_request_to_inbox_text(r),
            R"({"cookie":null,"cookies_txt":"# Netscape","file_name":null,"force_site":true,"quality":null,"referer":null,"source":null,"url":"https://127.0.0.1/a","user_agent":null})");
  EXPECT_EQ(dump_json(external_request_to_json(r)),
            R"({"url":"https://127.0.0.1/a","referer":null,"cookie":null,"user_agent":null,"file_name":null,"quality":null,"source":null,"force_site":true,"cookies_txt":"# Netscape"})");
  auto back = parse_external_request(external_request_to_inbox_text(r));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, r);
}

}  // namespace
}  // namespace kolv::test
