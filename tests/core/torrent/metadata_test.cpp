// File lists from magnet links (through a real seeder on loopback), web and local .torrent files.
#include <gtest/gtest.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>

#include <libtorrent/bencode.hpp>
#include <libtorrent/entry.hpp>
#include <libtorrent/hasher.hpp>

#include "common/paths.hpp"
#include "core/torrent/download.hpp"
#include "core/torrent/engine.hpp"
#include "core/torrent/metadata.hpp"
#include "core/torrent/path_names.hpp"
#include "tests/core/torrent/swarm.hpp"
#include "tests/support/fault_server.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace kolv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

using test::engine_holds;

// A single-file torrent whose name only an outside source would choose.
std::vector<char> hostile_torrent(const std::string& name, std::uint64_t size) {
  const std::string content(size, 'x');
  lt::entry info;
  info["name"] = name;
  info["length"] = static_cast<std::int64_t>(size);
  info["piece length"] = 16384;
  // One SHA-1 over the whole content is a full piece list only while the content fits one
  // 16384-byte piece; the callers here ask for 100 bytes. A larger size would need one 20-byte
  // hash for each piece.
  info["pieces"] = lt::hasher(content).final().to_string();
  lt::entry t;
  t["info"] = info;
  std::vector<char> out;
  lt::bencode(std::back_inserter(out), t);
  return out;
}

