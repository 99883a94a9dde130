// What stands at an HTTP download's names and is not its own (the user's file, links, a folder, a
// FIFO, another download's part file) is never written, resumed from, renamed or deleted, at any
// moment of the download; and what the download made is found again only through its record.
#include <unistd.h>

#include <sys/stat.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "app/manager.hpp"
#include "common/files.hpp"
#include "core/http/engine.hpp"
#include "core/http/part_file.hpp"
#include "core/http/resume.hpp"
#include "core/owned.hpp"
#include "tests/support/fault_server.hpp"
#include "tests/support/foreign_entries.hpp"
#include "tests/support/moments.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/held_folder.hpp"

namespace kolv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::Disk;
using test::DiskKind;

constexpr std::uint64_t kSize = 256 * 1024;

HttpTiming fast_timing() {
  HttpTiming t;
  t.chunk_timeout = 2s;
  t.backoff_base = 1ms;
  t.backoff_cap = 5ms;
  t.progress_interval = 20ms;
  return t;
}

std::string slurp(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : std::string("<unreadable>");
}

// One process's view of the record: a store opened on the file, as each start of the program does.
std::shared_ptr<OwnedFiles> open_record(const fs::path& db) {
  auto store = MadeStore::open(db);
  EXPECT_TRUE(store) << chain_text(store.error());
  return std::make_shared<OwnedFiles>(*store, 1);
}

Result<fs::path> fetch(test::FaultServer& server, const std::string& path, bool segmented,
                       const fs::path& dir, const std::shared_ptr<OwnedFiles>& owned,
                       std::optional<std::string> name = std::nullopt,
                       const CancellationToken& cancel = CancellationToken(),
                       JobStatusSender* status = nullptr) {
  EngineOptions o = default_engine_options();
  o.connections = 2;
  o.retries = 0;
  o.min_segment_size = 65536;
  o.owned = owned;
  ProbeInfo probe;
  probe.size = kSize;
  probe.final_url = server.url(path);
  probe.file_name = "f.bin";
  probe.resumable = segmented;
  auto clients = build_http_clients(o);
  if (!clients) return fail(clients.error());
  return http_download(name, server.url(path), probe, dir, o, *clients, cancel, status, fast_timing());
}

// Serves the generated file at `path`, with ranges for a segmented download, paced per connection.
void serve(test::FaultServer& server, const std::string& path, bool segmented, std::uint64_t pace = 0) {
  test::FaultRoute route = test::generated_route(kSize);
  route.ranges = segmented;
  route.pace = pace;
  server.route(path, route);
}

// Runs the download until some of its bytes are on disk, then pauses it as the user does: its part
// and resume state stay for the next run. The route is then served at full speed.
void pause_part_way(test::FaultServer& server, const std::string& path, bool segmented, const fs::path& dir,
                    const std::shared_ptr<OwnedFiles>& owned,
                    std::optional<std::string> name = std::nullopt) {
  serve(server, path, segmented, 64 * 1024);
  CancellationToken cancel;
  auto [tx, rx] = make_job_status_channel();
  std::thread stopper([&cancel, rx = std::move(rx)]() mutable {
    while (auto s = rx.changed()) {
      if (s->downloaded >= kSize / 8) {
        cancel.cancel();
        return;
      }
    }
  });
  auto r = fetch(server, path, segmented, dir, owned, std::move(name), cancel, &tx);
  tx.close();
  stopper.join();
  serve(server, path, segmented);
  ASSERT_FALSE(r) << "it ended before it was paused";
  EXPECT_TRUE(is_cancelled_error(r.error())) << chain_text(r.error());
}

// The names in `dir`, sorted; an ext4 file system's own lost+found left out.
std::vector<std::string> names_in(const fs::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir))
    if (e.path().filename() != "lost+found") names.push_back(e.path().filename().string());
  std::sort(names.begin(), names.end());
  return names;
}

