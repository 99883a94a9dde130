/*
 * Checks how settings travel between a Settings value and its JSON file: the exact bytes written,
 * the lenient reading, the limits applied by sanitize_settings, and the state of the disk after a
 * save that succeeds, fails, is cut short or races another. Loading falls back to the defaults
 * when the text is not acceptable and does not apply the limits, which are a separate step. File
 * tests work in a TempDir, and tests that depend on the environment change it through EnvOverride.
 * Two write tests use a forked child, so that a changed user or a file size limit stays out of the
 * test process.
 */
#include "app/settings.hpp"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace kolv::app {
namespace {

namespace fs = std::filesystem;

const fs::path kFixtures = KOLV_APP_FIXTURES;

// Sets an environment variable for one scope and puts the old value back.
class EnvOverride {
 public:
  // A null value unsets the variable, which is not the same as setting it to empty text. The old
  // value is copied into a string first, because the pointer from getenv may no longer be valid
  // after setenv.
  EnvOverride(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  // Overrides in one scope are undone in reverse order of declaration. A variable that did not
  // exist before is removed again, not left behind empty.
  ~EnvOverride() {
    if (old_)
      setenv(name_, old_->c_str(), 1);
    else
      unsetenv(name_);
  }

 private:
  // Only the pointer is kept, so the name must outlive the object; the tests pass string literals.
  const char* name_;
  // No value means the variable was unset, as opposed to set to empty text.
  std::optional<std::string> old_;
};

std::string read_fixture(const char* name) {
  auto bytes = read_file(kFixtures / name);
  // ASSERT cannot be used in a function that returns a value. A missing fixture is recorded as a
  // failure here and gives empty text, so the caller's comparison still runs.
  EXPECT_TRUE(bytes.has_value()) << name;
  return bytes ? *bytes : std::string();
}

// The fields after the folder each differ from their default, so one that is lost on writing or
// reading shows up as an inequality. Keep that true when a field is added.
Settings populated() {
  Settings s;
  // The folder holds a three-byte UTF-8 letter, a quote and a backslash, so the writer has to keep
  // the first as it is and escape the other two.
  s.download_dir = "/srv/kolv/\xE0\xA6\xA6\"ownloads\\x";
  s.category_folders = true;
  s.max_concurrent = 5;
  s.connections = 16;
  s.speed_limit_kbps = 512;
  s.convert_to_mp4 = false;
  s.keep_ts = true;
  s.language = "en";
  s.theme = "dark";
  s.minimize_to_tray = false;
  s.browser_confirm = false;
  s.torrent_dht = false;
  s.torrent_listen = true;
  s.torrent_seed_ratio = 2.5;
  s.torrent_upload_kbps = 0;
  s.auto_update_tools = false;
  s.subtitle_langs = "bn,en";
  s.thumb_file = true;
  s.thumb_embed = false;
  s.multi_network = true;
  s.networks = {"Wi-Fi", "Ethernet"};
  s.data_caps = {{"Wi-Fi", 20}, {"Ethernet", 500}};
  s.schedule = Schedule{true, "23:30", "", {1, 5}};
  s.when_done = "shutdown";
  s.wifi_only = true;
  return s;
}

TEST(SettingsFile, DefaultBytesMatchFixture) {
  // The default folder is taken from the environment, so it is fixed here; otherwise the bytes
  // would differ from the fixture on each machine.
  EnvOverride dl("KOLV_DOWNLOADS", "/srv/kolv/Downloads");
  test::TempDir dir;
  fs::path file = dir.path() / kSettingsFileName;
  ASSERT_TRUE(write_settings(default_settings(), file).has_value());
  EXPECT_EQ(*read_file(file), read_fixture("default_settings.json"));
}

TEST(SettingsFile, PopulatedBytesMatchFixtureAndReadBack) {
  test::TempDir dir;
  fs::path file = dir.path() / kSettingsFileName;
  ASSERT_TRUE(write_settings(populated(), file).has_value());
  EXPECT_EQ(*read_file(file), read_fixture("populated_settings.json"));
  EXPECT_EQ(load_settings(file), populated());
}

TEST(SettingsFile, ReplyIsCompactInFileOrder) {
  Settings s = populated();
  auto file_form = ordered_json::parse(settings_file_text(s));
  // Parsing into ordered_json keeps the order of the file, and dump without an indent is compact.
  // Equal text therefore proves both the same key order and the absence of extra white space.
  EXPECT_EQ(settings_reply_text(s), file_form.dump());
  std::vector<std::string> keys;
  for (auto it = file_form.begin(); it != file_form.end(); ++it) keys.push_back(it.key());
  // This order is more than looks: the array form of the settings is read by position in the same
  // order, so moving a field changes what such an array means.
  EXPECT_EQ(keys, (std::vector<std::string>{
                      "download_dir", "category_folders", "max_concurrent", "connections", "speed_limit_kbps",
                      "convert_to_mp4", "keep_ts", "language", "theme", "minimize_to_tray", "browser_confirm",
                      "torrent_dht", "torrent_listen", "torrent_seed_ratio", "torrent_upload_kbps",
                      "auto_update_tools", "subtitle_langs", "thumb_file", "thumb_embed", "multi_network",
                      "networks", "data_caps", "schedule", "when_done", "wifi_only"}));
  std::vector<std::string> schedule_keys;
  for (auto it = file_form["schedule"].begin(); it != file_form["schedule"].end(); ++it)
    schedule_keys.push_back(it.key());
  EXPECT_EQ(schedule_keys, (std::vector<std::string>{"enabled", "start", "stop", "days"}));
}

TEST(SettingsFile, InvalidUtf8IsReplacedNotThrown) {
  test::TempDir dir;
  Settings s = default_settings();
  // C3 opens a two-byte sequence, but the "(" after it cannot continue one, and FF is never valid.
  // Each bad byte becomes one U+FFFD and the "(" is kept.
  s.download_dir = "/home/u/\xC3(bad\xFF";
  fs::path file = dir.path() / kSettingsFileName;
  ASSERT_TRUE(write_settings(s, file).has_value());
  EXPECT_EQ(load_settings(file).download_dir, "/home/u/\xEF\xBF\xBD(bad\xEF\xBF\xBD");
  // The reply text does not pass through the file, so its handling of bad bytes is checked
  // separately.
  EXPECT_NE(settings_reply_text(s).find("\xEF\xBF\xBD"), std::string::npos);
}

// Each case: file text, and a check of the loaded (unsanitised) value.
TEST(LoadSettings, LenientReading) {
  // The checks below hold this by reference, so it must be declared before the table and live as
  // long.
  const Settings defaults = default_settings();
  // Missing and unknown keys are tolerated, but a wrong type, a number out of range, a repeated
  // known key or trailing text discards the whole file. So {"max_concurrent": 5, "max_concurrent":
  // 6} gives neither 5 nor 6 but the default. Inside schedule the rule for missing keys differs:
  // they become false or empty, not the default times, so {"schedule": {}} has no start or stop.
  struct Case {
    const char* text;
    // Values that fit their type but break a limit are still visible here, such as a seed ratio of
    // -1 or day 7. Day 300 does not fit the 8-bit type and discards the file.
    std::function<void(const Settings&)> check;
  } cases[] = {
      {R"({"max_concurrent": 5})",
       [&](const Settings& s) {
         Settings want = defaults;
         want.max_concurrent = 5;
         EXPECT_EQ(s, want);
       }},
      {R"({"max_concurrent": "5"})", [&](const Settings& s) { EXPECT_EQ(s, defaults); }},
      {R"({"max_concurrent": 5, "foo": {"x": [1, {"y": null}]}, "foo": 2})",
       [&](const Settings& s) { EXPECT_EQ(s.max_concurrent, 5u); }},
      {R"({"max_concurrent": 5, "max_concurrent": 6})", [&](const Settings& s) { EXPECT_EQ(s, defaults); }},
      {R"({"max_concurrent": 5} x)", [&](const Settings& s) { EXPECT_EQ(s, defaults); }},
      {"\t\n {\"max_concurrent\": 5}\r\n \t", [&](const Settings& s) { EXPECT_EQ(s.max_concurrent, 5u); }},
      {R"({"schedule": {}})",
       [&](const Settings& s) { EXPECT_EQ(s.schedule, (Schedule{false, "", "", {}})); }},
      {R"({"schedule": {"enabled": true, "start": "01:00"}})",
       [&](const Settings& s) { EXPECT_EQ(s.schedule, (Schedule{true, "01:00", "", {}})); }},
      {R"({"schedule": [true, "01:00", "02:00", [6, 0]]})",
       [&](const Settings& s) { EXPECT_EQ(s.schedule, (Schedule{true, "01:00", "02:00", {6, 0}})); }},
      {R"({"schedule": [true, "01:00", "02:00", [], 1]})", [&](const Settings& s) { EXPECT_EQ(s, defaults); }},
      {R"({"schedule": {"enabled": true, "enabled": false}})", [&](const Settings& s) { EXPECT_EQ(s, defaults); }},
      {R"({"schedule": {"days": [0, 6, 7, 3, 3]}})",
       [&](const Settings& s) { EXPECT_EQ(s.schedule.days, (std::vector<std::uint8_t>{0, 6, 7, 3, 3})); }},
      {R"({"schedule": {"days": [300]}})", [&](const Settings& s) { EXPECT_EQ(s, defaults); }},
      {R"({"schedule": {"days": [-1]}})", [&](const Settings& s) { EXPECT_EQ(s, defaults); }},
      {R"({"schedule": null})", [&](const Settings& s) { EXPECT_EQ(s, defaults); }},
      {R"({"torrent_seed_ratio": -1})", [&](const Settings& s) { EXPECT_EQ(s.torrent_seed_ratio, -1.0); }},
      {R"({"torrent_seed_ratio": 1e1})", [&](const Settings& s) { EXPECT_EQ(s.torrent_seed_ratio, 10.0); }},
      {R"({"torrent_seed_ratio": "1"})", [&](const Settings& s) { EXPECT_EQ(s, defaults); }},
      {R"({"speed_limit_kbps": 18446744073709551615})",
       [&](const Settings& s) { EXPECT_EQ(s.speed_limit_kbps, std::numeric_limits<std::uint64_t>::max()); }},
      {R"({"speed_limit_kbps": 18446744073709551616})", [&](const Settings& s) { EXPECT_EQ(s, defaults); }},
      {R"({"connections": 8.0})", [&](const Settings& s) { EXPECT_EQ(s, defaults); }},
      {R"({"language": null})", [&](const Settings& s) { EXPECT_EQ(s, defaults); }},
      {R"({"networks": ["a", 1]})", [&](const Settings& s) { EXPECT_EQ(s, defaults); }},
      {R"({"data_caps": {"Wi-Fi": 0, "Ethernet": 500}})",
       [&](const Settings& s) {
         // A cap of zero survives loading; sanitize_settings is the step that drops it.
         EXPECT_EQ(s.data_caps, (std::map<std::string, std::uint64_t>{{"Ethernet", 500}, {"Wi-Fi", 0}}));
       }},
      {R"({"data_caps": {"Wi-Fi": -3}})", [&](const Settings& s) { EXPECT_EQ(s, defaults); }},
      {R"({"data_caps": [500]})", [&](const Settings& s) { EXPECT_EQ(s, defaults); }},
      {R"({"when_done": "Shutdown"})", [&](const Settings& s) { EXPECT_EQ(s.when_done, "Shutdown"); }},
      {R"(["/x", true, 5])",
       [&](const Settings& s) {
         // The array form fills fields from the front, so three elements set the first three
         // fields and the others keep their defaults.
         Settings want = defaults;
         want.download_dir = "/x";
         want.category_folders = true;
         want.max_concurrent = 5;
         EXPECT_EQ(s, want);
       }},
      {R"(["/x",false,3,8,0,true,false,"bn","system",true,true,true,false,0.0,100,true,"",false,true,false,[],{},)"
       R"({"enabled":false,"start":"02:00","stop":"08:00","days":[]},"none",false])",
       [&](const Settings& s) {
         // All 25 fields are given by position here, with default values except for the folder.
         // The next case adds a 26th element, and that alone discards the file: its folder "/x"
         // does not come through.
         Settings want = defaults;
         want.download_dir = "/x";
         EXPECT_EQ(s, want);
       }},
      {R"(["/x",false,3,8,0,true,false,"bn","system",true,true,true,false,0.0,100,true,"",false,true,false,[],{},)"
       R"({},"none",false,true])",
       [&](const Settings& s) { EXPECT_EQ(s, defaults); }},
      {"", [&](const Settings& s) { EXPECT_EQ(s, defaults); }},
      {"null", [&](const Settings& s) { EXPECT_EQ(s, defaults); }},
      // A byte-order mark is not white space: the file counts as absent.
      {"\xEF\xBB\xBF{\"max_concurrent\": 4}", [&](const Settings& s) { EXPECT_EQ(s, defaults); }},
  };
  test::TempDir dir;
  fs::path file = dir.path() / kSettingsFileName;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    { std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text; }
    // The stream above was a temporary, so the text is flushed and the file closed before it is
    // loaded. Each case truncates the same file, so nothing is left from the one before.
    c.check(load_settings(file));
  }
}

TEST(LoadSettings, MissingOrUnreadableFileGivesDefaultsAndWritesNothing) {
  test::TempDir dir;
  fs::path file = dir.path() / kSettingsFileName;
  Settings s = load_settings(file);
  EXPECT_EQ(s, default_settings());
  // The defaults are spelled out as literals because the comparison with default_settings() alone
  // would follow any accidental change to them.
  EXPECT_EQ(s.max_concurrent, 3u);
  EXPECT_EQ(s.connections, 8u);
  EXPECT_EQ(s.language, "bn");
  EXPECT_EQ(s.theme, "system");
  EXPECT_EQ(s.when_done, "none");
  EXPECT_EQ(s.schedule, (Schedule{false, "02:00", "08:00", {}}));
  // Loading must not create the file as a side effect.
  EXPECT_FALSE(fs::exists(file));

  fs::create_directory(file);  // a folder where the file should be cannot be read
  EXPECT_EQ(load_settings(file), default_settings());
}

TEST(SettingsFromCommandArgument, SameRulesAsTheFile) {
  auto got = settings_from_json(json::parse(R"({"max_concurrent": 7, "schedule": {"start": "09:15"}})"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->max_concurrent, 7u);
  // The stop time is empty rather than "08:00": a schedule that is given at all does not borrow
  // the default times.
  EXPECT_EQ(got->schedule, (Schedule{false, "09:15", "", {}}));
  // Here a bad value is reported as an error that names the field, whereas loading from a file
  // quietly uses the defaults.
  auto bad = settings_from_json(json::parse(R"({"theme": 1})"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_NE(outer_text(bad.error()).find("`theme`"), std::string::npos);
  // An empty array is the array form with no fields given, so it is accepted.
  EXPECT_TRUE(settings_from_json(json::parse("[]")).has_value());
}

// Accepted text comes back unchanged and other text becomes empty; nothing is repaired, so "7:30"
// is not padded to "07:30". Each side of the colon takes two bytes, and a plus sign may be one of
// them: "+7:30" passes as hour 7, while "-7:30" does not. The last row has two non-ASCII digits,
// which look like five characters with the ":00" but take more bytes and are refused.
TEST(NormalizeHhmm, Table) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"07:30", "07:30"}, {"23:59", "23:59"}, {"00:00", "00:00"}, {"+7:30", "+7:30"}, {"12:+5", "12:+5"},
      {"7:30", ""},       {"24:00", ""},      {"12:60", ""},      {"12-30", ""},      {"", ""},
      {"07:30 ", ""},     {"-7:30", ""},      {"+a:30", ""},      {"0a:30", ""},      {"12:3", ""},
      {"\xD9\xA1\xD9\xA2:00", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(normalize_hhmm(c.in), c.out) << c.in;
}

// Numbers are pulled to the nearest limit: max_concurrent to 1 through 20, connections to 1
// through 64, the seed ratio to 0 through 10. NaN and infinity both become 0, although a plain
// clamp would turn infinity into 10. Days above 6 are removed while order and repeats stay, so {0,
// 6, 7, 3, 3, 255} gives {0, 6, 3, 3}. A bad time is emptied without switching the schedule off. A
// folder made only of white space, Unicode spaces included, becomes the default folder; other
// folders are not trimmed.
TEST(SanitizeSettings, RulesTable) {
  const Settings defaults = default_settings();
  struct Case {
    const char* name;
    std::function<void(Settings&)> change;
    std::function<void(const Settings&)> check;
  } cases[] = {
      {"max_concurrent 0", [](Settings& s) { s.max_concurrent = 0; },
       [](const Settings& s) { EXPECT_EQ(s.max_concurrent, 1u); }},
      {"max_concurrent 50", [](Settings& s) { s.max_concurrent = 50; },
       [](const Settings& s) { EXPECT_EQ(s.max_concurrent, 20u); }},
      {"max_concurrent 20", [](Settings& s) { s.max_concurrent = 20; },
       [](const Settings& s) { EXPECT_EQ(s.max_concurrent, 20u); }},
      {"connections 0", [](Settings& s) { s.connections = 0; }, [](const Settings& s) { EXPECT_EQ(s.connections, 1u); }},
      {"connections 65", [](Settings& s) { s.connections = 65; },
       [](const Settings& s) { EXPECT_EQ(s.connections, 64u); }},
      {"seed -1", [](Settings& s) { s.torrent_seed_ratio = -1; },
       [](const Settings& s) { EXPECT_EQ(s.torrent_seed_ratio, 0.0); }},
      {"seed 12.5", [](Settings& s) { s.torrent_seed_ratio = 12.5; },
       [](const Settings& s) { EXPECT_EQ(s.torrent_seed_ratio, 10.0); }},
      {"seed 2.5", [](Settings& s) { s.torrent_seed_ratio = 2.5; },
       [](const Settings& s) { EXPECT_EQ(s.torrent_seed_ratio, 2.5); }},
      {"seed nan", [](Settings& s) { s.torrent_seed_ratio = std::nan(""); },
       [](const Settings& s) { EXPECT_EQ(s.torrent_seed_ratio, 0.0); }},
      {"seed inf", [](Settings& s) { s.torrent_seed_ratio = std::numeric_limits<double>::infinity(); },
       [](const Settings& s) { EXPECT_EQ(s.torrent_seed_ratio, 0.0); }},
      {"when_done Shutdown", [](Settings& s) { s.when_done = "Shutdown"; },
       [](const Settings& s) { EXPECT_EQ(s.when_done, "none"); }},
      {"when_done sleep", [](Settings& s) { s.when_done = "sleep"; },
       [](const Settings& s) { EXPECT_EQ(s.when_done, "sleep"); }},
      {"schedule times", [](Settings& s) { s.schedule = Schedule{true, "7:30", "+7:30", {}}; },
       [](const Settings& s) { EXPECT_EQ(s.schedule, (Schedule{true, "", "+7:30", {}})); }},
      {"days", [](Settings& s) { s.schedule.days = {0, 6, 7, 3, 3, 255}; },
       [](const Settings& s) { EXPECT_EQ(s.schedule.days, (std::vector<std::uint8_t>{0, 6, 3, 3})); }},
      {"caps", [](Settings& s) { s.data_caps = {{"Wi-Fi", 0}, {"Ethernet", 500}}; },
       [](const Settings& s) { EXPECT_EQ(s.data_caps, (std::map<std::string, std::uint64_t>{{"Ethernet", 500}})); }},
      {"dir blank", [](Settings& s) { s.download_dir = "   "; },
       [&](const Settings& s) { EXPECT_EQ(s.download_dir, defaults.download_dir); }},
      {"dir unicode blank", [](Settings& s) { s.download_dir = "\t\xE3\x80\x80\xC2\xA0\xE2\x80\xA8"; },
       [&](const Settings& s) { EXPECT_EQ(s.download_dir, defaults.download_dir); }},
      {"dir empty", [](Settings& s) { s.download_dir = ""; },
       [&](const Settings& s) { EXPECT_EQ(s.download_dir, defaults.download_dir); }},
      {"dir not trimmed", [](Settings& s) { s.download_dir = " /x "; },
       [](const Settings& s) { EXPECT_EQ(s.download_dir, " /x "); }},
      {"dir zero-width space is not blank", [](Settings& s) { s.download_dir = "\xE2\x80\x8B"; },
       [](const Settings& s) { EXPECT_EQ(s.download_dir, "\xE2\x80\x8B"); }},
      {"free values untouched",
       [](Settings& s) {
         // These fields have no limit or list of known names applied to them, so unknown languages
         // and themes, and even an empty network name, pass through.
         s.speed_limit_kbps = std::numeric_limits<std::uint64_t>::max();
         s.language = "xx";
         s.theme = "neon";
         s.networks = {"", "a"};
       },
       [](const Settings& s) {
         EXPECT_EQ(s.speed_limit_kbps, std::numeric_limits<std::uint64_t>::max());
         EXPECT_EQ(s.language, "xx");
         EXPECT_EQ(s.theme, "neon");
         EXPECT_EQ(s.networks, (std::vector<std::string>{"", "a"}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts from a fresh copy of the defaults, so changes do not add up from one case
    // to the next.
    Settings s = defaults;
    c.change(s);
    c.check(sanitize_settings(s));
  }
  // The defaults must already satisfy every rule, or loading and sanitising a missing file would
  // give something other than the defaults.
  EXPECT_EQ(sanitize_settings(defaults), defaults);
}

TEST(DefaultDownloadDir, EnvironmentOrder) {
  {
    EnvOverride dl("KOLV_DOWNLOADS", "/data/dl");
    EXPECT_EQ(default_download_dir_text(), "/data/dl");
  }
  {
    // An empty variable counts as not set, so the lookup moves on to the profile folder and adds
    // "Downloads" to it.
    EnvOverride dl("KOLV_DOWNLOADS", "");
    EnvOverride profile("USERPROFILE", "/profiles/u");
    EXPECT_EQ(default_download_dir_text(), "/profiles/u/Downloads");
    Settings s = default_settings();
    s.download_dir = "   ";
    // The folder put in place of a blank one follows the same environment lookup, not a fixed
    // text.
    EXPECT_EQ(sanitize_settings(s).download_dir, "/profiles/u/Downloads");
  }
  {
    EnvOverride dl("KOLV_DOWNLOADS", nullptr);
    EnvOverride profile("USERPROFILE", nullptr);
    // HOME is read here while it still has its real value; the override that removes it comes
    // afterwards and affects only the last check.
    EXPECT_EQ(default_download_dir_text(), (fs::path(std::getenv("HOME")) / "Downloads").string());
    EnvOverride home("HOME", nullptr);
    // With none of the three variables set, the current folder is the last resort.
    EXPECT_EQ(default_download_dir_text(), ".");
  }
}

TEST(WriteSettings, ReplacesWholeAndLeavesNoTemporaryFiles) {
  test::TempDir dir;
  fs::path file = dir.path() / kSettingsFileName;
  Settings first = default_settings();
  first.max_concurrent = 4;
  ASSERT_TRUE(write_settings(first, file).has_value());
  // The second save goes over an existing file, which is the case where old and new content could
  // mix.
  ASSERT_TRUE(write_settings(populated(), file).has_value());
  EXPECT_EQ(load_settings(file), populated());
  std::vector<fs::path> entries(fs::directory_iterator(dir.path()), fs::directory_iterator());
  // The listing must hold the settings file and nothing else, so a helper file used during a save
  // has to be gone once it succeeds.
  EXPECT_EQ(entries, std::vector<fs::path>{file});
}

// A settings.json linked from a dotfiles folder stays a link, and its file keeps its mode.
TEST(WriteSettings, ALinkedFileStaysLinkedAndKeepsItsMode) {
  test::TempDir dir;
  const fs::path real = dir.path() / "dotfiles" / kSettingsFileName;
  fs::create_directories(real.parent_path());
  ASSERT_TRUE(write_settings(default_settings(), real).has_value());
  // Read and write for the owner alone is narrower than the mode a new file usually gets, so a
  // save that swaps in a new file without copying the mode would show.
  fs::permissions(real, fs::perms::owner_read | fs::perms::owner_write);
  const fs::path file = dir.path() / kSettingsFileName;
  fs::create_symlink(real, file);
  ASSERT_TRUE(write_settings(populated(), file).has_value());
  // Renaming a new file over the link itself would replace the link with a plain file and leave
  // the linked one with the old settings. The save has to act on the file the link points to.
  EXPECT_TRUE(fs::is_symlink(file));
  EXPECT_EQ(load_settings(real), populated());
  EXPECT_EQ(fs::status(real).permissions(), fs::perms::owner_read | fs::perms::owner_write);
}

TEST(WriteSettings, FailureKeepsOldFileAndReportsSystemText) {
  test::TempDir dir;
  // The folder of the file is a plain file: nothing can be created there.
  fs::path blocker = dir.path() / "blocker";
  { std::ofstream(blocker) << "x"; }
  auto r = write_settings(default_settings(), blocker / kSettingsFileName);
  ASSERT_FALSE(r.has_value());
  // The message is the system's own text with the error number after it, so this check is tied to
  // Linux, where 20 is ENOTDIR.
  EXPECT_EQ(outer_text(r.error()), "Not a directory (os error 20)");

  // A folder in the file's place: the new value cannot replace it, and nothing is left behind.
  fs::path file = dir.path() / "as-folder";
  fs::create_directory(file);
  r = write_settings(default_settings(), file);
  ASSERT_FALSE(r.has_value());
  // Only the form of the message is checked, since the number depends on which step of the save
  // meets the folder.
  EXPECT_NE(outer_text(r.error()).find("(os error"), std::string::npos) << outer_text(r.error());
  EXPECT_TRUE(fs::is_directory(file));
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++count;
  // The two entries are "blocker" and "as-folder"; a third would be a temporary file left by the
  // failed save.
  EXPECT_EQ(count, 2u);
}

// A read-only settings file refuses the save although its folder would allow a rename over it.
TEST(WriteSettings, ReadOnlyFileRefusesTheSave) {
  test::TempDir dir;
  fs::path file = dir.path() / kSettingsFileName;
  Settings before = default_settings();
  // A value other than the default makes damage visible: a lost or broken file would load as the
  // defaults, with 3 here.
  before.max_concurrent = 7;
  ASSERT_TRUE(write_settings(before, file).has_value());
  fs::permissions(file, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read);
  std::string before_bytes = *read_file(file);

  // 0: refused with the system's text; 1: saved anyway; 2: this user could not even rename there.
  auto attempt = [&]() -> int {
    // Saving to a new file in the same folder shows first that this user can write there. Without
    // it, a refusal caused by the folder would look like the refusal of the read-only file.
    Settings probe = default_settings();
    if (!write_settings(probe, dir.path() / "probe.json").has_value()) return 2;
    auto r = write_settings(populated(), file);
    return !r.has_value() && outer_text(r.error()) == "Permission denied (os error 13)" ? 0 : 1;
  };
  int outcome = 0;
  // Root is not held back by permission bits, so the attempt would prove nothing in that case and
  // needs another user.
  if (::geteuid() != 0) {
    outcome = attempt();
  } else {
    // The owner's permission bits do not bind root: try as an unprivileged user in a child.
    fs::permissions(dir.path(), fs::perms::all);
    // The change of user cannot be undone, so it happens in a child and the test process keeps its
    // rights.
    pid_t child = fork();
    ASSERT_GE(child, 0);
    // The group is changed first, because after giving up the user id the process may no longer
    // change its group. The result travels back as the exit code, and _exit keeps the child from
    // running the destructors and exit handlers it shares with the parent.
    if (child == 0) _exit(::setgid(65534) == 0 && ::setuid(65534) == 0 ? attempt() : 2);
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    // A child killed by a signal has no exit code to read, so that case must stop the test before
    // WEXITSTATUS.
    ASSERT_TRUE(WIFEXITED(status));
    outcome = WEXITSTATUS(status);
  }
  if (outcome == 2) GTEST_SKIP() << "no unprivileged user can write the test folder";
  EXPECT_EQ(outcome, 0);
  // The bytes are compared as well as the loaded value, since a rewrite in another layout could
  // load the same.
  EXPECT_EQ(*read_file(file), before_bytes);
  EXPECT_EQ(load_settings(file), before);
}

// A write cut short (here by a file size limit, as a full disk or a crash would) must leave the
// previous settings intact, not a truncated file that loads as all defaults.
TEST(WriteSettings, CutShortWriteKeepsPreviousFile) {
  test::TempDir dir;
  fs::path file = dir.path() / kSettingsFileName;
  Settings before = default_settings();
  before.max_concurrent = 7;
  ASSERT_TRUE(write_settings(before, file).has_value());
  std::string before_bytes = *read_file(file);

  // The limit applies to the whole process and could not be raised again without privileges, so
  // only the child sets it.
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    // Going over the limit sends SIGXFSZ, which ends the process by default. With the signal
    // ignored, the write fails with EFBIG, number 27 on Linux, and write_settings can report it.
    signal(SIGXFSZ, SIG_IGN);
    // The 25 key names alone are longer than 200 bytes, so the write always stops partway through
    // the text.
    rlimit limit{200, 200};
    setrlimit(RLIMIT_FSIZE, &limit);
    auto r = write_settings(populated(), file);
    // A failed check in the child would not reach the parent's test result, so the outcome is
    // passed as the exit code.
    _exit(!r.has_value() && outer_text(r.error()) == "File too large (os error 27)" ? 0 : 1);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_EQ(*read_file(file), before_bytes);
  EXPECT_EQ(load_settings(file), before);
  std::size_t count = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(dir.path())) ++count;
  // The partly written temporary file must be cleaned up too, leaving only the previous settings.
  EXPECT_EQ(count, 1u);
}

// The scheduler and a save may write at the same moment: the file always holds one whole value.
TEST(WriteSettings, ConcurrentWritersLeaveOneCompleteValue) {
  test::TempDir dir;
  fs::path file = dir.path() / kSettingsFileName;
  Settings a = default_settings();
  a.when_done = "none";
  Settings b = populated();
  auto writer = [&](const Settings& s) {
    // Each save has to succeed as well, so the two writers may not trip over each other's
    // temporary files.
    for (int i = 0; i < 50; ++i) EXPECT_TRUE(write_settings(s, file).has_value());
  };
  std::thread ta(writer, std::cref(a));
  std::thread tb(writer, std::cref(b));
  for (int i = 0; i < 50; ++i) {
    auto text = read_file(file);
    if (!text) continue;  // not yet created
    // The text is parsed directly instead of through load_settings, which would turn a
    // half-written file into the defaults. Those equal the first writer's value, so the check
    // below would pass and hide the damage.
    auto s = read_settings_text(*text);
    ASSERT_TRUE(s.has_value());
    EXPECT_TRUE(*s == a || *s == b);
  }
  ta.join();
  tb.join();
  Settings last = load_settings(file);
  EXPECT_TRUE(last == a || last == b);
}

TEST(UnitProducts, SaturateInsteadOfWrapping) {
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  EXPECT_EQ(kib_per_second_to_bytes(512), 524288u);
  // The input is 2 to the 54th, and times 1024 that is 2 to the 64th, one more than fits. Plain
  // multiplication would wrap to 0, so the largest value is expected instead.
  EXPECT_EQ(kib_per_second_to_bytes(kMax / 1024 + 1), kMax);
  EXPECT_EQ(megabytes_to_bytes(500), 524288000u);
  // The same edge for megabytes of 1,048,576 bytes: 2 to the 44th times 2 to the 20th is again 2
  // to the 64th.
  EXPECT_EQ(megabytes_to_bytes(std::uint64_t{1} << 44), kMax);

  Settings s = default_settings();
  // A speed limit of 0, the default, means no limit and is reported as no value. The torrent
  // upload limit below is different: there 0 stays a limit of 0 bytes.
  EXPECT_EQ(speed_limit_bytes(s), std::nullopt);
  s.speed_limit_kbps = kMax;
  EXPECT_EQ(speed_limit_bytes(s), kMax);
  // The default upload value is 100, and 100 times 1024 is 102400.
  EXPECT_EQ(torrent_upload_limit_bytes(s), 102400u);
  s.torrent_upload_kbps = 0;
  EXPECT_EQ(torrent_upload_limit_bytes(s), 0u);
  s.data_caps = {{"Ethernet", 500}, {"Huge", kMax}};
  EXPECT_EQ(data_cap_bytes(s, "Ethernet"), 524288000u);
  EXPECT_EQ(data_cap_bytes(s, "Huge"), kMax);
  // A network without an entry has no cap, which must not be confused with a cap of zero.
  EXPECT_EQ(data_cap_bytes(s, "Wi-Fi"), std::nullopt);
}

// Names are matched exactly, and unknown text gives no value rather than None, so the caller can
// tell a bad name from a chosen "none".
TEST(WhenDone, ExactNames) {
  EXPECT_EQ(parse_when_done("none"), WhenDoneAction::None);
  EXPECT_EQ(parse_when_done("exit"), WhenDoneAction::Exit);
  EXPECT_EQ(parse_when_done("sleep"), WhenDoneAction::Sleep);
  EXPECT_EQ(parse_when_done("shutdown"), WhenDoneAction::Shutdown);
  EXPECT_EQ(parse_when_done("Shutdown"), std::nullopt);
  EXPECT_EQ(parse_when_done(""), std::nullopt);
  EXPECT_STREQ(when_done_name(WhenDoneAction::Sleep), "sleep");
}

}  // namespace
}  // namespace kolv::app
