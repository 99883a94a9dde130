/*
 * Checks the lookups and text forms around a download record: file name to category, category to
 * folder, status names, the options JSON in both directions, and the JSON list of records. Options
 * are compared both as exact output text and as the value read back, so reader and writer have to
 * agree on keys, order and null handling. The record tests start from sample_record, change a few
 * fields, then look at the JSON, at what fill_live_fields copies in from a job status, or at what
 * stored_fields_only leaves.
 */
#include "app/records.hpp"

#include <cmath>
#include <functional>
#include <limits>

#include <gtest/gtest.h>

namespace kolv::app {
namespace {

// The text after the last dot is looked up, so "archive.tar.gz" is judged by "gz". A name without
// a dot is looked up whole, which makes "mp4" a video while "README" and "no-dot-mp3" match
// nothing. Nothing is trimmed: "a.mp4 " has the extension "mp4 " with its space and falls to
// "other".
TEST(CategoryForExtension, LastExtensionAsciiFoldedExactLookup) {
  struct Case {
    const char* name;
    const char* category;
  } cases[] = {
      {"Movie.MP4", "video"},       {"archive.tar.gz", "compressed"}, {"notes.TXT", "documents"},
      {"mp4", "video"},             {"README", "other"},              {"file.", "other"},
      {"photo.jpe", "other"},       {"", "other"},                    {".", "other"},
      {"clip.M3u8", "video"},       {"song.OPUS", "music"},           {"setup.Msix", "programs"},
      {"pic.WebP", "images"},       {"book.epub", "documents"},       {"disk.iso", "compressed"},
      {"a.mp4 ", "other"},          {"a. mp4", "other"},              {"my.file.3GP", "video"},
      {"x.\xC3\x84VI", "other"},  // a non-ASCII capital is not folded
      {"no-dot-mp3", "other"},
  };
  for (const auto& c : cases) EXPECT_EQ(category_for_extension(c.name), c.category) << c.name;
}

// Unlike the extension lookup, this one does not fold case: "Video" is not a known category and
// gets the folder "Other", as does empty text.
TEST(CategoryFolderName, KnownCategoriesAndAnyOtherText) {
  struct Case {
    const char* category;
    const char* folder;
  } cases[] = {
      {"video", "Video"},         {"music", "Music"},         {"images", "Images"},
      {"torrent", "Torrents"},    {"programs", "Programs"},   {"documents", "Documents"},
      {"compressed", "Compressed"}, {"other", "Other"},       {"Video", "Other"},
      {"", "Other"},
  };
  for (const auto& c : cases) EXPECT_STREQ(category_folder_name(c.category), c.folder) << c.category;
}

// Parsing has no failure result. Text that is not an exact name, down to case and surrounding
// spaces, becomes Paused, which is_active does not count as active.
TEST(DownloadStatusText, NamesRoundTripAndUnknownReadsAsPaused) {
  // The list is written by hand, so a status added to the enum is not covered until it is added
  // here.
  for (auto s : {DownloadStatus::Queued, DownloadStatus::Downloading, DownloadStatus::Paused, DownloadStatus::Completed,
                 DownloadStatus::Failed})
    EXPECT_EQ(parse_status(status_name(s)), s);
  EXPECT_STREQ(status_name(DownloadStatus::Downloading), "Downloading");
  for (const char* odd : {"paused", "Running", "", "queued", " Queued", "Completed "})
    EXPECT_EQ(parse_status(odd), DownloadStatus::Paused) << odd;
  EXPECT_TRUE(is_active(DownloadStatus::Queued));
  EXPECT_TRUE(is_active(DownloadStatus::Downloading));
  EXPECT_FALSE(is_active(DownloadStatus::Paused));
  EXPECT_FALSE(is_active(DownloadStatus::Completed));
  EXPECT_FALSE(is_active(DownloadStatus::Failed));
}

// One bad field rejects the whole value, with no partly filled result. The leniency lies in
// missing fields, unknown keys, null for the optional fields, and an array that gives the fields
// by position.
TEST(ReadOptions, LenientRulesRejectWhole) {
  DownloadOptions four_720;
  four_720.connections = 4;
  four_720.quality = "720";
  DownloadOptions full;
  // The largest 64-bit value must come through exactly. The rejection list holds the number one
  // higher, so a reader that went through double or wrapped would fail one of the two cases.
  full.connections = std::numeric_limits<std::uint64_t>::max();
  full.quality = "mp3";
  full.referer = "https://example.test/";
  full.cookie = "a=b";
  full.user_agent = "UA";
  full.headers = {{"X-A", "1"}, {"X-B", ""}};
  full.files = std::vector<std::uint64_t>{0, 2};
  full.subtitles = "bn,en";
  full.thumb_file = true;
  full.thumb_embed = false;
  full.force_site = true;
  DownloadOptions only_conn;
  only_conn.connections = 4;

  // An unknown key may repeat and hold anything, but a known key given twice is rejected. Integers
  // must be written plainly: 4.0 and 1e2 fail although their values are whole. The array form may
  // stop early, as [4,"720"] does, but may not run over: the options have eleven fields and the
  // rejected null array has twelve elements. A byte-order mark or text after the closing brace
  // also rejects.
  struct Case {
    const char* text;
    std::optional<DownloadOptions> want;  // none = rejected
  } cases[] = {
      {"{}", DownloadOptions{}},
      {"  \n{ } \t\r\n", DownloadOptions{}},
      {"[]", DownloadOptions{}},
      {R"({"foo": 1, "connections": 4})", only_conn},
      {R"({"foo": {"a": 1, "a": [2]}, "foo": null, "connections": 4})", only_conn},
      {R"([4,"720"])", four_720},
      {R"({"connections":null,"quality":null,"files":null,"thumb_file":null})", DownloadOptions{}},
      {R"({"connections":18446744073709551615,"quality":"mp3","referer":"https://example.test/","cookie":"a=b",)"
       R"("user_agent":"UA","headers":[["X-A","1"],["X-B",""]],"files":[0,2],"subtitles":"bn,en",)"
       R"("thumb_file":true,"thumb_embed":false,"force_site":true})",
       full},
      {R"([18446744073709551615,"mp3","https://example.test/","a=b","UA",[["X-A","1"],["X-B",""]],[0,2],"bn,en",true,false,true])",
       full},
      // Rejections.
      {R"({"headers":null})", std::nullopt},
      {R"({"force_site":null})", std::nullopt},
      {R"({"connections":4,"connections":4})", std::nullopt},
      {R"({"connections":-1})", std::nullopt},
      {R"({"connections":4.0})", std::nullopt},
      {R"({"connections":1e2})", std::nullopt},
      {R"({"connections":18446744073709551616})", std::nullopt},
      {R"({"connections":"4"})", std::nullopt},
      {R"({"quality":720})", std::nullopt},
      {R"({"headers":[["X-A"]]})", std::nullopt},
      {R"({"headers":[["X-A","1","2"]]})", std::nullopt},
      {R"({"headers":[["X-A",1]]})", std::nullopt},
      {R"({"files":[1,-2]})", std::nullopt},
      {R"({"thumb_file":"yes"})", std::nullopt},
      {R"({"schedule":{"a":1}, "force_site":0})", std::nullopt},
      {R"([null,null,null,null,null,[],null,null,null,null,false,null])", std::nullopt},
      {R"("text")", std::nullopt},
      {"5", std::nullopt},
      {"null", std::nullopt},
      {"", std::nullopt},
      {"{} x", std::nullopt},
      {"{}{}", std::nullopt},
      {"not json", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = read_options_text(c.text);
    if (c.want) {
      // ASSERT leaves the test on an unexpected rejection, so the dereference below is reached
      // only with a value. The whole error chain is printed because the outer text alone may not
      // show the cause.
      ASSERT_TRUE(got.has_value()) << c.text << ": " << chain_text(got.error());
      EXPECT_EQ(*got, *c.want) << c.text;
    } else {
      EXPECT_FALSE(got.has_value()) << c.text;
    }
  }
}

// The outermost error text has to name the field by itself, without the deeper causes being read.
TEST(ReadOptions, RejectionTextNamesTheField) {
  auto got = read_options_text(R"({"headers":null})");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(outer_text(got.error()).find("`headers`"), std::string::npos) << outer_text(got.error());
  got = read_options_text(R"({"quality":"a","quality":"b"})");
  ASSERT_FALSE(got.has_value());
  EXPECT_NE(outer_text(got.error()).find("duplicate field `quality`"), std::string::npos);
}

// This entry takes JSON that is already parsed and applies the same field rules. A parsed object
// holds each key once, so repeated keys can be noticed only by the text reader.
TEST(ReadOptions, FromParsedCommandArgument) {
  auto got = options_from_json(json::parse(R"({"connections": 2, "force_site": true, "extra": [1]})"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->connections, 2u);
  EXPECT_TRUE(got->force_site);
  EXPECT_FALSE(options_from_json(json::parse(R"({"connections": -2})")).has_value());
  EXPECT_FALSE(options_from_json(json("x")).has_value());
}

// The nesting sits under an unknown key, so even a value that is going to be ignored must be read
// with a depth limit, or 100,000 levels could exhaust the stack. The limit itself is not fixed
// here, only that 100 levels pass.
TEST(ReadOptions, DeepNestingIsRefusedNotACrash) {
  std::string deep = R"({"foo":)" + std::string(100000, '[') + std::string(100000, ']') + "}";
  EXPECT_FALSE(read_options_text(deep).has_value());
  std::string fine = R"({"foo":)" + std::string(100, '[') + std::string(100, ']') + "}";
  EXPECT_TRUE(read_options_text(fine).has_value());
}

TEST(OptionsJson, EveryKeyInOrderAndRoundTrip) {
  // Unset optional fields are written as null, but headers as [] and force_site as false, because
  // the reader rejects null for those two.
  EXPECT_EQ(options_json_text(DownloadOptions{}),
            R"({"connections":null,"quality":null,"referer":null,"cookie":null,"user_agent":null,"headers":[],)"
            R"("files":null,"subtitles":null,"thumb_file":null,"thumb_embed":null,"force_site":false})");
  DownloadOptions o;
  o.connections = 3;
  o.quality = "worst";
  o.headers = {{"X-Token", "a\"b"}};
  // An empty list differs from no list: it is written as [] rather than null and must still be an
  // empty list when read back.
  o.files = std::vector<std::uint64_t>{};
  o.thumb_embed = true;
  o.force_site = true;
  std::string text = options_json_text(o);
  EXPECT_EQ(text,
            R"({"connections":3,"quality":"worst","referer":null,"cookie":null,"user_agent":null,)"
            R"("headers":[["X-Token","a\"b"]],"files":[],"subtitles":null,"thumb_file":null,"thumb_embed":true,)"
            R"("force_site":true})");
  auto back = read_options_text(text);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, o);
}