app::DownloadRecord record_of(const test::FaultServer& server, const fs::path& dir,
                              const std::optional<fs::path>& final_path) {
  app::DownloadRecord r;
  r.id = 1;
  r.url = server.url("/good");
  r.dir = dir.string();
  r.file_name = "f.bin";
  r.status = final_path ? app::DownloadStatus::Completed : app::DownloadStatus::Paused;
  if (final_path) r.final_path = final_path->string();
  return r;
}

// A foreign entry kind, or another download's part file made through the same record's store.
struct Kind {
  std::string what;
  std::function<void(const fs::path& at, const fs::path& outside, const fs::path& db)> make;
  std::function<bool(const fs::path& at, const fs::path& outside)> intact;
};

std::vector<Kind> kinds() {
  std::vector<Kind> out;
  for (auto& f : test::foreign_entries())
    out.push_back({f.what, [make = f.make](const fs::path& at, const fs::path& outside, const fs::path&) { make(at, outside); },
                   f.intact});
  out.push_back({"another download's part file",
                 [](const fs::path& at, const fs::path&, const fs::path& db) {
                   auto store = MadeStore::open(db);
                   ASSERT_TRUE(store);
                   OwnedFiles other(*store, 2);
                   auto made = test::make_file_at(other, at.parent_path(), numbered_names(at.filename().string()), "part");
                   ASSERT_TRUE(made);
                   ASSERT_EQ(made->path, at);
                   ASSERT_EQ(::write(made->fd.get(), "another's bytes", 15), 15);
                   ASSERT_TRUE(other.put_value(kResumeStateKey, "{\"another\":1}"));
                 },
                 [](const fs::path& at, const fs::path&) { return test::read_or_missing(at) == "another's bytes"; }});
  return out;
}

enum class Moment { Start, ResumeAfterRestart, RemovalWithoutFiles, RemovalWithFiles, Failure };

const char* moment_name(Moment m) {
  switch (m) {
    case Moment::Start: return "start";
    case Moment::ResumeAfterRestart: return "resume after restart";
    case Moment::RemovalWithoutFiles: return "removal without files";
    case Moment::RemovalWithFiles: return "removal with files";
    case Moment::Failure: return "failure";
  }
  return "";
}

TEST(HttpOwnedFiles, ForeignEntriesAtTheDownloadsNamesStayByteIdentical) {
  const std::string body = test::generated_body(kSize);
  test::FaultServer server;
  server.route("/good", test::generated_route(kSize));
  test::FaultRoute cut = test::generated_route(kSize);
  cut.cut_after = 100'000;
  server.route("/cut", cut);
  test::FaultRoute plain = test::generated_route(kSize);
  plain.ranges = false;
  server.route("/plain", plain);
  test::FaultRoute plain_cut = plain;
  plain_cut.cut_after = 100'000;
  server.route("/plain-cut", plain_cut);

  for (const char* name : {"f.bin.kolvpart", "f.bin.kolvpart.json", "f.bin"}) {
    for (const Kind& kind : kinds()) {
      for (bool segmented : {true, false}) {
        for (Moment moment : {Moment::Start, Moment::ResumeAfterRestart, Moment::RemovalWithoutFiles,
                              Moment::RemovalWithFiles, Moment::Failure}) {
          SCOPED_TRACE(fmt::format("{} at {}, {}, {}", kind.what, name, segmented ? "segmented" : "plain stream",
                                   moment_name(moment)));
          test::TempDir base;
          const fs::path dir = base.path() / "dl";
          const fs::path outside = base.path() / "outside";
          fs::create_directories(dir);
          fs::create_directories(outside);
          const fs::path db = base.path() / "downloads.db";
          const fs::path at = dir / name;
          kind.make(at, outside, db);
          const std::string good = segmented ? "/good" : "/plain";
          const std::string bad = segmented ? "/cut" : "/plain-cut";

          std::optional<fs::path> completed;
          {
            auto owned = open_record(db);
            if (moment == Moment::Start || moment == Moment::RemovalWithFiles) {
              auto r = fetch(server, good, segmented, dir, owned);
              ASSERT_TRUE(r) << chain_text(r.error());
              completed = *r;
            } else {
              auto r = fetch(server, bad, segmented, dir, owned);
              ASSERT_FALSE(r);
            }
          }
          if (moment == Moment::ResumeAfterRestart) {
            auto owned = open_record(db);  // a new start of the program
            auto r = fetch(server, good, segmented, dir, owned);
            ASSERT_TRUE(r) << chain_text(r.error());
            completed = *r;
          }
          if (moment == Moment::RemovalWithoutFiles || moment == Moment::RemovalWithFiles) {
            auto owned = open_record(db);
            app::remove_side_files(record_of(server, dir, completed), moment == Moment::RemovalWithFiles,
                                   owned.get());
            if (moment == Moment::RemovalWithFiles) {
              EXPECT_FALSE(fs::exists(*completed)) << "the download's own file stays";
              completed.reset();
            }
            for (const auto& e : fs::directory_iterator(dir))
              EXPECT_TRUE(e.path() == at) << e.path() << " was made by the download and stays";
          }

          EXPECT_TRUE(kind.intact(at, outside)) << "what stood at " << name << " was changed";
          if (completed) {
            EXPECT_NE(*completed, at);
            EXPECT_EQ(completed->parent_path(), dir);
            EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(*completed)));
            EXPECT_TRUE(slurp(*completed) == body) << "the finished file does not hold its own bytes";
          }
          for (const auto& e : fs::directory_iterator(dir)) {
            const std::string n = e.path().filename().string();
            if (e.path() != at) {
              EXPECT_FALSE(n.ends_with(".kolvpart.json")) << n << ": a state file beside the part";
            }
          }
        }
      }
    }
  }
}

