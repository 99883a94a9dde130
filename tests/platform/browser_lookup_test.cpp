/*
 * Checks three ways in which a browser's program is found: registered application paths, a
 * per-user install folder for Opera, and candidate names on PATH. The fixture points PATH, the
 * working folder and the registry files at one temporary tree, so browsers installed on the
 * machine stay off the search path. Each test plants small scripts there, registers or names them,
 * and compares the path returned.
 */
#include "platform/browser_lookup.hpp"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "common/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace kolv::platform {
namespace {
namespace fs = std::filesystem;

constexpr const char* kAppPaths = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

class BrowserLookup : public ::testing::Test {
 protected:
  // PATH gets a relative entry, two absolute ones and between them an empty one, which by Unix
  // convention means the working folder. LOCALAPPDATA starts out unset, so a per-user install
  // exists only for the test that sets it.
  void SetUp() override {
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH",
           fmt::format("relative:{}::{}", (tmp_.path() / "path").string(), (tmp_.path() / "path2").string())
               .c_str(),
           1);
    unsetenv("LOCALAPPDATA");
    saved_cwd_ = fs::current_path();
    fs::current_path(tmp_.path());  // where PATH's relative entry points
  }
  void TearDown() override {
    setenv("PATH", saved_path_.c_str(), 1);
    fs::current_path(saved_cwd_);
  }
  fs::path program(const fs::path& p, unsigned mode = 0755) {
    fs::create_directories(p.parent_path());
    EXPECT_TRUE(write_file_atomic(p, "#!/bin/sh\n", mode));
    return p;
  }
  // Stores the program as the key's unnamed default value. The machine hive refuses ordinary
  // writes, so its value goes in through set_machine_value, which needs no create_key before it.
  void app_path(Hive hive, const std::string& name, const std::string& value,
                ValueType type = ValueType::String) {
    const std::string key = kAppPaths + name;
    if (hive == Hive::LocalMachine) {
      ASSERT_TRUE(reg_.set_machine_value(key, "", {type, value}));
      return;
    }
    ASSERT_TRUE(reg_.create_key(hive, key));
    ASSERT_TRUE(reg_.set_value(hive, key, "", {type, value}));
  }

  // Must stay declared before reg_, whose initializer builds its file paths from it.
  kolv::test::TempDir tmp_{"kolv-lookup"};
  std::string saved_path_;
  fs::path saved_cwd_;
  FileRegistry reg_{tmp_.path() / "hives" / "user.json", tmp_.path() / "hives" / "machine.json"};
};

TEST_F(BrowserLookup, AppPathsOfUserThenMachine) {
  const fs::path chrome = program(tmp_.path() / "opt" / "chrome");
  const fs::path edge = program(tmp_.path() / "opt" / "msedge");
  app_path(Hive::CurrentUser, "chrome", "\"" + chrome.string() + "\"");
  // The user's value names a missing file: the machine's is tried next.
  app_path(Hive::CurrentUser, "msedge", "/nowhere/msedge");
  // The key differs in case from the name looked up, and the value ends in a NUL that must not
  // become part of the path.
  app_path(Hive::LocalMachine, "MSEDGE", edge.string() + std::string("\0", 1), ValueType::ExpandString);
  EXPECT_EQ(find_browser_program(reg_, "chrome", {}), chrome);
  EXPECT_EQ(find_browser_program(reg_, "msedge", {}), edge);
  // A folder is no program.
  app_path(Hive::CurrentUser, "brave", tmp_.path().string());
  EXPECT_FALSE(find_browser_program(reg_, "brave", {}));
}

TEST_F(BrowserLookup, OperaForThisUserOnly) {
  setenv("LOCALAPPDATA", (tmp_.path() / "local").c_str(), 1);
  const fs::path opera = program(tmp_.path() / "local" / "Programs" / "Opera" / "opera");
  // A runnable brave in Opera's folder must stay unfound: that folder counts for the name opera
  // alone, spelled in exactly this case.
  program(tmp_.path() / "local" / "Programs" / "Opera" / "brave");
  EXPECT_EQ(find_browser_program(reg_, "opera", {}), opera);
  EXPECT_FALSE(find_browser_program(reg_, "brave", {}));
  EXPECT_FALSE(find_browser_program(reg_, "Opera", {}));
}

TEST_F(BrowserLookup, NamesOnPath) {
  program(tmp_.path() / "path" / "brave-browser", 0644);  // not runnable
  const fs::path brave = program(tmp_.path() / "path2" / "brave");
  const fs::path ff = program(tmp_.path() / "path2" / "firefox-esr");
  program(tmp_.path() / "relative" / "firefox");  // PATH's relative entries are skipped
  // The first candidate exists but has mode 0644, so the search goes on to the second name, found
  // in the later folder.
  EXPECT_EQ(find_browser_program(reg_, "brave", {"brave-browser", "brave"}), brave);
  EXPECT_EQ(find_browser_program(reg_, "firefox", {"firefox", "firefox-esr"}), ff);
  EXPECT_FALSE(find_browser_program(reg_, "opera", {"opera"}));
}

}  // namespace
}  // namespace kolv::platform
