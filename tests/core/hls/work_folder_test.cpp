// A stream download's work folder: made at a free name, recorded, found again only by the record,
// and cleared without following links.
#include "core/hls/work_folder.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <set>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "common/files.hpp"
#include "tests/support/foreign_entries.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/held_folder.hpp"

namespace kolv::core {
namespace {

namespace fs = std::filesystem;

// The stream the other cases are measured against, in the order stream, video, audio, live,
// segments. Tests change a copy through with().
const HlsStreamIdentity kStream{"http://127.0.0.1/a/index.m3u8", "http://127.0.0.1/a/hi.m3u8",
                                "http://127.0.0.1/a/en.m3u8", false, "v1 a1"};

// The download's work folder in `dir`, made with `dir` when missing.
Result<WorkFolder> work_in(OwnedFiles& files, const fs::path& dir, const std::string& name,
                           const std::string& role = "work") {
  auto held = HeldFolder::make(dir);
  if (!held) return fail(held.error());
  // The held folder ends with this call, while the tests go on using the WorkFolder that is
  // returned.
  return hold_work_folder(files, *held, name, role);
}

// Takes a plain function pointer, so the lambdas passed in can't capture, and their auto& is
// settled by this type. The change is made to a copy; kStream stays as it is for the other rows.
HlsStreamIdentity with(void (*change)(HlsStreamIdentity&)) {
  HlsStreamIdentity o = kStream;
  change(o);
  return o;
}

TEST(HlsStreamIdentity, FixedKeysInOrder) {
  // Compared as exact text because this same text is what ready_hls_segments records under
  // "hls-stream". Another key order or spelling would no longer match what an earlier run wrote.
  EXPECT_EQ(hls_stream_identity_text(kStream),
            R"({"stream":"http://127.0.0.1/a/index.m3u8","video":"http://127.0.0.1/a/hi.m3u8",)"
            R"("audio":"http://127.0.0.1/a/en.m3u8","live":false,"segments":"v1 a1"})");
  // A stream without separate audio writes null and keeps the key, so the text has the same five
  // keys in either case.
  HlsStreamIdentity plain{"http://h/x.m3u8", "http://h/x.m3u8", std::nullopt, true, "v2"};
  EXPECT_EQ(hls_stream_identity_text(plain),
            R"({"stream":"http://h/x.m3u8","video":"http://h/x.m3u8","audio":null,"live":true,"segments":"v2"})");
}

// Whatever stands at the folder's name is someone else's: the download makes the next free name,
// and a later run finds its own folder again, not the one at the name.
TEST(HoldWorkFolder, AnythingAtTheNameIsLeftAndTheNextFreeNameIsMade) {
  for (const auto& kind : test::foreign_entries()) {
    SCOPED_TRACE(kind.what);
    test::TempDir tmp;
    const fs::path dir = tmp.path() / "dl";
    const fs::path outside = tmp.path() / "outside";
    fs::create_directories(dir);
    fs::create_directories(outside);
    // The name a download of x.mp4 would take first. Each kind of entry is put there before the
    // download starts.
    const fs::path at = dir / "x.mp4.kolvwork";
    kind.make(at, outside);

    auto files = OwnedFiles::transient();
    auto work = work_in(*files, dir, "x.mp4");
    ASSERT_TRUE(work) << chain_text(work.error());
    // The number goes before the extension of the file, not at the end of the folder's name.
    EXPECT_EQ(work->folder.path(), dir / "x (1).mp4.kolvwork");
    ASSERT_TRUE(write_file_atomic(work->folder.path() / "000000.seg", "ours"));

    // The same OwnedFiles asks again. Both names are taken by now, so a search by free name would
    // give "x (2)"; getting "x (1)" back shows that the record was used.
    auto again = work_in(*files, dir, "x.mp4");
    ASSERT_TRUE(again) << chain_text(again.error());
    EXPECT_EQ(again->folder.path(), work->folder.path()) << "the recorded folder, found again";

    // A separate OwnedFiles has no record of the first folder, so to it "x (1)" is as foreign as
    // the entry at the plain name, and it moves on to "x (2)".
    auto other = OwnedFiles::transient();  // another download of a stream of the same name
    auto theirs = work_in(*other, dir, "x.mp4");
    ASSERT_TRUE(theirs) << chain_text(theirs.error());
    EXPECT_EQ(theirs->folder.path(), dir / "x (2).mp4.kolvwork");

    (void)files->remove(work->entry);
    // The folder goes although it still holds a segment. The other download's folder and the entry
    // at the plain name, with whatever it leads to outside, stay.
    EXPECT_FALSE(fs::exists(work->folder.path()));
    EXPECT_TRUE(fs::is_directory(theirs->folder.path()));
    EXPECT_TRUE(kind.intact(at, outside));
  }
}

TEST(HoldWorkFolder, AFolderPutAtTheRecordedPathIsNotTaken) {
  test::TempDir tmp;
  auto files = OwnedFiles::transient();
  auto work = work_in(*files, tmp.path(), "x.mp4");
  ASSERT_TRUE(work) << chain_text(work.error());
  const fs::path path = work->folder.path();
  // Removed and made again at the same path: the record still names this path, but the folder
  // there is no longer the one that was recorded.
  fs::remove_all(path);
  fs::create_directories(path);
  ASSERT_TRUE(write_file_atomic(path / "notes.txt", "the user's"));
  auto again = work_in(*files, tmp.path(), "x.mp4");
  ASSERT_TRUE(again) << chain_text(again.error());
  // A matching path is not enough to reuse a folder, so the next free name is made.
  EXPECT_EQ(again->folder.path(), tmp.path() / "x (1).mp4.kolvwork");
  (void)files->remove_all(true);
  // Clearing goes by the same rule: the new folder is removed, while the one at the first recorded
  // path keeps its file.
  EXPECT_EQ(*read_file(path / "notes.txt"), "the user's");
  EXPECT_FALSE(fs::exists(again->folder.path()));
}

TEST(ReadyHlsSegments, KeepsStoredSegmentsOnlyForTheSameFinishedStream) {
  // One row for each part of the identity that can change. Segments are kept only when the two
  // identities are equal, the stream is not live and the server reports no replaced segment. "live
  // both times" has equal identities and is still cleared, since a live stream is not a finished
  // one.
  struct Case {
    const char* what;
    std::optional<HlsStreamIdentity> before;  // the stream recorded by the run before; none: no run
    HlsStreamIdentity now;
    bool kept;
    bool replaced = false;  // the server names another version of a stored segment
  } cases[] = {
      {"same stream", kStream, kStream, true},
      {"other segments at the same addresses", kStream, with([](auto& o) { o.segments = "v9 a1"; }), false},
      {"same playlists, another version of the segments", kStream, kStream, false, true},
      {"other link", kStream, with([](auto& o) { o.stream = "http://127.0.0.1/b/index.m3u8"; }), false},
      {"other variant", kStream, with([](auto& o) { o.video = "http://127.0.0.1/a/lo.m3u8"; }), false},
      {"other audio", kStream, with([](auto& o) { o.audio = "http://127.0.0.1/a/fr.m3u8"; }), false},
      {"audio gone", kStream, with([](auto& o) { o.audio.reset(); }), false},
      {"live now", kStream, with([](auto& o) { o.live = true; }), false},
      {"live then", with([](auto& o) { o.live = true; }), kStream, false},
      {"live both times", with([](auto& o) { o.live = true; }), with([](auto& o) { o.live = true; }), false},
      {"no run before", std::nullopt, kStream, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    auto files = OwnedFiles::transient();
    auto work = work_in(*files, tmp.path(), "index.mp4");
    ASSERT_TRUE(work) << chain_text(work.error());
    // Plays the run before, whose call leaves its identity in the record.
    if (c.before) {
      ASSERT_TRUE(ready_hls_segments(*files, *work, *c.before));
    }
    // The segments are stored after that first call and not before it, because a call with no
    // matching record clears the folder and would take them away.
    fs::create_directories(work->folder.path() / "v");
    fs::create_directories(work->folder.path() / "a");
    ASSERT_TRUE(write_file_atomic(work->folder.path() / "v" / "000000.seg", "old video"));
    ASSERT_TRUE(write_file_atomic(work->folder.path() / "a" / "000000.seg", "old audio"));

    // Video and audio go or stay together: a row where only the audio differs still loses the
    // stored video.
    auto kept = ready_hls_segments(*files, *work, c.now, c.replaced);
    ASSERT_TRUE(kept) << chain_text(kept.error());
    EXPECT_EQ(*kept, c.kept);
    EXPECT_EQ(fs::exists(work->folder.path() / "v" / "000000.seg"), c.kept);
    EXPECT_EQ(fs::exists(work->folder.path() / "a" / "000000.seg"), c.kept);
    // The record names the present stream whether or not anything was kept, so the next run
    // compares with this one.
    EXPECT_EQ(files->value("hls-stream").value(), hls_stream_identity_text(c.now));
  }
}

TEST(ReadyHlsSegments, ALinkedRenditionFolderGoesButNotItsTarget) {
  test::TempDir tmp;
  const fs::path elsewhere = tmp.path() / "elsewhere";
  fs::create_directories(elsewhere);
  ASSERT_TRUE(write_file_atomic(elsewhere / "000000.seg", "not ours"));
  auto files = OwnedFiles::transient();
  auto work = work_in(*files, tmp.path() / "dl", "index.mp4");
  ASSERT_TRUE(work) << chain_text(work.error());
  // A link stands where the video segments would be. No run was recorded before, so the call below
  // has to clear "v" and meets the link.
  fs::create_directory_symlink(elsewhere, work->folder.path() / "v");
  auto kept = ready_hls_segments(*files, *work, kStream);
  ASSERT_TRUE(kept) << chain_text(kept.error());
  // symlink_status looks at the link itself. Following it would report a link left behind with a
  // missing target as gone.
  EXPECT_FALSE(fs::exists(fs::symlink_status(work->folder.path() / "v")));
  EXPECT_EQ(*read_file(elsewhere / "000000.seg"), "not ours");
}

// exfat-fuse numbers inodes afresh at each mount, in lookup order: once the drive is back, the
// stream's own segments take numbers another download's files had before, which that download's
// record still keeps. Those are not another download's files at the stream's names.
TEST(NoOthersAt, AnInodeNumberAnotherDownloadRecordedBeforeTheDriveCameBackIsNotItsOnExfat) {
  // The numbering is particular to this kind of disk, so where none can be set up the test is
  // skipped with the reason and does not fail.
  if (auto why = test::Disk::unavailable(test::DiskKind::Exfat)) GTEST_SKIP() << *why;
  test::Disk disk(test::DiskKind::Exfat);
  ASSERT_TRUE(disk.ok());
  const fs::path dir = disk.root() / "Downloads";
  auto store = MadeStore::in_memory();
  // Two downloads, 1 and 2, over one store: the check made for the second can then see what the
  // first recorded.
  OwnedFiles other(store, 1);
  OwnedFiles mine(store, 2);
  std::set<std::uint64_t> old;
  // Six files give six recorded inode numbers, so that one is more easily met again after the
  // drive returns.
  for (int n = 0; n < 6; ++n) {
    auto made = test::make_file_at(other, dir, numbered_names(fmt::format("theirs{}.bin", n)), "final", EntryUse::Result);
    ASSERT_TRUE(made) << chain_text(made.error());
    old.insert(made->id.ino);
  }
  ASSERT_TRUE(disk.unplug());
  ASSERT_TRUE(disk.plug_in_again());

  auto work = work_in(mine, dir, "clip.mp4");
  ASSERT_TRUE(work) << chain_text(work.error());
  // Made through the folder's descriptor, so "v" lands in the held folder itself and not in
  // whatever its path may lead to.
  ASSERT_EQ(::mkdirat(work->folder.fd(), "v", 0755), 0);
  UniqueFd v(::openat(work->folder.fd(), "v", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_GE(v.get(), 0);
  // The new folder takes a number as well and may already have one of the old ones, in which case
  // no segment is needed.
  bool met = old.count(identity_in(work->folder.fd(), "v")->ino) > 0;
  // Makes segments 000000.seg, 000001.seg and so on until one has a number from the old set, and
  // gives up after 32. O_EXCL ensures that each is a new file.
  for (int n = 0; n < 32 && !met; ++n) {
    const std::string name = fmt::format("{:06}.seg", n);
    UniqueFd seg(::openat(v.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644));
    ASSERT_GE(seg.get(), 0);
    met = old.count(identity_in(v.get(), name)->ino) > 0;
  }
  // Without a shared number the check below would pass and show nothing, so that counts as a
  // failure.
  ASSERT_TRUE(met) << "no segment got a number the other download recorded";
  // A number in the other download's record is now at one of this stream's names, and yet the
  // check must find nobody else's file there.
  auto free = no_others_at(mine, *work, {"v"});
  EXPECT_TRUE(free) << chain_text(free.error());
}

}  // namespace
}  // namespace kolv::core