// A run killed at its final rename: either the new name is recorded but the rename never happened,
// or the rename happened and the old name was not yet dropped. Both runs after it end Completed with
// the file they had, asking the server for nothing and making no second copy.
TEST(HttpOwnedFiles, KilledAtTheFinalRenameEndsCompletedWithItsFile) {
  const std::string body = test::generated_body(kSize);
  for (bool segmented : {true, false}) {
    for (bool renamed : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, {}", segmented ? "segmented" : "plain stream",
                               renamed ? "after the rename" : "before the rename"));
      test::FaultServer server;
      test::FaultRoute route = test::generated_route(kSize);
      route.ranges = segmented;
      server.route("/good", route);
      test::TempDir base;
      const fs::path dir = base.path() / "dl";
      fs::create_directories(dir);
      const fs::path db = base.path() / "downloads.db";
      fs::path final_path;
      {
        auto owned = open_record(db);
        auto r = fetch(server, "/good", segmented, dir, owned);
        ASSERT_TRUE(r) << chain_text(r.error());
        final_path = *r;
        ASSERT_EQ(final_path, dir / "f.bin");
        // What the record held at the moment of the kill.
        auto finals = owned->entries("final");
        ASSERT_TRUE(finals);
        ASSERT_EQ(finals->size(), 1u);
        MadeEntry part = finals->front();
        part.role = "part";
        part.use = EntryUse::Work;
        part.path = dir / "f.bin.kolvpart";
        ASSERT_TRUE(owned->record(part));
        if (!renamed) fs::rename(final_path, part.path);
      }
      const std::size_t before = server.requests().size();
      auto owned = open_record(db);
      auto again = fetch(server, "/good", segmented, dir, owned);
      ASSERT_TRUE(again) << chain_text(again.error());
      EXPECT_EQ(*again, final_path);
      EXPECT_TRUE(slurp(final_path) == body);
      EXPECT_FALSE(fs::exists(dir / "f (1).bin")) << "fetched again as a second copy";
      EXPECT_FALSE(fs::exists(dir / "f.bin.kolvpart"));
      EXPECT_EQ(server.requests().size(), before) << "asked the server again for a file it has";
    }
  }
}

