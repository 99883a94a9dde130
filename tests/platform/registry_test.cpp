/*
 * Checks a registry kept in two JSON files, a writable user hive and a machine hive that ordinary
 * calls can only read. The tests write through the store and read back through it, through a
 * second store or straight from the file, so both the behaviour and the stored bytes are covered.
 * Failures are compared as operating system error text, because callers see that text. Keys must
 * exist before values can be set in them, which is why most tests begin with create_key.
 */
#include "platform/registry.hpp"

#include <sys/stat.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace kolv::platform {
namespace {
namespace fs = std::filesystem;

// Gives each test its own pair of hive files in a fresh temporary folder. Neither file nor their
// hives folder exists at the start, so the first successful write has to create both.
class RegistryStore : public ::testing::Test {
 protected:
  fs::path user() const { return tmp_.path() / "hives" / "user.json"; }
  fs::path machine() const { return tmp_.path() / "hives" / "machine.json"; }
  // Must precede reg_: members are built in declaration order, and user() and machine() read this
  // folder while reg_ is being built.
  kolv::test::TempDir tmp_{"kolv-registry"};
  FileRegistry reg_{user(), machine()};
};

TEST_F(RegistryStore, KeysAndValuesIgnoreCase) {
  const auto U = Hive::CurrentUser;
  EXPECT_FALSE(reg_.open_key(U, "Software\\Classes"));
  // One call creates the whole chain of keys; the later write to the magnet key in the middle
  // relies on that.
  ASSERT_TRUE(reg_.create_key(U, "Software\\Classes\\magnet\\shell\\open\\command"));
  ASSERT_TRUE(
      reg_.set_text(U, "SOFTWARE\\classes\\Magnet\\shell\\open\\command", "", "\"/x\" --kolv-open \"%1\""));
  ASSERT_TRUE(reg_.set_text(U, "software\\classes\\magnet", "URL Protocol", ""));
  EXPECT_EQ(*reg_.get_text(U, "Software\\Classes\\MAGNET\\Shell\\Open\\Command", ""),
            "\"/x\" --kolv-open \"%1\"");
  // An empty text is a value that exists. It differs from the missing value further down, where
  // get_text gives no result at all.
  EXPECT_EQ(*reg_.get_text(U, "Software\\Classes\\magnet", "url protocol"), "");
  // One value per name whatever its case: the last write wins and keeps one entry.
  ASSERT_TRUE(reg_.set_text(U, "Software\\Classes\\magnet", "url PROTOCOL", "x"));
  EXPECT_EQ(*reg_.get_text(U, "Software\\Classes\\magnet", "URL Protocol"), "x");
  ASSERT_TRUE(reg_.delete_value(U, "Software\\Classes\\magnet", "URL Protocol"));
  EXPECT_FALSE(reg_.get_text(U, "Software\\Classes\\magnet", "URL Protocol"));
  // A value needs its key.
  EXPECT_EQ(outer_text(reg_.set_text(U, "Software\\Nowhere", "", "v").error()),
            "No such file or directory (os error 2)");

  struct stat st {};
  ASSERT_EQ(::stat(user().c_str(), &st), 0);
  // The user's hive is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A second store over the same file sees the same keys.
  FileRegistry again(user(), machine());
  EXPECT_TRUE(again.open_key(U, "software\\CLASSES\\magnet\\shell"));
}

TEST_F(RegistryStore, TextValuesByType) {
  const auto U = Hive::CurrentUser;
  ASSERT_TRUE(reg_.create_key(U, "K"));
  struct Case {
    ValueType type;
    std::string data;
    std::optional<std::string> text;
  };
  // Text loses its closing NULs, so the 3 bytes of the first row read as "a". In the multi-string,
  // 5 bytes become 3: the NUL between a and b separates two strings and stays. Variables such as
  // %LOCALAPPDATA% are not expanded, and a number has no text form.
  const Case cases[] = {
      {ValueType::String, std::string("a\0\0", 3), "a"},
      {ValueType::ExpandString, "%LOCALAPPDATA%\\x", "%LOCALAPPDATA%\\x"},
      {ValueType::MultiString, std::string("a\0b\0\0", 5), std::string("a\0b", 3)},
      {ValueType::Dword, "7", std::nullopt},
  };
  for (const auto& c : cases) {
    // All rows write the same value name, so each write has to replace the type left by the row
    // before as well as the data.
    ASSERT_TRUE(reg_.set_value(U, "K", "v", {c.type, c.data}));
    auto t = reg_.get_text(U, "K", "v");
    EXPECT_EQ(t ? std::optional<std::string>(*t) : std::nullopt, c.text);
    EXPECT_EQ(reg_.get_value(U, "K", "v")->type, c.type);
  }
}

TEST_F(RegistryStore, DeletingKeysAndTrees) {
  const auto U = Hive::CurrentUser;
  ASSERT_TRUE(reg_.create_key(U, "Software\\ORVA\\KOLV\\Capabilities\\URLAssociations"));
  ASSERT_TRUE(reg_.create_key(U, "Software\\ORVA\\Other"));
  EXPECT_FALSE(reg_.delete_key(U, "Software\\ORVA\\KOLV"));  // it has a sub-key
  EXPECT_TRUE(*reg_.has_content(U, "Software\\ORVA\\KOLV"));
  ASSERT_TRUE(reg_.delete_tree(U, "software\\orva\\kolv\\capabilities"));
  // With its only sub-key gone the key itself remains, and holding neither sub-keys nor values it
  // has no content.
  EXPECT_FALSE(*reg_.has_content(U, "Software\\ORVA\\KOLV"));
  ASSERT_TRUE(reg_.delete_key(U, "Software\\ORVA\\KOLV"));
  EXPECT_FALSE(reg_.open_key(U, "Software\\ORVA\\KOLV"));
  EXPECT_TRUE(reg_.open_key(U, "Software\\ORVA\\Other"));
  EXPECT_FALSE(reg_.delete_tree(U, "Software\\ORVA\\KOLV"));
  // Without the star this checks for a failed call: asking about a missing key is an error, unlike
  // the plain "no" for the empty key above.
  EXPECT_FALSE(reg_.has_content(U, "Software\\ORVA\\KOLV"));
}

TEST_F(RegistryStore, MachineHiveIsReadOnly) {
  const auto M = Hive::LocalMachine;
  EXPECT_FALSE(reg_.open_key(M, "Software"));  // no file: an empty hive
  // Tests fill the machine hive through this separate entry, which also creates the key on the
  // way.
  ASSERT_TRUE(reg_.set_machine_value("Software\\App Paths\\x", "", {ValueType::String, "/opt/x"}));
  EXPECT_EQ(*reg_.get_text(M, "software\\app paths\\X", ""), "/opt/x");
  EXPECT_EQ(outer_text(reg_.create_key(M, "Software\\Y").error()), "Permission denied (os error 13)");
  EXPECT_FALSE(reg_.set_text(M, "Software\\App Paths\\x", "", "/y"));
  EXPECT_FALSE(reg_.delete_tree(M, "Software"));
  // Hives are separate: a key of the machine is not visible through the user's hive.
  EXPECT_FALSE(reg_.open_key(Hive::CurrentUser, "Software\\App Paths\\x"));
}

TEST_F(RegistryStore, DamagedFileIsNeverOverwritten) {
  fs::create_directories(user().parent_path());
  ASSERT_TRUE(write_file_atomic(user(), "{not json", 0600));
  // Writing would replace the unreadable file with a new hive and lose whatever it held, so the
  // write has to fail and leave the bytes alone.
  EXPECT_FALSE(reg_.create_key(Hive::CurrentUser, "Software"));
  EXPECT_FALSE(reg_.open_key(Hive::CurrentUser, "Software"));
  EXPECT_EQ(*read_file(user()), "{not json");
}

TEST_F(RegistryStore, DamagedKeyInsideTheFileIsRefused) {
  // Well-formed JSON whose keys are not key records: every operation refuses the file, none throws.
  const char* damaged[] = {
      R"({"keys":{"Software":"oops"}})",
      R"({"keys":{"Software":{"keys":[],"values":{}}}})",
      R"({"keys":{"Software":{"keys":{},"values":"v"}}})",
      R"({"keys":{"Software":{"keys":{"Classes":{"keys":{"x":5},"values":{}}},"values":{}}}})",
  };
  fs::create_directories(user().parent_path());
  for (const char* text : damaged) {
    SCOPED_TRACE(text);
    ASSERT_TRUE(write_file_atomic(user(), text, 0600));
    const auto U = Hive::CurrentUser;
    EXPECT_FALSE(reg_.create_key(U, "Software\\Classes\\x\\y"));
    EXPECT_FALSE(reg_.open_key(U, "Software\\Classes\\x"));
    EXPECT_FALSE(reg_.get_text(U, "Software\\Classes\\x", ""));
    // In the last row Software and Classes are sound and only x, two levels down, is damaged.
    // Asking about Software still fails, so the whole file is checked and not just the path
    // walked.
    EXPECT_FALSE(reg_.has_content(U, "Software"));
    EXPECT_FALSE(reg_.delete_tree(U, "Software\\Classes"));
    EXPECT_EQ(*read_file(user()), text);
  }
}

TEST_F(RegistryStore, FailuresReadAsTheSystemsText) {
  // Like the system's registry calls, a failure is the operating system's text alone.
  ASSERT_TRUE(write_file_atomic(tmp_.path() / "blocker", "a file where a folder should be", 0600));
  // A regular file stands where a parent folder is needed, so the system's answer is "not a
  // directory" and not "no such file".
  FileRegistry blocked(tmp_.path() / "blocker" / "hives" / "user.json", machine());
  EXPECT_EQ(outer_text(blocked.create_key(Hive::CurrentUser, "Software").error()),
            "Not a directory (os error 20)");
  fs::create_directories(user());  // a folder where the hive file should be
  EXPECT_EQ(outer_text(reg_.open_key(Hive::CurrentUser, "Software").error()), "Is a directory (os error 21)");
  EXPECT_EQ(outer_text(reg_.create_key(Hive::CurrentUser, "Software").error()),
            "Is a directory (os error 21)");
}

TEST(UserRegistry, WithoutAnApplicationDataFolderNothingIsWritten) {
  // An unknown application-data folder must not turn the hive into a path below the working folder.
  kolv::test::TempDir cwd("kolv-registry-cwd");
  const fs::path before = fs::current_path();
  // The test runs from an empty folder, so a hive path that had become relative would show up
  // there as "registry".
  fs::current_path(cwd.path());
  FileRegistry reg = user_registry(fs::path());
  auto created = reg.create_key(Hive::CurrentUser, "Software\\ORVA\\KOLV");
  // The result is kept and the working folder restored before the first assertion, because a
  // failing ASSERT returns at once and would leave later tests in a folder about to go.
  const bool wrote_here = fs::exists(cwd.path() / "registry");
  fs::current_path(before);
  ASSERT_FALSE(created);
  EXPECT_EQ(outer_text(created.error()), "No such file or directory (os error 2)");
  EXPECT_FALSE(wrote_here);
  EXPECT_FALSE(reg.open_key(Hive::CurrentUser, "Software"));
}

TEST_F(RegistryStore, FaultyWrapperFailsChosenOperations) {
  FaultyRegistry faulty(reg_);
  // The failing key is matched without regard to case, and for one operation only: Chromium can
  // still be created below, while setting a value in it fails.
  faulty.fail_on(FaultyRegistry::Op::CreateKey, "software\\microsoft\\edge");
  faulty.fail_on(FaultyRegistry::Op::SetValue, "Software\\Chromium");
  EXPECT_EQ(outer_text(faulty.create_key(Hive::CurrentUser, "Software\\Microsoft\\Edge").error()),
            "Permission denied (os error 13)");
  // The refused call must not have reached the wrapped store.
  EXPECT_FALSE(reg_.open_key(Hive::CurrentUser, "Software\\Microsoft\\Edge"));
  EXPECT_TRUE(faulty.create_key(Hive::CurrentUser, "Software\\Microsoft\\Edge\\X"));  // other keys work
  EXPECT_TRUE(faulty.create_key(Hive::CurrentUser, "Software\\Chromium"));
  EXPECT_FALSE(faulty.set_text(Hive::CurrentUser, "Software\\Chromium", "", "x"));
  // One create_key and one failed set_text make 2: refused calls count too, whatever the case of
  // the key.
  EXPECT_EQ(faulty.calls_on("SOFTWARE\\CHROMIUM"), 2);
}

}  // namespace
}  // namespace kolv::platform
