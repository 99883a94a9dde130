/*
 * Follows an update from the text of the manifest to the started installer: comparing versions,
 * naming the file, checking addresses, reading the manifest, keeping the offer and installing it.
 * The functions without state are checked with tables of inputs and exact results, error texts
 * included. The tests built on UpdateTest run against a loopback server, with the program's
 * folders moved into a temporary directory and a Recorder in place of the page. A check leaves its
 * offer in the app's update state, and an install starts from that state, so the install tests can
 * plant an offer without serving a manifest. KOLV_UPDATE_URL decides where the manifest is read
 * and which addresses pass, and it belongs to the whole process, so each test sets it through
 * UpdateUrl.
 */
#include "app/integration/updates.hpp"

#include "app/integration/update_manifest.hpp"

#include <sys/stat.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <mutex>

#include <fmt/format.h>

#include "app/shell/app_context.hpp"
#include "common/files.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "platform/shell_open.hpp"
#include "tests/support/fault_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace kolv::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using app::UpdateInfo;

// KOLV_UPDATE_URL for one test; the test environment's loopback value comes back afterwards.
class UpdateUrl {
 public:
  // The old value is copied at once, because the pointer from getenv may not survive the setenv
  // below. A null value removes the variable, while an empty string sets it to blank, and the code
  // under test tells the two apart.
  explicit UpdateUrl(const char* value) {
    if (const char* old = std::getenv("KOLV_UPDATE_URL")) old_ = old;
    if (value)
      setenv("KOLV_UPDATE_URL", value, 1);
    else
      unsetenv("KOLV_UPDATE_URL");
  }
  // Objects of this class may be nested: the inner one ends first and gives back the value the
  // outer one had set.
  ~UpdateUrl() {
    if (old_)
      setenv("KOLV_UPDATE_URL", old_->c_str(), 1);
    else
      unsetenv("KOLV_UPDATE_URL");
  }

 private:
  // Empty when the variable was not set before, so that it is removed again and not left behind as
  // blank.
  std::optional<std::string> old_;
};

TEST(UpdateVersions, ParseAndCompare) {
  using V = std::vector<std::uint64_t>;
  // Blanks around the text and every leading "v" are dropped, and the version ends at the first
  // "-" or "+".
  EXPECT_EQ(app::parse_version(" vv0.3.5-beta+x "), (V{0, 3, 5}));
  // An empty part and a part that is no number both count as 0 and keep their place, so the 2
  // stays the fourth part.
  EXPECT_EQ(app::parse_version("1..x.2"), (V{1, 0, 0, 2}));
  EXPECT_EQ(app::parse_version("1.2+3.4"), (V{1, 2}));
  // The first part does not fit in 64 bits and becomes 0; it is not held at the largest value.
  EXPECT_EQ(app::parse_version("99999999999999999999.1"), (V{0, 1}));
  EXPECT_EQ(app::parse_version(""), (V{0}));
  struct Case {
    const char* a;
    const char* b;
    int order;
  };
  // Parts are compared as numbers, so 0.10 is above 0.9, and missing parts count as 0, so 0.3
  // equals 0.3.0. Only a small "v" is dropped: "V1" is no number, so "V1.0" reads as 0.0. A beta
  // equals its release because its suffix is cut off.
  const Case cases[] = {
      {"0.3", "0.3.0", 0}, {"v0.3.5", "0.3.4", 1}, {"0.3.4-beta", "0.3.4", 0}, {"0.3.4.1", "0.3.4", 1},
      {"V1.0", "0.0", 0},  {"0.3.3", "0.3.4", -1}, {"0.10", "0.9", 1},
  };
  for (const auto& c : cases)
    EXPECT_EQ(app::compare_versions(app::parse_version(c.a), app::parse_version(c.b)), c.order)
        << c.a << " " << c.b;
}