// Two programs (two profiles, two records) fetching one link into one folder: the second never takes
// up the part file the first made, whether the first is paused with it or still writing it.
TEST(HttpOwnedFiles, TwoRecordsFetchingOneLinkIntoOneFolderMakeTwoPartFiles) {
  const std::string body = test::generated_body(kSize);
  {
    SCOPED_TRACE("the first one stopped part way");
    test::FaultServer server;
    server.route("/good", test::generated_route(kSize));
    test::FaultRoute cut = test::generated_route(kSize);
    cut.cut_after = 100'000;
    server.route("/cut", cut);
    test::TempDir base;
    const fs::path dir = base.path() / "dl";
    fs::create_directories(dir);
    auto a = open_record(base.path() / "a.db");
    auto b = open_record(base.path() / "b.db");
    ASSERT_FALSE(fetch(server, "/cut", true, dir, a));
    const fs::path a_part = dir / "f.bin.kolvpart";
    const std::string a_bytes = slurp(a_part);
    ASSERT_EQ(a_bytes.size(), kSize);
    auto rb = fetch(server, "/good", true, dir, b);
    ASSERT_TRUE(rb) << chain_text(rb.error());
    EXPECT_TRUE(slurp(*rb) == body);
    EXPECT_TRUE(slurp(a_part) == a_bytes) << "the second program took the first one's part file";
    auto ra = fetch(server, "/good", true, dir, a);
    ASSERT_TRUE(ra) << chain_text(ra.error());
    EXPECT_NE(*ra, *rb);
    EXPECT_TRUE(slurp(*ra) == body);
  }
  for (bool segmented : {true, false}) {
    SCOPED_TRACE(segmented ? "both at once, segmented" : "both at once, plain stream");
    test::FaultServer server;
    test::FaultRoute route = test::generated_route(kSize);
    route.ranges = segmented;
    route.pace = 512 * 1024;  // both are still writing while the other starts
    server.route("/good", route);
    test::TempDir base;
    const fs::path dir = base.path() / "dl";
    fs::create_directories(dir);
    auto a = open_record(base.path() / "a.db");
    auto b = open_record(base.path() / "b.db");
    Result<fs::path> ra = fail("not run"), rb = fail("not run");
    std::thread ta([&] { ra = fetch(server, "/good", segmented, dir, a); });
    std::thread tb([&] { rb = fetch(server, "/good", segmented, dir, b); });
    ta.join();
    tb.join();
    ASSERT_TRUE(ra) << chain_text(ra.error());
    ASSERT_TRUE(rb) << chain_text(rb.error());
    EXPECT_NE(*ra, *rb);
    EXPECT_TRUE(slurp(*ra) == body);
    EXPECT_TRUE(slurp(*rb) == body);
  }
}

