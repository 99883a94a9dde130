/*
 * Checks how the program makes itself the handler for magnet links and .torrent files, and how it
 * gives both back. A registration touches two stores, registry keys first and then the desktop's
 * files (an application entry, then mimeapps.list), and the fixture keeps both under one temporary
 * folder. The tests seed a state, register or unregister, and read back raw keys and file text, so
 * a wrong status answer cannot hide a wrong write. Others compare the result with outside readers:
 * GIO, GLib's key file and shell parsers, and xdg-open, which the machine running them must have.
 */
#include "app/integration/association.hpp"

#include <filesystem>

#include <glib.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "core/tools/child_process.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"

namespace kolv::app {
namespace {
namespace fs = std::filesystem;
using platform::Hive;
// The checks below look at the per-user hive alone, so a key written to the machine hive would
// count as missing.
constexpr Hive U = Hive::CurrentUser;

// GoogleTest builds a new fixture object for every test, so a test may leave keys, files and
// changed places behind without clearing them.
class Association : public ::testing::Test {
 protected:
  // An empty name reads the key's default value. A missing value gives nullopt, which does not
  // equal "", so a comparison with "" proves that the value is there and empty.
  std::optional<std::string> value(const std::string& key, const std::string& name = "") {
    auto v = reg_.get_text(U, key, name);
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }
  // Sees a key that holds no values at all, which value() cannot tell from a missing one.
  bool key_exists(const std::string& key) { return reg_.open_key(U, key).has_value(); }
  // The key is created first because the tests seed keys that nothing has made yet. A failed
  // ASSERT leaves only this helper: the failure is recorded, but the calling test runs on.
  void set(const std::string& key, const std::string& name, const std::string& data) {
    ASSERT_TRUE(reg_.create_key(U, key));
    ASSERT_TRUE(reg_.set_text(U, key, name, data));
  }
  // A missing file and an empty one both read as "", so the tests that need the file to be absent
  // ask fs::exists instead.
  std::string mimeapps() { return read_file(places_.mimeapps_file).value_or(""); }
  // An application entry for magnet links in the user's applications folder.
  void install_entry(const std::string& id, const std::string& program) {
    // Needed because a test may install an entry without ever having registered, when this folder
    // does not exist yet.
    fs::create_directories(places_.applications_dir);
    // The id is the file name as well as the displayed name, and lists in mimeapps.list refer to
    // it, so it has to carry the .desktop ending.
    ASSERT_TRUE(write_file_atomic(places_.applications_dir / id,
                                  "[Desktop Entry]\nType=Application\nName=" + id + "\nExec=" + program +
                                      " %u\nMimeType=x-scheme-handler/magnet;\n"));
  }
  fs::path desktop_file() const { return places_.applications_dir / kDesktopFileName; }