// Characters such as "-", "/" and blanks are dropped from the version while dots stay. Without the
// slashes "../../x y" becomes "....xy", so the result is one file name and cannot lead out of the
// update folder. A version with nothing left still gives a name.
TEST(UpdateInstaller, FileName) {
  EXPECT_EQ(app::installer_file_name("0.3.5"), "KOLV-0.3.5-Setup");
  EXPECT_EQ(app::installer_file_name("1.0.0-rc.1"), "KOLV-1.0.0rc.1-Setup");
  EXPECT_EQ(app::installer_file_name("../../x y"), "KOLV-....xy-Setup");
  EXPECT_EQ(app::installer_file_name("-/+"), "KOLV--Setup");
}

// The variable answers two questions separately. Being set at all lets a loopback http address
// pass, but only a value that is not blank replaces the built-in manifest address.
TEST(UpdateAddresses, TrustAndManifestAddress) {
  const std::string site = app::kUpdateSiteBase;
  {
    UpdateUrl env(nullptr);
    EXPECT_TRUE(app::is_trusted_update_url(site + "files/x"));
    EXPECT_FALSE(app::is_trusted_update_url("http://127.0.0.1/x"));
    EXPECT_EQ(app::update_manifest_url(), app::kUpdateManifestUrl);
  }
  {
    UpdateUrl env("  \t");
    EXPECT_TRUE(app::is_trusted_update_url("http://127.0.0.1/x")) << "set, even blank";
    EXPECT_FALSE(app::is_trusted_update_url("ftp://127.0.0.1/x"));
    EXPECT_EQ(app::update_manifest_url(), app::kUpdateManifestUrl) << "blank means the built-in address";
  }
  {
    UpdateUrl env(" http://127.0.0.1:1/latest.json");
    EXPECT_EQ(app::update_manifest_url(), " http://127.0.0.1:1/latest.json") << "kept untrimmed";
  }
  {
    UpdateUrl env("http://127.0.0.1/\xff");
    EXPECT_FALSE(app::is_trusted_update_url("http://127.0.0.1/x")) << "not Unicode counts as unset";
    EXPECT_EQ(app::update_manifest_url(), app::kUpdateManifestUrl);
  }
}

