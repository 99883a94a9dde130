#include "core/owned.hpp"

#include <fcntl.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "common/files.hpp"
#include "core/owned_hooks.hpp"
#include "tests/support/foreign_entries.hpp"
#include "tests/support/moments.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/held_folder.hpp"

namespace kolv::core {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) { return test::read_or_missing(p); }

void put(const fs::path& p, const std::string& bytes) { ASSERT_TRUE(write_file_atomic(p, bytes)); }

using test::foreign_entries;
using test::ForeignEntry;

TEST(OwnedFiles, MakesAtTheNextFreeNameAndLeavesWhatStood) {
  for (const ForeignEntry& f : foreign_entries()) {
    test::TempDir dir, outside;
    f.make(dir.path() / "big.bin.kolvpart", outside.path());
    auto owned = OwnedFiles::transient();
    auto made = test::make_file_at(*owned, dir.path(), numbered_names("big.bin", ".kolvpart"), "part");
    ASSERT_TRUE(made) << f.what << ": " << chain_text(made.error());
    EXPECT_EQ(made->name, "big (1).bin.kolvpart") << f.what;
    ASSERT_TRUE(write_all(made->fd.get(), "downloaded"));
    EXPECT_TRUE(f.intact(dir.path() / "big.bin.kolvpart", outside.path())) << f.what;
    EXPECT_EQ(slurp(dir.path() / "big (1).bin.kolvpart"), "downloaded") << f.what;

    auto folder = test::make_folder_at(*owned, dir.path(), numbered_names("big.bin", ".kolvpart"), "work");
    ASSERT_TRUE(folder) << f.what;
    EXPECT_EQ(folder->name, "big (2).bin.kolvpart") << f.what;
  }
}

TEST(OwnedFiles, OpensOnlyWhatItMadeAndStillStands) {
  for (const ForeignEntry& f : foreign_entries()) {
    test::TempDir dir, outside;
    auto owned = OwnedFiles::transient();
    auto made = test::make_file_at(*owned, dir.path(), numbered_names("a.bin", ".kolvpart"), "part");
    ASSERT_TRUE(made);
    made->fd.reset();
    {
      auto again = owned->open_own("part");
      ASSERT_TRUE(again && *again) << f.what;
      EXPECT_EQ((*again)->id, made->id);
    }
    // The user deletes it and puts something else at the name: the download no longer has a file.
    fs::remove(made->path);
    f.make(made->path, outside.path());
    auto replaced = owned->open_own("part");
    ASSERT_TRUE(replaced) << f.what << ": " << chain_text(replaced.error());
    EXPECT_FALSE(*replaced) << f.what;
    EXPECT_TRUE(f.intact(made->path, outside.path())) << f.what;
  }
  auto nothing = OwnedFiles::transient()->open_own("part");
  ASSERT_TRUE(nothing);
  EXPECT_FALSE(*nothing);
}

