/*
 * Checks how the program introduces itself to browsers: it writes native messaging manifests,
 * points registry keys and the browsers' own folders at the host program, and finds browsers and
 * their extension folders. Registering runs in a fixed order, from finding the host through the
 * manifests and the keys to the browsers' folders, and the failure tests prove it by what is
 * missing afterwards. The fixture turns HOME, XDG_CONFIG_HOME and PATH to temporary folders, so
 * browsers installed on the machine stay out of sight and small shell scripts take their place.
 */
#include "app/integration/browser.hpp"

#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace kolv::app {
namespace {
namespace fs = std::filesystem;
using platform::Hive;

// Ends in a separator so that a program's name can be appended. The default value of the resulting
// key is the program's full path.
constexpr const char* kAppPaths = "Software\\Microsoft\\Windows\\CurrentVersion\\App Paths\\";

class BrowserIntegration : public ::testing::Test {
 protected:
  // The config, PATH and application data folders are only named here, not created: a browser
  // counts as used, or a program as present, only once a test makes it so.
  void SetUp() override {
    home_ = tmp_.path() / "home";
    config_ = tmp_.path() / "config";
    fs::create_directories(home_);
    setenv("HOME", home_.c_str(), 1);
    setenv("XDG_CONFIG_HOME", config_.c_str(), 1);
    unsetenv("LOCALAPPDATA");
    // Copied into a string before PATH is changed, because the pointer from getenv may not survive
    // setenv.
    saved_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
    setenv("PATH", (tmp_.path() / "path").c_str(), 1);
    program_dir_ = tmp_.path() / "program";
    fs::create_directories(program_dir_);
    app_dir_ = tmp_.path() / "appdata" / "com.orva.downloadmanager";
  }
  // The environment belongs to the whole process, so code running after this test would otherwise
  // look for programs in a deleted folder.
  void TearDown() override { setenv("PATH", saved_path_.c_str(), 1); }

  // Uses program_dir_ as it is at the time of the call, so a test can move the folder first.
  void install_host() {
    ASSERT_TRUE(write_file_atomic(program_dir_ / "kolv-native-host", "#!/bin/sh\n", 0755));
  }
  // EXPECT instead of ASSERT, because ASSERT returns without a value and does not compile in a
  // function that has one.
  fs::path make_program(const fs::path& p, const std::string& script = "#!/bin/sh\n") {
    fs::create_directories(p.parent_path());
    EXPECT_TRUE(write_file_atomic(p, script, 0755));
    return p;
  }
  // The marker keeps a missing file apart from an empty one in the comparisons.
  std::string read(const fs::path& p) { return read_file(p).value_or("<missing>"); }
  // The doubled braces are fmt's way of writing one. The expected text has its keys in
  // alphabetical order and no newline at the end. The path goes in as it is, so it must hold
  // nothing that JSON would escape.
  std::string chromium_manifest(const fs::path& host) const {
    return fmt::format(
        "{{\n  \"allowed_origins\": [\n    \"chrome-extension://lkpjmahcgnobifedlkahpjnmcogbeifd/\"\n  ],\n"
        "  \"description\": \"ORVA Download Manager\",\n  \"name\": \"com.orva.kolv\",\n  \"path\": \"{}\",\n"
        "  \"type\": \"stdio\"\n}}",
        host.string());
  }
  // Differs from the Chromium form in one field: Firefox names the permitted extensions by id, not
  // by origin.
  std::string firefox_manifest(const fs::path& host) const {
    return fmt::format(
        "{{\n  \"allowed_extensions\": [\n    \"kolv@orva\"\n  ],\n"
        "  \"description\": \"ORVA Download Manager\",\n  \"name\": \"com.orva.kolv\",\n  \"path\": \"{}\",\n"
        "  \"type\": \"stdio\"\n}}",
        host.string());
  }
  std::optional<std::string> key_default(const char* parent) {
    auto v = reg_.get_text(Hive::CurrentUser, fmt::format("{}\\com.orva.kolv", parent), "");
    return v ? std::optional<std::string>(*v) : std::nullopt;
  }