// A multi-file torrent "pack" of the given paths ("a/b.txt"), in this order, 100 bytes each.
std::vector<char> multi_file_torrent(const std::vector<std::string>& paths) {
  // A torrent hashes its files as one run of bytes, so the content covers them all: 3 paths make
  // 300 bytes. The single hash below holds up to 163 paths (16,300 of 16,384 bytes).
  const std::string content(100 * paths.size(), 'x');
  lt::entry info;
  info["name"] = "pack";
  lt::entry::list_type files;
  for (const auto& p : paths) {
    lt::entry f;
    f["length"] = 100;
    lt::entry::list_type parts;
    std::string_view rest(p);
    // Splits the path at its slashes: "a/b.txt" gives "a", then "b.txt". The last part is stored
    // before the break, since substr with npos takes all that is left, so a path without a slash
    // yields exactly one part.
    while (true) {
      auto slash = rest.find('/');
      parts.emplace_back(std::string(rest.substr(0, slash)));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    f["path"] = parts;
    files.push_back(f);
  }
  info["files"] = files;
  info["piece length"] = 16384;
  info["pieces"] = lt::hasher(content).final().to_string();
  lt::entry t;
  t["info"] = info;
  std::vector<char> out;
  lt::bencode(std::back_inserter(out), t);
  return out;
}

// The peers variable belongs to the whole process, so it is cleared on both sides of a test:
// before, against a value inherited from the shell, and after, so that one test's seeder is not
// offered to the next. A test that needs a seeder sets it in its own body.
class TorrentMetadata : public ::testing::Test {
 protected:
  void SetUp() override { unsetenv("KOLV_TORRENT_PEERS"); }
  void TearDown() override { unsetenv("KOLV_TORRENT_PEERS"); }
  test::TempDir dir_{"kolv-torrent-meta"};
};

TEST_F(TorrentMetadata, MagnetListsTheSeedersFilesWithoutPaddingFiles) {
  test::TestPeer seeder("127.0.0.2");
  auto t = test::make_torrent(dir_.path() / "seed", "pack",
                              {{"a/b.mkv", 40'000}, {"a/c.srt", 3'000}, {"d.txt", 100}});
  seeder.add(t, t.root, true);
  // Has to be set before the fetch, which learns the seeder's address from here.
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);

  // The blanks around the link check that it is trimmed before it is parsed.
  auto r = fetch_torrent_info("  " + t.magnet + " ", default_engine_options(), 30s, CancellationToken());
  ASSERT_TRUE(r) << chain_text(r.error());
  EXPECT_EQ(r->info.name, "pack");
  std::vector<std::string> names;
  std::uint64_t total = 0;
  for (const auto& f : r->info.files) {
    names.push_back(f.name);
    total += f.size;
  }
  EXPECT_EQ(names, (std::vector<std::string>{"a\\b.mkv", "a\\c.srt", "d.txt"}));
  EXPECT_EQ(r->info.total_size, 43'100u);
  // Summed from the listed files (40,000 + 3,000 + 100), so a padding file that slipped into the
  // list would show up here as well as in the names.
  EXPECT_EQ(total, 43'100u);
  // Padding files between the files keep their places in the numbering.
  EXPECT_EQ(r->info.files[0].index, 0u);
  // Three files numbered without gaps would end at index 2; a higher last index proves that the
  // hidden padding files were counted.
  EXPECT_GT(r->info.files.back().index, 2u);
  EXPECT_FALSE(r->torrent_file.empty());
  ASSERT_FALSE(r->peers.empty());
  EXPECT_EQ(r->peers.front().ip, "127.0.0.2");
  // Polled, because the engine may let go of the torrent a little after the fetch has returned.
  EXPECT_TRUE(test::eventually([&] { return !engine_holds(t.info_hash); }));
  // Nothing of the data was written by the list-only add.
  EXPECT_FALSE(fs::exists(kolv::temp_dir() / "pack"));

  // The first 40 characters end right after the word files, before its closing quote, so the check
  // fixes the order of the leading keys without depending on the file entries.
  EXPECT_EQ(torrent_info_json(r->info).substr(0, 40), R"({"name":"pack","total_size":43100,"files)");
}

TEST_F(TorrentMetadata, SingleFileAndHostileNames) {
  test::TestPeer seeder("127.0.0.2");
  auto t = test::make_torrent(dir_.path() / "seed", "", {{"one.bin", 5'000}});
  seeder.add(t, t.root, true);
  setenv("KOLV_TORRENT_PEERS", seeder.endpoint().c_str(), 1);
  auto r = fetch_torrent_info(t.magnet, default_engine_options(), 30s, CancellationToken());
  ASSERT_TRUE(r) << chain_text(r.error());
  EXPECT_EQ(r->info.name, "one.bin");
  ASSERT_EQ(r->info.files.size(), 1u);
  EXPECT_EQ(r->info.files[0].name, "one.bin");
  EXPECT_EQ(r->info.files[0].index, 0u);

  // The first three names have nothing left once cleaned and must fall back to "torrent". "CON" is
  // a reserved device name on Windows; for it the test only asks for a usable name and does not
  // fix which one.
  for (const std::string name : {"...", " ", ". .", "CON"}) {
    SCOPED_TRACE(name);
    auto info = torrent_info_from_file(hostile_torrent(name, 100), std::nullopt);
    ASSERT_TRUE(info) << chain_text(info.error());
    EXPECT_FALSE(info->name.empty());
    EXPECT_NE(info->name, ".");
    EXPECT_NE(info->name, "..");
    ASSERT_EQ(info->files.size(), 1u);
    EXPECT_FALSE(info->files[0].name.empty());
    if (name != "CON") {
      EXPECT_EQ(info->name, "torrent");
    }
  }
  auto named = torrent_info_from_file(hostile_torrent("...", 100), "from dn");
  ASSERT_TRUE(named);
  EXPECT_EQ(named->name, "torrent");  // the metadata's own name wins, cleaned
}

TEST_F(TorrentMetadata, PathsThatCleanToOneNameStayApart) {
  struct Case {
    std::vector<std::string> paths;
    std::vector<std::string> names;
  };
  // The first path to claim a name keeps it and later ones get a number before the extension. In
  // the third case "a_b (1).txt" is already taken, so the last path moves on to "a_b (2).txt". A
  // folder and a file cannot share a name, so whichever comes second is numbered. Folders "d:" and
  // "d_" merge into one "d_", and only the two a.txt files inside it collide.
  const std::vector<Case> cases = {
      {{"a:b.txt", "a_b.txt"}, {"a_b.txt", "a_b (1).txt"}},
      {{"x?", "x*", "x_"}, {"x_", "x_ (1)", "x_ (2)"}},
      {{"a_b (1).txt", "a:b.txt", "a_b.txt"}, {"a_b (1).txt", "a_b.txt", "a_b (2).txt"}},
      {{"d:/f.txt", "d_"}, {"d_\\f.txt", "d_ (1)"}},
      {{"d_", "d:/f.txt"}, {"d_", "d_ (1)\\f.txt"}},
      {{"d:/a.txt", "d_/b.txt", "d_/a.txt"}, {"d_\\a.txt", "d_\\b.txt", "d_\\a (1).txt"}},
      {{"...", " "}, {"torrent", "torrent (1)"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.paths.front());
    auto info = torrent_info_from_file(multi_file_torrent(c.paths), std::nullopt);
    ASSERT_TRUE(info) << chain_text(info.error());
    std::vector<std::string> names;
    for (const auto& f : info->files) names.push_back(f.name);
    EXPECT_EQ(names, c.names);
  }
}

// Each name that cleans like those before it takes the next free number without trying the taken
// ones again: thousands of alike names cost a few lookups each.
TEST(TorrentPathNames, AlikeNamesAreNumberedWithAFewLookupsEach) {
  PathNames names;
  constexpr std::uint64_t kAlike = 5'000;
  for (std::uint64_t n = 0; n < kAlike; ++n) {
    const std::string want = n == 0 ? "x_.txt" : "x_ (" + std::to_string(n) + ").txt";
    ASSERT_EQ(names.claim("", "x_.txt", true), want);
  }
  // At most 15,000 lookups for 5,000 names. Starting again from (1) each time would cost about n
  // lookups for the nth name, some 12.5 million in all.
  EXPECT_LE(names.lookups(), 3 * kAlike);

  // A name given out on its own is skipped when the numbering reaches it.
  PathNames mixed;
  // The arguments are the parent folder, the cleaned name, and true for a file or false for a
  // folder. "a (2)" is claimed here as a plain name, which is why the third "a" below jumps from
  // (1) to (3).
  EXPECT_EQ(mixed.claim("", "a (2)", true), "a (2)");
  EXPECT_EQ(mixed.claim("", "a", true), "a");
  EXPECT_EQ(mixed.claim("", "a", true), "a (1)");
  EXPECT_EQ(mixed.claim("", "a", true), "a (3)");
  // Folders of one name are shared; a file of that name keeps them apart.
  EXPECT_EQ(mixed.claim("", "d", false), "d");
  EXPECT_EQ(mixed.claim("", "d", false), "d");
  EXPECT_EQ(mixed.claim("", "d", true), "d (1)");
  EXPECT_EQ(mixed.claim("", "e", true), "e");
  // The file "e" blocks the folder, which becomes "e (1)". Asking for the same folder again has to
  // return that same name and not "e (2)", or the files of one folder would be spread over two.
  EXPECT_EQ(mixed.claim("", "e", false), "e (1)");
  EXPECT_EQ(mixed.claim("", "e", false), "e (1)");
  // The parent is passed as it was given out, number and trailing backslash included.
  EXPECT_EQ(mixed.claim("e (1)\\", "f", true), "e (1)\\f");
}

// A link's target is made like the paths: without the torrent's top folder, cleaned the same way;
// one that points outside the torrent points nowhere.
TEST_F(TorrentMetadata, LinkTargetsAreMadeLikePaths) {
  auto t = test::make_torrent(dir_.path() / "seed", "syml", test::files_with_links(), true);
  auto info = torrent_info_from_file(t.bytes, std::nullopt);
  ASSERT_TRUE(info) << chain_text(info.error());
  // Links carry only a file index, so they are joined with the file list to be compared by name. A
  // link whose index matches no listed file would be absent from the map and fail the comparison;
  // nullopt means a target that points nowhere.
  std::map<std::string, std::optional<std::string>> targets;
  for (const auto& l : info->links)
    for (const auto& f : info->files)
      if (f.index == l.index) targets[f.name] = l.target;
  const std::map<std::string, std::optional<std::string>> want = {
      {"rel_link", "real.txt"}, {"sub\\up_link", "real.txt"}, {"dir_link", "sub"},
      {"ab_link", "a_b.txt"},   {"out_link", std::nullopt},     {"abs_link", std::nullopt},
  };
  EXPECT_EQ(targets, want);
}

TEST_F(TorrentMetadata, WebAndLocalSources) {
  auto t = test::make_torrent(dir_.path() / "seed", "web", {{"x.bin", 1'000}, {"y.bin", 2'000}});
  test::FaultServer server;
  server.route("/t.torrent", test::body_route(std::string(t.bytes.begin(), t.bytes.end())));
  server.route("/page.torrent", test::body_route("<html>not a torrent</html>"));
  server.route("/empty.torrent", test::body_route(""));
  server.route("/missing.torrent", test::status_route(404));
  // One byte over the limit, as is the local big.torrent below.
  server.route("/huge.torrent", test::generated_route(10'000'001));

  const fs::path local = dir_.path() / "local.torrent";
  std::ofstream(local, std::ios::binary).write(t.bytes.data(), static_cast<std::streamsize>(t.bytes.size()));
  const fs::path junk = dir_.path() / "junk.torrent";
  // Well-formed bencoding, but a dictionary without an info entry, so it gets past the decoder's
  // syntax and must still be refused.
  std::ofstream(junk) << "d4:spami1ee";
  const fs::path big = dir_.path() / "big.torrent";
  std::ofstream(big) << "d";
  // Growing the file fills it with zero bytes, so its size is what has to be reported, not its
  // content.
  fs::resize_file(big, 10'000'001);
  fs::create_directories(dir_.path() / "folder.torrent");
  // A FIFO nobody writes to: opening or reading it would wait for ever.
  const fs::path fifo = dir_.path() / "fifo.torrent";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  struct Case {
    std::string link;
    std::string error;  // empty: the list of `t`; "*": any error
  };
  const std::vector<Case> cases = {
      {server.url("/t.torrent"), ""},
      {local.string(), ""},
      {server.url("/page.torrent"), "that link did not return a .torrent file"},
      {server.url("/empty.torrent"), "that link did not return a .torrent file"},
      {server.url("/missing.torrent"), "server returned 404 Not Found"},
      {server.url("/huge.torrent"), "the .torrent file is larger than 10000000 bytes"},
      {big.string(), "could not read " + big.string() + ": the .torrent file is larger than 10000000 bytes"},
      {(dir_.path() / "nothing.torrent").string(),
       "could not read " + (dir_.path() / "nothing.torrent").string() + ": No such file or directory (os error 2)"},
      {(dir_.path() / "folder.torrent").string(),
       "could not read " + (dir_.path() / "folder.torrent").string() + ": Is a directory (os error 21)"},
      {fifo.string(), "could not read " + fifo.string() + ": not a regular file"},
      {"/dev/null", "could not read /dev/null: not a regular file"},
      {"HTTP://127.0.0.1:9/t.torrent", "could not read HTTP://127.0.0.1:9/t.torrent: No such file or directory (os error 2)"},
      {junk.string(), "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link);
    auto r = fetch_torrent_info(c.link, default_engine_options(), 5s, CancellationToken());
    if (c.error.empty()) {
      ASSERT_TRUE(r) << chain_text(r.error());
      EXPECT_EQ(r->info.name, "web");
      EXPECT_EQ(r->info.total_size, 3'000u);
      // The list came straight from the file, so no peer was asked, and the bytes are handed back
      // unchanged.
      EXPECT_TRUE(r->peers.empty());
      EXPECT_EQ(r->torrent_file, t.bytes);
    } else {
      ASSERT_FALSE(r);
      if (c.error != "*") {
        EXPECT_EQ(chain_text(r.error()), c.error);
      }
    }
  }
}

TEST_F(TorrentMetadata, AWebServerThatStallsFailsTheFetch) {
  test::FaultServer server;
  test::FaultRoute head_only = test::body_route("d4:infod");
  head_only.stall_after_headers = true;
  server.route("/head.torrent", head_only);
  test::FaultRoute silent = test::body_route("d4:infod");
  silent.silent = true;
  server.route("/silent.torrent", silent);

  TorrentTiming timing;
  // One second here against the 600 s limit below: only the stall limit can end these fetches
  // soon. The job and the direct query get the same value.
  timing.web_stall_limit = 1s;
  auto job = make_torrent_download(timing);
  for (const std::string path : {"/head.torrent", "/silent.torrent"}) {
    SCOPED_TRACE(path);
    // The list query and the job's own fetch of the list; the whole limit is far longer than the stall.
    auto r = fetch_torrent_info(server.url(path), default_engine_options(), 600s, CancellationToken(), 0ms, {},
                                timing.web_stall_limit);
    ASSERT_FALSE(r);
    // Only the start of the message is compared, so its details may vary.
    EXPECT_TRUE(chain_text(r.error()).starts_with("Operation too slow")) << chain_text(r.error());
    auto d = job(std::nullopt, server.url(path), dir_.path() / "dl", default_engine_options(), CancellationToken(),
                 nullptr);
    ASSERT_FALSE(d);
    EXPECT_TRUE(chain_text(d.error()).starts_with("Operation too slow")) << chain_text(d.error());
  }
}

TEST_F(TorrentMetadata, NoPeersRunsIntoTheLimitAndLeavesNothing) {
  const std::string hash = "1111111111111111111111111111111111111111";
  const std::string magnet = "magnet:?xt=urn:btih:" + hash + "&dn=lonely";
  // Counts the calls made while waiting. The first is due after 100 ms of the 400 ms limit; at
  // least one is required, not an exact number, since a loaded machine may delay them.
  int reminders = 0;
  auto r = fetch_torrent_info(magnet, default_engine_options(), 400ms, CancellationToken(), 100ms,
                              [&] { ++reminders; });
  ASSERT_FALSE(r);
  EXPECT_EQ(chain_text(r.error()), "could not get the torrent's file list in time - no peers found yet");
  EXPECT_GE(reminders, 1);
  // Also makes sure that the cancelled fetch below, which uses the same hash, starts without a
  // torrent left from this one.
  EXPECT_TRUE(test::eventually([&] { return !engine_holds(hash); }));

  // The second fetch could run for 60 s, so an early end with the cancelled error can only come
  // from the other thread's cancel after 100 ms.
  CancellationToken cancel;
  std::thread stopper([&] {
    std::this_thread::sleep_for(100ms);
    cancel.cancel();
  });
  auto c = fetch_torrent_info(magnet, default_engine_options(), 60s, cancel);
  // Joined before the assertions: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the process.
  stopper.join();
  ASSERT_FALSE(c);
  EXPECT_TRUE(is_cancelled_error(c.error()));
  EXPECT_TRUE(test::eventually([&] { return !engine_holds(hash); }));
}

TEST_F(TorrentMetadata, ConcurrentQueriesShareOneMetadataTorrent) {
  const std::string hash = "2222222222222222222222222222222222222222";
  const std::string magnet = "magnet:?xt=urn:btih:" + hash;
  std::vector<std::thread> queries;
  // Sized before the threads start, so the vector never moves and each thread writes only its own
  // slot without a lock.
  std::vector<Result<FetchedTorrent>> results(3, fail("not run"));
  for (int i = 0; i < 3; ++i) {
    // The index is captured by value because the loop changes it while the threads run.
    queries.emplace_back([&, i] {
      results[i] = fetch_torrent_info(magnet, default_engine_options(), 1500ms, CancellationToken());
    });
  }
  // The queries last up to 1500 ms as nobody serves this hash, which leaves time to look at the
  // engine while they are still waiting.
  ASSERT_TRUE(test::eventually([&] { return engine_holds(hash); }));
  // The process has one engine, so this returns the one the queries are using.
  auto e = start_torrent_engine();
  const auto held = (*e)->held_torrents();
  EXPECT_EQ(std::count(held.begin(), held.end(), hash), 1);
  for (auto& q : queries) q.join();
  for (const auto& r : results) EXPECT_FALSE(r);
  // The shared torrent goes only after the queries have given up on it.
  EXPECT_TRUE(test::eventually([&] { return !engine_holds(hash); }));
}

}  // namespace
}  // namespace kolv::core
