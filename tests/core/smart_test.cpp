/*
 * Checks how a link is classified, probed and handed to the branch that downloads it, through to
 * the finished file on disk. The probe tests ask a scripted HTTP server and compare the reported
 * size, name and resumability, or the exact error text. The dispatcher tests either replace engine
 * branches with lambdas, to watch routing, retries and naming, or run the real download with
 * ffmpeg. A converted .ts link goes through a work folder beside its target: the stream is fetched
 * there, converted there, the MP4 moved out and the folder removed. Restart tests open the same
 * ownership store again under the same number, and tests that set test_hooks::at clear it right
 * after the run.
 */
#include "core/smart.hpp"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>

#include "common/files.hpp"
#include "core/hls/job.hpp"
#include "core/owned.hpp"
#include "core/owned_hooks.hpp"
#include "tests/core/hls/fixtures.hpp"
#include "tests/support/fault_server.hpp"
#include "tests/support/foreign_entries.hpp"
#include "tests/support/moments.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/scoped_env.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/held_folder.hpp"

namespace kolv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FaultRoute;
using test::FaultServer;

// The table fixes the order of evidence: an HLS content type beats a .ts path, and a suggested
// name counts when link and type say nothing. Matching ignores case.
TEST(DetectStreamKind, Cases) {
  struct Case {
    std::string url;
    std::optional<std::string> type, name;
    StreamKind kind;
  };
  // Only the path's extension counts: "/a/live.M3U8?x=1" is HLS, while "/a?f=live.m3u8" is plain
  // because the extension sits in the query. A name of just "ts" has no dot and so no extension.
  // Text that is no URL at all is still judged by its ending.
  const std::vector<Case> cases = {
      {"http://h/a/live.M3U8?x=1", std::nullopt, std::nullopt, StreamKind::Hls},
      {"http://h/a?f=live.m3u8", std::nullopt, std::nullopt, StreamKind::Plain},
      {"http://h/a", std::string("Application/VND.Apple.MpegURL"), std::nullopt, StreamKind::Hls},
      {"http://h/seg.TS", std::nullopt, std::nullopt, StreamKind::MpegTs},
      {"http://h/seg.ts", std::string("application/x-mpegurl"), std::nullopt, StreamKind::Hls},
      {"http://h/x", std::string("video/MP2T"), std::nullopt, StreamKind::MpegTs},
      {"http://h/x", std::nullopt, std::string("clip.ts"), StreamKind::MpegTs},
      {"http://h/x", std::nullopt, std::string("ts"), StreamKind::Plain},
      {"not a link.m3u8", std::nullopt, std::nullopt, StreamKind::Hls},
      {"http://h/file.zip", std::string("application/zip"), std::string("file.zip"), StreamKind::Plain},
  };
  for (const auto& c : cases) EXPECT_EQ(detect_stream_kind(c.url, c.type, c.name), c.kind) << c.url;
}

// One server holds a route for each rule of the probe, and the table below states what each must
// yield. The checks after the loop cover fields that only some routes set, and then the failures.
TEST(Probe, Answers) {
  FaultServer server;
  server.route("/files/big.bin", test::generated_route(1'048'576));
  // A total of "*" means the server does not know the length, so the probe must report no size.
  // Without a size the link is not resumable either, even though the status is 206.
  FaultRoute star = test::status_route(206);
  star.body = "x";
  star.headers = {{"Content-Range", "bytes 0-0/*"}};
  server.route("/star", star);
  // The total in Content-Range is read leniently: " +77 " with its blanks and plus sign still
  // gives 77, and the link stays resumable.
  FaultRoute plus = test::status_route(206);
  plus.body = "x";
  plus.headers = {{"Content-Range", "bytes 0-0/ +77 "}};
  server.route("/plus", plus);
  // With ranges off the server ignores the one-byte request and sends the whole body. The size is
  // still learned, 10 for "0123456789", but the link must not be called resumable.
  FaultRoute whole = test::body_route("0123456789");
  whole.ranges = false;
  server.route("/whole.txt", whole);
  server.route("/forbidden", test::status_route(403));
  // The root path has no last segment to take a name from, so the expected name is the fallback
  // "download".
  server.route("/", test::body_route("root"));
  FaultRoute cd = test::generated_route(100);
  cd.headers = {{"Content-Disposition", "attachment; filename=\"report.pdf\""}};
  cd.etag = "\"e1\"";
  cd.last_modified = "Tue, 01 Jan 2030 00:00:00 GMT";
  cd.content_type = "application/pdf";
  server.route("/dl", cd);
  FaultRoute raw = test::generated_route(100);
  // The bytes are the UTF-8 form of an accented name sent raw in the header. The expected name
  // comes from the path instead, "name.bin".
  raw.headers = {{"Content-Disposition", "attachment; filename=\"r\xc3\xa9sum\xc3\xa9.pdf\""}};
  server.route("/raw/name.bin", raw);
  // Size and name must come from where the redirect ends: "/go" yields "big.bin", not "go".
  server.route("/go", test::status_route(302, "/files/big.bin"));
  server.route("/a%20b.bin", test::generated_route(100));  // asked for as "/a b.bin"
  FaultRoute hints = test::generated_route(100);
  hints.interim = "HTTP/1.1 103 Early Hints\r\nLink: </s.css>; rel=preload\r\n\r\n";
  server.route("/hints", hints);

  auto clients = build_http_clients(default_engine_options());
  ASSERT_TRUE(clients);
  CancellationToken cancel;
  // The expected answer for one path: no size means the server gave no usable total, and the name
  // is the one the probe derived, not necessarily the last part of the path.
  struct Case {
    std::string path;
    std::optional<std::uint64_t> size;
    bool resumable;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"/files/big.bin", 1'048'576, true, "big.bin"},
      {"/star", std::nullopt, false, "star"},
      {"/plus", 77, true, "plus"},
      {"/whole.txt", 10, false, "whole.txt"},
      {"/", 4, true, "download"},
      {"/dl", 100, true, "report.pdf"},
      {"/raw/name.bin", 100, true, "name.bin"},  // a raw non-ASCII header counts as absent
      {"/go", 1'048'576, true, "big.bin"},
      {"/a b.bin", 100, true, "a b.bin"},  // a blank in the link goes out percent-encoded
      {"/hints", 100, true, "hints"},      // an interim 103 answer is not the answer
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    auto p = probe_url(server.url(c.path), clients->front(), cancel);
    ASSERT_TRUE(p) << chain_text(p.error());
    EXPECT_EQ(p->size, c.size);
    EXPECT_EQ(p->resumable, c.resumable);
    EXPECT_EQ(p->file_name, c.name);
  }
  // The loop has already asserted that "/go" and "/dl" probe successfully, so these two results
  // are read without another check.
  auto go = probe_url(server.url("/go"), clients->front(), cancel);
  EXPECT_EQ(go->final_url, server.url("/files/big.bin"));
  auto dl = probe_url(server.url("/dl"), clients->front(), cancel);
  EXPECT_EQ(dl->etag, "\"e1\"");
  EXPECT_EQ(dl->last_modified, "Tue, 01 Jan 2030 00:00:00 GMT");
  EXPECT_EQ(dl->content_type, "application/pdf");
  // Runs before the failing probes and covers the requests so far, the redirected one included: a
  // probe asks for a single byte and must keep that range when it follows a redirect.
  for (const auto& q : server.requests()) EXPECT_EQ(q.range, "bytes=0-0");

  auto forbidden = probe_url(server.url("/forbidden"), clients->front(), cancel);
  ASSERT_FALSE(forbidden);
  // An HTTP error status is an answer, so the chain holds only the status text, without a "could
  // not connect to" in front.
  EXPECT_EQ(chain_text(forbidden.error()), "server returned 403 Forbidden");

  // A link without a scheme is no absolute address: never fetched on a guessed "http://".
  std::string no_scheme = server.url("/files/big.bin").substr(std::string("http://").size());
  auto bare = probe_url(no_scheme, clients->front(), cancel);
  ASSERT_FALSE(bare);
  // Only the outermost text is compared, and it quotes the link exactly as it was given, still
  // without a scheme.
  EXPECT_EQ(outer_text(bare.error()), "could not connect to " + no_scheme);

  // The URL is built while the server still runs, and after stop() nothing listens on that port,
  // so the connection is refused.
  std::string closed_url = server.url("/x");
  server.stop();
  auto refused = probe_url(closed_url, clients->front(), cancel);
  ASSERT_FALSE(refused);
  EXPECT_EQ(outer_text(refused.error()), "could not connect to " + closed_url);
  // Two links in the chain: the text naming the URL and the underlying cause. The cause's wording
  // is left unchecked, only its presence matters.
  EXPECT_EQ(refused.error().chain().size(), 2u);
}