  kolv::test::TempDir tmp_{"kolv-browser"};
  fs::path home_, config_, program_dir_, app_dir_;
  std::string saved_path_;
  platform::FileRegistry reg_{tmp_.path() / "hives" / "user.json", tmp_.path() / "hives" / "machine.json"};
};

// Keys are written for every known browser, used or not, while a manifest is copied only into the
// folders of browsers that already have one.
TEST_F(BrowserIntegration, RegistersManifestsKeysAndTheBrowsersOwnFolders) {
  install_host();
  // Chrome and Firefox have been used here; Chromium has not.
  fs::create_directories(config_ / "google-chrome");
  fs::create_directories(home_ / ".mozilla");
  auto host = register_native_host(reg_, app_dir_, program_dir_);
  ASSERT_TRUE(host) << chain_text(host.error());
  EXPECT_EQ(*host, program_dir_ / "kolv-native-host");

  const fs::path chromium_file = app_dir_ / "native-host-chromium.json";
  const fs::path firefox_file = app_dir_ / "native-host-firefox.json";
  EXPECT_EQ(read(chromium_file), chromium_manifest(*host));
  EXPECT_EQ(read(firefox_file), firefox_manifest(*host));
  // The three Chromium-based browsers share one manifest file. Edge and Chromium get their keys
  // although neither has a folder here.
  EXPECT_EQ(key_default("Software\\Google\\Chrome\\NativeMessagingHosts"), chromium_file.string());
  EXPECT_EQ(key_default("Software\\Microsoft\\Edge\\NativeMessagingHosts"), chromium_file.string());
  EXPECT_EQ(key_default("Software\\Chromium\\NativeMessagingHosts"), chromium_file.string());
  EXPECT_EQ(key_default("Software\\Mozilla\\NativeMessagingHosts"), firefox_file.string());

  // In the browser's own folder the file is named after the host, since that is how the browser
  // looks it up. The content is the same as in the shared manifest.
  EXPECT_EQ(read(config_ / "google-chrome" / "NativeMessagingHosts" / "com.orva.kolv.json"),
            chromium_manifest(*host));
  EXPECT_EQ(read(home_ / ".mozilla" / "native-messaging-hosts" / "com.orva.kolv.json"),
            firefox_manifest(*host));
  // Creating these would make an unused browser look used to the next registration.
  EXPECT_FALSE(fs::exists(config_ / "chromium"));
  EXPECT_FALSE(fs::exists(config_ / "BraveSoftware"));

  // A second registration rewrites the same content.
  ASSERT_TRUE(register_native_host(reg_, app_dir_, program_dir_));
  EXPECT_EQ(read(chromium_file), chromium_manifest(*host));
}

TEST_F(BrowserIntegration, MissingHostWritesNothing) {
  auto host = register_native_host(reg_, app_dir_, program_dir_);
  ASSERT_FALSE(host);
  EXPECT_EQ(outer_text(host.error()),
            fmt::format("kolv-native-host not found next to the app ({})", program_dir_.string()));
  EXPECT_FALSE(fs::exists(app_dir_));
  // The registry's files are not there either, so no key was written before the host was looked
  // for.
  EXPECT_FALSE(fs::exists(tmp_.path() / "hives"));
  // A folder of that name is no program either.
  fs::create_directories(program_dir_ / "kolv-native-host");
  EXPECT_FALSE(register_native_host(reg_, app_dir_, program_dir_));
  // Nor is a running program whose own folder cannot be found.
  EXPECT_EQ(outer_text(register_native_host(reg_, app_dir_, fail(os_error(ENOENT))).error()),
            "No such file or directory (os error 2)");
}

// The keys are written in the order Chrome, Edge, Chromium, Firefox. With Edge failing, Chrome's
// key stays and the two after it are missing.
TEST_F(BrowserIntegration, AFailingKeyStopsTheKeysAfterIt) {
  install_host();
  fs::create_directories(config_ / "google-chrome");
  platform::FaultyRegistry faulty(reg_);
  faulty.fail_on(platform::FaultyRegistry::Op::CreateKey,
                 "Software\\Microsoft\\Edge\\NativeMessagingHosts\\com.orva.kolv");
  auto host = register_native_host(faulty, app_dir_, program_dir_);
  ASSERT_FALSE(host);
  EXPECT_EQ(outer_text(host.error()), "Permission denied (os error 13)");
  // Both manifests are written before the first key, so a key never points to a file that is not
  // there.
  EXPECT_TRUE(fs::exists(app_dir_ / "native-host-chromium.json"));
  EXPECT_TRUE(fs::exists(app_dir_ / "native-host-firefox.json"));
  EXPECT_TRUE(key_default("Software\\Google\\Chrome\\NativeMessagingHosts"));
  EXPECT_FALSE(key_default("Software\\Chromium\\NativeMessagingHosts"));
  EXPECT_FALSE(key_default("Software\\Mozilla\\NativeMessagingHosts"));
  // The browsers' own folders come last, so they are not reached even though Chrome has been used
  // here.
  EXPECT_FALSE(fs::exists(config_ / "google-chrome" / "NativeMessagingHosts"));
}

TEST_F(BrowserIntegration, HostPathMustBeUtf8) {
  // The byte 0xff never occurs in UTF-8, but a Linux file name may hold it, so the folder and the
  // host really exist and only the path's text is refused.
  program_dir_ = tmp_.path() / "pro\xffgram";
  fs::create_directories(program_dir_);
  install_host();
  auto host = register_native_host(reg_, app_dir_, program_dir_);
  ASSERT_FALSE(host);
  EXPECT_EQ(outer_text(host.error()), "path contains invalid UTF-8 characters");
  EXPECT_FALSE(fs::exists(app_dir_ / "native-host-chromium.json"));
}

TEST_F(BrowserIntegration, BrowserSeenRecord) {
  struct Case {
    const char* content;  // nullptr: no file
    std::optional<std::pair<std::int64_t, std::string>> seen;
  };
  // A time that is not a whole number within 64 bits rejects the record: 9223372036854775807 is
  // taken, one more is not. The family is treated more gently: missing or not a string, it becomes
  // "chromium", while an empty string is kept as it is.
  const Case cases[] = {
      {R"({"family":"firefox","time":1700000000})",
       std::pair<std::int64_t, std::string>{1700000000, "firefox"}},
      {R"({"time":5})", std::pair<std::int64_t, std::string>{5, "chromium"}},
      {R"({"family":7,"time":5})", std::pair<std::int64_t, std::string>{5, "chromium"}},
      {R"({"family":"","time":-3})", std::pair<std::int64_t, std::string>{-3, ""}},
      {R"({"time":9223372036854775807})",
       std::pair<std::int64_t, std::string>{9223372036854775807, "chromium"}},
      {R"({"time":9223372036854775808})", std::nullopt},
      {R"({"time":1.5})", std::nullopt},
      {R"({"time":"5"})", std::nullopt},
      {R"({"family":"firefox"})", std::nullopt},
      {R"([5])", std::nullopt},
      {"{", std::nullopt},
      {nullptr, std::nullopt},
  };
  fs::create_directories(app_dir_);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content ? c.content : "no file");
    // Without this the last row would read the file of the row before instead of finding none.
    fs::remove(app_dir_ / "browser-seen.json");
    if (c.content) {
      ASSERT_TRUE(write_file_atomic(app_dir_ / "browser-seen.json", c.content));
    }
    EXPECT_EQ(read_browser_seen(app_dir_), c.seen);
  }
}

