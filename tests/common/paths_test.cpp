// The PATH search shared by the tool finder, the browser lookup and the desktop settings opener.
#include "common/paths.hpp"

#include <sys/stat.h>

#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace kolv {
namespace {

namespace fs = std::filesystem;

TEST(PathSearch, FoldersSkipEmptyAndRelativeEntries) {
  const struct {
    std::string value;
    std::vector<fs::path> want;
  } cases[] = {
      {"", {}},
      {"/usr/bin", {"/usr/bin"}},
      {"/a:/b", {"/a", "/b"}},
      {":/a:", {"/a"}},
      {"/a::bin:./c:../d:~/e:/f/", {"/a", "/f/"}},
      {".", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(path_folders(c.value), c.want) << c.value;
}

// Only an executable regular file counts; the first folder that has one wins.
TEST(PathSearch, FindsTheFirstExecutableFile) {
  test::TempDir dir;
  const fs::path first = dir.path() / "first", second = dir.path() / "second";
  fs::create_directories(first);
  fs::create_directories(second);
  auto file = [](const fs::path& p, mode_t mode) {
    std::ofstream(p) << "#!/bin/sh\n";
    ASSERT_EQ(::chmod(p.c_str(), mode), 0);
  };
  file(first / "plain", 0644);             // not executable
  fs::create_directory(first / "folder");  // executable, but a folder
  file(second / "folder", 0755);
  file(first / "tool", 0755);
  file(second / "tool", 0755);
  file(second / "plain", 0755);
  fs::create_directory(dir.path() / "rel");
  file(dir.path() / "rel" / "here", 0755);

  test::ScopedEnv env;
  env.set("PATH", "rel:" + first.string() + "::" + second.string());
  const fs::path old_cwd = fs::current_path();
  fs::current_path(dir.path());  // where the relative entry points
  const struct {
    std::string name;
    std::optional<fs::path> want;
  } cases[] = {
      {"tool", first / "tool"}, {"plain", second / "plain"}, {"folder", second / "folder"},
      {"here", std::nullopt},   {"missing", std::nullopt},   {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_executable_on_path(c.name), c.want) << c.name;
  env.set("PATH", std::nullopt);
  EXPECT_EQ(find_executable_on_path("tool"), std::nullopt);
  fs::current_path(old_cwd);
}

}  // namespace
}  // namespace kolv