// The status is Paused and the optional fields stay unset, so tests can rely on null in the JSON
// and on live fields being held back until they change the status.
DownloadRecord sample_record() {
  DownloadRecord r;
  r.id = 7;
  r.url = "https://example.test/a.mp4";
  r.dir = "/d";
  r.downloaded = 10;
  r.status = DownloadStatus::Paused;
  r.category = "video";
  r.added_at = 1700000000;
  return r;
}

TEST(RecordJson, KeyOrderAbsentValuesAsNull) {
  DownloadRecord r = sample_record();
  // The options part is the same text that options_json_text gives, so both writers must stay in
  // step. Speed is a floating-point value and keeps its decimal point, "0.0".
  std::string expected =
      R"([{"id":7,"url":"https://example.test/a.mp4","dir":"/d","file_name":null,"final_path":null,"size":null,)"
      R"("downloaded":10,"status":"Paused","error":null,"category":"video","added_at":1700000000,)"
      R"("finished_at":null,"options":)" +
      options_json_text(DownloadOptions{}) +
      R"(,"speed":0.0,"connections":0,"stage":"Probing","parts_done":0,"parts_total":0,"segments":[],)"
      R"("networks":[],"note":null}])";
  EXPECT_EQ(records_json_text({r}), expected);
  EXPECT_EQ(records_json_text({}), "[]");
}