TEST_F(BrowserIntegration, ExtensionFolders) {
  // The folder must exist to be returned; at this point neither does.
  EXPECT_FALSE(extension_folder("chromium", program_dir_));
  fs::create_directories(program_dir_ / "extension-chrome-edge");
  ASSERT_TRUE(write_file_atomic(program_dir_ / "extension-firefox", "a file, not a folder"));
  for (const char* kind : {"chromium", "", "Firefox", "edge"})
    EXPECT_EQ(extension_folder(kind, program_dir_), program_dir_ / "extension-chrome-edge") << kind;
  // A plain file does not count as the folder, and there is no falling back to the Chromium one.
  // Only the exact word "firefox" asks for this folder, which is why "Firefox" above got the
  // other.
  EXPECT_FALSE(extension_folder("firefox", program_dir_));
  EXPECT_FALSE(extension_folder("chromium", fail(os_error(ENOENT))));
}

TEST_F(BrowserIntegration, ListsTheKnownBrowsers) {
  const fs::path chrome = make_program(tmp_.path() / "opt" / "chrome");
  ASSERT_TRUE(reg_.create_key(Hive::CurrentUser, std::string(kAppPaths) + "chrome"));
  // Chrome is reachable only through this key, Edge and Firefox only through PATH under their
  // packages' names, so both ways of finding a browser are covered.
  ASSERT_TRUE(reg_.set_text(Hive::CurrentUser, std::string(kAppPaths) + "chrome", "", chrome.string()));
  make_program(tmp_.path() / "path" / "microsoft-edge-stable");
  make_program(tmp_.path() / "path" / "firefox-esr");
  EXPECT_EQ(find_browser_exe(reg_, "chrome"), chrome);
  auto list = list_browsers(reg_);
  // ASSERT, because the lines below index into the list.
  ASSERT_EQ(list.size(), 5u);
  EXPECT_EQ(dump_json(list[0]),
            R"({"id":"chrome","name":"Google Chrome","installed":true,"page":"chrome://extensions"})");
  EXPECT_EQ(dump_json(list[2]),
            R"({"id":"brave","name":"Brave","installed":false,"page":"brave://extensions"})");
  std::string ids;
  for (const auto& b : list) ids += b["id"].get<std::string>() + (b["installed"] == true ? "+ " : "- ");
  EXPECT_EQ(ids, "chrome+ edge+ brave- opera- firefox+ ");
}

TEST_F(BrowserIntegration, OpensTheExtensionsPage) {
  // Ids are compared exactly, so "Chrome" is unknown, while a known id without a program gets an
  // error with the browser's display name.
  EXPECT_EQ(outer_text(open_browser_extensions(reg_, "Chrome").error()), "unknown browser");
  EXPECT_EQ(outer_text(open_browser_extensions(reg_, "firefox").error()), "Firefox is not installed");
  const fs::path record = tmp_.path() / "opened.txt";
  make_program(tmp_.path() / "path" / "firefox",
               fmt::format("#!/bin/sh\necho \"$@\" > '{}'\n", record.string()));
  ASSERT_TRUE(open_browser_extensions(reg_, "firefox"));
  // Opening does not wait for the browser to finish. The shell also creates the file before echo
  // fills it, so the wait is for the full text and not for the file.
  EXPECT_TRUE(
      kolv::test::eventually([&] { return read(record) == "about:debugging#/runtime/this-firefox\n"; }));
  // A browser whose program cannot be started.
  ASSERT_TRUE(write_file_atomic(tmp_.path() / "path" / "google-chrome", "x", 0644));
  const fs::path broken = make_program(tmp_.path() / "opt" / "chrome-broken", "no interpreter line");
  ASSERT_TRUE(reg_.create_key(Hive::CurrentUser, std::string(kAppPaths) + "chrome"));
  ASSERT_TRUE(reg_.set_text(Hive::CurrentUser, std::string(kAppPaths) + "chrome", "", broken.string()));
  // make_program set the execute bits and this takes them away again. The key still names the
  // file, so the browser counts as found and only starting it fails, with EACCES, 13 on Linux.
  fs::permissions(broken, fs::perms::owner_read | fs::perms::owner_write);
  auto s = open_browser_extensions(reg_, "chrome");
  ASSERT_FALSE(s);
  EXPECT_EQ(outer_text(s.error()), "Permission denied (os error 13)");
}

}  // namespace
}  // namespace kolv::app