TEST(OwnedFiles, RemovalDeletesOnlyWhatStillIsTheDownloads) {
  for (const ForeignEntry& f : foreign_entries()) {
    test::TempDir dir, outside;
    auto store = MadeStore::in_memory();
    OwnedFiles owned(store, 7), other(store, 8);
    auto part = test::make_file_at(owned, dir.path(), numbered_names("x.bin", ".kolvpart"), "part");
    auto work = test::make_folder_at(owned, dir.path(), numbered_names("x.mp4", ".kolvwork"), "work");
    auto kept = test::make_file_at(owned, dir.path(), numbered_names("kept.bin"), "part");
    auto result = test::make_file_at(owned, dir.path(), numbered_names("x.bin"), "final", EntryUse::Result);
    ASSERT_TRUE(part && work && kept && result);
    // The work folder's content goes with it, but a link inside leads nowhere it may delete.
    put(outside.path() / "linked.txt", "linked");
    put(work->path / "seg-1.ts", "segment");
    fs::create_directory(work->path / "sub");
    fs::create_symlink(outside.path() / "linked.txt", work->path / "sub" / "link");
    fs::create_symlink(outside.path(), work->path / "outside-dir");
    // Another download records the same file (a torrent taken over): it stays for that one.
    ASSERT_TRUE(other.record(MadeEntry{"part", kept->path, kept->id, EntryKind::File, EntryUse::Work, {}}));
    // The part file was replaced by someone else's entry.
    fs::remove(part->path);
    f.make(part->path, outside.path());

    (void)owned.remove_all(false);
    EXPECT_TRUE(f.intact(part->path, outside.path())) << f.what;
    EXPECT_FALSE(fs::exists(fs::symlink_status(work->path))) << f.what;
    EXPECT_EQ(slurp(outside.path() / "linked.txt"), "linked") << f.what;
    EXPECT_TRUE(fs::exists(kept->path)) << f.what;
    EXPECT_TRUE(fs::exists(result->path)) << f.what << ": a removal without files keeps the result";
    auto left = owned.entries();
    ASSERT_TRUE(left);
    ASSERT_EQ(left->size(), 1u) << f.what;
    EXPECT_EQ(left->front().role, "final");

    (void)owned.remove_all(true);
    EXPECT_FALSE(fs::exists(result->path)) << f.what;
  }
}

TEST(OwnedFiles, AFolderThatHoldsOthersFilesStays) {
  test::TempDir dir;
  auto owned = OwnedFiles::transient();
  auto top = test::make_folder_at(*owned, dir.path(), numbered_names("Docs"), "top", EntryKind::Folder, EntryUse::Result);
  ASSERT_TRUE(top);
  auto mine = test::make_file_at(*owned, top->path, numbered_names("a.txt"), "file", EntryUse::Result);
  ASSERT_TRUE(mine);
  put(top->path / "users.txt", "user's");
  (void)owned->remove_all(true);
  EXPECT_FALSE(fs::exists(mine->path));
  EXPECT_EQ(slurp(top->path / "users.txt"), "user's");
  put(top->path / "users.txt", "user's");
  fs::remove(top->path / "users.txt");
  auto again = test::make_folder_at(*owned, dir.path(), numbered_names("Empty"), "top", EntryKind::Folder, EntryUse::Result);
  ASSERT_TRUE(again);
  (void)owned->remove_all(true);
  EXPECT_FALSE(fs::exists(again->path));
}

TEST(OwnedFiles, MoveRecordsTheNewNameFirstAndNeverReplaces) {
  test::TempDir dir;
  put(dir.path() / "big.bin", "the user's");
  auto owned = OwnedFiles::transient();
  auto part = test::make_file_at(*owned, dir.path(), numbered_names("big.bin", ".kolvpart"), "part");
  ASSERT_TRUE(part);
  ASSERT_TRUE(write_all(part->fd.get(), "bytes"));
  auto moved = test::move_own_to(*owned, *part, dir.path(), numbered_names("big.bin"), "final");
  ASSERT_TRUE(moved) << chain_text(moved.error());
  EXPECT_EQ(moved->filename(), "big (1).bin");
  EXPECT_EQ(slurp(dir.path() / "big.bin"), "the user's");
  EXPECT_EQ(slurp(*moved), "bytes");
  auto entries = owned->entries();
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 1u);
  EXPECT_EQ(entries->front().role, "final");
  EXPECT_EQ(entries->front().path, *moved);
  EXPECT_EQ(entries->front().use, EntryUse::Result);

  // An entry replaced at its path is not moved: whatever stands there is not the download's.
  auto other = test::make_file_at(*owned, dir.path(), numbered_names("c.bin", ".kolvpart"), "part");
  ASSERT_TRUE(other);
  fs::remove(other->path);
  put(other->path, "someone else's");
  EXPECT_FALSE(test::move_own_to(*owned, *other, dir.path(), numbered_names("c.bin"), "final"));
  EXPECT_FALSE(fs::exists(dir.path() / "c.bin"));
}