TEST(RecordJson, LiveFieldsAndOddValues) {
  DownloadRecord r = sample_record();
  r.id = -1;
  r.file_name = "a.mp4";
  r.final_path = "/d/\xFF.mp4";  // Linux paths may hold any bytes
  r.size = std::numeric_limits<std::uint64_t>::max();
  r.status = DownloadStatus::Downloading;
  r.error = "e";
  r.finished_at = -5;
  // This value has an exact binary form, so the equality check after the round trip needs no
  // tolerance.
  r.speed = 1536.25;
  r.connections = 4;
  r.stage = core::JobStage::Downloading;
  r.parts_done = 1;
  r.parts_total = 2;
  r.segments = {{0, 100, 50}, {100, 200, 200}};
  r.networks = {{"Wi-Fi", 30}};
  r.note = "no_peers";
  // Parsed as ordered_json because plain json sorts its keys, which would make the key order check
  // below meaningless.
  auto j = ordered_json::parse(records_json_text({r}))[0];
  // The byte FF is not valid UTF-8, so it is replaced by U+FFFD, written EF BF BD, instead of
  // making the dump throw.
  EXPECT_EQ(j["final_path"], "/d/\xEF\xBF\xBD.mp4");
  EXPECT_EQ(j["size"].get<std::uint64_t>(), std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(j["speed"].get<double>(), 1536.25);
  EXPECT_EQ(j["stage"], "Downloading");
  EXPECT_EQ(j["segments"].dump(), "[[0,100,50],[100,200,200]]");
  EXPECT_EQ(j["networks"].dump(), R"([["Wi-Fi",30]])");
  EXPECT_EQ(j["note"], "no_peers");
  EXPECT_EQ(j["finished_at"], -5);

  std::vector<std::string> keys;
  for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "url", "dir", "file_name", "final_path", "size", "downloaded",
                                            "status", "error", "category", "added_at", "finished_at", "options",
                                            "speed", "connections", "stage", "parts_done", "parts_total",
                                            "segments", "networks", "note"}));

  // JSON has no form for NaN or infinity, so such a speed is expected as null and the text still
  // parses.
  for (double odd : {std::nan(""), std::numeric_limits<double>::infinity()}) {
    r.speed = odd;
    EXPECT_TRUE(ordered_json::parse(records_json_text({r}))[0]["speed"].is_null());
  }
}