// There are three outcomes: an offer, success without an offer, and an error. The whole manifest
// is read before the platform is picked, so a fault in the windows entry fails the check on linux
// too. The address is checked before the versions are compared, which is why 0.0.1 from a foreign
// address is an error and not just an old version.
TEST(UpdateManifest, Evaluation) {
  UpdateUrl env(nullptr);
  const std::string site = app::kUpdateSiteBase;
  // The extra text goes in right after the url, so it has to begin with its own comma.
  auto entry = [&](const std::string& version, const std::string& more = "") {
    return fmt::format(R"({{"version":"{}","url":"{}KOLV-{}-Setup"{}}})", version, site, version, more);
  };
  struct Case {
    std::string what;
    std::string text;
    Result<std::optional<UpdateInfo>> expected;
  };
  // Given in capitals, while the offer is expected in small letters, the form in which digests are
  // compared later.
  const std::string sha = std::string(64, 'A');
  const std::vector<Case> cases = {
      {"newer, digest lower-cased",
       fmt::format(R"({{"linux":{}}})", entry("0.3.5", R"(,"size":10,"sha256":")" + sha + "\"")),
       std::optional<UpdateInfo>(
           UpdateInfo{"0.3.4", "0.3.5", site + "KOLV-0.3.5-Setup", 10, std::string(64, 'a')})},
      {"no sha256 and no size", fmt::format(R"({{"linux":{}}})", entry("1.0")),
       std::optional<UpdateInfo>(UpdateInfo{"0.3.4", "1.0", site + "KOLV-1.0-Setup", 0, ""})},
      {"no entry for this platform", fmt::format(R"({{"windows":{}}})", entry("9.0")),
       std::optional<UpdateInfo>()},
      {"the same version", fmt::format(R"({{"linux":{}}})", entry("0.3.4")), std::optional<UpdateInfo>()},
      {"an older one", fmt::format(R"({{"linux":{}}})", entry("0.3.3")), std::optional<UpdateInfo>()},
      {"another platform's entry lacks url",
       R"({"linux":{"version":"0.3.5","url":"x"},"windows":{"version":"1.0"}})",
       std::unexpected(Error("missing field `url` at line 1 column 66"))},
      {"size of the wrong type", R"({"linux":{"version":"0.3.5","url":"x","size":-1}})",
       std::unexpected(Error("invalid value: integer `-1`, expected u64 at line 1 column 47"))},
      {"a foreign address, even when not newer",
       R"({"linux":{"version":"0.0.1","url":"http://127.0.0.1/x"}})",
       std::unexpected(Error(fmt::format("update address is not on {}", site)))},
      {"a platform twice", R"({"linux":{"version":"0.3.5","url":"x"},"linux":{"version":"0.3.6","url":"x"}})",
       std::unexpected(Error("duplicate field `linux` at line 1 column 46"))},
  };
  for (const auto& c : cases) {
    auto r = app::evaluate_manifest(c.text, "linux", "0.3.4");
    // Stops the test when one side is an error and the other is not; the lines below read the
    // value or the error without checking again.
    ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.what << (r ? "" : ": " + chain_text(r.error()));
    if (r)
      EXPECT_EQ(*r, *c.expected) << c.what;
    else
      EXPECT_EQ(chain_text(r.error()), chain_text(c.expected.error())) << c.what;
  }
  EXPECT_FALSE(app::evaluate_manifest(R"({"linux":{}} x)", "linux", "0.3.4")) << "trailing text";
  EXPECT_FALSE(app::evaluate_manifest("[]", "linux", "0.3.4"));

  // With KOLV_UPDATE_URL set, even blank, a loopback address passes.
  UpdateUrl blank("");
  auto r =
      app::evaluate_manifest(R"({"linux":{"version":"0.4","url":"http://127.0.0.1/x"}})", "linux", "0.3.4");
  ASSERT_TRUE(r && *r);
  EXPECT_EQ((*r)->url, "http://127.0.0.1/x");
  // The manifest's own check asks only whether the variable is set; installing and opening still
  // want an address that begins with "http".
  r = app::evaluate_manifest(R"({"linux":{"version":"0.4","url":"ftp://127.0.0.1/x"}})", "linux", "0.3.4");
  ASSERT_TRUE(r && *r) << (r ? "no offer" : chain_text(r.error()));
  EXPECT_EQ((*r)->url, "ftp://127.0.0.1/x");
  EXPECT_FALSE(app::is_trusted_update_url("ftp://127.0.0.1/x"));
}

// The reader's messages name the fault and where it was found: the line, and the bytes read on it.
TEST(UpdateManifest, ReaderMessagesAndPlaces) {
  using Entries = std::map<std::string, app::ManifestEntry>;
  struct Case {
    std::string text;
    Result<Entries> expected;
  };
  auto error = [](const char* text) { return std::unexpected(Error(text)); };
  const std::vector<Case> cases = {
      {"", error("EOF while parsing a value at line 1 column 0")},
      {"x", error("expected value at line 1 column 1")},
      {"[]", error("invalid type: sequence, expected a map at line 1 column 0")},
      {R"({"linux":{"version":"1","url":"u"}} x)", error("trailing characters at line 1 column 37")},
      {R"({"linux":{"url":"u"}})", error("missing field `version` at line 1 column 20")},
      {"{\n  \"linux\": {\n    \"url\": \"u\"\n  }\n}", error("missing field `version` at line 4 column 3")},
      {R"({"linux":{"version":5,"url":"u"}})",
       error("invalid type: integer `5`, expected a string at line 1 column 21")},
      {R"({"linux":{"version":null,"url":"u"}})",
       error("invalid type: null, expected a string at line 1 column 24")},
      {R"({"linux":{"version":"1","version":"2","url":"u"}})",
       error("duplicate field `version` at line 1 column 33")},
      {R"({"linux":{"version":"1","url":"u","size":1.5}})",
       error("invalid type: floating point `1.5`, expected u64 at line 1 column 44")},
      {R"({"linux":{"version":"1","url":"u","size":"9"}})",
       error("invalid type: string \"9\", expected u64 at line 1 column 44")},
      {R"({"linux":[]})", error("invalid type: sequence, expected struct Entry at line 1 column 9")},
      {R"({"linux":{"version":"1","url":"u",}})", error("trailing comma at line 1 column 35")},
      {R"({"linux" {)", error("expected `:` at line 1 column 10")},
      {R"({"linux":{"version":"1","url":"u"})", error("EOF while parsing an object at line 1 column 34")},
      {R"({"a":"\q"})", error("invalid escape at line 1 column 8")},
      {"{\"linux\":{\"version\":\"\xff\",\"url\":\"u\"}}", error("invalid unicode code point at line 1 column 22")},
      {R"({"linux":{"version":"\u00e9\ud83d\ude00","url":"u","size":18446744073709551615,)"
       R"("extra":[1,-2.5e3,true,{"x":null}]},"other":{"version":"","url":""}})",
       Entries{{"linux", {"\xc3\xa9\xf0\x9f\x98\x80", "u", "", 18446744073709551615u}}, {"other", {}}}},
  };
  // Only the last case is read successfully. It joins a surrogate pair into one four-byte
  // character, takes the largest 64-bit size, skips an unknown field with nested values, and
  // accepts empty strings, since judging the contents is not the reader's work.
  for (const auto& c : cases) {
    auto r = app::read_update_manifest(c.text);
    ASSERT_EQ(r.has_value(), c.expected.has_value()) << c.text << (r ? "" : ": " + chain_text(r.error()));
    if (r)
      EXPECT_EQ(*r, *c.expected) << c.text;
    else
      EXPECT_EQ(chain_text(r.error()), chain_text(c.expected.error())) << c.text;
  }
}

// A front end that keeps every event with its payload and the exit requests.
class Recorder : public app::Frontend {
 public:
  // Events can come from another thread, as in the loop test, where the check runs beside the test
  // body; hence the lock here and in the readers.
  void emit(const std::string& event, const ordered_json& payload) override {
    std::lock_guard lock(m_);
    events_.emplace_back(event, payload);
  }
  void show_main_window() override {}
  // Only notes the code, so the test process lives on and can look at it.
  void exit_program(int code) override {
    std::lock_guard lock(m_);
    exits_.push_back(code);
  }
  // Returns copies in the order of sending, so a test can compare them after the lock is gone.
  std::vector<ordered_json> payloads(const std::string& event) const {
    std::lock_guard lock(m_);
    std::vector<ordered_json> out;
    for (const auto& [e, p] : events_)
      if (e == event) out.push_back(p);
    return out;
  }
  std::vector<int> exits() const {
    std::lock_guard lock(m_);
    return exits_;
  }

 private:
  // Mutable so that the const readers can take it.
  mutable std::mutex m_;
  std::vector<std::pair<std::string, ordered_json>> events_;
  std::vector<int> exits_;
};

class UpdateTest : public ::testing::Test {
 protected:
  // The variables are set before the app is asked for its folder, so that the folder lies under
  // the temporary root. "runtime" is not created here: the install tests check when the update
  // folder appears, and one test puts a file in its place.
  void SetUp() override {
    fs::create_directories(root.path() / "appdata");
    setenv("APPDATA", (root.path() / "appdata").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root.path() / "runtime").c_str(), 1);
    fs::create_directories(app.app_dir_or_empty());
  }

  // A log that does not exist yet reads as empty text, so tests can search it at any time.
  std::string log_text() const {
    auto t = read_file(app.app_dir_or_empty() / "kolv.log");
    return t ? *t : std::string();
  }
  // Calling it again replaces the earlier answer, which lets one test serve several manifests in
  // turn.
  void serve_manifest(const std::string& text) { server.route("/latest.json", body_route(text)); }
  // Leaves an offer in the same form that a check stores, under the same lock, so an install can
  // be tested without a check before it.
  void offer(const UpdateInfo& info) {
    std::lock_guard lock(app.update_state.lock);
    app.update_state.info = app::update_info_json(info);
  }
  // A copy taken under the lock; an empty result means nothing is on offer.
  std::optional<ordered_json> state() {
    std::lock_guard lock(app.update_state.lock);
    return app.update_state.info;
  }
  fs::path update_dir() const { return root.path() / "runtime" / "kolv-update"; }

  TempDir root{"kolv-update-test"};
  FaultServer server;
  // Keeps the variable unset unless a test sets its own. A test's local UpdateUrl ends before the
  // fixture does, so the values come back in the right order.
  UpdateUrl env{nullptr};
  Recorder frontend;
  app::Services services;
  // Built from the frontend and the services, which therefore have to be declared above it:
  // members are made in the order of declaration and destroyed in reverse.
  app::AppContext app{frontend, services, {"kolv-app"}};
  // The first wait of 1 ms lets the loop check almost at once, and the interval of an hour keeps a
  // second check out of the test.
  app::UpdateTiming timing{1ms, 1h, 5s, std::chrono::seconds(5), 10ms};
};

