/*
 * Checks the per-network byte counters of a month at two levels: the JSON text of usage.json, and
 * the store that loads, counts, rolls over, resets and saves them. The store tests change counters
 * in memory, call save_usage, then read the file back through the same parser the text tests
 * cover, so a parser failure shows up in both groups. Expected months come from
 * current_usage_month, because the store drops counters that belong to another month.
 */
#include "app/integration/usage.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace kolv::test {
namespace {

namespace fs = std::filesystem;
using app::UsageFile;

TEST(UsageFileText, WrittenForm) {
  // Given as Wi-Fi, Ethernet but written sorted by name. The comparison is exact, so the two-space
  // indent and the missing final newline are part of the form.
  EXPECT_EQ(app::serialize_usage_file({"2025-03", {{"Wi-Fi", 5}, {"Ethernet", 7}}}),
            "{\n  \"month\": \"2025-03\",\n  \"bytes\": {\n    \"Ethernet\": 7,\n    \"Wi-Fi\": 5\n  }\n}");
  EXPECT_EQ(app::serialize_usage_file({}), "{\n  \"month\": \"\",\n  \"bytes\": {}\n}");
}

TEST(UsageFileText, Reading) {
  struct Case {
    const char* text;
    std::optional<UsageFile> expected;
  };
  // 18446744073709551615 is the largest 64-bit unsigned value and must come back exactly. Both
  // keys are required in either order and unknown keys are skipped, but a repeated key is refused,
  // inside "bytes" as well.
  const std::vector<Case> cases = {
      {R"({"month":"2025-03","bytes":{"A":1,"B":18446744073709551615}})",
       UsageFile{"2025-03", {{"A", 1}, {"B", 18446744073709551615u}}}},
      {R"({"bytes":{},"month":"","extra":[1,2]})", UsageFile{}},
      {R"( {"month":"2025-03","bytes":{}} )", UsageFile{"2025-03", {}}},
      {R"({"month":"2025-03"})", std::nullopt},
      {R"({"bytes":{}})", std::nullopt},
      {R"({"month":"2025-03","bytes":{}} x)", std::nullopt},
      {R"({"month":"2025-03","month":"2025-04","bytes":{}})", std::nullopt},
      {R"({"month":"2025-03","bytes":{"A":1,"A":2}})", std::nullopt},
      {R"({"month":"2025-03","bytes":{"A":-1}})", std::nullopt},
      {R"({"month":"2025-03","bytes":{"A":1.5}})", std::nullopt},
      {R"({"month":3,"bytes":{}})", std::nullopt},
      {"not json", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(app::parse_usage_file(c.text), c.expected) << c.text;
}

class UsageStoreTest : public ::testing::Test {
 protected:
  // Gives nullopt for a missing file and for one that does not parse, so a comparison with a
  // UsageFile fails in both cases.
  std::optional<UsageFile> on_disk() const {
    auto text = read_file(dir.path() / "usage.json");
    if (!text) return std::nullopt;
    return app::parse_usage_file(*text);
  }
  TempDir dir{"kolv-usage"};
};

TEST_F(UsageStoreTest, NoFileCountsFromEmptyAndSavesOnlyChanges) {
  auto store = app::load_usage(dir.path());
  EXPECT_EQ(store->usage_bytes("Wi-Fi"), 0u);
  store->save_usage();
  EXPECT_FALSE(fs::exists(dir.path() / "usage.json")) << "nothing changed, nothing written";

  store->add_usage("Wi-Fi", 0);
  store->save_usage();
  EXPECT_FALSE(fs::exists(dir.path() / "usage.json")) << "adding 0 is no change";

  store->add_usage("Wi-Fi", 100);
  store->add_usage("Ethernet", 5);
  store->add_usage("Wi-Fi", 50);
  store->save_usage();
  EXPECT_EQ(on_disk(), (UsageFile{app::current_usage_month(), {{"Ethernet", 5}, {"Wi-Fi", 150}}}));
  // The temporary file must not outlive a successful save.
  EXPECT_FALSE(fs::exists(dir.path() / "usage.json.tmp"));

  // A fresh store reads the counters back.
  EXPECT_EQ(app::load_usage(dir.path())->usage_bytes("Wi-Fi"), 150u);
}

TEST_F(UsageStoreTest, AnOldMonthRollsOverOnFirstUse) {
  ASSERT_TRUE(write_file_atomic(dir.path() / "usage.json", R"({"month":"2000-01","bytes":{"Wi-Fi":99}})"));
  auto store = app::load_usage(dir.path());
  // The 99 bytes belong to 2000-01, so a read alone is enough to leave them out.
  EXPECT_EQ(store->usage_bytes("Wi-Fi"), 0u);
  store->save_usage();
  EXPECT_EQ(on_disk()->month, "2000-01") << "a roll alone is not written";
  store->add_usage("Ethernet", 1);
  store->save_usage();
  // Wi-Fi is absent rather than 0: the roll empties the whole map before Ethernet is counted.
  EXPECT_EQ(on_disk(), (UsageFile{app::current_usage_month(), {{"Ethernet", 1}}}));

  // 2025-3 is not 2025-03.
  const std::string month = app::current_usage_month();
  // For "2025-03" this joins "2025-" and 3 into "2025-3".
  const std::string unpadded = month.substr(0, 5) + std::to_string(std::stoi(month.substr(5)));
  // October to December have no leading zero to lose, so both texts are equal and there is nothing
  // to test.
  if (unpadded != month) {
    ASSERT_TRUE(write_file_atomic(dir.path() / "usage.json",
                                  R"({"month":")" + unpadded + R"(","bytes":{"Wi-Fi":99}})"));
    EXPECT_EQ(app::load_usage(dir.path())->usage_bytes("Wi-Fi"), 0u);
  }
}

TEST_F(UsageStoreTest, UnreadableFilesGiveEmptyCounters) {
  for (const char* text : {R"({"month":"2000-01"})", "{} trailing", "garbage", ""}) {
    ASSERT_TRUE(write_file_atomic(dir.path() / "usage.json", text));
    auto store = app::load_usage(dir.path());
    // Counting must still work after a failed parse, starting from 0.
    store->add_usage("x", 1);
    EXPECT_EQ(store->usage_bytes("x"), 1u) << text;
  }
}

TEST_F(UsageStoreTest, ResetMarksAChangeEvenWithoutACounter) {
  auto store = app::load_usage(dir.path());
  store->add_usage("Wi-Fi", 10);
  store->save_usage();
  // With the file gone, a later save that writes nothing would leave on_disk empty, which proves
  // that resetting an unknown name counts as a change.
  fs::remove(dir.path() / "usage.json");
  store->reset_network_usage("Nothing");
  store->save_usage();
  EXPECT_EQ(on_disk(), (UsageFile{app::current_usage_month(), {{"Wi-Fi", 10}}}));
  store->reset_network_usage("Wi-Fi");
  EXPECT_EQ(store->usage_bytes("Wi-Fi"), 0u);
  store->save_usage();
  // A reset removes the entry instead of storing a 0.
  EXPECT_EQ(on_disk(), (UsageFile{app::current_usage_month(), {}}));
}

TEST_F(UsageStoreTest, AFailedSaveIsRetried) {
  auto store = app::load_usage(dir.path());
  // A folder in the file's place makes the rename fail.
  fs::create_directories(dir.path() / "usage.json" / "busy");
  store->add_usage("Wi-Fi", 10);
  store->save_usage();
  store->save_usage();
  EXPECT_TRUE(fs::is_directory(dir.path() / "usage.json"));
  // Said in the log once, not at every try.
  const std::string log = read_file(dir.path() / "kolv.log").value_or("");
  EXPECT_NE(log.find("usage.json could not be saved: "), std::string::npos) << log;
  // The first newline is also the last character, so two failed saves left exactly one line.
  EXPECT_EQ(log.find('\n'), log.size() - 1) << log;
  EXPECT_FALSE(fs::exists(dir.path() / "usage.json.tmp"));
  fs::remove_all(dir.path() / "usage.json");
  // Nothing was added since the failures; the write happens because a failed save keeps the change
  // pending.
  store->save_usage();
  EXPECT_EQ(on_disk(), (UsageFile{app::current_usage_month(), {{"Wi-Fi", 10}}}));
}

}  // namespace
}  // namespace kolv::test
