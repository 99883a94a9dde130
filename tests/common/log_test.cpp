/*
 * Runs write_log on folders in different states and reads back kolv.log and kolv.old.log, covering
 * the line format, the size that triggers rotation, and a folder that does not exist.
 */
#include "common/log.hpp"

#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace kolv {
namespace fs = std::filesystem;

TEST(Log, FirstLineCreatesTheFile) {
  test::TempDir dir;
  write_log(dir.path(), "started; 0 waiting browser request(s)");
  auto text = read_file(dir.path() / "kolv.log");
  ASSERT_TRUE(text);
  EXPECT_TRUE(std::regex_match(*text, std::regex("[0-9]+ started; 0 waiting browser request\\(s\\)\n")));
}

TEST(Log, RotatesOnlyWhenOverTheLimit) {
  struct Case {
    std::uintmax_t size;
    bool rotated;
  } cases[] = {{1'000'000, false}, {1'000'001, true}};
  for (const auto& c : cases) {
    test::TempDir dir;
    fs::path log = dir.path() / "kolv.log";
    std::ofstream(dir.path() / "kolv.old.log") << "older";
    // The temporary stream closes at the end of the statement, so the full size is on disk before
    // write_log runs.
    std::ofstream(log) << std::string(c.size, 'x');
    write_log(dir.path(), "next");
    // The old log starts as the 5 bytes of "older", so it can match c.size only if the full log
    // replaced it.
    EXPECT_EQ(fs::file_size(dir.path() / "kolv.old.log") == c.size, c.rotated) << c.size;
    if (c.rotated) {
      EXPECT_LT(fs::file_size(log), 40u);
    } else {
      EXPECT_GT(fs::file_size(log), c.size);
    }
  }
}

TEST(Log, MissingFolderIsNotAnError) {
  write_log("/nonexistent/folder/for/kolv", "lost line");
  SUCCEED();
}

}  // namespace kolv
