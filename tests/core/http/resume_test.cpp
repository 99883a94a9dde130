/*
 * Checks what lets an interrupted download go on: the local file name, the JSON text of the saved
 * state, and the decision whether that state still fits the server's file. A SavedState is turned
 * into text and parsed back, then load_resume_state() compares it with a ProbeInfo, the data
 * file's length and the link in use. Only when they agree does it return live segments to continue
 * from. The last test goes the other way, from a running TransferState to saved segments.
 */
#include "core/http/resume.hpp"

#include <fstream>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace kolv::core {
namespace {

namespace fs = std::filesystem;

// The name asked for, or the server's, is outside text: it keeps its words but never makes a hidden
// file or a name that climbs out of the folder.
TEST(ResumeFile, DownloadFileNames) {
  // The chosen name is tried first, then the probe's, then the fixed word "download". With ".."
  // chosen nothing is left of it, so "server.bin" is used; with ".." on both sides the result is
  // "download". The U+200E in the last case is an invisible direction mark and is dropped from the
  // name.
  struct Case {
    std::optional<std::string> chosen;
    const char* probe;
    const char* want;
  } const cases[] = {
      {"report.pdf", "x.bin", "report.pdf"},
      {"../../evil.txt", "x.bin", "evil.txt"},
      {".bashrc", "x.bin", "bashrc"},
      {"..", "server.bin", "server.bin"},
      {std::nullopt, ".hidden", "hidden"},
      {"..", "..", "download"},
      {"a\u200Eb.txt", "x.bin", "ab.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(download_file_name(c.chosen, c.probe), c.want) << c.want;
}

TEST(ResumeFile, CompactJsonInFixedOrder) {
  // The third number of a saved segment is a file offset, not a count: {8, 16, 16} is a finished
  // second half, while {0, 8, 5} still lacks bytes 5 to 7.
  SavedState s{"http://h/a b", 16, std::nullopt, "Tue, 01 Jan 2030 00:00:00 GMT", {{0, 8, 5}, {8, 16, 16}}};
  const std::string text = saved_state_to_json(s);
  // The exact text is compared, so key order, spacing and the explicit null for a missing ETag are
  // all part of the format.
  EXPECT_EQ(text,
            R"({"url":"http://h/a b","size":16,"etag":null,"last_modified":"Tue, 01 Jan 2030 00:00:00 GMT",)"
            R"("segments":[{"start":0,"end":8,"written":5},{"start":8,"end":16,"written":16}]})");
  auto back = saved_state_from_json(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, s);
}

TEST(ResumeFile, Reading) {
  struct Case {
    const char* name;
    const char* text;
    bool ok;
  };
  // Unknown keys are skipped, and absent validators are as good as null ones. A missing required
  // field, a wrong type or a repeated key refuses the whole text, so a doubtful size is never
  // picked from two.
  const std::vector<Case> cases = {
      {"keys in any order, extra keys, no validators",
       R"({"segments":[{"written":1,"end":2,"start":0,"x":1}],"size":2,"url":"u","more":[1]})", true},
      {"no segments", R"({"url":"u","size":2})", false},
      {"segment without written", R"({"url":"u","size":2,"segments":[{"start":0,"end":2}]})", false},
      {"negative number", R"({"url":"u","size":-2,"segments":[]})", false},
      {"etag of the wrong type", R"({"url":"u","size":2,"etag":5,"segments":[]})", false},
      {"repeated key", R"({"url":"u","size":2,"size":3,"segments":[]})", false},
      {"not json", "{", false},
  };
  for (const auto& c : cases) EXPECT_EQ(saved_state_from_json(c.text).has_value(), c.ok) << c.name;
}

class ResumeLoad : public ::testing::Test {
 protected:
  void write(const SavedState& s, std::uint64_t data_len) {
    ASSERT_TRUE(write_file_atomic(state, saved_state_to_json(s)));
    // resize_file() needs an existing file, so an empty one is made first. Only the length matters
    // to these tests, not the bytes.
    std::ofstream(data, std::ios::binary | std::ios::trunc).close();
    fs::resize_file(data, data_len);
  }
  test::TempDir dir;
  fs::path data = dir.path() / "f.kolvpart";
  fs::path state = dir.path() / "f.kolvpart.json";
};

TEST_F(ResumeLoad, ChecksAgainstTheProbe) {
  // The first half is written up to offset 4 and the second is complete, so a usable state has one
  // part to continue and one with nothing left.
  const std::vector<SavedSegment> segs = {{0, 8, 4}, {8, 16, 16}};
  struct Case {
    const char* name;
    // Values come in pairs, saved then probed, first for the ETag and then for Last-Modified. A
    // pair agrees when both are null or both hold the same text.
    std::optional<std::string> saved_etag, probe_etag, saved_lm, probe_lm;
    std::uint64_t saved_size, data_len;
    std::vector<SavedSegment> segments;
    bool usable;
    std::string url = "u";  // the link of the run that loads the state
  };
  // The probe always reports 16 bytes, so each refusal comes from the row itself. A saved size of
  // 15 or a data file of 10 bytes does not match it. In the gap row byte 8 belongs to no segment
  // and would never be fetched, and in the row after it the written offset 17 lies beyond the end
  // at 16.
  const std::vector<Case> cases = {
      {"all agree", "\"a\"", "\"a\"", "d", "d", 16, 16, segs, true},
      {"neither side has validators", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 16, 16, segs,
       true},
      // A validator that appears or vanishes may mean another version of the file.
      {"saved etag null, server sends one", std::nullopt, "\"a\"", std::nullopt, std::nullopt, 16, 16, segs,
       false},
      {"server stopped sending an etag", "\"a\"", std::nullopt, std::nullopt, std::nullopt, 16, 16, segs,
       false},
      {"saved last-modified null, server sends one", std::nullopt, std::nullopt, std::nullopt, "d", 16, 16,
       segs, false},
      {"server stopped sending last-modified", std::nullopt, std::nullopt, "d", std::nullopt, 16, 16, segs,
       false},
      {"etags agree, last-modified vanished", "\"a\"", "\"a\"", "d", std::nullopt, 16, 16, segs, false},
      {"different etags", "\"a\"", "\"b\"", std::nullopt, std::nullopt, 16, 16, segs, false},
      {"the same strong etag alone", "\"a\"", "\"a\"", std::nullopt, std::nullopt, 16, 16, segs, true},
      // Two versions may share a weak ETag: only a date that agrees tells them apart.
      {"the same weak etag alone", "W/\"a\"", "W/\"a\"", std::nullopt, std::nullopt, 16, 16, segs, false},
      {"the same weak etag and last-modified", "W/\"a\"", "W/\"a\"", "d", "d", 16, 16, segs, true},
      {"the same weak etag, last-modified changed", "W/\"a\"", "W/\"a\"", "d1", "d2", 16, 16, segs, false},
      {"weak etags that differ", "W/\"a\"", "W/\"b\"", "d", "d", 16, 16, segs, false},
      {"last-modified alone agrees", std::nullopt, std::nullopt, "d", "d", 16, 16, segs, true},
      {"different last-modified", std::nullopt, std::nullopt, "d1", "d2", 16, 16, segs, false},
      {"size changed", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 15, 16, segs, false},
      {"data file truncated by someone", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 16, 10, segs,
       false},
      {"segments leave a gap",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       16,
       16,
       {{0, 8, 8}, {9, 16, 9}},
       false},
      {"written past the end",
       std::nullopt,
       std::nullopt,
       std::nullopt,
       std::nullopt,
       16,
       16,
       {{0, 16, 17}},
       false},
      {"saved for another link", std::nullopt, std::nullopt, std::nullopt, std::nullopt, 16, 16, segs, false,
       "v"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The state is always saved under the link "u"; a row's url is the link of the later run, so
    // only the row with "v" disagrees here.
    write({"u", c.saved_size, c.saved_etag, c.saved_lm, c.segments}, c.data_len);
    ProbeInfo p;
    p.size = 16;
    p.resumable = true;
    p.etag = c.probe_etag;
    p.last_modified = c.probe_lm;
    auto loaded = load_resume_state(read_file(state).value(), fs::file_size(data), p, c.url);
    EXPECT_EQ(loaded.has_value(), c.usable);
    // A state accepted against the row's wish has already failed above, so its segments are not
    // compared too.
    if (loaded && c.usable) {
      ASSERT_EQ(loaded->size(), 2u);
      // The read cursor restarts at the written offset, here 4, and no segment is held by a worker
      // yet, so each unfinished one can be claimed.
      EXPECT_EQ((*loaded)[0], (Segment{0, 8, 4, 4, false}));
      EXPECT_EQ((*loaded)[1], (Segment{8, 16, 16, 16, false}));
    }
  }
  // An absent state and a broken one both give an empty result.
  ProbeInfo p;
  p.size = 16;
  EXPECT_FALSE(load_resume_state(std::nullopt, 16, p, "u")) << "no state";
  EXPECT_FALSE(load_resume_state(std::string("{"), 16, p, "u")) << "an unreadable state";
}

TEST_F(ResumeLoad, SnapshotKeepsCreationOrder) {
  // The segments are out of offset order on purpose, as after a split, which appends its new piece
  // at the end of the list.
  TransferState st(1, {{0, 4, 4, 4, false}, {8, 16, 12, 12, true}, {4, 8, 7, 6, true}}, 0,
                   create_limiter(std::nullopt));
  auto back = saved_state_from_json(
      saved_state_to_json(snapshot_state("http://x/f", 16, std::string("\"e\""), std::nullopt, st)));
  ASSERT_TRUE(back);
  // The last segment had fetched up to 7 but written only up to 6, so 6 is saved. Saving 7 would
  // leave a byte that is not on disk and is not asked for again.
  EXPECT_EQ(back->segments, (std::vector<SavedSegment>{{0, 4, 4}, {8, 16, 12}, {4, 8, 6}}));
  EXPECT_EQ(back->etag, "\"e\"");
}

}  // namespace
}  // namespace kolv::core