// One app goes through three checks in turn: an offer, a failure, and a manifest without this
// platform. The later steps rely on the offer and the event count left by the earlier ones, so
// they cannot be reordered.
TEST_F(UpdateTest, CheckKeepsTheOfferAndTellsThePage) {
  UpdateUrl url(server.url("/latest.json").c_str());
  serve_manifest(R"({"linux":{"version":"0.3.5","url":"http://127.0.0.1/KOLV","sha256":"AB","size":5}})");
  auto r = app::check_for_update(app, timing);
  ASSERT_TRUE(r) << chain_text(r.error());
  const auto expected = app::update_info_json(UpdateInfo{"0.3.4", "0.3.5", "http://127.0.0.1/KOLV", 5, "ab"});
  EXPECT_EQ(state(), expected);
  EXPECT_EQ(frontend.payloads("update"), std::vector<ordered_json>{expected});
  EXPECT_NE(log_text().find("update available: 0.3.4 -> 0.3.5\n"), std::string::npos);
  EXPECT_EQ(server.requests()[0].headers["user-agent"], "KOLV/0.3.4 (linux)");

  // A failed check keeps the offer, logs the cause and sends nothing.
  server.route("/latest.json", status_route(404));
  r = app::check_for_update(app, timing);
  ASSERT_FALSE(r);
  const std::string cause =
      fmt::format("HTTP status client error (404 Not Found) for url ({})", server.url("/latest.json"));
  EXPECT_EQ(chain_text(r.error()), cause);
  EXPECT_NE(log_text().find("update check failed: " + cause + "\n"), std::string::npos);
  EXPECT_EQ(state(), expected);
  // Still the one event from the first check.
  EXPECT_EQ(frontend.payloads("update").size(), 1u);

  // Nothing for this platform: the offer goes, the page hears null, nothing is logged.
  serve_manifest(R"({"windows":{"version":"9.9","url":"http://127.0.0.1/x"}})");
  const std::string before = log_text();
  r = app::check_for_update(app, timing);
  ASSERT_TRUE(r);
  // The result itself is a success; the empty value inside it says that there is no update.
  EXPECT_FALSE(*r);
  EXPECT_FALSE(state());
  EXPECT_EQ(frontend.payloads("update").back(), ordered_json(nullptr));
  EXPECT_EQ(log_text(), before);
}

// The manifest is read up to 1 MiB; what it says reaches a message, the log and the page's answer
// cut to its first characters.
TEST_F(UpdateTest, TheManifestAndWhatIsQuotedFromItAreBounded) {
  UpdateUrl url(server.url("/latest.json").c_str());
  const std::string too_large = "latest.json is larger than 1 MiB";
  // With a length the size can be known from the header; without one it shows only while the body
  // is being read. Both ways must end in the same message.
  for (bool announced : {true, false}) {
    SCOPED_TRACE(announced ? "with a length" : "without a length");
    auto huge = generated_route(64 * 1024 * 1024);
    huge.send_length = announced;
    server.route("/latest.json", huge);
    auto r = app::check_for_update(app, timing);
    ASSERT_FALSE(r);
    EXPECT_EQ(chain_text(r.error()), too_large);
    EXPECT_NE(log_text().find("update check failed: " + too_large + "\n"), std::string::npos);
  }

  // Exactly 1 MiB is still a manifest.
  std::string whole = R"({"linux":{"version":"0.3.5","url":"http://127.0.0.1/KOLV"}})";
  // Filled up with blanks, which JSON allows after the value, so the text reaches the limit to the
  // byte and stays valid.
  whole.resize(app::kMaxManifestBytes, ' ');
  serve_manifest(whole);
  auto r = app::check_for_update(app, timing);
  ASSERT_TRUE(r) << chain_text(r.error());
  EXPECT_TRUE(*r);

  // Below 1 MiB, so the size limit does not step in and the long text gets as far as the reader.
  const std::string big(900 * 1024, 'x');
  // Ends inside an opened string, where a number is expected, so the reader has to quote the long
  // text in its error.
  const std::string head = R"({"linux":{"version":"0.3.5","url":"http://127.0.0.1/KOLV","size":")";
  serve_manifest(head + big + R"("}})");
  r = app::check_for_update(app, timing);
  ASSERT_FALSE(r);
  const std::string quoted = "\"" + std::string(kQuotedChars, 'x') + "...\"";
  // The head already contains the opening quote, so one byte after the long text is the closing
  // quote, where the reader stands when it finds the wrong type.
  EXPECT_EQ(chain_text(r.error()), fmt::format("invalid type: string {}, expected u64 at line 1 column {}", quoted,
                                               head.size() + big.size() + 1));
  EXPECT_NE(log_text().find("update check failed: invalid type: string " + quoted), std::string::npos);

  // The part after the dot is no number and counts as 0, which makes this version 1.0, newer than
  // 0.3.4, and so an offer.
  serve_manifest(R"({"linux":{"version":"1.)" + big + R"(","url":"http://127.0.0.1/KOLV"}})");
  r = app::check_for_update(app, timing);
  ASSERT_TRUE(r) << chain_text(r.error());
  ASSERT_TRUE(*r);
  EXPECT_EQ((*r)->version, "1." + big) << "the offer itself is kept whole";
  // The "1." uses two of the characters that may be quoted, so two fewer of the "x" follow.
  EXPECT_NE(log_text().find("update available: 0.3.4 -> 1." + std::string(kQuotedChars - 2, 'x') + "...\n"),
            std::string::npos);
  // Three long texts and two refusals later, the log as a whole is still small.
  EXPECT_LT(log_text().size(), 4096u);
}

TEST_F(UpdateTest, TheLoopChecksAfterItsFirstWait) {
  UpdateUrl url(server.url("/latest.json").c_str());
  serve_manifest(R"({"linux":{"version":"0.4.0","url":"http://127.0.0.1/KOLV"}})");
  CancellationToken stop;
  // The loop blocks until it is stopped, so it needs its own thread.
  std::thread loop([&] { app::update_check_loop(app, timing, stop); });
  EXPECT_TRUE(eventually([&] { return frontend.payloads("update").size() == 1; }));
  // Has to come before the join: the loop is in its wait of an hour by now, and only the token
  // ends that early.
  stop.cancel();
  loop.join();
  EXPECT_EQ(server.requests().size(), 1u) << "the next check is an interval away";
}

// A stand-in installer: a script that writes its arguments next to itself.
std::string installer_script(const fs::path& record) {
  // The shell's printf repeats its format for each argument, so the record holds one argument per
  // line.
  return fmt::format("#!/bin/sh\nprintf '%s\\n' \"$@\" > '{}'\n", record.string());
}

TEST_F(UpdateTest, InstallDownloadsVerifiesStartsAndEnds) {
  // Blank but set, so the loopback address of the server passes the address check.
  UpdateUrl url("");
  const fs::path record = root.path() / "args.txt";
  const std::string script = installer_script(record);
  server.route("/KOLV-0.3.5-Setup", body_route(script));
  // The size of 999 is wrong on purpose: the progress checked below must take its total from the
  // length the server sends. The digest has to be that of the script, or the install would be
  // refused.
  offer(UpdateInfo{"0.3.4", "0.3.5", server.url("/KOLV-0.3.5-Setup"), 999, sha256_hex(script)});

  auto s = app::update_install(app, timing);
  ASSERT_TRUE(s) << chain_text(s.error());
  const fs::path installer = update_dir() / "KOLV-0.3.5-Setup";
  // The shell makes the record before it writes it: wait for the whole text.
  EXPECT_TRUE(eventually([&] { return read_file(record).value_or("") == "/P\n/UPDATE\n/R\n"; }))
      << read_file(record).value_or("(no record)");
  // The program asks to end with code 0 once the installer runs; the wait allows for that coming
  // after the install call has returned.
  EXPECT_TRUE(eventually([&] { return frontend.exits() == std::vector<int>{0}; }));

  struct stat st {};
  ASSERT_EQ(::stat(update_dir().c_str(), &st), 0);
  // Only the owner may enter the folder or change what lies in it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(installer.c_str(), &st), 0);
  // The installer needs the execute bit to be started, and nobody but the owner gets any right to
  // it.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  auto progress = frontend.payloads("update-progress");
  ASSERT_FALSE(progress.empty());
  EXPECT_EQ(dump_json(progress.back()),
            fmt::format(R"({{"done":{},"total":{}}})", script.size(), script.size()));
  EXPECT_NE(log_text().find(fmt::format("installing update 0.3.4 -> 0.3.5 ({})\n", installer.string())),
            std::string::npos);
}

// Each case must fail with its exact message, leave no installer file behind and neither log an
// install nor ask the program to end.
TEST_F(UpdateTest, InstallRefusals) {
  UpdateUrl url("");
  const std::string body = "#!/bin/sh\nexit 0\n";
  auto no_length = body_route(body);
  no_length.send_length = false;
  server.route("/nolength", no_length);
  server.route("/missing", status_route(404));
  const std::string long_address = server.url("/missing?") + std::string(512 * 1024, 'q');

  // The last field tells how far the install got: a missing offer or digest is refused before the
  // update folder is made, a bad download only after. The folder stays once it is made, so the
  // cases that expect none have to come first.
  struct Case {
    std::string what;
    std::optional<UpdateInfo> offer;
    std::string error;
    bool folder_made;
  };
  const std::vector<Case> cases = {
      {"nothing on offer", std::nullopt, "no update available", false},
      {"no digest", UpdateInfo{"0.3.4", "0.3.5", server.url("/nolength"), 0, ""},
       "latest.json has no SHA-256 for this file", false},
      {"a damaged download", UpdateInfo{"0.3.4", "0.3.6", server.url("/nolength"), 0, std::string(64, '0')},
       "the downloaded installer is damaged (SHA-256 does not match) - try again", true},
      {"not found", UpdateInfo{"0.3.4", "0.3.7", server.url("/missing"), 0, sha256_hex(body)},
       fmt::format("HTTP status client error (404 Not Found) for url ({})", server.url("/missing")), true},
      // The address comes from the manifest: the message quotes only its start.
      {"a long address", UpdateInfo{"0.3.4", "0.3.8", long_address, 0, sha256_hex(body)},
       fmt::format("HTTP status client error (404 Not Found) for url ({}...)", long_address.substr(0, kQuotedChars)),
       true},
  };
  for (const auto& c : cases) {
    {
      // The inner block gives the lock back before the install starts, which has to read the same
      // state.
      std::lock_guard lock(app.update_state.lock);
      app.update_state.info = c.offer ? std::optional(app::update_info_json(*c.offer)) : std::nullopt;
    }
    auto s = app::update_install(app, timing);
    ASSERT_FALSE(s) << c.what;
    EXPECT_EQ(chain_text(s.error()), c.error) << c.what;
    EXPECT_EQ(fs::exists(update_dir()), c.folder_made) << c.what;
    if (c.offer) {
      // Each offer has a version of its own, so the name looked for here belongs to this case and
      // not to an earlier one.
      EXPECT_FALSE(fs::exists(update_dir() / app::installer_file_name(c.offer->version))) << c.what;
    }
  }
  // Without a length, progress falls back to the offer's size (0 here).
  for (const auto& p : frontend.payloads("update-progress")) EXPECT_EQ(p["total"], 0u);
  // Without this the loop above would also pass if no progress had been sent at all.
  EXPECT_FALSE(frontend.payloads("update-progress").empty());
  EXPECT_EQ(log_text().find("installing update"), std::string::npos);
  EXPECT_TRUE(frontend.exits().empty());

  // An address off the site is refused before anything else once KOLV_UPDATE_URL is unset.
  UpdateUrl unset(nullptr);
  // The digest fits the body, so the address is the only reason left to refuse.
  offer(UpdateInfo{"0.3.4", "0.3.5", server.url("/nolength"), 0, sha256_hex(body)});
  auto s = app::update_install(app, timing);
  ASSERT_FALSE(s);
  EXPECT_EQ(chain_text(s.error()), fmt::format("update address is not on {}", app::kUpdateSiteBase));
}

TEST_F(UpdateTest, AnUpdateFolderThatCannotBeMadeGivesTheSystemsText) {
  UpdateUrl url("");
  // A file where the temporary folder should be.
  ASSERT_TRUE(write_file_atomic(root.path() / "runtime", "x"));
  offer(UpdateInfo{"0.3.4", "0.3.5", server.url("/KOLV"), 0, std::string(64, '0')});
  auto s = app::update_install(app, timing);
  ASSERT_FALSE(s);
  // The update folder would lie below "runtime", which is a plain file here, so the system answers
  // ENOTDIR, and its text is passed on without any words added.
  EXPECT_EQ(chain_text(s.error()), os_error_text(ENOTDIR));
  // The folder is made before the download begins, so a failure there costs no request.
  EXPECT_TRUE(server.requests().empty());
}

// The test environment's KOLV_DRY_RUN_ACTIONS makes the opener record the request instead of
// starting a browser.
TEST_F(UpdateTest, OpenOnlyTrustedAddresses) {
  using Argv = std::vector<std::string>;
  // The record belongs to the whole process and may hold entries from other tests, so the counts
  // are taken from here.
  const std::size_t before = platform::recorded_shell_opens().size();
  {
    UpdateUrl unset(nullptr);
    auto s = app::update_open("http://127.0.0.1/page");
    ASSERT_FALSE(s);
    EXPECT_EQ(outer_text(s.error()), "invalid update address");
    EXPECT_EQ(platform::recorded_shell_opens().size(), before) << "a refused address opens nothing";
    EXPECT_TRUE(app::update_open(std::string(app::kUpdateSiteBase) + "news"));
    EXPECT_EQ(platform::recorded_shell_opens().back(),
              (Argv{"xdg-open", std::string(app::kUpdateSiteBase) + "news"}));
  }
  // From here on the variable is set, though blank, and the same address that was refused above is
  // opened.
  UpdateUrl set("");
  EXPECT_TRUE(app::update_open("http://127.0.0.1/page"));
  EXPECT_EQ(platform::recorded_shell_opens().back(), (Argv{"xdg-open", "http://127.0.0.1/page"}));
  // One for the site's own address and one for the loopback address; the refused call added
  // nothing.
  EXPECT_EQ(platform::recorded_shell_opens().size(), before + 2);
}

}  // namespace
}  // namespace kolv::test