TEST(FillLiveFields, StageAndPartsAlwaysOtherLiveFieldsOnlyWhileDownloading) {
  core::JobStatus last;
  last.stage = core::JobStage::Downloading;
  last.parts_done = 3;
  last.parts_total = 9;
  last.speed = 1000.0;
  last.connections = 5;
  last.segments = {{0, 10, 5}};
  last.networks = {{"127.0.0.2", 5}, {"default", 7}, {"10.0.0.1", 1}};
  last.note = "no_peers";
  std::vector<std::pair<std::string, std::string>> pairs = {
      {"127.0.0.2", "Wi-Fi"}, {"default", "Ethernet"}, {"127.0.0.2", "Second"}};

  // The job status still holds a speed and segments from its last run, but a paused record must
  // not show them. Stage and parts are copied whatever the status is.
  DownloadRecord paused = sample_record();
  fill_live_fields(paused, last, pairs);
  EXPECT_EQ(paused.stage, core::JobStage::Downloading);
  EXPECT_EQ(paused.parts_done, 3u);
  EXPECT_EQ(paused.parts_total, 9u);
  EXPECT_EQ(paused.speed, 0.0);
  EXPECT_EQ(paused.connections, 0u);
  EXPECT_TRUE(paused.segments.empty());
  EXPECT_TRUE(paused.networks.empty());
  EXPECT_FALSE(paused.note.has_value());

  DownloadRecord running = sample_record();
  running.status = DownloadStatus::Downloading;
  fill_live_fields(running, last, pairs);
  EXPECT_EQ(running.speed, 1000.0);
  EXPECT_EQ(running.connections, 5u);
  EXPECT_EQ(running.segments, last.segments);
  EXPECT_EQ(running.note, "no_peers");
  EXPECT_EQ(running.networks, (std::vector<std::pair<std::string, std::uint64_t>>{
                                  {"Wi-Fi", 5}, {"Ethernet", 7}, {"10.0.0.1", 1}}));

  DownloadRecord never_ran = sample_record();
  fill_live_fields(never_ran, core::JobStatus{}, {});
  EXPECT_EQ(never_ran.stage, core::JobStage::Probing);
  EXPECT_EQ(never_ran.parts_total, 0u);
}

TEST(StoredFieldsOnly, DropsLiveFields) {
  DownloadRecord r = sample_record();
  r.size = 5;
  r.options.connections = 2;
  DownloadRecord live = r;
  live.status = DownloadStatus::Downloading;
  // The copy was taken before this line, so the status is set on both. Status, size and options
  // are stored fields and must survive; what is set on the copy alone must go back to its default.
  r.status = DownloadStatus::Downloading;
  live.speed = 9;
  live.stage = core::JobStage::Done;
  live.segments = {{0, 1, 1}};
  live.networks = {{"x", 1}};
  live.note = "n";
  live.parts_total = 4;
  EXPECT_EQ(stored_fields_only(live), r);
}

}  // namespace
}  // namespace kolv::app