// The disks people download to (FUSE drives refuse the no-replace rename): a download ends with
// the whole file under its name, a fresh one and one paused part way whose name the user's file
// took meanwhile (that file stays as it was).
TEST(HttpOwnedFiles, EveryDiskEndsWithTheWholeFileUnderItsName) {
  const std::string body = test::generated_body(kSize);
  const std::string skipped = test::for_each_disk([&](Disk& disk) {
    for (bool segmented : {true, false}) {
      for (bool paused : {false, true}) {
        SCOPED_TRACE(fmt::format("{}, {}", segmented ? "segmented" : "plain stream",
                                 paused ? "paused, the user's file at its name, resumed" : "in one run"));
        test::FaultServer server;
        serve(server, "/f", segmented);
        test::TempDir data;
        const fs::path dir = disk.root() / fmt::format("dl-{}-{}", segmented, paused);
        auto owned = open_record(data.path() / "downloads.db");
        if (paused) {
          pause_part_way(server, "/f", segmented, dir, owned);
          ASSERT_TRUE(write_file_atomic(dir / "f.bin", "the user's own"));
        }
        const std::uint64_t sent_before = server.body_bytes_sent();
        auto r = fetch(server, "/f", segmented, dir, owned);
        ASSERT_TRUE(r) << chain_text(r.error());
        EXPECT_EQ(*r, dir / (paused ? "f (1).bin" : "f.bin"));
        EXPECT_TRUE(slurp(*r) == body) << "the finished file does not hold its own bytes";
        if (paused) {
          EXPECT_EQ(slurp(dir / "f.bin"), "the user's own");
          if (segmented) {
            EXPECT_LT(server.body_bytes_sent() - sent_before, kSize) << "not resumed";
          }
        }
        EXPECT_EQ(names_in(dir), paused ? (std::vector<std::string>{"f (1).bin", "f.bin"})
                                        : (std::vector<std::string>{"f.bin"}));
      }
    }
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A drive away when a paused download is resumed: the run fails saying its folder is not there,
// makes nothing on the system disk (in a folder under the mount point or in the mount point
// itself) and keeps the download's record and resume state; with the drive back, under another
// device, the download resumes into its own part. A drive plugged in again before the resume is
// the same drive.
TEST(HttpOwnedFiles, ADriveAwayAtResumeFailsAndTheDownloadResumesItsPartOnceItIsBack) {
  const std::string body = test::generated_body(kSize);
  struct Case {
    const char* what;
    DiskKind disk;
    bool in_mount_point;
    bool resumed_while_away;
  };
  const Case cases[] = {
      {"a folder on the drive, resumed while it is away", DiskKind::Ext4, false, true},
      {"the mount point itself, resumed while it is away", DiskKind::Ext4, true, true},
      {"plugged in again under another device", DiskKind::Ext4, false, false},
      {"plugged in again under another device", DiskKind::Ntfs, false, false},
      {"plugged in again under another device", DiskKind::Exfat, false, false},
  };
  std::string skipped;  // disks this machine cannot mount: said at the end
  for (const Case& c : cases) {
    if (auto why = Disk::unavailable(c.disk)) {
      skipped += std::string(test::disk_name(c.disk)) + ": " + *why + "; ";
      continue;
    }
    for (bool segmented : {true, false}) {
      SCOPED_TRACE(fmt::format("{} on {}, {}", c.what, test::disk_name(c.disk),
                               segmented ? "segmented" : "plain stream"));
      Disk disk(c.disk);
      ASSERT_TRUE(disk.ok()) << "could not mount " << test::disk_name(c.disk);
      test::FaultServer server;
      test::TempDir data;
      const fs::path dir = c.in_mount_point ? disk.root() : disk.root() / "Downloads";
      auto owned = open_record(data.path() / "downloads.db");
      pause_part_way(server, "/f", segmented, dir, owned);
      const fs::path part = dir / "f.bin.kolvpart";
      ASSERT_TRUE(fs::exists(part));
      const auto entries = owned->entries();
      const auto state = owned->value(kResumeStateKey);
      ASSERT_TRUE(entries && state);
      struct stat before {};
      ASSERT_EQ(::stat(dir.c_str(), &before), 0);
      ASSERT_TRUE(disk.unplug());

      if (c.resumed_while_away) {
        auto away = open_record(data.path() / "downloads.db");  // the program started again
        EXPECT_TRUE(away->settle());
        auto r = fetch(server, "/f", segmented, dir, away);
        ASSERT_FALSE(r) << "finished on the system disk as " << *r;
        EXPECT_EQ(r.error().kind(), ErrorKind::FolderGone) << chain_text(r.error());
        EXPECT_EQ(chain_text(r.error()),
                  fmt::format("the folder {} is not there (is its drive connected?)", dir.string()));
        if (c.in_mount_point) {
          EXPECT_TRUE(fs::is_empty(disk.root()))
              << "made on the system disk: " << names_in(disk.root()).front();
        } else {
          EXPECT_FALSE(fs::exists(dir)) << "the folder was made on the system disk";
        }
        EXPECT_EQ(away->entries().value(), *entries) << "the record of its part changed";
        EXPECT_EQ(away->value(kResumeStateKey).value(), *state) << "its resume state changed";
      }

      ASSERT_TRUE(disk.plug_in_again());
      struct stat after {};
      ASSERT_EQ(::stat(dir.c_str(), &after), 0);
      EXPECT_NE(before.st_dev, after.st_dev) << "the drive came back under the same device";
      auto back = open_record(data.path() / "downloads.db");
      EXPECT_TRUE(back->settle());
      const std::uint64_t sent_before = server.body_bytes_sent();
      auto r = fetch(server, "/f", segmented, dir, back);
      ASSERT_TRUE(r) << chain_text(r.error());
      EXPECT_EQ(*r, dir / "f.bin") << "started again beside its own part";
      EXPECT_TRUE(slurp(*r) == body);
      if (segmented) {
        EXPECT_LT(server.body_bytes_sent() - sent_before, kSize) << "not resumed";
      }
      EXPECT_EQ(names_in(dir), std::vector<std::string>{"f.bin"});
    }
  }
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

// A free name is chosen once, from the name the download was first asked for: the run after a
// restart is asked for the name the first one showed ("f (1).bin"), and when the user's file took
// its part's name or its final name meanwhile, the file ends as "f (2).bin", never "f (1) (1).bin".
TEST(HttpOwnedFiles, ARestartNumbersFromTheNameFirstAskedFor) {
  const std::string body = test::generated_body(kSize);
  for (bool segmented : {true, false}) {
    for (const char* taken : {"f (1).bin.kolvpart", "f (1).bin"}) {
      SCOPED_TRACE(fmt::format("{}, the user's file at {}", segmented ? "segmented" : "plain stream", taken));
      test::FaultServer server;
      test::TempDir base;
      const fs::path dir = base.path() / "dl";
      fs::create_directories(dir);
      ASSERT_TRUE(write_file_atomic(dir / "f.bin", "the user's first"));
      const fs::path db = base.path() / "downloads.db";
      pause_part_way(server, "/f", segmented, dir, open_record(db));
      ASSERT_TRUE(fs::exists(dir / "f (1).bin.kolvpart"));
      // The user's file takes the name: where the part stood, the part gone.
      if (std::string(taken).ends_with(".kolvpart")) fs::remove(dir / taken);
      ASSERT_TRUE(write_file_atomic(dir / taken, "the user's second"));

      auto r = fetch(server, "/f", segmented, dir, open_record(db), "f (1).bin");
      ASSERT_TRUE(r) << chain_text(r.error());
      EXPECT_EQ(*r, dir / "f (2).bin");
      EXPECT_TRUE(slurp(*r) == body);
      EXPECT_EQ(slurp(dir / "f.bin"), "the user's first");
      EXPECT_EQ(slurp(dir / taken), "the user's second");
    }
  }
}

// The download's folder swapped for another between the check that holds it and the opening of
// its part (the user's folder renamed, a new one made at its path, perhaps with a file at the
// part's name): the part taken up is the one in the folder held, with its resume state, never a
// fresh part made beside it with the old one left untracked.
TEST(HttpOwnedFiles, APartIsTakenUpInTheFolderHeldThoughAnotherTookItsPath) {
  for (const bool file_at_part : {false, true}) {
    SCOPED_TRACE(file_at_part ? "a file at the part's name in the new folder" : "an empty new folder");
    test::TempDir base, data;
    const fs::path dir = base.path() / "v";
    auto owned = open_record(data.path() / "downloads.db");
    const SavedState state{"http://127.0.0.1/f.bin", 20, std::nullopt, std::nullopt, {{0, 20, 10}}};
    {
      auto held = hold_download_folder(*owned, dir);
      ASSERT_TRUE(held) << chain_text(held.error());
      auto first = open_target(owned, *held, "f.bin");
      ASSERT_TRUE(first) << chain_text(first.error());
      ASSERT_TRUE(write_all((*first)->fd(), "first half"));
      ASSERT_TRUE(save_resume_state(**first, state));
    }
    auto held = hold_download_folder(*owned, dir);  // the next run's check
    ASSERT_TRUE(held) << chain_text(held.error());
    fs::rename(dir, base.path() / "v.old");
    fs::create_directory(dir);
    if (file_at_part) {
      ASSERT_TRUE(write_file_atomic(dir / "f.bin.kolvpart", "the user's"));
    }
    auto again = open_target(owned, *held, "f.bin");
    ASSERT_TRUE(again) << chain_text(again.error());
    EXPECT_FALSE((*again)->created()) << "a fresh part beside the old one";
    std::string bytes(16, '\0');
    const auto n = ::pread((*again)->fd(), bytes.data(), bytes.size(), 0);
    EXPECT_EQ(bytes.substr(0, n > 0 ? static_cast<std::size_t>(n) : 0), "first half");
    auto kept = owned->value(kResumeStateKey);
    ASSERT_TRUE(kept);
    EXPECT_TRUE(kept->has_value()) << "the resume state was forgotten";
    EXPECT_EQ(test::names_in(base.path() / "v.old"), std::vector<std::string>{"f.bin.kolvpart"});
    EXPECT_EQ(test::names_in(dir),
              file_at_part ? std::vector<std::string>{"f.bin.kolvpart"} : std::vector<std::string>{});
    EXPECT_EQ(slurp(base.path() / "v.old" / "f.bin.kolvpart"), "first half");
  }
}

// The shared table of moments, for an HTTP download (segmented and a plain stream): its part in
// the download folder, moved to the final name there, deleted by a removal.
TEST(HttpOwnedFiles, EveryMomentOfTheSharedTable) {
  using test::Moment;
  const std::string body = test::generated_body(kSize);
  test::FaultServer server;
  serve(server, "/good", true);
  serve(server, "/plain", false);
  struct Case {
    test::TempDir base;
    fs::path dir = base.path() / "dl";
    fs::path outside = base.path() / "outside";
    fs::path db = base.path() / "downloads.db";
    Case() {
      fs::create_directories(dir);
      fs::create_directories(outside);
    }
  };
  auto each_way = [&](const std::function<void(const std::string& path, bool segmented)>& run) {
    for (bool segmented : {true, false}) {
      SCOPED_TRACE(segmented ? "segmented" : "plain stream");
      run(segmented ? "/good" : "/plain", segmented);
    }
  };
  const std::string no_work_folder =
      "an HTTP download has no work folder: its part lies in the download folder beside the final name, "
      "where "
      "the foreign-entries table puts links and another download's part";
  test::run_moments("HTTP", {
    test::runs(Moment::FolderSwappedForLink, [&] {
      each_way([&](const std::string& path, bool segmented) {
        Case c;
        const fs::path users = c.base.path() / "mine", away = c.base.path() / "moved away";
        fs::create_directories(users);
        ASSERT_TRUE(write_file_atomic(users / "f.bin", "the user's file"));
        ASSERT_TRUE(write_file_atomic(users / "f.bin.kolvpart", "the user's part"));
        const auto before = test::tree_of(users);
        // The part is whole and checked; the folder it lies in goes before the move.
        test::at_moment("move", "f.bin.kolvpart",
                        [&](int, const std::string&) { test::swap_for_link(c.dir, away, users); });
        auto r = fetch(server, path, segmented, c.dir, open_record(c.db));
        core::test_hooks::at = nullptr;
        ASSERT_TRUE(fs::is_symlink(c.dir)) << "the swap happened";
        EXPECT_EQ(test::tree_of(users), before) << "the user's folder is as it was";
        if (r) {
          EXPECT_TRUE(slurp(away / "f.bin") == body) << "the finished file is not in the folder it checked";
          // What the download names as its file is that file, not the user's of the same name that
          // the path now leads to through the link.
          EXPECT_TRUE(identity_at(*r) == identity_at(away / "f.bin")) << *r << " holds " << slurp(*r);
        } else {
          // It says why, and its file stays whole where it went.
          EXPECT_NE(chain_text(r.error()).find("the folder " + c.dir.string() + " was replaced"), std::string::npos)
              << chain_text(r.error());
          EXPECT_TRUE(slurp(away / "f.bin") == body) << "the finished file is not in the folder it checked";
        }
      });
    }),
    test::skips(Moment::LinkInsideWorkFolder, no_work_folder),
    test::skips(Moment::OtherDownloadInsideWorkFolder, no_work_folder),
    test::runs(Moment::SwappedDuringMove, [&] {
      each_way([&](const std::string& path, bool segmented) {
        for (const auto& f : test::foreign_entries()) {
          SCOPED_TRACE(f.what);
          Case c;
          test::at_moment("move", "f.bin.kolvpart", [&](int dir_fd, const std::string& name) {
            test::swap_in(dir_fd, name, "aside", f, c.outside);
          });
          auto r = fetch(server, path, segmented, c.dir, open_record(c.db));
          core::test_hooks::at = nullptr;
          EXPECT_FALSE(r) << "Completed with what was swapped in: " << r->string();
          EXPECT_TRUE(f.intact(c.dir / "f.bin.kolvpart", c.outside));
          EXPECT_FALSE(fs::exists(fs::symlink_status(c.dir / "f.bin")));
          EXPECT_TRUE(slurp(c.dir / "aside") == body) << "the download's part was changed";
        }
      });
    }),
    test::runs(Moment::SwappedDuringDelete, [&] {
      each_way([&](const std::string& path, bool segmented) {
        for (const auto& f : test::foreign_entries()) {
          SCOPED_TRACE(f.what);
          Case c;
          auto owned = open_record(c.db);
          auto r = fetch(server, path, segmented, c.dir, owned);
          ASSERT_TRUE(r) << chain_text(r.error());
          test::at_moment("remove", "f.bin", [&](int dir_fd, const std::string& name) {
            test::swap_in(dir_fd, name, "aside", f, c.outside);
          });
          app::remove_side_files(record_of(server, c.dir, *r), true, owned.get());
          core::test_hooks::at = nullptr;
          EXPECT_TRUE(f.intact(c.dir / "f.bin", c.outside));
          EXPECT_TRUE(slurp(c.dir / "aside") == body);
          EXPECT_EQ(names_in(c.dir), (std::vector<std::string>{"aside", "f.bin"}))
              << "left under a private name";
        }
      });
    }),
    test::runs(Moment::KilledAfterCreate, [&] {
      each_way([&](const std::string& path, bool segmented) {
        Case c;
        EXPECT_TRUE(test::killed_at("made", "f.bin.kolvpart",
                                    [&] { (void)fetch(server, path, segmented, c.dir, open_record(c.db)); }));
        auto owned = open_record(c.db);  // the program started again
        EXPECT_TRUE(owned->settle());
        EXPECT_EQ(test::not_recorded(c.dir, *owned), std::vector<std::string>{});
        auto r = fetch(server, path, segmented, c.dir, owned);
        ASSERT_TRUE(r) << chain_text(r.error());
        EXPECT_EQ(*r, c.dir / "f.bin") << "numbered past a name the killed run left";
        EXPECT_TRUE(slurp(*r) == body);
        EXPECT_EQ(names_in(c.dir), std::vector<std::string>{"f.bin"});
      });
    }),
    test::runs(Moment::KilledDuringRemoval, [&] {
      each_way([&](const std::string& path, bool segmented) {
        Case c;
        fs::path done;
        {
          auto r = fetch(server, path, segmented, c.dir, open_record(c.db));
          ASSERT_TRUE(r) << chain_text(r.error());
          done = *r;
        }
        EXPECT_TRUE(test::killed_at("hidden", "", [&] {
          app::remove_side_files(record_of(server, c.dir, done), true, open_record(c.db).get());
        }));
        EXPECT_FALSE(fs::exists(done));
        auto owned = open_record(c.db);  // the program started again
        EXPECT_TRUE(owned->settle());
        app::remove_side_files(record_of(server, c.dir, done), true, owned.get());
        EXPECT_EQ(names_in(c.dir), std::vector<std::string>{}) << "the removal was not finished";
        EXPECT_TRUE(owned->entries().value().empty());
      });
    }),
  });
}

}  // namespace
}  // namespace kolv::core
