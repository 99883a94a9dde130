/*
 * Checks how the yt-dlp, ffmpeg and deno executables get from a release into the tools folder,
 * from parsing checksum lists up to refreshing an old copy. The first tests feed text and small
 * archives straight to the parser and the extractor. Later ones put routes on a local server, call
 * the installer and then compare its error text, the exact names left in the tools folder and the
 * requests the server saw. Fixtures build on one another, so the refresh tests reuse the server
 * and its serving helpers. Routes must be in place before the install call, and threaded tests
 * read their results only after joining.
 */
#include "core/tools/install.hpp"

#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "common/log.hpp"
#include "core/tools/child_process.hpp"
#include "core/tools/ensure.hpp"
#include "core/tools/probe.hpp"
#include "core/tools/refresh.hpp"
#include "tests/core/tools/tools_fixture.hpp"
#include "tests/support/fault_server.hpp"
#include "tests/support/wait.hpp"

namespace kolv::core::tools {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FaultRoute;
using test::FaultServer;
using test::sha256_hex;

// Both have the shape of a SHA-256 digest, 64 hex digits, but are made up. A list that gives kA
// for a served file therefore makes the install fail its checksum comparison.
const std::string kA(64, 'a');
const std::string kB = std::string(63, 'b') + "1";

// The digest must be a run of exactly 64 hex digits and comes back in lower case. A longer run is
// not cut down: kA plus "f" is 65 digits and yields nothing, while in "g" + kA the g is no hex
// digit, so the run starts after it.
TEST(Sha256Lists, FirstToken) {
  const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
      {kA + "  yt-dlp_linux", kA},
      {"sha256:" + std::string(64, 'C') + ")", std::string(64, 'c')},
      {"x " + kA + "f", std::nullopt},                 // 65 digits: no digest
      {"g" + kA + " " + kB, kA},                       // a letter beyond f ends the run
      {std::string(63, 'a'), std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(first_sha256_token(line), want) << line;
}

// Two rules in order: a line holding the asset name as a whole word gives its digest, and failing
// that, a list with just one digest gives that one. Cases that expect no match because of the name
// therefore carry kB on a second line, or the lone-digest rule would answer kA and hide the
// difference.
TEST(Sha256Lists, FindByNameOrLoneHash) {
  struct Case {
    std::string list;
    std::optional<std::string> want;
  };
  // The other name in the first two lists, "yt-dlp", is a prefix of this one and stands on the
  // earlier line, so a loose comparison would return kB instead of kA.
  const std::string asset = "yt-dlp_linux";
  const std::vector<Case> cases = {
      {kB + "  yt-dlp\n" + kA + "  yt-dlp_linux\n", kA},               // two blanks
      {kB + " *yt-dlp\r\n" + kA + " *yt-dlp_linux\r\n", kA},           // binary-mode marker, CRLF
      {std::string(64, 'A') + "  yt-dlp_linux", std::string(64, 'a')},  // upper case, no final LF
      {kA + "\xE3\x80\x80yt-dlp_linux\n" + kB + "  other\n", kA},       // Unicode white space
      {kA + "\n", kA},                                                   // a lone digest
      {kA + "  another-name.zip\n", kA},                                 // the only digest of the list
      {"yt-dlp_linux\n" + kB + "\n", kB},                                // name without digest, one digest
      {kA + "  (yt-dlp_linux)\n" + kB + "  x\n", std::nullopt},          // inside other characters
      {kA + "  yt-dlp_linux.sig\n" + kB + "  x\n", std::nullopt},        // not the whole word
      {kA + "f  yt-dlp_linux\n", std::nullopt},                          // 65 digits
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(find_sha256(c.list, asset), c.want) << c.list;
}

// Byte A0 is a no-break space in Latin-1 and becomes C2 A0 in UTF-8. With no charset given the
// text is taken as UTF-8, where a lone A0 is invalid and turns into the replacement character EF
// BF BD.
TEST(Sha256Lists, CharsetOfTheList) {
  // The literal is split before "b" because a \x escape takes in all hex digits that follow, so
  // "\xA0b" would be read as one oversized character.
  EXPECT_EQ(decode_text("a\xA0" "b", "text/plain; charset=ISO-8859-1"), "a\xC2\xA0" "b");
  EXPECT_EQ(decode_text("a\xA0" "b", "text/plain; charset=\"latin1\""), "a\xC2\xA0" "b");
  EXPECT_EQ(decode_text("a\xA0" "b", "text/plain"), "a\xEF\xBF\xBD" "b");
  EXPECT_EQ(decode_text("a\xC2\xA0" "b", ""), "a\xC2\xA0" "b");
  // A Latin-1 no-break space separates words like any other white space.
  EXPECT_EQ(find_sha256(decode_text(kA + "\xA0yt-dlp_linux", "text/plain;charset=iso-8859-1"), "yt-dlp_linux"), kA);
}

class Archives : public test::ToolsEnv {
 protected:
  // The stream is a temporary that closes at the end of its statement, so the bytes are on disk
  // before the path is handed back.
  fs::path put(const std::string& name, const std::string& bytes) {
    fs::path p = tmp.path() / name;
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // A failed read gives a marker text, so a comparison fails with a readable message instead of
  // dereferencing an empty result.
  std::string read(const fs::path& p) {
    auto r = read_file(p);
    return r ? *r : std::string("<missing>");
  }
};

// In an entry of these kinds the third value is the link's target, where a plain file has its
// bytes in second place.
constexpr auto kSymlink = test::ArchiveItem::Kind::Symlink;
constexpr auto kHardlink = test::ArchiveItem::Kind::Hardlink;

// A member may sit at the top of the archive or below one folder. "top/bin/ffmpeg" fits
// "bin/ffmpeg", but "top/doc/bin/ffmpeg" is one folder too deep and "top/xbin/ffmpeg" only ends in
// the same letters. Backslashes in zip names count as separators.
TEST_F(Archives, MemberBySuffix) {
  struct Case {
    // Serves both as the archive kind to build and as the file's extension.
    std::string format;
    std::vector<test::ArchiveItem> entries;
    std::string member;
    std::optional<std::string> want;  // none: not found
  };
  const std::vector<Case> cases = {
      {"zip", {{"ffmpeg-n7.1-12-gabc\\doc\\README", "r"}, {"ffmpeg-n7.1-12-gabc\\bin\\ffmpeg", "FF"}}, "bin/ffmpeg", "FF"},
      {"tar.xz", {{"ffmpeg-master-latest-linux64-lgpl/bin/ffprobe", "P"}, {"ffmpeg-master-latest-linux64-lgpl/bin/ffmpeg", "FF"}}, "bin/ffmpeg", "FF"},
      // The name must be the member at the top or in the one top folder, not merely end with it.
      {"zip", {{"xdeno", "first"}, {"deno", "second"}}, "deno", "second"},
      {"tar.xz", {{"top/doc/bin/ffmpeg", "a text"}, {"top/bin/ffmpeg", "FF"}}, "bin/ffmpeg", "FF"},
      {"tar.xz", {{"top/doc/bin/ffmpeg", "a text"}}, "bin/ffmpeg", std::nullopt},
      {"tar.xz", {{"top/notbin/ffmpeg", "x"}, {"top/xbin/ffmpeg", "y"}}, "bin/ffmpeg", std::nullopt},
      {"zip", {{"a/b/deno", "deep"}}, "deno", std::nullopt},
      {"zip", {{"deno.d/readme", "r"}}, "deno", std::nullopt},
      {"tar.xz", {{"bin/ffprobe", "P"}}, "bin/ffmpeg", std::nullopt},
      // Links hold no bytes: the real file is taken, wherever it comes.
      {"tar.xz", {{"a/bin/ffmpeg", kSymlink, "../../b/bin/ffmpeg"}, {"b/bin/ffmpeg", "FF"}}, "bin/ffmpeg", "FF"},
      {"tar.xz", {{"a/bin/ffmpeg", kHardlink, "b/bin/ffmpeg"}, {"b/bin/ffmpeg", "FF"}}, "bin/ffmpeg", "FF"},
      {"zip", {{"deno", kSymlink, "deno-2.1"}, {"x/deno", "D"}}, "deno", "D"},
      {"tar.xz", {{"bin/ffmpeg", kSymlink, "/usr/bin/ffmpeg"}}, "bin/ffmpeg", std::nullopt},
  };
  int n = 0;
  for (const auto& c : cases) {
    fs::path arc = put(fmt::format("a{}.{}", n, c.format), test::make_archive(c.format, c.entries));
    // n goes up here, after the archive name has used it, so case 0 pairs a0 with out0. A fresh
    // output path per case keeps the check for a missing file from being upset by an earlier
    // extraction.
    fs::path out = tmp.path() / fmt::format("out{}", n++);
    auto s = extract_tool_from_archive(arc, out, c.member);
    if (c.want) {
      ASSERT_TRUE(s) << chain_text(s.error());
      EXPECT_EQ(read(out), *c.want);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(chain_text(s.error()), c.member + " not found in archive");
      // A failed search must not leave even an empty output file, which could pass for an
      // extracted program.
      EXPECT_FALSE(fs::exists(out));
    }
  }
  auto bad = extract_tool_from_archive(put("junk.zip", "not an archive"), tmp.path() / "x", "deno");
  EXPECT_FALSE(bad);
}

// A loopback "release server" behind KOLV_TOOLS_MIRROR.
class Install : public test::ToolsEnv {
 protected:
  void SetUp() override {
    ToolsEnv::SetUp();
    env.set("KOLV_TOOLS_MIRROR", server.url("/"));
  }

  // The default list names two assets, so the digest has to be found by name. Passing sums
  // replaces the whole list, which is how tests bring about a mismatch or an unlisted asset.
  void serve_ytdlp(const std::string& script, std::optional<std::string> sums = std::nullopt) {
    server.route("/yt-dlp_linux", test::body_route(script));
    server.route("/SHA2-256SUMS",
                 test::body_route(sums ? *sums : sha256_hex(script) + "  yt-dlp_linux\n" + kB + "  yt-dlp_macos\n"));
  }
  void serve_ffmpeg(const std::string& archive) {
    server.route("/ffmpeg-master-latest-linux64-lgpl.tar.xz", test::body_route(archive));
    server.route("/checksums.sha256",
                 test::body_route(sha256_hex(archive) + "  ffmpeg-master-latest-linux64-lgpl.tar.xz\n"));
  }
  // The list here is a bare digest with no file name, so this install depends on the lone-digest
  // rule.
  void serve_deno(const std::string& archive) {
    server.route("/deno-x86_64-unknown-linux-gnu.zip", test::body_route(archive));
    server.route("/deno-x86_64-unknown-linux-gnu.zip.sha256sum", test::body_route(sha256_hex(archive) + "\n"));
  }
  // A missing folder gives an empty list because the error code overload does not throw when
  // opening fails. Names are sorted since directory order is unspecified, and comparing the full
  // list also reveals leftover .download and .new files.
  std::vector<std::string> tools_files() {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(tools(), ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The installer puts the process id into its working names, as in "yt-dlp.<pid>.download", so
  // expected names have to be built at run time.
  std::string pid() const { return std::to_string(::getpid()); }

  FaultServer server;
};

// The blanks around the version are deliberate: running the script prints them as they are, while
// the probe has to report "2099.01.01" without them.
const std::string kScript = "#!/bin/sh\necho '  2099.01.01 '\n";

TEST_F(Install, SpecsFollowTheMirror) {
  env.set("KOLV_TOOLS_MIRROR", "http://127.0.0.1:1/m/");
  auto specs = tool_specs();
  // Stops the test here if the count differs, since the lines below index up to 2.
  ASSERT_EQ(specs.size(), 3u);
  EXPECT_EQ(specs[0].url, "http://127.0.0.1:1/m/yt-dlp_linux");
  EXPECT_EQ(specs[0].sums_url, "http://127.0.0.1:1/m/SHA2-256SUMS");
  EXPECT_EQ(specs[1].member, std::optional<std::string>("bin/ffmpeg"));
  EXPECT_EQ(specs[2].asset, "deno-x86_64-unknown-linux-gnu.zip");
  // Without a closing "/" or with another scheme the mirror is ignored.
  for (const char* m : {"http://127.0.0.1:1/m", "ftp://127.0.0.1/m/"}) {
    env.set("KOLV_TOOLS_MIRROR", std::string(m));
    EXPECT_TRUE(tool_specs()[0].url.starts_with("https://")) << m;
  }
}

TEST_F(Install, ExecutableRunsAndProgressCountsTheReleaseFileOnly) {
  serve_ytdlp(kScript);
  // The script is 31 bytes and its checksum list 158, so a last report of 31 out of 31 shows that
  // the list's bytes are not added in.
  std::vector<std::pair<std::uint64_t, std::optional<std::uint64_t>>> seen;
  auto s = install_tool("yt-dlp", [&](std::uint64_t d, std::optional<std::uint64_t> t) { seen.emplace_back(d, t); });
  ASSERT_TRUE(s) << chain_text(s.error());
  EXPECT_EQ(tools_files(), std::vector<std::string>{"yt-dlp"});
  struct stat st{};
  ASSERT_EQ(::stat((tools() / "yt-dlp").c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  auto run = run_captured({tools() / "yt-dlp", {"--version"}, {}});
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->out, "  2099.01.01 \n");
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen.back().first, kScript.size());
  EXPECT_EQ(seen.back().second, std::optional<std::uint64_t>(kScript.size()));
  auto reqs = server.requests_for("/yt-dlp_linux");
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].headers["user-agent"], "KOLV/0.3.4");
}

TEST_F(Install, ArchivesAndReplacement) {
  serve_ffmpeg(test::make_archive("tar.xz", {{"ffmpeg-master-latest-linux64-lgpl/bin/ffmpeg", "#!/bin/sh\necho ff\n"}}));
  serve_deno(test::make_archive("zip", {{"deno", "#!/bin/sh\necho 'deno 2.1.0 (stable)'\n"}}));
  // An older ffmpeg is put in place first, so the output "ff" further down proves that the file
  // was really swapped. The deno install covers the case where nothing was there before.
  test::write_script(tools() / "ffmpeg", "echo old\n");
  ASSERT_TRUE(install_tool("ffmpeg", {}));
  ASSERT_TRUE(install_tool("deno", {}));
  EXPECT_EQ(tools_files(), (std::vector<std::string>{"deno", "ffmpeg"}));
  auto run = run_captured({tools() / "ffmpeg", {}, {}});
  ASSERT_TRUE(run && *run);
  EXPECT_EQ((*run)->out, "ff\n");
}

TEST_F(Install, FailuresNameTheStepAndLeaveNoExecutable) {
  const std::string mismatch_list = kA + "  yt-dlp_linux\n";
  struct Case {
    std::string what;
    std::function<void()> setup;
    std::string tool;
    std::string outer;  // the outermost message, or a part of the client's message after "~"
    std::vector<std::string> files_after;
  };
  // Copied to a local so the table can build the working file's name from it.
  const std::string p = pid();
  // Cases share one server and run in order, so each setup registers again the routes it relies
  // on. The unlisted asset case needs two digests, or the lone one would be accepted. A rejected
  // digest leaves no file, whereas an archive that passed its checksum but lacks the member leaves
  // its .download behind.
  const std::vector<Case> cases = {
      {"unknown name", [] {}, "Deno", "unknown tool Deno", {}},
      {"blank around name", [] {}, " yt-dlp", "unknown tool  yt-dlp", {}},
      {"no list", [&] { server.route("/SHA2-256SUMS", test::status_route(404)); }, "yt-dlp", "~404", {}},
      {"asset not listed", [&] { serve_ytdlp(kScript, kA + "  yt-dlp_macos\n" + kB + "  yt-dlp.exe\n"); }, "yt-dlp",
       "no checksum published for yt-dlp_linux", {}},
      {"release refused", [&] {
         // Must come before the 403 route, because it registers a good answer for the same path.
         serve_ytdlp(kScript);
         server.route("/yt-dlp_linux", test::status_route(403));
       }, "yt-dlp", "~403", {}},
      {"digest differs", [&] { serve_ytdlp(kScript, mismatch_list); }, "yt-dlp",
       "yt-dlp: checksum mismatch - download rejected", {}},
      {"member missing", [&] { serve_ffmpeg(test::make_archive("tar.xz", {{"ffmpeg/bin/ffprobe", "x"}})); }, "ffmpeg",
       "bin/ffmpeg not found in archive", {"ffmpeg." + p + ".download"}},
  };
  for (const auto& c : cases) {
    // Leftovers of the previous case would otherwise show up in this one's file list. The
    // installer creates the folder again when it needs it.
    fs::remove_all(tools());
    c.setup();
    auto s = install_tool(c.tool, {});
    ASSERT_FALSE(s) << c.what;
    const std::string outer = outer_text(s.error());
    if (c.outer.starts_with("~")) {
      // Messages from the HTTP client are matched by a fragment anywhere in the chain, here the
      // status code, so their exact wording may change.
      EXPECT_NE(chain_text(s.error()).find(c.outer.substr(1)), std::string::npos) << c.what << ": " << chain_text(s.error());
    } else {
      EXPECT_EQ(outer, c.outer) << c.what;
    }
    EXPECT_EQ(tools_files(), c.files_after) << c.what;
  }
  clear_tools_dir();
  auto none = install_tool("yt-dlp", {});
  ASSERT_FALSE(none);
  EXPECT_EQ(chain_text(none.error()), "tools folder not set");
}

// A release whose executable is only a link, or an empty file, leaves the working tool in place.
TEST_F(Install, OnlyACompleteProgramReplacesATool) {
  const std::string real = "#!/bin/sh\necho new\n";
  struct Case {
    const char* what;
    std::vector<test::ArchiveItem> entries;
    std::optional<std::string> error;  // none: installed, and `real` runs
  };
  const std::vector<Case> cases = {
      {"link before the file", {{"p/bin/ffmpeg", kSymlink, "../../q/bin/ffmpeg"}, {"q/bin/ffmpeg", real}}, std::nullopt},
      {"hard link before the file", {{"p/bin/ffmpeg", kHardlink, "q/bin/ffmpeg"}, {"q/bin/ffmpeg", real}},
       std::nullopt},
      {"only a link", {{"p/bin/ffmpeg", kSymlink, "/usr/bin/ffmpeg"}}, "bin/ffmpeg not found in archive"},
      {"an empty file", {{"p/bin/ffmpeg", ""}}, "ffmpeg: the downloaded program is empty - nothing was replaced"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Written anew each round, since a successful case has just replaced it with the new program.
    test::write_script(tools() / "ffmpeg", "echo old\n");
    serve_ffmpeg(test::make_archive("tar.xz", c.entries));
    auto s = install_tool("ffmpeg", {});
    if (c.error) {
      ASSERT_FALSE(s);
      EXPECT_EQ(outer_text(s.error()), *c.error);
    } else {
      ASSERT_TRUE(s) << chain_text(s.error());
    }
    auto run = run_captured({tools() / "ffmpeg", {}, {}});
    ASSERT_TRUE(run && *run);
    EXPECT_EQ((*run)->out, c.error ? "old\n" : "new\n");
  }
}

TEST_F(Install, OldExecutableThatCannotBeRemovedStays) {
  serve_ytdlp(kScript);
  // A folder that cannot be removed stands in for an executable that is in use.
  fs::create_directories(tools() / "yt-dlp" / "inside");
  auto s = install_tool("yt-dlp", {});
  ASSERT_FALSE(s);
  EXPECT_EQ(outer_text(s.error()), "yt-dlp is in use - try again when downloads are finished");
  // Two links: the advice to the user outside and the underlying cause inside.
  EXPECT_EQ(s.error().chain().size(), 2u);
  EXPECT_TRUE(fs::exists(tools() / "yt-dlp" / "inside"));
  // The new program is complete by this point and only the swap failed, so it stays beside the old
  // one.
  EXPECT_TRUE(fs::exists(tools() / ("yt-dlp." + pid() + ".new")));
}

TEST_F(Install, StalledDownloadFailsInsteadOfHoldingTheLock) {
  serve_ytdlp(kScript);
  FaultRoute stall = test::body_route(kScript);
  // The server answers with headers and then sends no body, so the connection itself succeeds and
  // only the stall limit can end the transfer.
  stall.stall_after_headers = true;
  server.route("/yt-dlp_linux", stall);
  ToolsTiming timing;
  timing.stall_limit = 1s;
  // No cancellation token is passed, which leaves the one-second limit as the only way out.
  auto s = ensure_tools({"yt-dlp"}, {}, nullptr, timing);
  ASSERT_FALSE(s);
  EXPECT_NE(chain_text(s.error()).find("too slow"), std::string::npos) << chain_text(s.error());
  // The lock is free again.
  EXPECT_TRUE(lock_installs().has_value());
}

TEST_F(Install, CancelledInstallStopsAndKeepsThePartialFile) {
  // This digest does not belong to the generated body. Were the cancellation missed, the install
  // would end in a checksum error, which the check for a cancelled error would catch.
  server.route("/SHA2-256SUMS", test::body_route(kA + "  yt-dlp_linux\n"));
  FaultRoute slow = test::generated_route(4 * 1024 * 1024);
  slow.pace = 256 * 1024;
  server.route("/yt-dlp_linux", slow);
  CancellationToken token;
  // The first progress report cancels, so the stop comes in the middle of the body: the .download
  // file exists already, but no yt-dlp has been put in place.
  auto s = install_tool("yt-dlp", [&](std::uint64_t, std::optional<std::uint64_t>) { token.cancel(); }, &token);
  ASSERT_FALSE(s);
  EXPECT_TRUE(core::is_cancelled_error(s.error()));
  EXPECT_EQ(tools_files(), std::vector<std::string>{"yt-dlp." + pid() + ".download"});
}

TEST_F(Install, ConcurrentJobsInstallOnce) {
  // The padding follows the script's last newline and is a shell comment, so it makes the download
  // longer without changing what the program does.
  FaultRoute slow = test::body_route(kScript + std::string(200'000, '#'));
  const std::string body = slow.body;
  slow.pace = 400'000;
  server.route("/yt-dlp_linux", slow);
  server.route("/SHA2-256SUMS", test::body_route(sha256_hex(body) + "  yt-dlp_linux\n"));
  std::atomic<int> second_progress{0};
  Status first, second;
  std::thread a([&] { first = ensure_tools({"yt-dlp"}, {}); });
  // Once the server has seen the request, the first job is inside its install and holds the lock.
  // Starting the second job earlier would leave it open which of them downloads.
  ASSERT_TRUE(test::eventually([&] { return !server.requests_for("/yt-dlp_linux").empty(); }));
  std::thread b([&] { second = ensure_tools({"yt-dlp"}, [&](auto, auto) { ++second_progress; }); });
  a.join();
  b.join();
  EXPECT_TRUE(first);
  EXPECT_TRUE(second);
  // The second job waits for the lock and then finds the tool present, so it succeeds without a
  // progress report and without a second request.
  EXPECT_EQ(second_progress.load(), 0);
  EXPECT_EQ(server.requests_for("/yt-dlp_linux").size(), 1u);
}

TEST_F(Install, PausedJobAbandonsItsWaitForTheLock) {
  serve_ytdlp(kScript);
  // Stays alive until the test ends, so the job can never get the lock and has to leave through
  // its token. It also shows that the lock keeps out other threads of the same process.
  auto held = lock_installs();
  ASSERT_TRUE(held);
  CancellationToken token;
  std::atomic<bool> done{false};
  Status r;
  std::thread job([&] {
    r = ensure_tools({"yt-dlp"}, {}, &token);
    done = true;
  });
  std::this_thread::sleep_for(50ms);
  EXPECT_FALSE(done.load());
  token.cancel();
  job.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(core::is_cancelled_error(r.error()));
  // The lock is taken before anything is fetched, so a job that gives up waiting has not contacted
  // the server.
  EXPECT_TRUE(server.requests().empty());
}

// The size follows the latest report: it is empty while the total is unknown and becomes 30 once a
// report brings one.
TEST_F(Install, JobStatusShowsTheInstall) {
  auto [tx, rx] = core::make_job_status_channel();
  auto report = report_tool_progress(tx);
  report(10, std::nullopt);
  EXPECT_EQ(rx.borrow().note, std::optional<std::string>("installing_tools"));
  EXPECT_EQ(rx.borrow().downloaded, 10u);
  EXPECT_EQ(rx.borrow().size, std::nullopt);
  report(20, 30);
  EXPECT_EQ(rx.borrow().size, std::optional<std::uint64_t>(30));
}

TEST_F(Install, InstallCommandReportsEachPieceAndProbes) {
  FaultRoute script = test::body_route(kScript + std::string(100'000, '#'));
  // Without a length header the total is unknown, which must appear as null in the JSON. The last
  // event then counts 31 + 100,000 = 100,031 bytes.
  script.send_length = false;
  server.route("/yt-dlp_linux", script);
  server.route("/SHA2-256SUMS", test::body_route(sha256_hex(script.body) + "  yt-dlp_linux\n"));
  std::vector<ordered_json> events;
  auto r = tools_install("yt-dlp", [&](std::uint64_t d, std::optional<std::uint64_t> t) {
    events.push_back(tools_progress_json("yt-dlp", d, t));
  });
  ASSERT_TRUE(r) << chain_text(r.error());
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back().dump(), fmt::format(R"({{"done":{},"name":"yt-dlp","total":null}})", script.body.size()));
  ASSERT_EQ(r->size(), 3u);
  // The probe's rows have an order of their own: yt-dlp is second here but first in tool_specs.
  EXPECT_EQ((*r)[1].name, "yt-dlp");
  EXPECT_EQ((*r)[1].source, "app");
  EXPECT_EQ((*r)[1].path, std::optional<std::string>((tools() / "yt-dlp").string()));
  EXPECT_EQ((*r)[1].version, std::optional<std::string>("2099.01.01"));

  events.clear();
  auto bad = tools_install("Yt-dlp", [&](auto d, auto t) { events.push_back(tools_progress_json("x", d, t)); });
  ASSERT_FALSE(bad);
  EXPECT_EQ(chain_text(bad.error()), "unknown tool Yt-dlp");
  // Names are case-sensitive, and an unknown one is turned down before any progress is reported.
  EXPECT_TRUE(events.empty());
}

class Refresh : public Install {
 protected:
  // Sets the modification time, which the refresh takes as the age of the copy.
  void age(std::chrono::seconds by) {
    fs::last_write_time(tools() / "yt-dlp", fs::file_time_type::clock::now() - by);
  }
  // A missing log reads as empty, so comparing with "" covers both no file and nothing written.
  std::string log() {
    auto r = read_file(tmp.path() / "kolv.log");
    return r ? *r : std::string();
  }
};

// A copy 6 days old stays and one 8 days old is replaced, so the limit lies between them. The
// first two calls must send no request, and the log stays empty after the first.
TEST_F(Refresh, ReplacesOnlyAnOldCopy) {
  serve_ytdlp(kScript);
  test::write_script(tools() / "yt-dlp", "echo old\n");
  age(std::chrono::hours(24 * 6));
  auto_update_ytdlp(tmp.path());
  EXPECT_TRUE(server.requests().empty());
  EXPECT_EQ(log(), "");

  // A time in the future gives a negative age, for instance after the clock was set back. It must
  // count as fresh and not wrap round to a huge age.
  fs::last_write_time(tools() / "yt-dlp", fs::file_time_type::clock::now() + std::chrono::hours(1));
  auto_update_ytdlp(tmp.path());
  EXPECT_TRUE(server.requests().empty());

  age(std::chrono::hours(24 * 8));
  auto_update_ytdlp(tmp.path());
  EXPECT_EQ(*read_file(tools() / "yt-dlp"), kScript);
  EXPECT_TRUE(log().ends_with(" yt-dlp updated\n")) << log();
}

TEST_F(Refresh, InstallsOnlyWhenFoundNowhere) {
  // The wrong digest makes any attempted install fail, so the second call leaves a log line to
  // check while no tool appears.
  serve_ytdlp(kScript, kA + "  yt-dlp_linux\n");
  test::write_script(path_dir() / "yt-dlp", "echo path\n");
  auto_update_ytdlp(tmp.path());
  EXPECT_TRUE(server.requests().empty());

  // With this copy gone neither folder holds yt-dlp, and only now does the refresh try to install
  // it.
  fs::remove(path_dir() / "yt-dlp");
  auto_update_ytdlp(tmp.path());
  EXPECT_FALSE(fs::exists(tools() / "yt-dlp"));
  EXPECT_TRUE(log().ends_with(" yt-dlp update failed: yt-dlp: checksum mismatch - download rejected\n")) << log();

  clear_tools_dir();
  // Clears the earlier failure line, so an empty log shows that the call without a tools folder
  // ends silently.
  fs::remove(tmp.path() / "kolv.log");
  auto_update_ytdlp(tmp.path());
  EXPECT_EQ(log(), "");
}

}  // namespace
}  // namespace kolv::core::tools