// Servers whose answer never comes or cannot be read end the probe with a text that says so.
TEST(Probe, SilentOrUnreadableServersFailClearly) {
  FaultServer server;
  FaultRoute silent = test::generated_route(100);
  silent.silent = true;
  server.route("/silent", silent);
  FaultRoute huge = test::generated_route(100);
  // A single header line of 200,000 characters, meant to exceed what the client is willing to
  // buffer for one line.
  huge.headers = {{"X-Padding", std::string(200'000, 'a')}};
  server.route("/huge-header", huge);
  FaultRoute nul = test::generated_route(100);
  // The array keeps the NUL in the middle of the value. The escape ends before the "b", which is
  // no octal digit, so the name really is a, NUL, b.bin.
  static constexpr char kNulValue[] = "attachment; filename=\"a\0b.bin\"";
  // The length is passed explicitly because building a string from the pointer alone would stop at
  // the embedded NUL. The "- 1" drops only the literal's own terminator.
  nul.headers = {{"Content-Disposition", std::string(kNulValue, sizeof kNulValue - 1)}};
  server.route("/nul", nul);
  auto clients = build_http_clients(default_engine_options());
  ASSERT_TRUE(clients);
  HttpTiming timing;
  // Bounds the wait on the silent route, so that this case ends in a fraction of a second rather
  // than after the default timeout.
  timing.chunk_timeout = 200ms;
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/silent", "connection timed out"},
      {"/huge-header", "server sent a header line too long to read"},
      {"/nul", "server sent a NUL byte in a header"},
  };
  for (const auto& [path, cause] : cases) {
    SCOPED_TRACE(path);
    auto p = probe_url(server.url(path), clients->front(), CancellationToken(), timing);
    ASSERT_FALSE(p);
    // The whole chain is compared, outer text and cause joined by ": ", so a changed wording at
    // either level fails the test.
    EXPECT_EQ(chain_text(p.error()), fmt::format("could not connect to {}: {}", server.url(path), cause));
  }
}

// Redirects that lead nowhere are answers, not a failure to connect.
TEST(Probe, RedirectsThatLeadNowhereAreNoFailureToConnect) {
  FaultServer server;
  // The route redirects to itself, so only the client's own limit of 15 can end the probe.
  server.route("/loop", test::status_route(302, "/loop"));
  // A server must not be able to send the download to a local file: the redirect is refused and
  // the address is named in the error.
  server.route("/to-file", test::status_route(302, "file:///etc/hostname"));
  auto clients = build_http_clients(default_engine_options());
  ASSERT_TRUE(clients);
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"/loop", "Maximum (15) redirects followed"},
      {"/to-file", "redirect to a refused address: file:///etc/hostname"},
  };
  for (const auto& [path, cause] : cases) {
    SCOPED_TRACE(path);
    auto p = probe_url(server.url(path), clients->front(), CancellationToken());
    ASSERT_FALSE(p);
    // The outer text is "could not fetch", unlike the "could not connect to" of the test above,
    // because here the server did answer.
    EXPECT_EQ(chain_text(p.error()), fmt::format("could not fetch {}: {}", server.url(path), cause));
  }
}

// An international host name goes out in its ASCII form (here through a proxy on loopback, so no
// name is ever looked up).
TEST(Probe, InternationalHostName) {
  FaultServer proxy;
  // The route is a full URL because an HTTP proxy is sent the absolute address in the request
  // line, not just the path.
  proxy.route("http://xn--bcher-kva.localhost/buch.pdf", test::generated_route(100));
  EngineOptions o = default_engine_options();
  o.proxy = proxy.url("");
  auto clients = build_http_clients(o);
  ASSERT_TRUE(clients);
  // The literal is split because a hex escape takes as many hex digits as follow. Unsplit, the "c"
  // of "cher" would be read as part of \xBC.
  auto p = probe_url(
      "http://b\xC3\xBC"
      "cher.localhost/buch.pdf",
      clients->front(), CancellationToken());
  ASSERT_TRUE(p) << chain_text(p.error());
  EXPECT_EQ(p->size, 100u);
  EXPECT_EQ(p->file_name, "buch.pdf");
  ASSERT_EQ(proxy.requests().size(), 1u);
  // The Host header must carry the same ASCII form as the request line. The count of one above
  // shows that the probe needed a single request through the proxy.
  EXPECT_EQ(proxy.requests()[0].headers.at("host"), "xn--bcher-kva.localhost");
}

// Branches that record how they were called, for routing tests.
struct Recorder {
  // One entry per run, as "branch name url" with "-" for a missing name. Its length also numbers
  // the runs when site_errors is consulted.
  std::vector<std::string> calls;
  std::vector<std::string> site_errors;  // answers of the video-site runner, in order; "" = success
  // Pairs of input path and output path, one for each conversion asked for.
  std::vector<std::pair<fs::path, fs::path>> conversions;

