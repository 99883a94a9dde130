/*
 * Checks how a version is read from a helper program's output and what a probe of the helper
 * programs reports. The first test feeds text straight to the parser, while the Probe tests work
 * through the fixture's folders, with fake programs for finding, running and parsing together.
 * They index the result as ffmpeg, yt-dlp, deno, the order the JSON check pins down.
 */
#include "core/tools/probe.hpp"

#include <gtest/gtest.h>

#include "tests/core/tools/tools_fixture.hpp"

namespace kolv::core::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::write_script;

TEST(VersionText, FromFirstLine) {
  struct Case {
    std::string name, out;
    std::optional<std::string> want;
  };
  // The ffmpeg rows yield the third word and the deno rows the second, or the whole line when it
  // has too few words. An empty first line gives an empty version, but no output at all gives
  // none. The invalid byte FF comes back as U+FFFD, so the result is valid UTF-8.
  const std::vector<Case> cases = {
      {"ffmpeg", "ffmpeg version N-118-g1234-20250101 Copyright (c) 2000\nmore\n", "N-118-g1234-20250101"},
      {"ffmpeg", "ffmpeg version\n", "ffmpeg version"},
      {"deno", "deno 2.1.4 (stable, release, x86_64-unknown-linux-gnu)\r\nv8 13\n", "2.1.4"},
      {"deno", "deno\n", "deno"},
      {"yt-dlp", "  2024.12.13 \r\n", "2024.12.13"},
      {"yt-dlp", "\nsecond\n", ""},
      {"yt-dlp", "", std::nullopt},
      {"yt-dlp", "2024.\xff\n", "2024.\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(version_from_output(c.name, c.out), c.want) << c.name << " " << c.out;
}

class Probe : public test::ToolsEnv {};

TEST_F(Probe, NothingFound) {
  auto list = probe_tools();
  EXPECT_EQ(tool_statuses_json(list).dump(),
            R"([{"name":"ffmpeg","path":null,"source":"missing","version":null},)"
            R"({"name":"yt-dlp","path":null,"source":"missing","version":null},)"
            R"({"name":"deno","path":null,"source":"missing","version":null}])");
}

TEST_F(Probe, VersionsSourcesAndAHangingProgram) {
  // The script prints only when its first argument is -version, so a version in the result also
  // proves which argument was passed.
  write_script(tools() / "ffmpeg", "[ \"$1\" = -version ] && echo 'ffmpeg version 7.1-static Copyright'\nexit 3\n");
  write_script(path_dir() / "yt-dlp", "echo 2025.01.01 >&2\n");  // only on standard error
  write_script(tmp.path() / "own" / "deno", "exec sleep 3\n");  // left running past the limit, then reaped
  env.set("KOLV_DENO", (tmp.path() / "own" / "deno").string());
  ToolsTiming timing;
  // Far below the script's three seconds, so the limit ends the wait, not the program.
  timing.probe_limit = 300ms;
  auto list = probe_tools(timing);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_EQ(list[0].source, "app");
  EXPECT_EQ(list[0].version, std::optional<std::string>("7.1-static"));  // exit code ignored
  EXPECT_EQ(list[1].source, "system");
  EXPECT_EQ(list[1].version, std::nullopt);
  EXPECT_EQ(list[2].source, "system");
  EXPECT_EQ(list[2].path, std::optional<std::string>((tmp.path() / "own" / "deno").string()));
  EXPECT_EQ(list[2].version, std::nullopt);
}

TEST_F(Probe, ProgramThatCannotStart) {
  // Executable bit but no interpreter line: exec fails.
  fs::create_directories(tools());
  // Written directly because write_script would add an interpreter line. The literal is split
  // since the E of ELF would otherwise be read as part of the hex escape.
  ASSERT_TRUE(write_file_atomic(tools() / "yt-dlp", "\x7f" "ELF garbage", 0755));
  auto list = probe_tools();
  // A program that is found but cannot start keeps its source and lacks only a version, unlike a
  // missing one.
  EXPECT_EQ(list[1].source, "app");
  EXPECT_EQ(list[1].version, std::nullopt);
}

}  // namespace
}  // namespace kolv::core::tools