TEST(OwnedFiles, AScopedStepKeepsItsRolesApart) {
  test::TempDir dir;
  auto owned = OwnedFiles::transient();
  auto step = owned->scoped("fetch:");
  auto inner = test::make_file_at(*step, dir.path(), numbered_names("a.ts", ".kolvpart"), "part");
  auto outer = test::make_file_at(*owned, dir.path(), numbered_names("a.mp4"), "part");
  ASSERT_TRUE(inner && outer);
  auto moved = test::move_own_to(*step, *inner, dir.path(), numbered_names("a.ts"), "final");
  ASSERT_TRUE(moved);
  auto own = owned->open_own("final");
  ASSERT_TRUE(own);
  EXPECT_FALSE(*own) << "the step's finished file is not the download's";
  auto steps = step->open_own("final");
  ASSERT_TRUE(steps && *steps);
  EXPECT_EQ((*steps)->path, *moved);
  auto outer_part = owned->open_own("part");
  ASSERT_TRUE(outer_part && *outer_part);
  EXPECT_EQ((*outer_part)->path, outer->path);
  EXPECT_EQ(owned->entries()->size(), 2u);
}

TEST(MadeStore, KeepsEntriesAndValuesAcrossOpens) {
  test::TempDir dir;
  const fs::path db = dir.path() / "downloads.db";
  EntryId id;
  {
    auto store = MadeStore::open(db);
    ASSERT_TRUE(store) << chain_text(store.error());
    OwnedFiles owned(*store, 3);
    auto made = test::make_folder_at(owned, dir.path(), numbered_names("T"), "top", EntryKind::Folder, EntryUse::Result, "abc");
    ASSERT_TRUE(made);
    id = made->id;
    ASSERT_TRUE(owned.put_value("http.state", "{\"a\":1}"));
    // A path need not be UTF-8 on this system.
    ASSERT_TRUE(owned.record(MadeEntry{"x", dir.path() / "\xff\xfe.bin", {1, 2}, EntryKind::File, EntryUse::Work, {}}));
  }
  auto store = MadeStore::open(db);
  ASSERT_TRUE(store);
  auto tagged = (*store)->tagged("abc");
  ASSERT_TRUE(tagged);
  ASSERT_EQ(tagged->size(), 1u);
  EXPECT_EQ(tagged->front().first, 3);
  EXPECT_EQ(tagged->front().second.id, id);
  EXPECT_EQ(tagged->front().second.kind, EntryKind::Folder);
  auto entries = (*store)->entries(3);
  ASSERT_TRUE(entries);
  ASSERT_EQ(entries->size(), 2u);
  EXPECT_EQ((*entries)[1].path, dir.path() / "\xff\xfe.bin");
  auto value = (*store)->value(3, "http.state");
  ASSERT_TRUE(value && *value);
  EXPECT_EQ(**value, "{\"a\":1}");
  EXPECT_TRUE(*(*store)->held_by_other(4, tagged->front().second));
  EXPECT_FALSE(*(*store)->held_by_other(3, tagged->front().second));
  ASSERT_TRUE((*store)->drop_owner(3));
  EXPECT_TRUE((*store)->entries(3)->empty());
  EXPECT_FALSE(*(*store)->value(3, "http.state"));
}


