/*
 * Checks how helper programs are found on disk, how a path is classed by where it lies, and which
 * programs a URL calls for. The fixture gives the Locate tests a private tools folder and a PATH
 * of one folder that starts out empty, so a test builds up the lookup by writing scripts there and
 * setting override variables. Steps within a test build on the files and variables left by earlier
 * ones, so their order matters.
 */
#include "core/tools/locate.hpp"

#include <gtest/gtest.h>

#include "common/paths.hpp"
#include "tests/core/tools/tools_fixture.hpp"

namespace kolv::core::tools {
namespace {

namespace fs = std::filesystem;
using test::write_script;

class Locate : public test::ToolsEnv {};

TEST(ToolEnvVar, Names) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"yt-dlp", "KOLV_YTDLP"}, {"ffmpeg", "KOLV_FFMPEG"}, {"deno", "KOLV_DENO"},
      {"node", "KOLV_NODE"},    {"bun", "KOLV_BUN"},       {"qjs", "KOLV_QJS"},
  };
  for (const auto& [name, var] : cases) EXPECT_EQ(tool_env_var(name), var) << name;
}

TEST_F(Locate, OrderOfPlaces) {
  EXPECT_EQ(locate_tool("ffmpeg"), std::nullopt);
  write_script(path_dir() / "ffmpeg", "exit 0\n");
  EXPECT_EQ(locate_tool("ffmpeg"), path_dir() / "ffmpeg");
  // The tools folder comes before PATH.
  write_script(tools() / "ffmpeg", "exit 0\n");
  EXPECT_EQ(locate_tool("ffmpeg"), tools() / "ffmpeg");
  // The override comes before everything, used as written.
  write_script(tmp.path() / "own" / "my ffmpeg", "exit 0\n");
  env.set("KOLV_FFMPEG", (tmp.path() / "own" / "my ffmpeg").string());
  EXPECT_EQ(locate_tool("ffmpeg"), tmp.path() / "own" / "my ffmpeg");
  // An override naming a folder or nothing is ignored without a word.
  env.set("KOLV_FFMPEG", (tmp.path() / "own").string());
  EXPECT_EQ(locate_tool("ffmpeg"), tools() / "ffmpeg");
  env.set("KOLV_FFMPEG", (tmp.path() / "own" / "missing").string());
  EXPECT_EQ(locate_tool("ffmpeg"), tools() / "ffmpeg");
  // The trailing space makes this another name, with no file behind it. A lookup that trimmed the
  // value would return the script in "own" and fail the next check.
  env.set("KOLV_FFMPEG", (tmp.path() / "own" / "my ffmpeg ").string());  // not trimmed
  EXPECT_EQ(locate_tool("ffmpeg"), tools() / "ffmpeg");
}

TEST_F(Locate, FolderIsNoToolAndRelativePathEntriesAreSkipped) {
  // The tools folder is searched first, so a directory standing at the tool's name there must not
  // end the search before PATH is tried.
  fs::create_directories(tools() / "yt-dlp");
  write_script(path_dir() / "yt-dlp", "exit 0\n");
  EXPECT_EQ(locate_tool("yt-dlp"), path_dir() / "yt-dlp");

  // A relative or empty PATH entry would search the current folder: never.
  write_script(tmp.path() / "rel" / "deno", "exit 0\n");
  const fs::path old = fs::current_path();
  // From here "rel/deno" names a real script, so a lookup that honoured the relative entry would
  // find it. The current folder belongs to the whole process, hence the move back at the end; the
  // checks between are EXPECT, which lets that line be reached after a failure.
  fs::current_path(tmp.path());
  env.set("PATH", "rel::" + path_dir().string());
  EXPECT_EQ(locate_tool("deno"), std::nullopt);
  env.set("PATH", std::nullopt);
  EXPECT_EQ(locate_tool("deno"), std::nullopt);
  fs::current_path(old);
}

TEST_F(Locate, Sources) {
  // The test creates none of the files it asks about: the class comes from the path alone,
  // measured against the running binary's folder and the tools folder set at that moment.
  auto own = executable_dir();
  ASSERT_TRUE(own);
  EXPECT_EQ(tool_source(*own / "tools" / "ffmpeg"), "bundled");
  EXPECT_EQ(tool_source(tools() / "ffmpeg"), "app");
  EXPECT_EQ(tool_source(tools() / "sub" / "ffmpeg"), "app");
  // A sibling folder whose name merely begins with the same letters is outside.
  EXPECT_EQ(tool_source(fs::path(tools().string() + "-old") / "ffmpeg"), "system");
  EXPECT_EQ(tool_source("/usr/bin/ffmpeg"), "system");
  // The path that was "app" above becomes "system" once no tools folder is set. TearDown puts the
  // earlier setting back.
  clear_tools_dir();
  EXPECT_EQ(tool_source(tools() / "ffmpeg"), "system");
}

TEST_F(Locate, RequiredTools) {
  struct Case {
    std::string url;
    bool convert, force;
    std::vector<std::string> without_runtime;
  };
  const std::vector<std::string> site_all{"yt-dlp", "ffmpeg", "deno"};
  const std::vector<std::string> ffmpeg{"ffmpeg"};
  // Magnet links and .torrent files need nothing even with both flags on. A media suffix is
  // matched without regard to case at the end of the URL's path: "live.M3U8?x=1" needs ffmpeg when
  // converting, while "a?b=c.m3u8" and "app.tsx" do not.
  const std::vector<Case> cases = {
      {"magnet:?xt=urn:btih:abc", true, true, {}},
      {"https://127.0.0.1/a.torrent", true, true, {}},
      {"https://www.youtube.com/watch?v=x", false, false, site_all},
      {"http://127.0.0.1/page", true, true, site_all},
      {"http://127.0.0.1/live.M3U8?x=1", true, false, ffmpeg},
      {"http://127.0.0.1/live.M3U8?x=1", false, false, {}},
      {"http://127.0.0.1/seg.ts#frag", true, false, ffmpeg},
      {"http://127.0.0.1/app.tsx", true, false, {}},
      {"http://127.0.0.1/a?b=c.m3u8", true, false, {}},
      {"http://127.0.0.1/file.zip", true, false, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(required_tools(c.url, c.convert, c.force), c.without_runtime) << c.url;

  // Any script runtime on PATH spares deno.
  write_script(path_dir() / "node", "exit 0\n");
  EXPECT_EQ(required_tools("https://youtu.be/x", false, false), (std::vector<std::string>{"yt-dlp", "ffmpeg"}));
}

TEST_F(Locate, MissingToolsKeepOrder) {
  write_script(tools() / "ffmpeg", "exit 0\n");
  // The answer follows the order asked for; sorting by name would put deno first.
  EXPECT_EQ(missing_tools({"yt-dlp", "ffmpeg", "deno"}), (std::vector<std::string>{"yt-dlp", "deno"}));
}

}  // namespace
}  // namespace kolv::core::tools