  // Starts from the real branches, so what is not replaced here, such as the plain download, still
  // works for real. The lambdas capture this, so the Recorder must outlive the returned branches
  // and whatever is built from them.
  EngineBranches branches() {
    EngineBranches b = default_branches();
    auto record = [this](std::string what) {
      return [this, what](const std::optional<std::string>& name, const std::string& url, const fs::path& dir,
                          const EngineOptions&, const CancellationToken&,
                          JobStatusSender*) -> Result<fs::path> {
        calls.push_back(fmt::format("{} {} {}", what, name.value_or("-"), url));
        // The call was pushed just before, so run n looks at entry n - 1. With {"HTTP Error 503",
        // ""} the first run fails and the second succeeds. Runs past the end of the list succeed
        // too.
        if (what == "site" && calls.size() <= site_errors.size() && !site_errors[calls.size() - 1].empty()) {
          // The same text serves as cause and as context, so a test finds it whether it reads the
          // outermost message or the whole chain.
          return fail(Error(site_errors[calls.size() - 1]).context(site_errors[calls.size() - 1]));
        }
        // The returned path is only a token that names the branch. No file is created there.
        return dir / what;
      };
    };
    b.torrent = record("torrent");
    b.hls = record("hls");
    b.video_site = record("site");
    b.is_video_site = [](const std::string& u) { return u.find("video.example") != std::string::npos; };
    b.convert_to_mp4 = [this](const FfmpegFile& v, const FfmpegFile& out, const std::optional<FfmpegFile>&,
                              const CancellationToken*) -> Status {
      // Paths are recorded for the assertions, but the output is written through the descriptor it
      // was handed, just as a real conversion must fill the file already opened for it.
      conversions.emplace_back(v.path, out.path);
      return write_all(out.fd, "mp4");
    };
    return b;
  }
};

// Cuts the retry and backoff waits to one or two milliseconds, so that tests which run into them
// stay quick. Status updates come every 20 ms.
HttpTiming fast() {
  HttpTiming t;
  t.site_retry_step = 1ms;
  t.backoff_base = 1ms;
  t.backoff_cap = 2ms;
  t.progress_interval = 20ms;
  return t;
}

// Checks which branch gets a link and how much network that decision costs. Links on port 9 are
// expected to be routed by their text alone, so nothing needs to listen there.
TEST(Dispatcher, Routing) {
  FaultServer server;
  server.route("/v/live.M3U8", test::body_route("#EXTM3U"));
  FaultRoute typed = test::body_route("#EXTM3U");
  typed.content_type = "application/vnd.apple.mpegurl";
  server.route("/list", typed);
  test::TempDir dir;
  struct Case {
    // The link exactly as typed. The blanks around the magnet link and the odd upper case are part
    // of the case, and the branch must be handed them unchanged.
    std::string url;
    bool force_site;
    std::string call;
    std::size_t requests;  // probes the server saw
  };
  // Magnet and .torrent links are recognised first, even with force_site set. An .m3u8 path needs
  // no probe. "/list?f=a.m3u8" does, since an extension in the query does not count and only the
  // content type reveals HLS.
  const std::vector<Case> cases = {
      {"magnet:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567", true, "torrent", 0},
      {"http://127.0.0.1:9/x.torrent", false, "torrent", 0},
      {" MAGNET:?xt=urn:btih:0123456789abcdef0123456789abcdef01234567 ", false, "torrent", 0},
      {"HTTP://127.0.0.1:9/x.Torrent#top", false, "torrent", 0},
      {"http://127.0.0.1:9/page", true, "site", 0},
      {"https://www.video.example/watch?v=1", false, "site", 0},
      {server.url("/v/live.M3U8") + "?token=1", false, "hls", 0},
      {server.url("/list") + "?f=a.m3u8", false, "hls", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Recorder rec;
    auto fn = make_smart_download(rec.branches(), fast());
    EngineOptions o = default_engine_options();
    o.force_site = c.force_site;
    // The server is shared by the cases, so only the difference in its request count belongs to
    // the current one.
    std::size_t before = server.requests().size();
    auto r = fn(std::nullopt, c.url, dir.path(), o, CancellationToken(), nullptr);
    ASSERT_TRUE(r) << chain_text(r.error());
    ASSERT_EQ(rec.calls.size(), 1u);
    EXPECT_EQ(rec.calls[0], fmt::format("{} - {}", c.call, c.url)) << "the branch gets the link as given";
    EXPECT_EQ(server.requests().size() - before, c.requests);
  }
}

// Errors that look temporary, 429 and 503, are run again up to three runs in total, while
// "unsupported url" is final after one. The last part checks that cancelling cuts a wait short.
TEST(Dispatcher, VideoSiteRetries) {
  test::TempDir dir;
  struct Case {
    // One scripted answer for each run, in the format of Recorder::site_errors.
    std::vector<std::string> errors;
    std::size_t runs;
    bool ok;
  };
  const std::vector<Case> cases = {
      {{"HTTP Error 429: Too Many Requests", "HTTP Error 429: Too Many Requests",
        "HTTP Error 429: Too Many Requests"},
       3,
       false},
      {{"HTTP Error 503", ""}, 2, true},
      {{"unsupported url"}, 1, false},
  };
  for (const auto& c : cases) {
    Recorder rec;
    rec.site_errors = c.errors;
    EngineOptions o = default_engine_options();
    o.force_site = true;
    auto r = make_smart_download(rec.branches(), fast())(std::nullopt, "http://127.0.0.1:9/p", dir.path(), o,
                                                         CancellationToken(), nullptr);
    EXPECT_EQ(rec.calls.size(), c.runs);
    EXPECT_EQ(r.has_value(), c.ok);
    if (!c.ok) {
      // The error reported is that of the last run made, hence index runs - 1.
      EXPECT_EQ(outer_text(r.error()), c.errors[c.runs - 1]);
    }
  }
  // A pause during the wait between runs ends the job at once.
  Recorder rec;
  rec.site_errors = {"HTTP Error 429", "HTTP Error 429", "HTTP Error 429"};
  HttpTiming slow = fast();
  // With an hour between runs, the test can only finish in reasonable time if the cancellation
  // interrupts the wait itself.
  slow.site_retry_step = std::chrono::hours(1);
  CancellationToken cancel;
  std::thread pauser([&] {
    std::this_thread::sleep_for(50ms);
    cancel.cancel();
  });
  EngineOptions o = default_engine_options();
  o.force_site = true;
  auto r = make_smart_download(rec.branches(), slow)(std::nullopt, "http://127.0.0.1:9/p", dir.path(), o,
                                                     cancel, nullptr);
  // Joined before the assertions: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable terminates the program.
  pauser.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_cancelled_error(r.error()));
  // A single call proves that no second run was started after the cancellation.
  EXPECT_EQ(rec.calls.size(), 1u);
}