// A move changes where the entry is and what it is to the download, never what kind of entry it is:
// a torrent's folder moved stays a folder that goes only when empty, with its tag; an entry moved
// onto its own path becomes the result asked for.
TEST(OwnedFiles, AMoveKeepsTheEntrysKindAndTagAndTakesTheNewRole) {
  test::TempDir dir;
  auto owned = OwnedFiles::transient();
  auto top = test::make_folder_at(*owned, dir.path() / "in", numbered_names("Pack"), "top", EntryKind::Folder, EntryUse::Work, "abc");
  ASSERT_TRUE(top);
  auto moved = test::move_own_to(*owned, *top, dir.path(), numbered_names("Pack"), "top", EntryUse::Result);
  ASSERT_TRUE(moved) << chain_text(moved.error());
  put(*moved / "users.txt", "the user's");
  auto all = owned->entries();
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ(all->front().kind, EntryKind::Folder);
  EXPECT_EQ(all->front().tag, "abc");
  (void)owned->remove_all(true);
  EXPECT_EQ(slurp(*moved / "users.txt"), "the user's");

  auto file = test::make_file_at(*owned, dir.path(), numbered_names("a.bin"), "part");
  ASSERT_TRUE(file);
  auto same = test::move_own_to(*owned, *file, dir.path(), numbered_names("a.bin"), "final", EntryUse::Result);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, file->path);
  (void)owned->remove_all(false);
  EXPECT_TRUE(fs::exists(file->path)) << "a removal without files keeps the result";
  ASSERT_EQ(owned->entries("final")->size(), 1u);
}

// Something swapped in at the entry's name exactly between the check and the act: a move takes it
// back and fails, a removal puts it back; neither touches what the link leads to.
TEST(OwnedFiles, AnEntrySwappedBetweenTheCheckAndTheActIsNeverMovedOrDeleted) {
  struct Case {
    const char* moment;
    bool removal;
  };
  for (const Case c : {Case{"move", false}, Case{"remove", true}}) {
    for (const ForeignEntry& f : foreign_entries()) {
      SCOPED_TRACE(std::string(c.moment) + ": " + f.what);
      test::TempDir dir, outside;
      auto owned = OwnedFiles::transient();
      auto part = test::make_file_at(*owned, dir.path(), numbered_names("a.bin", ".kolvpart"), "part");
      ASSERT_TRUE(part);
      ASSERT_TRUE(write_all(part->fd.get(), "ours"));
      std::string swapped_in;
      test_hooks::at = [&](const char* moment, int dir_fd, const std::string& name) {
        if (std::string(moment) != c.moment || !swapped_in.empty()) return;
        swapped_in = name;
        // The download's own file goes aside; someone else's entry takes its name.
        ASSERT_EQ(::renameat(dir_fd, name.c_str(), dir_fd, "aside"), 0);
        f.make(dir.path() / name, outside.path());
      };
      if (c.removal) {
        (void)owned->remove_all(false);
      } else {
        auto moved = test::move_own_to(*owned, *part, dir.path(), numbered_names("a.bin"), "final");
        ASSERT_FALSE(moved);
        EXPECT_NE(chain_text(moved.error()).find("it was replaced"), std::string::npos) << chain_text(moved.error());
        EXPECT_FALSE(fs::exists(fs::symlink_status(dir.path() / "a.bin")));
      }
      test_hooks::at = nullptr;
      ASSERT_EQ(swapped_in, "a.bin.kolvpart");
      EXPECT_TRUE(f.intact(dir.path() / "a.bin.kolvpart", outside.path()));
      EXPECT_EQ(slurp(dir.path() / "aside"), "ours");
      // Nothing stays under a private name.
      for (const auto& e : fs::directory_iterator(dir.path()))
        EXPECT_FALSE(e.path().filename().string().starts_with(".kolv-")) << e.path();
    }
  }
}

