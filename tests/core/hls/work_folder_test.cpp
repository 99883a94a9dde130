// The record that ties a work folder's stored segments to one stream.
#include "core/hls/work_folder.hpp"

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "tests/support/temp_dir.hpp"

namespace kolv::core {
namespace {

namespace fs = std::filesystem;

const WorkFolderOwner kStream{"http://127.0.0.1/a/index.m3u8", "http://127.0.0.1/a/hi.m3u8",
                              "http://127.0.0.1/a/en.m3u8", false};

WorkFolderOwner with(void (*change)(WorkFolderOwner&)) {
  WorkFolderOwner o = kStream;
  change(o);
  return o;
}

TEST(WorkFolderRecord, FixedKeysInOrder) {
  EXPECT_EQ(work_folder_record(kStream),
            R"({"stream":"http://127.0.0.1/a/index.m3u8","video":"http://127.0.0.1/a/hi.m3u8",)"
            R"("audio":"http://127.0.0.1/a/en.m3u8","live":false})");
  WorkFolderOwner plain{"http://h/x.m3u8", "http://h/x.m3u8", std::nullopt, true};
  EXPECT_EQ(work_folder_record(plain),
            R"({"stream":"http://h/x.m3u8","video":"http://h/x.m3u8","audio":null,"live":true})");
}

TEST(ClaimWorkFolder, KeepsStoredSegmentsOnlyForTheSameFinishedStream) {
  struct Case {
    const char* what;
    std::optional<std::string> record;  // the folder's record before the claim; none: no record file
    WorkFolderOwner claimant;
    bool kept;
  } cases[] = {
      {"same stream", work_folder_record(kStream), kStream, true},
      {"other link", work_folder_record(kStream),
       with([](auto& o) { o.stream = "http://127.0.0.1/b/index.m3u8"; }), false},
      {"other variant", work_folder_record(kStream),
       with([](auto& o) { o.video = "http://127.0.0.1/a/lo.m3u8"; }), false},
      {"other audio", work_folder_record(kStream),
       with([](auto& o) { o.audio = "http://127.0.0.1/a/fr.m3u8"; }), false},
      {"audio gone", work_folder_record(kStream), with([](auto& o) { o.audio.reset(); }), false},
      {"live now", work_folder_record(kStream), with([](auto& o) { o.live = true; }), false},
      {"live then", work_folder_record(with([](auto& o) { o.live = true; })), kStream, false},
      {"live both times", work_folder_record(with([](auto& o) { o.live = true; })),
       with([](auto& o) { o.live = true; }), false},
      {"no record", std::nullopt, kStream, false},
      {"broken record", std::string("{\"stream\":"), kStream, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    const fs::path work = tmp.path() / "index.mp4.kolvwork";
    fs::create_directories(work / "v");
    fs::create_directories(work / "a");
    ASSERT_TRUE(write_file_atomic(work / "v" / "000000.seg", "old video"));
    ASSERT_TRUE(write_file_atomic(work / "a" / "000000.seg", "old audio"));
    ASSERT_TRUE(write_file_atomic(tmp.path() / "index.mp4", "beside the folder"));
    if (c.record) {
      ASSERT_TRUE(write_file_atomic(work / kWorkFolderRecord, *c.record));
    }

    auto kept = claim_work_folder(work, c.claimant);
    ASSERT_TRUE(kept) << chain_text(kept.error());
    EXPECT_EQ(*kept, c.kept);
    EXPECT_EQ(fs::exists(work / "v" / "000000.seg"), c.kept);
    EXPECT_EQ(fs::exists(work / "a" / "000000.seg"), c.kept);
    EXPECT_EQ(*read_file(work / kWorkFolderRecord), work_folder_record(c.claimant));
    EXPECT_EQ(*read_file(tmp.path() / "index.mp4"), "beside the folder");
  }
}

TEST(ClaimWorkFolder, NewFolderGetsItsRecord) {
  test::TempDir tmp;
  const fs::path work = tmp.path() / "new" / "index.mp4.kolvwork";
  auto kept = claim_work_folder(work, kStream);
  ASSERT_TRUE(kept) << chain_text(kept.error());
  EXPECT_FALSE(*kept);
  EXPECT_EQ(*read_file(work / kWorkFolderRecord), work_folder_record(kStream));
  EXPECT_TRUE(*claim_work_folder(work, kStream)) << "a second run of the same stream keeps the folder";
}

TEST(ClaimWorkFolder, LinkedRenditionFolderGoesButNotItsTarget) {
  test::TempDir tmp;
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_TRUE(write_file_atomic(elsewhere / "000000.seg", "not ours"));
  const fs::path work = tmp.path() / "index.mp4.kolvwork";
  fs::create_directories(work);
  fs::create_directory_symlink(elsewhere, work / "v");
  auto kept = claim_work_folder(work, kStream);
  ASSERT_TRUE(kept) << chain_text(kept.error());
  EXPECT_FALSE(fs::exists(fs::symlink_status(work / "v")));
  EXPECT_EQ(*read_file(elsewhere / "000000.seg"), "not ours");
}

TEST(ClaimWorkFolder, UnwritableRecordFails) {
  test::TempDir tmp;
  const fs::path work = tmp.path() / "index.mp4.kolvwork";
  fs::create_directories(work / kWorkFolderRecord / "x");  // a folder where the record goes
  auto kept = claim_work_folder(work, kStream);
  ASSERT_FALSE(kept);
  EXPECT_NE(chain_text(kept.error()).find(kWorkFolderRecord), std::string::npos) << chain_text(kept.error());
}

}  // namespace
}  // namespace kolv::core