  // Must stay the first member: the registry and the places below are initialised from its path,
  // and members are destroyed in reverse order, so the folder outlives both.
  kolv::test::TempDir tmp_{"kolv-assoc"};
  platform::FileRegistry reg_{tmp_.path() / "hives" / "user.json", tmp_.path() / "hives" / "machine.json"};
  // The three empty lists are the desktop names and the system's config and data folders. While
  // they are empty, a lookup sees only the user's own folders; StatusFollowsTheDesktopsLookup
  // fills them.
  DesktopPlaces places_{tmp_.path() / "data" / "applications", tmp_.path() / "config" / "mimeapps.list", {}, {}, {}};
  // Nothing is created at this path: registering takes it as text and does not ask whether the
  // program exists.
  const fs::path program_ = "/opt/kolv/kolv-app";
  // The registry form quotes the program and passes the link as "%1". The desktop entry uses %u
  // instead and leaves this same path unquoted.
  const std::string command_ = "\"/opt/kolv/kolv-app\" --kolv-open \"%1\"";
  const std::string icon_ = "\"/opt/kolv/kolv-app\",0";
};

// With no earlier handler the backups are stored as empty text. The undoing takes that as nothing
// to restore and removes the keys whole instead of writing an empty command into them.
TEST_F(Association, FirstRegistrationAndItsUndoing) {
  ASSERT_TRUE(register_torrent_handler(reg_, places_, program_));
  struct Expect {
    const char* key;
    const char* name;
    std::string data;
  };
  // The last row's data is the path of the Capabilities key above it, and the two association
  // subkeys name the KOLV.* classes, so these rows have to change together.
  const Expect written[] = {
      {"Software\\ORVA\\KOLV", "BackupMagnet", ""},
      {"Software\\ORVA\\KOLV", "BackupTorrent", ""},
      {"Software\\Classes\\magnet", "", "URL:Magnet link"},
      {"Software\\Classes\\magnet", "URL Protocol", ""},
      {"Software\\Classes\\magnet\\DefaultIcon", "", icon_},
      {"Software\\Classes\\magnet\\shell\\open\\command", "", command_},
      {"Software\\Classes\\KOLV.magnet", "", "Magnet link"},
      {"Software\\Classes\\KOLV.magnet", "URL Protocol", ""},
      {"Software\\Classes\\KOLV.magnet\\DefaultIcon", "", icon_},
      {"Software\\Classes\\KOLV.magnet\\shell\\open\\command", "", command_},
      {"Software\\Classes\\KOLV.torrent", "", "Torrent file"},
      {"Software\\Classes\\KOLV.torrent\\DefaultIcon", "", icon_},
      {"Software\\Classes\\KOLV.torrent\\shell\\open\\command", "", command_},
      {"Software\\Classes\\.torrent", "", "KOLV.torrent"},
      {"Software\\Classes\\.torrent\\OpenWithProgids", "KOLV.torrent", ""},
      {"Software\\ORVA\\KOLV\\Capabilities", "ApplicationName", "ORVA Download Manager"},
      {"Software\\ORVA\\KOLV\\Capabilities", "ApplicationDescription", "Fast download manager by Orva Labs"},
      {"Software\\ORVA\\KOLV\\Capabilities\\URLAssociations", "magnet", "KOLV.magnet"},
      {"Software\\ORVA\\KOLV\\Capabilities\\FileAssociations", ".torrent", "KOLV.torrent"},
      {"Software\\RegisteredApplications", "ORVA Download Manager", "Software\\ORVA\\KOLV\\Capabilities"},
  };
  for (const auto& w : written) EXPECT_EQ(value(w.key, w.name), w.data) << w.key << " / " << w.name;
  // "URL Protocol" marks a class as a link scheme. The .torrent class stands for a file type and
  // must not carry it.
  EXPECT_FALSE(value("Software\\Classes\\KOLV.torrent", "URL Protocol"));
  // The whole text is compared, so the order of the lines counts too. NoDisplay keeps the entry
  // out of menus while it can still be a default handler.
  EXPECT_EQ(read_file(desktop_file()).value_or(""),
            "[Desktop Entry]\nType=Application\nName=ORVA Download Manager\nComment=Fast download manager by "
            "Orva Labs\n"
            "Exec=/opt/kolv/kolv-app --kolv-open %u\nTerminal=false\nNoDisplay=true\n"
            "MimeType=x-scheme-handler/magnet;application/x-bittorrent;\n");
  // The file did not exist before, so registering creates its folder, the group and both lines.
  EXPECT_EQ(mimeapps(),
            "[Default Applications]\nx-scheme-handler/magnet=com.orva.downloadmanager.desktop\n"
            "application/x-bittorrent=com.orva.downloadmanager.desktop\n");
  EXPECT_EQ(to_json(torrent_handler_status(reg_, places_)).dump(), R"({"magnet":true,"torrent":true})");

  ASSERT_TRUE(unregister_torrent_handler(reg_, places_));
  EXPECT_FALSE(key_exists("Software\\Classes\\magnet"));
  EXPECT_FALSE(key_exists("Software\\Classes\\.torrent"));
  EXPECT_FALSE(key_exists("Software\\Classes\\KOLV.magnet"));
  EXPECT_FALSE(key_exists("Software\\Classes\\KOLV.torrent"));
  // The vendor key goes as well, because nothing is left under it; the next test keeps it alive
  // with a sibling.
  EXPECT_FALSE(key_exists("Software\\ORVA"));
  EXPECT_TRUE(key_exists("Software\\RegisteredApplications"));  // emptied, not removed
  EXPECT_FALSE(value("Software\\RegisteredApplications", "ORVA Download Manager"));
  EXPECT_FALSE(fs::exists(desktop_file()));
  // Only our lines are taken out. The group header stays, and so does the file, even though
  // registering created it.
  EXPECT_EQ(mimeapps(), "[Default Applications]\n");
  EXPECT_EQ(to_json(torrent_handler_status(reg_, places_)).dump(), R"({"magnet":false,"torrent":false})");
}

// Seeds a handler in every place that registering overwrites, registers twice with different
// programs, then undoes it once. The undoing must bring back the state before the first
// registration, not the one between the two.
TEST_F(Association, EarlierHandlersComeBackExactly) {
  const std::string other = "\"/usr/bin/other\" \"%1\"";
  set("Software\\Classes\\magnet\\shell\\open\\command", "", other);
  set("Software\\Classes\\.torrent", "", "Other.torrent");
  set("Software\\ORVA\\Sibling", "x", "1");
  // The config folder does not exist in a new temporary folder, and the atomic write is given only
  // the file's path.
  fs::create_directories(places_.mimeapps_file.parent_path());
  // The magnet type stands in two groups, but only the line under [Default Applications] is the
  // default. The trailing semicolon of other.desktop is there to show that the old text returns
  // unchanged.
  ASSERT_TRUE(
      write_file_atomic(places_.mimeapps_file,
                        "[Added Associations]\nx-scheme-handler/magnet=a.desktop;\n\n[Default Applications]\n"
                        "x-scheme-handler/magnet=other.desktop;\ntext/html=web.desktop\n"));
  ASSERT_TRUE(register_torrent_handler(reg_, places_, program_));
  // The two backups differ in kind: for magnet it is the open command, for .torrent the class name
  // that the extension pointed to.
  EXPECT_EQ(value("Software\\ORVA\\KOLV", "BackupMagnet"), other);
  EXPECT_EQ(value("Software\\ORVA\\KOLV", "BackupTorrent"), "Other.torrent");

  // The user picks another handler, then registers again: the first backups stay.
  set("Software\\Classes\\magnet\\shell\\open\\command", "", "\"/usr/bin/third\" \"%1\"");
  ASSERT_TRUE(register_torrent_handler(reg_, places_, "/new/kolv-app"));
  // Had the second registration saved again, this would hold the command of /usr/bin/third and the
  // original handler would be lost.
  EXPECT_EQ(value("Software\\ORVA\\KOLV", "BackupMagnet"), other);
  EXPECT_EQ(value("Software\\Classes\\magnet\\shell\\open\\command"), "\"/new/kolv-app\" --kolv-open \"%1\"");

  ASSERT_TRUE(unregister_torrent_handler(reg_, places_));
  EXPECT_EQ(value("Software\\Classes\\magnet\\shell\\open\\command"), other);
  // Only the command has a backup. The description and the icon keep what the last registration
  // wrote, so the icon still names /new/kolv-app.
  EXPECT_EQ(value("Software\\Classes\\magnet"), "URL:Magnet link");
  EXPECT_EQ(value("Software\\Classes\\magnet\\DefaultIcon"), "\"/new/kolv-app\",0");
  EXPECT_EQ(value("Software\\Classes\\.torrent"), "Other.torrent");
  // The subkey held nothing but our class name, so it goes, while .torrent itself stays with its
  // restored default.
  EXPECT_FALSE(key_exists("Software\\Classes\\.torrent\\OpenWithProgids"));
  EXPECT_TRUE(key_exists("Software\\ORVA\\Sibling"));
  EXPECT_FALSE(key_exists("Software\\ORVA\\KOLV"));
  // Byte for byte the seeded file: the magnet line is back in its old position, and the torrent
  // line, which had no earlier default, is gone.
  EXPECT_EQ(mimeapps(),
            "[Added Associations]\nx-scheme-handler/magnet=a.desktop;\n\n[Default Applications]\n"
            "x-scheme-handler/magnet=other.desktop;\ntext/html=web.desktop\n");
}

// Undoing must remove what registering wrote and nothing more. Here someone else has since added a
// value to our key and replaced one of the two desktop defaults.
TEST_F(Association, KeysHoldingOtherThingsSurvive) {
  ASSERT_TRUE(register_torrent_handler(reg_, places_, program_));
  set("Software\\ORVA\\KOLV", "InstallDir", "/opt/kolv");
  // Another program took .torrent files over on the desktop since: its choice stays.
  ASSERT_TRUE(
      write_file_atomic(places_.mimeapps_file,
                        "[Default Applications]\nx-scheme-handler/magnet=com.orva.downloadmanager.desktop\n"
                        "application/x-bittorrent=transmission.desktop\n"));
  ASSERT_TRUE(unregister_torrent_handler(reg_, places_));
  // InstallDir keeps the KOLV key in existence, yet the backup value and the Capabilities subkey
  // are still removed from it.
  EXPECT_EQ(value("Software\\ORVA\\KOLV", "InstallDir"), "/opt/kolv");
  EXPECT_FALSE(value("Software\\ORVA\\KOLV", "BackupMagnet"));
  EXPECT_FALSE(key_exists("Software\\ORVA\\KOLV\\Capabilities"));
  // The magnet line still named our entry and had no predecessor, so it is dropped. The torrent
  // line no longer names us, so it is left alone.
  EXPECT_EQ(mimeapps(), "[Default Applications]\napplication/x-bittorrent=transmission.desktop\n");
}

TEST_F(Association, OurOwnLeftoverDefaultIsNoBackup) {
  fs::create_directories(places_.mimeapps_file.parent_path());
  ASSERT_TRUE(
      write_file_atomic(places_.mimeapps_file,
                        "[Default Applications]\nx-scheme-handler/magnet=com.orva.downloadmanager.desktop\n"
                        "application/x-bittorrent=deluge.desktop\n"));
  ASSERT_TRUE(register_torrent_handler(reg_, places_, program_));
  ASSERT_TRUE(unregister_torrent_handler(reg_, places_));
  EXPECT_EQ(mimeapps(), "[Default Applications]\napplication/x-bittorrent=deluge.desktop\n");
}

// A type counts as ours only when the registry and the desktop both say so. In the registry,
// magnet asks for the exact switch --kolv-open in the command, whatever the program, and torrent
// for the exact text KOLV.torrent.
TEST_F(Association, StatusReadsRegistryAndDesktop) {
  const std::string ours =
      "[Default Applications]\nx-scheme-handler/magnet=com.orva.downloadmanager.desktop;other.desktop;\n"
      "application/x-bittorrent=com.orva.downloadmanager.desktop\n";
  // An empty optional means that the key is not written at all, which is different from writing
  // empty text.
  struct Case {
    const char* what;
    std::optional<std::string> magnet_command;
    std::optional<std::string> torrent_class;
    std::string mimeapps;
    bool magnet;
    bool torrent;
  };
  // The answers are independent: "x --KOLV-open" loses magnet through its letter case while
  // torrent stays true. In the row with other.desktop listed first, that installed entry wins over
  // ours, and torrent is false because the list has no line for it, although the registry would
  // have agreed.
  const Case cases[] = {
      {"nothing set", std::nullopt, std::nullopt, "", false, false},
      {"another program with the switch", "\"/usr/bin/x\" --kolv-open \"%1\"", "KOLV.torrent", ours, true,
       true},
      {"identifier in lower case", "x --kolv-open", "kolv.torrent", ours, true, false},
      {"switch in another case", "x --KOLV-open", "KOLV.torrent", ours, false, true},
      {"desktop defaults elsewhere", "x --kolv-open", "KOLV.torrent",
       "[Default Applications]\nx-scheme-handler/magnet=other.desktop;com.orva.downloadmanager.desktop\n",
       false, false},
      {"defaults in another group", "x --kolv-open", "KOLV.torrent",
       "[Added Associations]\nx-scheme-handler/magnet=com.orva.downloadmanager.desktop\n", false, false},
  };
  fs::create_directories(places_.mimeapps_file.parent_path());
  // Both entries are installed: the desktop takes the first installed entry of a list.
  install_entry(kDesktopFileName, "/opt/kolv/kolv-app");
  install_entry("other.desktop", "/bin/true");
  // The classes are deleted before each row because a row without a value writes nothing and would
  // inherit the one before. The result is dropped, since on the first round there is no such tree
  // to delete.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    (void)reg_.delete_tree(U, "Software\\Classes");
    if (c.magnet_command) set("Software\\Classes\\magnet\\shell\\open\\command", "", *c.magnet_command);
    if (c.torrent_class) set("Software\\Classes\\.torrent", "", *c.torrent_class);
    ASSERT_TRUE(write_file_atomic(places_.mimeapps_file, c.mimeapps));
    auto s = torrent_handler_status(reg_, places_);
    EXPECT_EQ(s.magnet, c.magnet);
    EXPECT_EQ(s.torrent, c.torrent);
  }
  // Without a desktop the registry alone answers.
  EXPECT_TRUE(torrent_handler_status(reg_, std::nullopt).magnet);
}

// GIO's default handler for `mime` in a clean environment of the given folders and desktops
// (`gio mime`); empty when it names none.
std::string gio_default(const std::vector<std::string>& env, const std::string& mime) {
  // `env -i` starts from an empty environment, so nothing from the session running the tests
  // reaches GIO. With no locale set, its messages are also the English ones matched below.
  std::vector<std::string> argv = {"-i"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {"gio", "mime", mime});
  auto run = core::tools::run_captured({"/usr/bin/env", argv, {}}, std::chrono::seconds(60));
  // A text that cannot be a handler's name, so a failed run breaks the comparison instead of
  // passing for "no default".
  if (!run || !*run) return "<gio did not run>";
  const std::string& out = (*run)->out;
  if (!out.starts_with("Default application")) return "";
  // The name lies between ": " and the line's end. With ": " at 10 and the newline at 25, it
  // starts at 12 and has 25 - 10 - 2 = 13 characters. Without a newline the length is huge and
  // substr stops at the end of the text.
  const auto colon = out.find(": ");
  const auto end = out.find('\n');
  return colon == std::string::npos ? out : out.substr(colon + 2, end - colon - 2);
}

// The status says "held" only when the desktop's own lookup of the default handler ends at our
// entry: desktop-specific lists rank above the common one, the user's folders above the system's,
// and an entry that is not installed is passed over. Where a list names a default, GIO's lookup
// agrees with ours.
TEST_F(Association, StatusFollowsTheDesktopsLookup) {
  // GIO passes over an entry whose program it cannot find, so this test needs a real executable
  // file where the others make do with a path.
  const fs::path program = tmp_.path() / "bin" / "kolv-app";
  fs::create_directories(program.parent_path());
  ASSERT_TRUE(write_file_atomic(program, "#!/bin/sh\n", 0755));
  const fs::path config = places_.mimeapps_file.parent_path();
  const fs::path system_config = tmp_.path() / "xdg-config";
  const fs::path share = tmp_.path() / "share";
  places_.config_dirs = {system_config};
  places_.data_dirs = {share};
  auto magnet_list = [](const std::string& value) {
    return "[Default Applications]\nx-scheme-handler/magnet=" + value + "\n";
  };
  struct Case {
    const char* what;
    std::vector<std::string> desktops;
    // Written after registering, so the user's common list names our entry in every row and these
    // lists compete with it.
    std::vector<std::pair<fs::path, std::string>> lists;  // besides the user's mimeapps.list (ours)
    bool held;
  };
  // For "ubuntu:gnome" the ubuntu list is read first and names our entry, so the gnome list is not
  // decisive. With "gone.desktop;other.desktop;" the first name has no entry file and is skipped,
  // the second is installed and wins, and our common list is not reached.
  const std::vector<Case> cases = {
      {"our list alone", {"gnome"}, {}, true},
      {"the desktop's own list ranks first", {"gnome"}, {{config / "gnome-mimeapps.list", magnet_list("other.desktop")}},
       false},
      {"another desktop's list does not count", {"kde"},
       {{config / "gnome-mimeapps.list", magnet_list("other.desktop")}}, true},
      {"desktops in their order", {"ubuntu", "gnome"},
       {{config / "ubuntu-mimeapps.list", magnet_list(kDesktopFileName)},
        {config / "gnome-mimeapps.list", magnet_list("other.desktop")}},
       true},
      {"an entry not installed is passed over", {"gnome"},
       {{config / "gnome-mimeapps.list", magnet_list("gone.desktop")}}, true},
      {"the first installed entry of a list", {"gnome"},
       {{config / "gnome-mimeapps.list", magnet_list("gone.desktop;other.desktop;")}}, false},
      {"the user's lists rank above the system's", {"gnome"},
       {{system_config / "gnome-mimeapps.list", magnet_list("other.desktop")},
        {share / "applications" / "mimeapps.list", magnet_list("other.desktop")}},
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Lists and entries from the row before would change the lookup. All of this has to come
    // before registering, which writes mimeapps.list into one of these folders and the entry into
    // another.
    for (const auto& dir : {config, system_config, share}) fs::remove_all(dir);
    fs::remove_all(places_.applications_dir);
    ASSERT_TRUE(register_torrent_handler(reg_, places_, program));
    install_entry("other.desktop", "/bin/true");
    for (const auto& [file, text] : c.lists) {
      fs::create_directories(file.parent_path());
      ASSERT_TRUE(write_file_atomic(file, text));
    }
    places_.desktops = c.desktops;
    EXPECT_EQ(torrent_handler_status(reg_, places_).magnet, c.held);

    std::string desktops;
    // Joins the names as XDG_CURRENT_DESKTOP wants them: {"ubuntu", "gnome"} becomes
    // "ubuntu:gnome".
    for (const auto& d : c.desktops) desktops += (desktops.empty() ? "" : ":") + d;
    // The same folders as in places_, told to GIO through its variables. XDG_DATA_HOME gets the
    // parent of the applications folder because readers append "applications" themselves.
    const std::vector<std::string> env = {
        "HOME=" + tmp_.path().string(), "XDG_CONFIG_HOME=" + config.string(),
        "XDG_DATA_HOME=" + places_.applications_dir.parent_path().string(),
        "XDG_CONFIG_DIRS=" + system_config.string(), "XDG_DATA_DIRS=" + share.string(),
        "XDG_CURRENT_DESKTOP=" + desktops, "PATH=/usr/bin:/bin"};
    // Compares the handler found, not just whether it is ours. If neither side finds one, "?"
    // meets "" and the check fails, so the rows must always lead to some default.
    EXPECT_EQ(gio_default(env, kMagnetMime), desktop_default_handler(places_, kMagnetMime).value_or("?"));
  }

  // Our entry gone: the list still names it, but nothing would start the program.
  places_.desktops = {};
  fs::remove(desktop_file());
  EXPECT_FALSE(torrent_handler_status(reg_, places_).magnet);
}

TEST(DesktopPlaces, FromTheEnvironment) {
  test::ScopedEnv env;
  // A row without a value leaves its variable unset and so asks for the default: the data folder
  // then becomes .local/share under HOME, giving /h/.local/share/applications.
  for (const auto& [name, value] : std::vector<std::pair<std::string, std::optional<std::string>>>{
           {"HOME", "/h"},
           {"XDG_DATA_HOME", std::nullopt},
           {"XDG_CONFIG_HOME", "/c"},
           {"XDG_CURRENT_DESKTOP", "ubuntu:GNOME"},
           {"XDG_CONFIG_DIRS", std::nullopt},
           {"XDG_DATA_DIRS", "/d1::/d2"}})
    env.set(name, value);
  auto p = user_desktop_places();
  ASSERT_TRUE(p);
  EXPECT_EQ(p->applications_dir, "/h/.local/share/applications");
  EXPECT_EQ(p->mimeapps_file, "/c/mimeapps.list");
  // The names are lowered because the per-desktop list files are named that way, as in
  // gnome-mimeapps.list.
  EXPECT_EQ(p->desktops, (std::vector<std::string>{"ubuntu", "gnome"}));
  EXPECT_EQ(p->config_dirs, std::vector<fs::path>{"/etc/xdg"});
  // The empty part between the two colons of "/d1::/d2" is dropped and does not become an empty
  // path.
  EXPECT_EQ(p->data_dirs, (std::vector<fs::path>{"/d1", "/d2"}));
}

// Registering does not roll back. What was written before the failing step stays, and nothing
// after it is attempted, which shows the order of the steps.
TEST_F(Association, RegistrationStopsAtTheFirstFailure) {
  platform::FaultyRegistry faulty(reg_);
  // Only setting values in this key fails, creating it still works, so the key exists below
  // without its DefaultIcon. The wrapper passes other calls on to reg_, which is why the checks
  // can read from there.
  faulty.fail_on(platform::FaultyRegistry::Op::SetValue, "Software\\Classes\\KOLV.torrent");
  auto s = register_torrent_handler(faulty, places_, program_);
  ASSERT_FALSE(s);
  EXPECT_EQ(outer_text(s.error()), "Permission denied (os error 13)");
  EXPECT_EQ(value("Software\\Classes\\KOLV.magnet\\shell\\open\\command"), command_);
  EXPECT_TRUE(key_exists("Software\\Classes\\KOLV.torrent"));
  EXPECT_FALSE(key_exists("Software\\Classes\\KOLV.torrent\\DefaultIcon"));
  EXPECT_FALSE(key_exists("Software\\RegisteredApplications"));
  EXPECT_FALSE(fs::exists(places_.mimeapps_file));
  EXPECT_FALSE(fs::exists(desktop_file()));

  // A desktop that cannot take the entry fails the registration after the registry is written.
  fs::create_directories(places_.applications_dir / kDesktopFileName / "x");
  s = register_torrent_handler(reg_, places_, program_);
  ASSERT_FALSE(s);
  // A folder with something in it now stands where the entry file belongs, and replacing that with
  // a file ends in EISDIR, 21 on Linux.
  EXPECT_EQ(outer_text(s.error()), "Is a directory (os error 21)");
  EXPECT_TRUE(key_exists("Software\\RegisteredApplications"));
  // The entry is written before the list, so a failure here never leaves mimeapps.list naming an
  // entry that does not exist.
  EXPECT_FALSE(fs::exists(places_.mimeapps_file));
}

// Undoing treats its two kinds of step differently: a restore that fails ends it with an error, a
// deletion that fails does not.
TEST_F(Association, FailedRestoreStopsTheUndoing) {
  set("Software\\Classes\\magnet\\shell\\open\\command", "", "old");
  ASSERT_TRUE(register_torrent_handler(reg_, places_, program_));
  platform::FaultyRegistry faulty(reg_);
  faulty.fail_on(platform::FaultyRegistry::Op::SetValue, "Software\\Classes\\magnet\\shell\\open\\command");
  ASSERT_FALSE(unregister_torrent_handler(faulty, places_));
  // The first attempt stopped before removing anything checked here, so the second call further
  // down still has what it needs.
  EXPECT_TRUE(key_exists("Software\\ORVA\\KOLV\\Capabilities"));
  EXPECT_EQ(value("Software\\Classes\\.torrent"), "KOLV.torrent");
  // Deletions that fail are passed over.
  platform::FaultyRegistry deleting(reg_);
  deleting.fail_on(platform::FaultyRegistry::Op::DeleteTree, "Software\\Classes\\KOLV.magnet");
  ASSERT_TRUE(unregister_torrent_handler(deleting, places_));
  // The refused deletion costs only its own tree; the call still succeeds and the other class is
  // removed.
  EXPECT_TRUE(key_exists("Software\\Classes\\KOLV.magnet"));
  EXPECT_FALSE(key_exists("Software\\Classes\\KOLV.torrent"));
  // The backup outlived the failed attempt, so trying again brings the old command back.
  EXPECT_EQ(value("Software\\Classes\\magnet\\shell\\open\\command"), "old");
}

// The Exec line as the desktop reads it: the key file's string value (strictly: an unknown escape
// is an error), split like a shell would, then "%%" taken as "%".
std::vector<std::string> desktop_exec_argv(const fs::path& entry) {
  std::vector<std::string> out;
  GKeyFile* file = g_key_file_new();
  GError* error = nullptr;
  // These pointers start as null because the cleanup at the end runs on every path, and g_free and
  // g_strfreev accept null.
  gchar* exec = nullptr;
  gchar** argv = nullptr;
  int argc = 0;
  if (g_key_file_load_from_file(file, entry.c_str(), G_KEY_FILE_NONE, &error))
    exec = g_key_file_get_string(file, "Desktop Entry", "Exec", &error);
  // One error variable serves all three GLib calls. Each runs only if the one before succeeded, so
  // an error is never overwritten and exec is never null when it is parsed.
  if (error) {
    ADD_FAILURE() << error->message;
  } else if (!g_shell_parse_argv(exec, &argc, &argv, &error)) {
    ADD_FAILURE() << error->message;
  }
  // After a failure argc is still 0, so the caller gets an empty list and its comparison fails as
  // well.
  for (int i = 0; i < argc; ++i) {
    std::string arg = argv[i];
    // Erases one sign of each pair and goes on behind the one that is left, so it is not paired
    // again: "%%%%" becomes "%%", not "%".
    for (size_t at = arg.find("%%"); at != std::string::npos; at = arg.find("%%", at + 1)) arg.erase(at, 1);
    out.push_back(arg);
  }
  // Unlike the other cleanup calls, g_error_free must not be given null.
  if (error) g_error_free(error);
  g_strfreev(argv);
  g_free(exec);
  g_key_file_free(file);
  return out;
}

// The program's path is quoted only when it holds a character the desktop entry rules reserve.
TEST_F(Association, DesktopEntryQuotesTheProgramPathOnlyWhereNeeded) {
  struct Case {
    std::string program;
    std::string exec;  // the Exec line as written
  };
  const Case cases[] = {
      {"/opt/kolv/kolv-app", "/opt/kolv/kolv-app --kolv-open %u"},
      {"/opt/kolv-0.3.4/100%/kolv_app+x=y", "/opt/kolv-0.3.4/100%%/kolv_app+x=y --kolv-open %u"},
      {"/opt/\xE0\xA6\x95/kolv-app", "/opt/\xE0\xA6\x95/kolv-app --kolv-open %u"},
      {"/opt/my kolv/kolv-app", "\"/opt/my kolv/kolv-app\" --kolv-open %u"},
      {"/opt/my \"k$\\100%\"/kolv-app", "\"/opt/my \\\\\"k\\\\$\\\\\\\\100%%\\\\\"/kolv-app\" --kolv-open %u"},
      {"/opt/`a`/kolv-app", "\"/opt/\\\\`a\\\\`/kolv-app\" --kolv-open %u"},
      {"/opt/a;b/kolv-app", "\"/opt/a;b/kolv-app\" --kolv-open %u"},
      {"/opt/~k/kolv-app", "\"/opt/~k/kolv-app\" --kolv-open %u"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.program);
    ASSERT_TRUE(register_torrent_handler(reg_, places_, c.program));
    const std::string entry = read_file(desktop_file()).value_or("");
    EXPECT_NE(entry.find("\nExec=" + c.exec + "\n"), std::string::npos) << entry;
    // Reads the line back as a desktop would, so the escaping is also checked against GLib and not
    // just against the table. %u remains because no link is filled in here.
    EXPECT_EQ(desktop_exec_argv(desktop_file()), (std::vector<std::string>{c.program, "--kolv-open", "%u"}));
  }
  auto s = register_torrent_handler(reg_, places_, "/opt/line\nbreak/kolv-app");
  ASSERT_FALSE(s);
  EXPECT_EQ(outer_text(s.error()), "path contains a line break");
}

// A magnet link opened by the desktop's own opener with no desktop environment around (xdg-open's
// generic mode) starts the registered program.
TEST_F(Association, XdgOpenWithoutADesktopStartsTheProgram) {
  const fs::path bin = tmp_.path() / "bin";
  const fs::path args = tmp_.path() / "args.txt";
  fs::create_directories(bin);
  // Writes each argument on a line of its own, so a link split into two would show. The output
  // path stands in single quotes and must not contain one itself.
  ASSERT_TRUE(write_file_atomic(bin / "kolv-app", "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" + args.string() + "'\n", 0755));
  fs::create_directories(tmp_.path() / "home");
  fs::create_directories(tmp_.path() / "none");
  ASSERT_TRUE(register_torrent_handler(reg_, places_, bin / "kolv-app"));

  // The & and the %20 are there on purpose: the link must arrive as one argument, not cut by a
  // shell and not decoded.
  const std::string magnet = "magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567&dn=a%20b";
  const fs::path none = tmp_.path() / "none";
  // A clean environment: no desktop named anywhere, no session bus, a display for xdg-open to see
  // (nothing is drawn), and no browser for it to fall back on.
  const std::vector<std::string> env = {
      "HOME=" + (tmp_.path() / "home").string(),
      "XDG_CONFIG_HOME=" + places_.mimeapps_file.parent_path().string(),
      "XDG_DATA_HOME=" + places_.applications_dir.parent_path().string(),
      "XDG_CONFIG_DIRS=" + none.string(),
      "XDG_DATA_DIRS=" + none.string(),
      "DBUS_SESSION_BUS_ADDRESS=unix:path=" + (none / "bus").string(),
      "DISPLAY=:97",
      "BROWSER=false",
      "PATH=/usr/bin:/bin",
  };
  // As in gio_default, -i drops the inherited variables, which could otherwise name a desktop or a
  // browser.
  std::vector<std::string> argv = {"-i"};
  argv.insert(argv.end(), env.begin(), env.end());
  argv.insert(argv.end(), {"xdg-open", magnet});
  auto run = core::tools::run_captured({"/usr/bin/env", argv, {}}, std::chrono::seconds(60));
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->exit_code, 0) << (*run)->err;
  // Read without waiting, so this counts on xdg-open returning only after the program has run.
  EXPECT_EQ(read_file(args).value_or(""), "--kolv-open\n" + magnet + "\n");
}

TEST_F(Association, ProgramPathMustBeUtf8) {
  // Neither the registry's texts nor a desktop entry can hold it: the desktop would refuse the entry
  // while the status said the types were ours.
  auto s = register_torrent_handler(reg_, places_, "/opt/k\xff/kolv-app");
  ASSERT_FALSE(s);
  EXPECT_EQ(outer_text(s.error()), "path contains invalid UTF-8 characters");
  // The path is checked before the first write, so unlike a failure midway this refusal leaves
  // both stores untouched.
  EXPECT_FALSE(key_exists("Software\\ORVA"));
  EXPECT_FALSE(fs::exists(desktop_file()));
  EXPECT_FALSE(fs::exists(places_.mimeapps_file));
}

// Works on text alone, with no files. An empty value removes the type's lines, any other value
// sets it.
TEST(MimeappsList, DefaultsAreEditedInPlace) {
  struct Case {
    const char* before;
    const char* value;
    const char* after;
  };
  // A new group goes to the end after a blank line, even if the text lacked its last newline. A
  // new line goes to the end of its own group, before [Other]. A duplicate is removed along with
  // the first, and "magnetic" stays because the whole key is compared, not its beginning.
  const Case cases[] = {
      {"", "k.desktop", "[Default Applications]\nx-scheme-handler/magnet=k.desktop\n"},
      {"[Added Associations]\na/b=c.desktop", "k.desktop",
       "[Added Associations]\na/b=c.desktop\n\n[Default Applications]\nx-scheme-handler/magnet=k.desktop\n"},
      {"[Default Applications]\nx-scheme-handler/magnet=o.desktop\n[Other]\nz=1\n", "k.desktop",
       "[Default Applications]\nx-scheme-handler/magnet=k.desktop\n[Other]\nz=1\n"},
      {"[Default Applications]\na/b=c\n[Other]\nx-scheme-handler/magnet=o\n", "k.desktop",
       "[Default "
       "Applications]\na/b=c\nx-scheme-handler/magnet=k.desktop\n[Other]\nx-scheme-handler/magnet=o\n"},
      {"[Default Applications]\nx-scheme-handler/magnet=o.desktop\nx-scheme-handler/magnet=p\na/b=c\n", "",
       "[Default Applications]\na/b=c\n"},
      {"[Default Applications]\nx-scheme-handler/magnetic=o\n", "",
       "[Default Applications]\nx-scheme-handler/magnetic=o\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.before);
    EXPECT_EQ(mimeapps_with_default(c.before, kMagnetMime, c.value), c.after);
  }
  // The list comes back as written, with its semicolons; choosing an entry from it is left to the
  // caller.
  EXPECT_EQ(mimeapps_default("[Default Applications]\nx-scheme-handler/magnet=a;b;\n", kMagnetMime), "a;b;");
  EXPECT_EQ(mimeapps_default("[X]\nx-scheme-handler/magnet=a\n", kMagnetMime), "");
}

}  // namespace
}  // namespace kolv::app