// Takes the MPEG-TS path with a replaced converter, so the names, the work folder and the fate of
// the .ts are tested without ffmpeg.
TEST(Dispatcher, MpegTsIsFetchedAsTsThenConverted) {
  FaultServer server;
  FaultRoute ts = test::generated_route(200'000);
  ts.content_type = "video/mp2t";
  // The path has no extension, so the content type alone makes this a transport stream. It also
  // gives "stream" as the base name when the user chose none.
  server.route("/stream", ts);
  struct Case {
    std::optional<std::string> name;
    // The options convert_to_mp4 and keep_ts, and whether another file already holds the MP4's
    // name before the start.
    bool convert, keep_ts, mp4_taken;
    std::string result;
    bool ts_left;
  };
  // A taken "clip.mp4" moves the result on to "clip (1).mp4". With conversion off, a chosen
  // "clip.mp4" becomes "clip.ts", because the bytes are still a transport stream.
  const std::vector<Case> cases = {
      {"clip.mp4", true, false, false, "clip.mp4", false},
      {"clip.mp4", true, false, true, "clip (1).mp4", false},
      {"clip.mp4", true, true, false, "clip.mp4", true},
      {"clip.mp4", false, false, false, "clip.ts", true},
      {std::nullopt, true, false, false, "stream.mp4", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.result);
    test::TempDir dir;
    if (c.mp4_taken) {
      ASSERT_TRUE(write_file_atomic(dir.path() / "clip.mp4", "other"));
    }
    Recorder rec;
    EngineOptions o = default_engine_options();
    o.convert_to_mp4 = c.convert;
    o.keep_ts = c.keep_ts;
    auto [tx, rx] = make_job_status_channel();
    auto r = make_smart_download(rec.branches(), fast())(c.name, server.url("/stream"), dir.path(), o,
                                                         CancellationToken(), &tx);
    ASSERT_TRUE(r) << chain_text(r.error());
    EXPECT_EQ(r->filename().string(), c.result);
    std::string ts_name = c.name ? "clip.ts" : "stream.ts";
    EXPECT_EQ(fs::exists(dir.path() / ts_name), c.ts_left);
    if (c.convert) {
      ASSERT_EQ(rec.conversions.size(), 1u);
      // The work folder is named after the first choice of MP4 name. In the case that ends as
      // "clip (1).mp4" it is still "clip.mp4.kolvwork".
      const fs::path work = dir.path() / (c.name ? "clip.mp4.kolvwork" : "stream.mp4.kolvwork");
      EXPECT_EQ(rec.conversions[0].first, work / ts_name) << "fetched beside the target";
      EXPECT_FALSE(fs::exists(rec.conversions[0].first.parent_path()))
          << "the work folder goes once the MP4 is whole";
    }
    // Done must be the last stage seen on both paths, with a conversion and without one.
    EXPECT_EQ(rx.borrow().stage, JobStage::Done);
  }
}

// Two .ts links of one name, fetched at once by two downloads: each has its own work folder and
// converts its own stream.
TEST(Dispatcher, TwoTsLinksOfOneNameAtOnceEachConvertTheirOwn) {
  FaultServer server;
  for (const char* p : {"/a/video.ts", "/b/video.ts"}) {
    // p[1] is the letter after the slash, so one body is 300,000 times "a" and the other "b". One
    // byte is then enough to tell whose stream was converted.
    FaultRoute ts = test::body_route(std::string(300'000, p[1]));
    ts.content_type = "video/mp2t";
    ts.pace = 256 * 1024;
    server.route(p, ts);
  }
  test::TempDir dir;
  // The converter runs on both download threads, so the map it fills needs a lock.
  std::mutex m;
  std::map<fs::path, std::string> converted_from;  // output -> the stream's bytes at conversion
  EngineBranches b = default_branches();
  b.convert_to_mp4 = [&](const FfmpegFile& v, const FfmpegFile& out, const std::optional<FfmpegFile>&,
                         const CancellationToken*) -> Status {
    // The pause before reading gives the other download time to disturb this one's folder if the
    // two were sharing it.
    std::this_thread::sleep_for(100ms);
    auto stream = read_file(v.path);  // gone when another download took the folder
    if (!stream || stream->empty()) return fail(fmt::format("no stream at {}", v.path.string()));
    std::lock_guard g(m);
    converted_from[out.path] = *stream;
    return write_all(out.fd, "mp4 of " + stream->substr(0, 1));
  };
  auto fn = make_smart_download(b, fast());
  // The results are set inside the threads and read only after both joins, so they need no lock of
  // their own.
  std::optional<Result<fs::path>> ra, rb;
  {
    std::thread ta([&] {
      EngineOptions o = default_engine_options();
      // Each download gets a record of its own, as two separate downloads would, so neither knows
      // the other's entries.
      o.owned = OwnedFiles::transient();
      ra = fn(std::nullopt, server.url("/a/video.ts"), dir.path(), o, CancellationToken(), nullptr);
    });
    std::thread tb([&] {
      EngineOptions o = default_engine_options();
      o.owned = OwnedFiles::transient();
      rb = fn(std::nullopt, server.url("/b/video.ts"), dir.path(), o, CancellationToken(), nullptr);
    });
    ta.join();
    tb.join();
  }
  ASSERT_TRUE(*ra) << chain_text(ra->error());
  ASSERT_TRUE(*rb) << chain_text(rb->error());
  EXPECT_NE(**ra, **rb);
  EXPECT_EQ(*read_file(**ra), "mp4 of a");
  EXPECT_EQ(*read_file(**rb), "mp4 of b");
  for (const auto& [out, bytes] : converted_from) {
    // Each stream must be whole and of one letter. A mixture would mean that both downloads wrote
    // to the same file.
    EXPECT_TRUE(bytes == std::string(300'000, 'a') || bytes == std::string(300'000, 'b')) << out;
  }
  // The map is keyed by output path, so two conversions into the same file would leave just one
  // entry.
  EXPECT_EQ(converted_from.size(), 2u) << "each in a work folder of its own";
  for (const auto& e : fs::directory_iterator(dir.path())) EXPECT_NE(e.path().extension(), ".kolvwork") << e.path();
}

// Whatever stands at a .ts download's names (its work folder's, its MP4's) is someone else's: it
// stays as it was through a failed run, a resume after a restart, the finish and both removals.
TEST(Dispatcher, TsLinkLeavesEntriesNotItsOwnAsTheyWere) {
  // Tries each kind of foreign entry once at the work folder's name and once at the MP4's name,
  // with a fresh server and folder each time.
  for (const char* at_name : {"clip.mp4.kolvwork", "clip.mp4"}) {
    for (const auto& kind : test::foreign_entries()) {
      SCOPED_TRACE(fmt::format("{} at {}", kind.what, at_name));
      FaultServer server;
      FaultRoute ts = test::body_route(std::string(100'000, 's'));
      ts.content_type = "video/mp2t";
      server.route("/clip.ts", ts);
      test::TempDir tmp;
      const fs::path out = tmp.path() / "out";
      // A place beyond the download folder for entries that refer to something elsewhere, so
      // intact() can look at both ends.
      const fs::path outside = tmp.path() / "outside";
      fs::create_directories(out);
      fs::create_directories(outside);
      const fs::path at = out / at_name;
      kind.make(at, outside);
      // The record lies in a file, so that a new OwnedFiles opened on it under the same number 5
      // finds what the earlier run made, as after a restart.
      const fs::path db = tmp.path() / "made.db";
      // Captured by reference: clearing it later lets the same download function succeed on its
      // second run.
      bool fail_conversion = true;
      EngineBranches b = default_branches();
      b.convert_to_mp4 = [&](const FfmpegFile& v, const FfmpegFile& o, const std::optional<FfmpegFile>&,
                             const CancellationToken*) -> Status {
        if (fail_conversion) return fail("MP4 conversion failed");
        return write_all(o.fd, "mp4 of " + *read_file(v.path));
      };
      auto fn = make_smart_download(b, fast());
      EngineOptions o = default_engine_options();
      o.owned = std::make_shared<OwnedFiles>(*MadeStore::open(db), 5);
      ASSERT_FALSE(fn(std::nullopt, server.url("/clip.ts"), out, o, CancellationToken(), nullptr));
      EXPECT_TRUE(kind.intact(at, outside)) << "after the failure";
      // Counted after the failed run, so the later checks see only what each further run asks for.
      const std::size_t asked = server.requests_for("/clip.ts").size();
      fail_conversion = false;
      o.owned = std::make_shared<OwnedFiles>(*MadeStore::open(db), 5);  // the program started again
      auto r = fn(std::nullopt, server.url("/clip.ts"), out, o, CancellationToken(), nullptr);
      ASSERT_TRUE(r) << chain_text(r.error());
      EXPECT_EQ(*read_file(*r), "mp4 of " + std::string(100'000, 's'));
      EXPECT_EQ(server.requests_for("/clip.ts").size(), asked + 1) << "the probe alone: the stream was kept";
      EXPECT_TRUE(kind.intact(at, outside)) << "after the finish";

      // Ended at the final move: the next run ends with the same file.
      o.owned = std::make_shared<OwnedFiles>(*MadeStore::open(db), 5);
      auto again = fn(std::nullopt, server.url("/clip.ts"), out, o, CancellationToken(), nullptr);
      ASSERT_TRUE(again) << chain_text(again.error());
      // The same path must come back. A second finish would otherwise show up as another numbered
      // copy of the MP4.
      EXPECT_EQ(*again, *r);
      EXPECT_EQ(server.requests_for("/clip.ts").size(), asked + 2) << "the probe alone";

      (void)o.owned->remove_all(false);
      // With false the finished file is spared and only the rest may go. The call with true below
      // removes the result as well.
      EXPECT_TRUE(fs::exists(*r));
      (void)o.owned->remove_all(true);
      EXPECT_FALSE(fs::exists(*r));
      EXPECT_TRUE(kind.intact(at, outside)) << "after the removals";
    }
  }
}

// A .ts the user asked to keep that cannot move out fails the download, and the work folder keeps it.
TEST(Dispatcher, AKeptTsThatCannotMoveFailsTheDownloadAndStays) {
  FaultServer server;
  FaultRoute ts = test::body_route(std::string(100'000, 's'));
  ts.content_type = "video/mp2t";
  server.route("/clip.ts", ts);
  test::TempDir tmp;
  const fs::path out = tmp.path() / "out";
  // Where the .ts lies until the move, and where it must still lie after the move has failed.
  const fs::path kept = out / "clip.mp4.kolvwork" / "clip.ts";
  // An immutable file cannot be renamed, by root either.
  auto immutable = [](const fs::path& file, bool on) {
    // Reading and setting inode flags works through a descriptor opened for reading, so no write
    // access to the content is needed.
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    int flags = 0;
    (void)::ioctl(fd, FS_IOC_GETFLAGS, &flags);
    // The current flags are read first and only the immutable bit is changed, so other attributes
    // of the file survive.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    // Setting this flag takes the CAP_LINUX_IMMUTABLE capability and a file system that supports
    // it. Without either the expectation fails here.
    EXPECT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
    ::close(fd);
  };
  EngineBranches b = default_branches();
  b.convert_to_mp4 = [&](const FfmpegFile& v, const FfmpegFile& o, const std::optional<FfmpegFile>&,
                         const CancellationToken*) -> Status {
    // Conversion is the right moment: the stream has been fetched completely, and the move out of
    // the work folder has yet to come.
    immutable(v.path, true);
    return write_all(o.fd, "mp4");
  };
  EngineOptions o = default_engine_options();
  o.keep_ts = true;
  o.owned = OwnedFiles::transient();
  auto r = make_smart_download(b, fast())(std::nullopt, server.url("/clip.ts"), out, o, CancellationToken(), nullptr);
  // Cleared before the assertions, since a failed ASSERT leaves the test at once and an immutable
  // file can be neither renamed nor deleted.
  immutable(kept, false);
  ASSERT_FALSE(r) << "Completed without the .ts the user asked to keep: " << r->string();
  EXPECT_EQ(read_file(kept).value_or(""), std::string(100'000, 's'));
  // A partial or copied .ts under the final name would wrongly suggest that the move had worked.
  EXPECT_FALSE(fs::exists(out / "clip.ts"));
}

// A chosen name is the user's text: the converted file stays in the target folder like the .ts.
TEST(Dispatcher, MpegTsConversionStaysInTheTargetFolder) {
  FaultServer server;
  FaultRoute ts = test::generated_route(1000);
  ts.content_type = "video/mp2t";
  server.route("/stream", ts);
  test::TempDir dir;
  // One level below the temporary folder, so that "../up.mp4" taken literally would land in dir,
  // where the last check looks for it.
  const fs::path target = dir.path() / "dl";
  Recorder rec;
  auto r = make_smart_download(rec.branches(), fast())(std::string("../up.mp4"), server.url("/stream"), target,
                                                       default_engine_options(), CancellationToken(), nullptr);
  ASSERT_TRUE(r) << chain_text(r.error());
  EXPECT_EQ(*r, target / "up.mp4") << "inside, under its words, never a hidden file";
  ASSERT_EQ(rec.conversions.size(), 1u);
  // Two levels up from the input: the stream lies in the work folder, and that folder must stand
  // directly in the target.
  EXPECT_EQ(rec.conversions[0].first.parent_path().parent_path(), target);
  EXPECT_FALSE(fs::exists(dir.path() / "up.mp4"));
}

// A .ts link converted by the real ffmpeg, reading at the stream's own pace so that the pause
// lands while it writes: the job ends paused with no MP4 under the final name, and the next run
// converts the stream the first one left and finishes under that very name.
TEST(Dispatcher, PauseDuringTheConversionOfATsLinkLeavesNoPartialMp4) {
  test::TempDir dir;
  const fs::path src = dir.path() / "src.ts";
  // Six seconds of test picture and tone. Together with -re below, this makes the conversion last
  // about as long, which leaves ample time for the pause to land.
  ASSERT_TRUE(test::run_program({"ffmpeg",    "-v",      "error",   "-y",
                                 "-f",        "lavfi",   "-i",      "testsrc=duration=6:size=160x120:rate=10",
                                 "-f",        "lavfi",   "-i",      "sine=duration=6",
                                 "-c:v",      "libx264", "-preset", "ultrafast",
                                 "-c:a",      "aac",     "-f",      "mpegts",
                                 src.string()}));
  FaultServer server;
  FaultRoute ts = test::body_route(*read_file(src));
  ts.content_type = "video/mp2t";
  server.route("/media/talk.ts", ts);
  const fs::path slow = dir.path() / "slow-ffmpeg";
  // The -re option makes ffmpeg read its input at playback speed. With exec the shell is replaced
  // by ffmpeg, so stopping the started process stops ffmpeg itself.
  ASSERT_TRUE(write_file_atomic(slow, "#!/bin/sh\nexec ffmpeg -re \"$@\"\n"));
  fs::permissions(slow, fs::perms::owner_all);
  const fs::path out = dir.path() / "out";
  const fs::path work = out / "talk.mp4.kolvwork";
  EngineOptions options = default_engine_options();
  options.owned = OwnedFiles::transient();  // the download's record, from run to run
  std::optional<Result<fs::path>> first;
  {
    // The block limits the slow converter to the first run.
    test::ScopedEnv env;
    env.set("KOLV_FFMPEG", slow.string());
    CancellationToken cancel;
    std::thread runner([&] {
      first = smart_download(std::nullopt, server.url("/media/talk.ts"), out, options, cancel, nullptr);
    });
    // Waits until the converted file appears in the work folder. The final name is watched too, so
    // a conversion that slipped past ends the wait early instead of using up the 60 seconds.
    bool writing = test::eventually(
        [&] { return fs::exists(work / kConvertedName) || fs::exists(out / "talk.mp4"); }, 60s);
    // Cancel and join come before the ASSERT, because leaving the test with the runner still
    // joinable would terminate the program.
    cancel.cancel();
    runner.join();
    ASSERT_TRUE(writing);
  }
  ASSERT_FALSE(*first) << "the pause must stop the conversion";
  EXPECT_TRUE(is_cancelled_error(first->error()));
  EXPECT_FALSE(fs::exists(out / "talk.mp4")) << "no part of an MP4 under the final name";
  EXPECT_FALSE(fs::exists(work / kConvertedName)) << "the stopped conversion's file goes";

  // Taken after the paused run, so the check below counts the second run's requests alone.
  const std::size_t asked = server.requests_for("/media/talk.ts").size();
  auto second = smart_download(std::nullopt, server.url("/media/talk.ts"), out, options,
                               CancellationToken(), nullptr);
  ASSERT_TRUE(second) << chain_text(second.error());
  EXPECT_EQ(*second, out / "talk.mp4") << "the next run gets the same name";
  // Nearly the full six seconds shows that the MP4 was made anew from the whole stream and not
  // continued from a part.
  EXPECT_NEAR(test::probe_media(*second).duration, 6.0, 0.5);
  EXPECT_EQ(server.requests_for("/media/talk.ts").size(), asked + 1)
      << "the probe alone: the stream was kept";
  EXPECT_FALSE(fs::exists(work));
  EXPECT_FALSE(fs::exists(out / "talk.ts"));
  EXPECT_FALSE(fs::exists(out / "talk (1).mp4"));
}

// A transport stream of `seconds` made by the real ffmpeg, served as "/media/talk.ts". With
// `on_fetch`, that runs as the stream is asked for after the probe.
void serve_talk(FaultServer& server, const fs::path& dir, int seconds, std::function<void()> on_fetch = {}) {
  const fs::path src = dir / "talk-src.ts";
  ASSERT_TRUE(test::run_program({"ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i",
                                 fmt::format("testsrc=duration={}:size=160x120:rate=10", seconds), "-f", "lavfi",
                                 "-i", fmt::format("sine=duration={}", seconds), "-c:v", "libx264", "-preset",
                                 "ultrafast", "-c:a", "aac", "-f", "mpegts", src.string()}));
  FaultRoute ts = test::body_route(*read_file(src));
  ts.content_type = "video/mp2t";
  if (on_fetch) {
    // The counter sits behind a shared_ptr because std::function needs a copyable callable, which
    // an atomic member would prevent, and because copies must count together.
    ts.body_fn = [bytes = ts.body, on_fetch, asked = std::make_shared<std::atomic<int>>(0)] {
      // fetch_add returns the count before this call: 0 for the probe, 1 for the fetch of the
      // stream. The hook therefore runs exactly once, and later runs of the download do not repeat
      // it.
      if (asked->fetch_add(1) == 1) on_fetch();
      return bytes;
    };
  }
  server.route("/media/talk.ts", ts);
}

using test::tree_of;

// A .ts link's work folder replaced by a link to the user's folder, or a link put at the converted
// file's name (at the moment `when`): the stream and ffmpeg read and write only the files the
// download made, and nothing of the user's is written, deleted or added.
enum class When { Fetch, Ffmpeg };
// Runs the download with the swap happening at the given moment. The first run may end either way,
// and a failed one is followed by a second run without the altered ffmpeg. In both cases the
// user's folder must match its snapshot and the MP4 must come from the download's own stream.
void ts_link_swapped_in(When when, bool whole_folder) {
  test::TempDir dir;
  const fs::path out = dir.path() / "out";
  const fs::path work = out / "talk.mp4.kolvwork";
  // The user's folder, holding a stream of its own under the download's names.
  const fs::path mine = dir.path() / "mine";
  fs::create_directories(mine);
  ASSERT_TRUE(test::make_hls(dir.path() / "other", 1, {}));
  // A real transport stream under the same name, so a download that followed the link would find
  // something it could convert. The length check at the end would then give it away.
  ASSERT_TRUE(write_file_atomic(mine / "talk.ts", *read_file(dir.path() / "other" / "seg000.ts")));
  ASSERT_TRUE(write_file_atomic(mine / "precious.bin", "the user's precious bytes"));
  ASSERT_TRUE(write_file_atomic(mine / kConvertedName, "the user's mp4"));
  const auto before = tree_of(mine);
  // The folder swap first tests for an existing link, so a repeated run of the command changes
  // nothing. The link swap uses -f to replace a file already there and -n so that an existing link
  // is replaced rather than followed. Doubled braces are fmt's escape for the shell's own.
  const std::string act =
      whole_folder ? fmt::format("[ -L '{0}' ] || {{ mv '{0}' '{1}' && ln -s '{2}' '{0}'; }}", work.string(),
                                 (dir.path() / "moved away").string(), mine.string())
                   : fmt::format("ln -sfn '{}' '{}'", (mine / "precious.bin").string(),
                                 (work / kConvertedName).string());
  FaultServer server;
  // Both arms are spelled as std::function because the conditional needs one common type. The
  // lambda refers to act, which lives until the function ends, well past the fetch.
  serve_talk(server, dir.path(), 2, when == When::Fetch ? std::function<void()>([&] {
                                       EXPECT_EQ(std::system(act.c_str()), 0);
                                     })
                                                          : std::function<void()>());
  const fs::path script = dir.path() / "ffmpeg-doing";
  // The swap runs before ffmpeg starts, when its arguments are already fixed. Only a converter
  // that does not depend on the paths still meaning the same files passes.
  ASSERT_TRUE(write_file_atomic(script, "#!/bin/sh\n" + act + "\nexec ffmpeg \"$@\"\n", 0755));
  EngineOptions options = default_engine_options();
  options.owned = OwnedFiles::transient();
  std::optional<Result<fs::path>> r;
  {
    test::ScopedEnv env;
    if (when == When::Ffmpeg) env.set("KOLV_FFMPEG", script.string());
    r = smart_download(std::nullopt, server.url("/media/talk.ts"), out, options, CancellationToken(),
                       nullptr);
  }
  // Guards against an empty test: had the command not taken effect, the checks on the user's
  // folder would pass for no reason.
  EXPECT_TRUE(fs::is_symlink(whole_folder ? work : work / kConvertedName)) << "the swap happened";
  EXPECT_EQ(tree_of(mine), before) << "the user's folder is as it was";
  // An MP4 that no longer stands at its name is not taken: the next run converts again.
  if (!*r)
    r = smart_download(std::nullopt, server.url("/media/talk.ts"), out, options, CancellationToken(),
                       nullptr);
  ASSERT_TRUE(*r) << chain_text(r->error());
  EXPECT_EQ(**r, out / "talk.mp4");
  // The served stream lasts two seconds, so the duration tells whose stream was converted.
  EXPECT_NEAR(test::probe_media(**r).duration, 2.0, 0.5) << "the download's own stream";
  EXPECT_EQ(tree_of(mine), before);
}

// The shared table of moments, for a .ts link: its work folder in the download folder, the stream
// fetched into it and ffmpeg's MP4 beside it, the MP4 moved out to the final name.
TEST(Dispatcher, EveryMomentOfTheSharedTableForATsLink) {
  using test::Moment;
  const std::string work_name = "talk.mp4.kolvwork";
  test::TempDir shared;
  // One server and one generated stream serve the whole table, since making the stream with ffmpeg
  // is the slow part. Each entry still works in a folder of its own.
  FaultServer server;
  serve_talk(server, shared.path(), 2);
  auto options = [](std::shared_ptr<OwnedFiles> owned) {
    EngineOptions o = default_engine_options();
    o.owned = std::move(owned);
    return o;
  };
  auto run = [&](const fs::path& out, const EngineOptions& o) {
    return smart_download(std::nullopt, server.url("/media/talk.ts"), out, o, CancellationToken(), nullptr);
  };
  test::run_moments(".ts link", {
    test::runs(Moment::FolderSwappedForLink, [&] {
      for (When when : {When::Fetch, When::Ffmpeg}) {
        SCOPED_TRACE(when == When::Fetch ? "as the stream is fetched" : "as ffmpeg starts");
        ts_link_swapped_in(when, true);
      }
    }),
    test::runs(Moment::LinkInsideWorkFolder, [&] {
      SCOPED_TRACE("at the converted file's name as ffmpeg starts");
      ts_link_swapped_in(When::Ffmpeg, false);
    }),
    // At a name of its own, and at ffmpeg's MP4's, which the download writes in its work folder: it
    // may fail for want of that name, never delete theirs.
    test::runs(Moment::OtherDownloadInsideWorkFolder, [&] {
      for (const std::string name : {"theirs.bin", kConvertedName}) {
        SCOPED_TRACE(name);
        test::TempDir dir;
        const fs::path out = dir.path() / "out";
        // Both records use the same store under different numbers, 1 and 2, which makes them two
        // separate downloads that can see each other's claims.
        auto store = MadeStore::in_memory();
        const EngineOptions o = options(std::make_shared<OwnedFiles>(store, 1));
        OwnedFiles other(store, 2);
        fs::path theirs;
        // Fires once the work folder exists, and puts the other download's file into it while this
        // download is still at work.
        test::at_moment("made", work_name, [&](int, const std::string&) {
          auto made = test::make_file_at(other, out / work_name, numbered_names(name), "final", EntryUse::Result);
          ASSERT_TRUE(made) << chain_text(made.error());
          ASSERT_TRUE(write_all(made->fd.get(), "the other download's"));
          theirs = made->path;
        });
        auto r = run(out, o);
        // The hook captures locals of this iteration by reference, so it has to go before they do.
        test_hooks::at = nullptr;
        // An empty path means that the hook never fired and nothing was tested.
        ASSERT_FALSE(theirs.empty());
        EXPECT_EQ(test::read_or_missing(theirs), "the other download's");
        // An unrelated name must not hinder the download. The folder then stays, but holding only
        // the other's file. For the converted file's own name, failure is accepted as well.
        if (name == "theirs.bin") {
          ASSERT_TRUE(r) << chain_text(r.error());
          EXPECT_EQ(test::names_in(out / work_name), std::vector<std::string>{"theirs.bin"})
              << "the download's own working files stayed";
        }
        if (r) {
          EXPECT_NEAR(test::probe_media(*r).duration, 2.0, 0.5);
        }
        (void)o.owned->remove_all(true);
        if (r) {
          EXPECT_FALSE(fs::exists(*r));
        }
        // Checked again after remove_all(true) on the first record: even a full removal reaches
        // only what that download made.
        EXPECT_EQ(test::read_or_missing(theirs), "the other download's");
      }
    }),
    test::runs(Moment::SwappedDuringMove, [&] {
      for (const auto& f : test::foreign_entries()) {
        SCOPED_TRACE(f.what);
        test::TempDir dir;
        const fs::path out = dir.path() / "out", outside = dir.path() / "outside";
        fs::create_directories(outside);
        // Just before the MP4 is moved out, it is renamed to "aside" and a foreign entry takes its
        // name. The move must notice that this is no longer the file it made.
        test::at_moment("move", kConvertedName, [&](int dir_fd, const std::string& name) {
          test::swap_in(dir_fd, name, "aside", f, outside);
        });
        auto r = run(out, options(OwnedFiles::transient()));
        test_hooks::at = nullptr;
        EXPECT_FALSE(r) << "Completed with what was swapped in: " << r->string();
        EXPECT_TRUE(f.intact(out / work_name / kConvertedName, outside));
        // symlink_status looks at the name itself. Plain exists() follows links and would miss a
        // dangling one at the final name.
        EXPECT_FALSE(fs::exists(fs::symlink_status(out / "talk.mp4")));
        EXPECT_NEAR(test::probe_media(out / work_name / "aside").duration, 2.0, 0.5)
            << "ffmpeg's MP4 was changed";
      }
    }),
    test::runs(Moment::SwappedDuringDelete, [&] {
      for (const auto& f : test::foreign_entries()) {
        SCOPED_TRACE(f.what);
        test::TempDir dir;
        const fs::path out = dir.path() / "out", outside = dir.path() / "outside";
        fs::create_directories(outside);
        // The work folder, as it goes after the finish.
        test::at_moment("remove", work_name, [&](int dir_fd, const std::string& name) {
          test::swap_in(dir_fd, name, "aside", f, outside);
        });
        auto r = run(out, options(OwnedFiles::transient()));
        test_hooks::at = nullptr;
        // By this moment the MP4 already has its final name, so trouble with removing the folder
        // must not turn the download into a failure.
        ASSERT_TRUE(r) << chain_text(r.error());
        EXPECT_NEAR(test::probe_media(*r).duration, 2.0, 0.5);
        EXPECT_TRUE(f.intact(out / work_name, outside));
        // The download's real work folder, renamed by the swap, stays behind: under a name the
        // download did not give it, it is not deleted.
        EXPECT_TRUE(fs::is_directory(out / "aside"));
        EXPECT_EQ(test::names_in(out), (std::vector<std::string>{"aside", "talk.mp4", work_name}))
            << "left under a private name";
      }
    }),
    test::runs(Moment::KilledAfterCreate, [&] {
      test::TempDir dir;
      const fs::path out = dir.path() / "out", db = dir.path() / "made.db";
      // The run is cut off just after the work folder was created. The record lies in a file, so
      // the next OwnedFiles can learn of that folder.
      EXPECT_TRUE(test::killed_at("made", work_name, [&] {
        (void)run(out, options(std::make_shared<OwnedFiles>(*MadeStore::open(db), 6)));
      }));
      const EngineOptions o =
          options(std::make_shared<OwnedFiles>(*MadeStore::open(db), 6));  // started again
      EXPECT_TRUE(o.owned->settle());
      // After settling, the download folder must hold nothing the record does not know, since an
      // unknown leftover could never be cleaned up.
      EXPECT_EQ(test::not_recorded(out, *o.owned), std::vector<std::string>{});
      auto r = run(out, o);
      ASSERT_TRUE(r) << chain_text(r.error());
      EXPECT_EQ(*r, out / "talk.mp4");
      EXPECT_EQ(test::names_in(out), std::vector<std::string>{"talk.mp4"});
    }),
    test::runs(Moment::KilledDuringRemoval, [&] {
      test::TempDir dir;
      const fs::path out = dir.path() / "out", db = dir.path() / "made.db";
      {
        EngineOptions o = options(std::make_shared<OwnedFiles>(*MadeStore::open(db), 6));
        // With the .ts kept beside the MP4 there is more than one result to delete, so a kill can
        // strike while the removal is only partly done.
        o.keep_ts = true;  // two results
        auto r = run(out, o);
        ASSERT_TRUE(r) << chain_text(r.error());
      }
      EXPECT_TRUE(
          test::killed_at("hidden", "", [&] { (void)OwnedFiles(*MadeStore::open(db), 6).remove_all(true); }));
      OwnedFiles owned(*MadeStore::open(db), 6);  // the program started again
      EXPECT_TRUE(owned.settle());
      (void)owned.remove_all(true);
      EXPECT_EQ(test::names_in(out), std::vector<std::string>{}) << "the removal was not finished";
      // The record must be empty as well as the folder, or a later removal would still look for
      // files that are gone.
      EXPECT_TRUE(owned.entries().value().empty());
    }),
  });
}

// The program killed right after the MP4 took its name: the next run ends with that file and
// clears the work folder (the stream fetched into it included) as the killed run would have.
TEST(Dispatcher, KilledRightAfterATsLinksFinalMoveTheNextRunEndsWithItsFileAndNoWorkFolder) {
  // Thrown from the hook to leave smart_download at a chosen point. Unlike a real kill it unwinds
  // the stack, so destructors on the way out still run.
  struct Killed {};
  test::TempDir dir;
  FaultServer server;
  serve_talk(server, dir.path(), 2);
  const fs::path out = dir.path() / "out";
  const fs::path db = dir.path() / "made.db";
  EngineOptions o = default_engine_options();
  o.owned = std::make_shared<OwnedFiles>(*MadeStore::open(db), 6);
  // The name is checked too, since the hook is also called for other entries. Only the MP4
  // reaching its final name ends the run.
  test_hooks::at = [](const char* moment, int, const std::string& name) {
    if (std::string_view(moment) == "moved" && name == "talk.mp4") throw Killed{};
  };
  EXPECT_THROW((void)smart_download(std::nullopt, server.url("/media/talk.ts"), out, o, CancellationToken(), nullptr),
               Killed);
  test_hooks::at = nullptr;
  ASSERT_TRUE(fs::exists(out / "talk.mp4"));
  // Shows that the run really ended between the move and the clean-up. Otherwise the next run
  // would have nothing to clear.
  ASSERT_TRUE(fs::exists(out / "talk.mp4.kolvwork" / "talk.ts"));
  const std::string bytes = *read_file(out / "talk.mp4");

  o.owned = std::make_shared<OwnedFiles>(*MadeStore::open(db), 6);  // the program started again
  EXPECT_TRUE(o.owned->settle());                                                // as the manager does first
  auto again = smart_download(std::nullopt, server.url("/media/talk.ts"), out, o, CancellationToken(), nullptr);
  ASSERT_TRUE(again) << chain_text(again.error());
  EXPECT_EQ(*again, out / "talk.mp4");
  // Equal bytes show that the finished file was taken as it stood. They are compared inside
  // EXPECT_TRUE so that a failure does not print the whole video.
  EXPECT_TRUE(*read_file(*again) == bytes);
  EXPECT_FALSE(fs::exists(out / "talk.mp4.kolvwork")) << "the work folder went with the finish";
  auto left = o.owned->entries();
  ASSERT_TRUE(left);
  ASSERT_EQ(left->size(), 1u) << "only the finished file is recorded";
  EXPECT_EQ(left->front().path, out / "talk.mp4");
}

// A .ts link converted into a folder on each disk people download to finishes there.
TEST(Dispatcher, ATsLinkFinishesOnEveryDisk) {
  test::TempDir dir;
  FaultServer server;
  serve_talk(server, dir.path(), 2);
  // An ASSERT inside the lambda leaves only the call for that disk, so the remaining ones are
  // still tried.
  const std::string skipped = test::for_each_disk([&](test::Disk& disk) {
    const fs::path out = disk.root() / "Downloads";
    EngineOptions o = default_engine_options();
    // Keeping the .ts makes both files move out of the work folder, so each disk is tested with
    // two final moves.
    o.keep_ts = true;
    o.owned = OwnedFiles::transient();
    auto r = smart_download(std::nullopt, server.url("/media/talk.ts"), out, o, CancellationToken(), nullptr);
    ASSERT_TRUE(r) << chain_text(r.error());
    EXPECT_EQ(*r, out / "talk.mp4");
    EXPECT_NEAR(test::probe_media(*r).duration, 2.0, 0.5);
    EXPECT_EQ(test::probe_media(out / "talk.ts").video, 1);
    EXPECT_FALSE(fs::exists(out / "talk.mp4.kolvwork"));
    // The returned list is expected to be empty, and the folder itself stays, now with nothing in
    // it.
    EXPECT_TRUE(o.owned->remove_all(true).empty());
    EXPECT_TRUE(fs::is_empty(out));
  });
  // A disk that could not be tried does not fail the test, but is named in the output so that the
  // gap can be seen.
  if (!skipped.empty()) std::cout << "not tried: " << skipped << "\n";
}

// Runs a plain file through the real branches and default options: probe, download, final name and
// the last published status.
TEST(Dispatcher, PlainLinkEndToEnd) {
  constexpr std::uint64_t kSize = 3'000'000;
  FaultServer server;
  server.route("/pkg/data.bin", test::generated_route(kSize));
  test::TempDir dir;
  auto [tx, rx] = make_job_status_channel();
  auto r = smart_download(std::nullopt, server.url("/pkg/data.bin"), dir.path(), default_engine_options(),
                          CancellationToken(), &tx);
  ASSERT_TRUE(r) << chain_text(r.error());
  EXPECT_EQ(*r, dir.path() / "data.bin");
  EXPECT_TRUE(*read_file(*r) == test::generated_body(kSize));
  // Read after the call has returned, so this is the final status. Size and downloaded must agree
  // with the 3,000,000 bytes served.
  JobStatus s = rx.borrow();
  EXPECT_EQ(s.stage, JobStage::Done);
  EXPECT_EQ(s.file_name, "data.bin");
  EXPECT_EQ(s.size, kSize);
  EXPECT_EQ(s.downloaded, kSize);
  // The first request is the one-byte probe, which shows that the download was preceded by one.
  EXPECT_EQ(server.requests().front().range, "bytes=0-0");
}

}  // namespace
}  // namespace kolv::core