// The finished file deleted from its new name the instant it arrived (a cleaner sweeping the
// folder): the move fails saying so, and nothing is put back at the part's name.
TEST(OwnedFiles, AFileTakenAwayAsItArrivesIsSaidToBeGone) {
  test::TempDir dir;
  auto owned = OwnedFiles::transient();
  auto part = test::make_file_at(*owned, dir.path(), numbered_names("a.bin", ".kolvpart"), "part");
  ASSERT_TRUE(part);
  ASSERT_TRUE(write_all(part->fd.get(), "ours"));
  test_hooks::at = [](const char* moment, int dir_fd, const std::string& name) {
    if (std::string(moment) == "moved") {
      ASSERT_EQ(::unlinkat(dir_fd, name.c_str(), 0), 0);
    }
  };
  auto moved = test::move_own_to(*owned, *part, dir.path(), numbered_names("a.bin"), "final");
  test_hooks::at = nullptr;
  ASSERT_FALSE(moved);
  const std::string text = chain_text(moved.error());
  EXPECT_NE(text.find("it was taken away from " + (dir.path() / "a.bin").string()), std::string::npos) << text;
  EXPECT_EQ(test::names_in(dir.path()), std::vector<std::string>{});
}

// A work folder holds what the download made there, and perhaps a folder another download was
// given inside it: the removal leaves that one's entries and the folders that hold them.
TEST(OwnedFiles, AWorkFolderKeepsWhatAnotherDownloadRecordsInside) {
  test::TempDir dir;
  auto store = MadeStore::in_memory();
  OwnedFiles first(store, 1), second(store, 2);
  auto work = test::make_folder_at(first, dir.path(), numbered_names("v.mp4", ".kolvwork"), "work");
  ASSERT_TRUE(work);
  put(work->path / "seg-1.ts", "segment");
  fs::create_directories(work->path / "chosen" / "deeper");
  auto theirs = test::make_file_at(second, work->path / "chosen" / "deeper", numbered_names("theirs.bin"), "final",
                                 EntryUse::Result);
  ASSERT_TRUE(theirs);
  ASSERT_TRUE(write_all(theirs->fd.get(), "the other download's"));
  theirs->fd.reset();
  theirs->folder = {};
  (void)first.remove_all(false);
  EXPECT_EQ(slurp(theirs->path), "the other download's");
  EXPECT_FALSE(fs::exists(work->path / "seg-1.ts"));
  EXPECT_TRUE(first.entries()->empty());
  // With the other download gone too, the folder goes.
  (void)second.remove_all(true);
  auto again = test::make_folder_at(first, dir.path(), numbered_names("w.mp4", ".kolvwork"), "work");
  ASSERT_TRUE(again);
  (void)first.remove_all(false);
  EXPECT_FALSE(fs::exists(again->path));
}

// A link the download makes is made at the first free name, recorded, and goes alone at a removal:
// never what it leads to, nor a link put in its place. A kill right after it is made leaves
// nothing the record does not name.
TEST(OwnedFiles, ALinkMadeIsTheDownloadsAndGoesAlone) {
  for (const ForeignEntry& f : foreign_entries()) {
    SCOPED_TRACE(f.what);
    test::TempDir dir, outside;
    put(dir.path() / "target.txt", "the target");
    f.make(dir.path() / "l", outside.path());
    auto owned = OwnedFiles::transient();
    auto held = HeldFolder::open(dir.path());
    ASSERT_TRUE(held);
    auto made = owned->make_link(*held, numbered_names("l"), "target.txt", "link");
    ASSERT_TRUE(made) << chain_text(made.error());
    EXPECT_EQ(made->path, dir.path() / "l (1)");
    EXPECT_EQ(fs::read_symlink(made->path), "target.txt");
    auto replaced = owned->make_link(*held, numbered_names("m"), "target.txt", "link");
    ASSERT_TRUE(replaced);
    // Put over it in one step, as another program does.
    fs::create_symlink("target.txt", dir.path() / "users-link");
    fs::rename(dir.path() / "users-link", replaced->path);
    (void)owned->remove_all(true);
    EXPECT_FALSE(fs::exists(fs::symlink_status(made->path)));
    EXPECT_TRUE(fs::is_symlink(replaced->path)) << "the user's link in its place stays";
    EXPECT_EQ(slurp(dir.path() / "target.txt"), "the target");
    EXPECT_TRUE(f.intact(dir.path() / "l", outside.path()));
  }

  test::TempDir dir, data;
  const fs::path db = data.path() / "downloads.db";
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto store = MadeStore::open(db);
    auto held = HeldFolder::open(dir.path());
    if (!store || !held) ::_exit(2);
    OwnedFiles owned(*store, 5);
    test_hooks::at = [](const char* moment, int, const std::string&) {
      if (std::string(moment) == "made") ::_exit(9);  // as a kill -9 there
    };
    (void)owned.make_link(*held, numbered_names("l"), "target.txt", "link");
    ::_exit(5);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the child ended " << status;
  auto store = MadeStore::open(db);
  ASSERT_TRUE(store);
  OwnedFiles owned(*store, 5);
  EXPECT_TRUE(owned.settle());
  EXPECT_TRUE(fs::is_empty(dir.path()));
  EXPECT_TRUE(owned.entries()->empty());
  EXPECT_TRUE(store->get()->pending(5)->empty());
}

