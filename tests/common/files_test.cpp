#include "common/files.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "common/paths.hpp"
#include "tests/support/temp_dir.hpp"

namespace kolv {

TEST(Files, AtomicWriteReplacesWholeAndLeavesNoTempFile) {
  test::TempDir dir;
  auto p = dir.path() / "settings.json";
  ASSERT_TRUE(write_file_atomic(p, "old content that is long"));
  ASSERT_TRUE(write_file_atomic(p, "new"));
  EXPECT_EQ(*read_file(p), "new");
  int entries = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(dir.path())) ++entries;
  EXPECT_EQ(entries, 1);
}

TEST(Files, AtomicWriteFailureNamesTheFile) {
  test::TempDir dir;
  auto r = write_file_atomic(dir.path() / "missing" / "x.json", "x");
  ASSERT_FALSE(r);
  EXPECT_NE(chain_text(r.error()).find("No such file or directory (os error 2)"), std::string::npos);
}

TEST(Files, PrivateFileAndFolderModes) {
  test::TempDir dir;
  auto sub = dir.path() / "a" / "b";
  ASSERT_TRUE(ensure_private_dir(sub));
  struct stat st {};
  ASSERT_EQ(::stat(sub.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto f = sub / "cookies.txt";
  ASSERT_TRUE(write_private_file(f, "secret"));
  ASSERT_EQ(::stat(f.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A file where the folder should be is refused.
  ASSERT_TRUE(write_private_file(dir.path() / "file", "x"));
  EXPECT_FALSE(ensure_private_dir(dir.path() / "file"));
}

TEST(Paths, EnvironmentDecidesTheFolders) {
  setenv("APPDATA", "/tmp/roam", 1);
  setenv("LOCALAPPDATA", "/tmp/local", 1);
  EXPECT_EQ(*roaming_app_dir(), "/tmp/roam/com.orva.downloadmanager");
  EXPECT_EQ(*local_app_dir(), "/tmp/local/com.orva.downloadmanager");
  setenv("KOLV_DOWNLOADS", "/tmp/dl", 1);
  EXPECT_EQ(default_download_dir(), "/tmp/dl");
}

}  // namespace kolv
