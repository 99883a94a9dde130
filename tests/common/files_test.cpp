#include "common/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>
#include <vector>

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

TEST(Files, ReadAllStopsPastTheLimit) {
  test::TempDir dir;
  const auto p = dir.path() / "request.json";
  const std::string bytes(100000, 'r');
  ASSERT_TRUE(write_file_atomic(p, bytes));
  struct Case {
    std::size_t limit;
    bool fits;
  };
  for (const Case c : {Case{bytes.size(), true}, Case{bytes.size() - 1, false}, Case{10, false}}) {
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    auto r = read_all(fd, c.limit);
    ::close(fd);
    if (c.fits) {
      ASSERT_TRUE(r) << c.limit;
      EXPECT_EQ(*r, bytes);
    } else {
      ASSERT_FALSE(r) << c.limit;
      EXPECT_EQ(chain_text(r.error()), chain_text(os_error(EFBIG))) << c.limit;
    }
  }
  auto missing = read_file(dir.path() / "missing.json");
  ASSERT_FALSE(missing);
  EXPECT_NE(chain_text(missing.error()).find("could not open"), std::string::npos);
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

// A settings file the user arranged stays arranged: a link keeps pointing at the file it names,
// and the file keeps its mode.
TEST(Files, KeepingWriteFollowsALinkAndKeepsTheMode) {
  test::TempDir dir;
  const auto real = dir.path() / "dotfiles" / "settings.json";
  std::filesystem::create_directories(real.parent_path());
  ASSERT_TRUE(write_file_atomic(real, "old"));
  ASSERT_EQ(::chmod(real.c_str(), 0600), 0);
  const auto link = dir.path() / "settings.json";
  std::filesystem::create_symlink("dotfiles/settings.json", link);

  ASSERT_TRUE(write_file_atomic_keeping(link, "new"));
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(*read_file(real), "new");
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // A plain file keeps a mode wider than the umask allows a new one.
  const auto plain = dir.path() / "plain.json";
  ASSERT_TRUE(write_file_atomic(plain, "old"));
  ASSERT_EQ(::chmod(plain.c_str(), 0664), 0);
  ASSERT_TRUE(write_file_atomic_keeping(plain, "new"));
  ASSERT_EQ(::stat(plain.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0664u);

  // A link to a file not made yet makes it where the link points.
  const auto ahead = dir.path() / "ahead.json";
  std::filesystem::create_symlink(dir.path() / "dotfiles" / "later.json", ahead);
  ASSERT_TRUE(write_file_atomic_keeping(ahead, "made"));
  EXPECT_TRUE(std::filesystem::is_symlink(ahead));
  EXPECT_EQ(*read_file(dir.path() / "dotfiles" / "later.json"), "made");
}

// An application-data folder linked elsewhere (dotfile managers do this) is accepted when the link
// and the folder are the user's own and nobody else can write there.
TEST(Paths, PrivateFolderThroughALink) {
  test::TempDir dir;
  namespace fs = std::filesystem;
  struct LinkCase {
    const char* name;
    unsigned target_mode;
    bool foreign_target;
    bool target_is_file;
    bool accepted;
  };
  const std::vector<LinkCase> cases = {
      {"own folder", 0700, false, false, true},
      {"own folder readable by others", 0755, false, false, true},
      {"group-writable folder", 0770, false, false, false},
      {"world-writable folder", 0777, false, false, false},
      {"another user's folder", 0700, true, false, false},
      {"a file", 0600, false, true, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto target = dir.path() / (std::string("target-") + c.name);
    if (c.target_is_file) {
      ASSERT_TRUE(write_file_atomic(target, "x"));
    } else {
      fs::create_directory(target);
    }
    ASSERT_EQ(::chmod(target.c_str(), c.target_mode), 0);
    if (c.foreign_target) {
      ASSERT_EQ(::chown(target.c_str(), 65534, 65534), 0);
    }
    const auto link = dir.path() / (std::string("link-") + c.name);
    fs::create_symlink(target, link);
    EXPECT_EQ(ensure_private_dir(link).has_value(), c.accepted);
    if (c.accepted) {
      struct stat st {};
      ASSERT_EQ(::stat(target.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
  }
  // A dangling link is refused as well.
  fs::create_symlink(dir.path() / "nowhere", dir.path() / "dangling");
  EXPECT_FALSE(ensure_private_dir(dir.path() / "dangling"));
}

TEST(Paths, EnvironmentDecidesTheFolders) {
  setenv("APPDATA", "/tmp/roam", 1);
  setenv("LOCALAPPDATA", "/tmp/local", 1);
  EXPECT_EQ(*roaming_app_dir(), "/tmp/roam/com.orva.downloadmanager");
  EXPECT_EQ(*local_app_dir(), "/tmp/local/com.orva.downloadmanager");
  setenv("KOLV_DOWNLOADS", "/tmp/dl", 1);
  EXPECT_EQ(default_download_dir(), "/tmp/dl");
}

TEST(Files, AtomicWriteThroughAFixedTempNameTakesOverALeftoverAndFollowsNoLink) {
  test::TempDir dir;
  const auto p = dir.path() / "f.bin.kolvpart.json";
  const auto tmp = dir.path() / "f.bin.kolvpart.json.tmp";
  const auto elsewhere = dir.path() / "elsewhere.txt";
  ASSERT_TRUE(write_file_atomic(elsewhere, "keep"));
  struct Case {
    const char* what;
    bool leftover_link;
  };
  for (const Case c : {Case{"a leftover temporary file", false}, Case{"a link at the temporary name", true}}) {
    SCOPED_TRACE(c.what);
    std::filesystem::remove(tmp);
    if (c.leftover_link) {
      std::filesystem::create_symlink(elsewhere, tmp);
      // A link there is refused rather than followed: the file it points at stays as it was.
      EXPECT_FALSE(write_file_atomic_via(p, tmp, "new state"));
      EXPECT_EQ(*read_file(elsewhere), "keep");
      continue;
    }
    ASSERT_TRUE(write_file_atomic(tmp, "half a state from a crash, longer than the new one"));
    ASSERT_TRUE(write_file_atomic_via(p, tmp, "new state"));
    EXPECT_EQ(*read_file(p), "new state");
    EXPECT_FALSE(std::filesystem::exists(tmp));
  }
}

TEST(Files, FolderIdentityIsOneNameForEveryWayToAFolder) {
  test::TempDir dir;
  const auto real = dir.path() / "dl";
  std::filesystem::create_directories(real / "sub");
  std::filesystem::create_symlink(real, dir.path() / "link");
  const auto expected = folder_identity(real);
  ASSERT_TRUE(expected.is_absolute());
  struct Cwd {
    std::filesystem::path old = std::filesystem::current_path();
    ~Cwd() { std::filesystem::current_path(old); }
  } restore;
  std::filesystem::current_path(dir.path());
  for (const std::string& spelling : std::vector<std::string>{"dl", "./dl/", "dl/sub/..", (real / "").string(), (dir.path() / "link").string(),
                                     "link/", (dir.path() / "." / "dl").string()}) {
    SCOPED_TRACE(spelling);
    EXPECT_EQ(folder_identity(spelling), expected);
  }
  // A folder not made yet still gets one name for its spellings.
  EXPECT_EQ(folder_identity("link/new/"), folder_identity(real / "new"));
}

// Inside a folder means strictly below it, component by component: a name that only begins like
// the folder is elsewhere.
TEST(LiesBelow, Table) {
  const struct {
    std::filesystem::path inner, outer;
    bool below;
  } cases[] = {
      {"/dl/a.bin", "/dl", true},
      {"/dl/sub/a.bin", "/dl", true},
      {"/dl/sub/", "/dl/", true},
      {"/dl", "/dl", false},
      {"/dl/", "/dl", false},
      {"/dl", "/dl/", false},
      {"/dl2/a.bin", "/dl", false},
      {"/d", "/dl", false},
      {"/", "/dl", false},
      {"/dl", "/dl/sub", false},
      {"/x", "/", true},
      {"dl/a", "dl", true},
  };
  for (const auto& c : cases)
    EXPECT_EQ(lies_below(c.inner, c.outer), c.below) << c.inner << " in " << c.outer;
}

// Everything is written through short writes (a pipe takes 64 KiB at a time); a failure is the
// system's error.
TEST(WriteAll, WholeThroughShortWritesAndTheErrorOtherwise) {
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  const std::string big(1 << 20, 'x');
  std::string got;
  std::thread reader([&] {
    char buf[4096];
    ssize_t n;
    while ((n = ::read(p[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<std::size_t>(n));
  });
  EXPECT_TRUE(write_all(p[1], big));
  ::close(p[1]);
  reader.join();
  ::close(p[0]);
  EXPECT_EQ(got, big);

  auto r = write_all(p[1], "x");  // closed
  ASSERT_FALSE(r);
  EXPECT_EQ(chain_text(r.error()), chain_text(os_error(EBADF)));
}

// The guard closes what it holds when dropped or given another descriptor, and nothing it gave up.
TEST(UniqueFd, ClosesWhatItHolds) {
  auto open_null = [] { return ::open("/dev/null", O_RDONLY | O_CLOEXEC); };
  auto is_open = [](int fd) { return ::fcntl(fd, F_GETFD) != -1; };
  const int a = open_null(), b = open_null();
  {
    UniqueFd g(a);
    UniqueFd moved(std::move(g));
    EXPECT_EQ(g.get(), -1);
    moved.reset(b);
    EXPECT_FALSE(is_open(a));
    EXPECT_TRUE(is_open(b));
  }
  EXPECT_FALSE(is_open(b));
  const int c = open_null();
  {
    UniqueFd g(c);
    EXPECT_EQ(g.release(), c);
  }
  EXPECT_TRUE(is_open(c));
  ::close(c);
}

}  // namespace kolv