// A run killed at any step leaves only entries the record names; the next settle finishes the
// step or takes it back, and the next name chosen is the one the killed run chose.
TEST(OwnedFiles, AKillAtEveryStepLeavesOnlyRecordedEntries) {
  struct Case {
    const char* moment;
    const char* then;  // what the record and the folder hold after the settle
  };
  const Case cases[] = {
      {"made", "nothing"},        // the part made, not yet confirmed
      {"move", "the part"},       // the final name recorded, not yet renamed
      {"moved", "the result"},    // renamed, not yet confirmed
      {"remove", "the result"},   // a removal's private name recorded, not yet renamed
      {"hidden", "nothing"},      // at its private name, not yet deleted
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.moment);
    test::TempDir dir, data;
    const fs::path db = data.path() / "downloads.db";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      auto store = MadeStore::open(db);
      if (!store) ::_exit(2);
      OwnedFiles owned(*store, 5);
      test_hooks::at = [&](const char* moment, int, const std::string&) {
        if (std::string(moment) == c.moment) ::_exit(9);  // as a kill -9 there
      };
      auto part = test::make_file_at(owned, dir.path(), numbered_names("a.bin", ".kolvpart"), "part");
      if (!part || !write_all(part->fd.get(), "all of it")) ::_exit(3);
      if (!test::move_own_to(owned, *part, dir.path(), numbered_names("a.bin"), "final")) ::_exit(4);
      (void)owned.remove_all(true);
      ::_exit(5);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 9) << "the child ended " << status;

    auto store = MadeStore::open(db);
    ASSERT_TRUE(store);
    OwnedFiles owned(*store, 5);
    EXPECT_TRUE(owned.settle());
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(dir.path())) names.push_back(e.path().filename().string());
    auto recorded = owned.entries();
    ASSERT_TRUE(recorded);
    const std::string then = c.then;
    if (then == "nothing") {
      EXPECT_TRUE(names.empty()) << names.front();
      EXPECT_TRUE(recorded->empty());
      auto next = test::make_file_at(owned, dir.path(), numbered_names("a.bin", ".kolvpart"), "part");
      ASSERT_TRUE(next);
      EXPECT_EQ(next->name, "a.bin.kolvpart") << "the name is chosen once";
    } else {
      const std::string name = then == "the part" ? "a.bin.kolvpart" : "a.bin";
      EXPECT_EQ(names, std::vector<std::string>{name});
      ASSERT_EQ(recorded->size(), 1u);
      EXPECT_EQ(recorded->front().path, dir.path() / name);
      auto own = owned.open_own(then == "the part" ? "part" : "final");
      ASSERT_TRUE(own && *own);
      if (then == "the result") {
        auto done = owned.finished();
        ASSERT_TRUE(done && *done);
      }
      EXPECT_EQ(slurp(dir.path() / name), "all of it");
    }
  }
}

}  // namespace
}  // namespace kolv::core
