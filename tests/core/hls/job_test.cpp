// The whole HLS job against streams made by ffmpeg at test time and served from loopback.
#include "core/hls/job.hpp"

#include <gtest/gtest.h>

#include <linux/fs.h>
#include <sys/ioctl.h>
#include <fcntl.h>

#include <algorithm>
#include <atomic>
#include <functional>
#include <iostream>
#include <map>
#include <optional>

#include <fmt/core.h>

#include "common/files.hpp"
#include "core/hls/aes.hpp"
#include "core/owned.hpp"
#include "core/owned_hooks.hpp"
#include "core/smart.hpp"
#include "tests/core/hls/fixtures.hpp"
#include "tests/core/hls/safety_net.hpp"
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

EngineOptions fast_options() {
  EngineOptions o = default_engine_options();
  o.retries = 1;
  return o;
}

// A download's options with its record in `store`, which other downloads share.
EngineOptions recorded_in(const std::shared_ptr<MadeStore>& store, std::int64_t id) {
  EngineOptions o = fast_options();
  o.owned = std::make_shared<OwnedFiles>(store, id);
  return o;
}

HlsTiming fast_timing() {
  HlsTiming t;
  t.backoff_base = 1ms;
  t.backoff_cap = 5ms;
  t.progress_interval = 20ms;
  return t;
}

std::size_t count_files(const fs::path& dir, const std::string& ext) {
  std::size_t n = 0;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) n += e.path().extension() == ext;
  return n;
}

struct Job {
  test::TempDir tmp;
  test::FaultServer server;
  fs::path src = tmp.path() / "src";
  fs::path out = tmp.path() / "out";
  std::pair<JobStatusSender, JobStatusReceiver> channel = make_job_status_channel();
  CancellationToken cancel;
  // One download's record, kept from run to run as the download list keeps it.
  std::shared_ptr<OwnedFiles> owned = OwnedFiles::transient();

  Result<fs::path> run(const std::string& path, const EngineOptions& o,
                       std::optional<std::string> name = std::nullopt) {
    EngineOptions with_record = o;
    if (!with_record.owned) with_record.owned = owned;
    return download_hls(name, server.url(path), out, with_record, cancel, &channel.first, fast_timing());
  }
};

TEST(HlsJob, PlainTransportStreamEndsAsMp4WithVideoAndAudio) {
  Job j;
  ASSERT_TRUE(test::make_hls(j.src, 4, {}));
  test::serve_dir(j.server, j.src, "s");
  auto r = j.run("/s/index.m3u8", fast_options());
  ASSERT_TRUE(r) << chain_text(r.error());
  EXPECT_EQ(*r, j.out / "index.mp4");
  auto p = test::probe_media(*r);
  EXPECT_NEAR(p.duration, 4.0, 0.5);
  EXPECT_EQ(p.video, 1);
  EXPECT_EQ(p.audio, 1);
  EXPECT_FALSE(fs::exists(j.out / "index.mp4.kolvwork")) << "the work folder goes when the job succeeds";
  JobStatus s = j.channel.second.borrow();
  EXPECT_EQ(s.stage, JobStage::Done);
  EXPECT_EQ(s.file_name, "index.mp4");
  EXPECT_EQ(s.parts_total, count_files(j.src, ".ts"));
  EXPECT_EQ(s.parts_done, s.parts_total);
  ASSERT_EQ(s.networks.size(), 1u);
  EXPECT_EQ(s.networks[0].first, "default");
  EXPECT_GT(s.networks[0].second, 0u);
}

TEST(HlsJob, SegmentsSpreadOverTheJobsNetworks) {
  Job j;
  ASSERT_TRUE(test::make_hls(j.src, 4, {}));
  test::serve_dir(j.server, j.src, "s");
  auto o = fast_options();
  o.local_addresses = {"127.0.0.1", "127.0.0.2"};
  o.speed_limit = 50 * 1024 * 1024;  // the limiter is passed without holding anything up here
  auto r = j.run("/s/index.m3u8", o);
  ASSERT_TRUE(r) << chain_text(r.error());
  JobStatus s = j.channel.second.borrow();
  ASSERT_EQ(s.networks.size(), 2u);
  EXPECT_EQ(s.networks[0].first, "127.0.0.1");
  EXPECT_EQ(s.networks[1].first, "127.0.0.2");
  EXPECT_GT(s.networks[0].second, 0u);
  EXPECT_GT(s.networks[1].second, 0u);
  EXPECT_EQ(j.server.requests_for("/s/seg001.ts").at(0).peer, "127.0.0.2");
}

// A stream much larger than its network's allowance stops within a receive buffer of it, between
// two progress reports, as a pause does: the segments stored so far stay for the next run.
TEST(HlsJob, AMonthlyAllowanceStopsTheSegmentsAsTheyArrive) {
  constexpr std::uint64_t kSegment = 1024 * 1024;
  constexpr std::size_t kSegments = 48;
  constexpr std::uint64_t kAllowance = 4 * kSegment;
  Job j;
  std::string playlist = "#EXTM3U\n#EXT-X-TARGETDURATION:4\n";
  for (std::size_t i = 0; i < kSegments; ++i) {
    playlist += fmt::format("#EXTINF:4.0,\nseg{:03}.ts\n", i);
    j.server.route(fmt::format("/c/seg{:03}.ts", i), test::generated_route(kSegment));
  }
  playlist += "#EXT-X-ENDLIST\n";
  j.server.route("/c/index.m3u8", test::body_route(playlist));
  auto o = fast_options();
  o.convert_to_mp4 = false;
  o.connections = 4;
  auto budget = std::make_shared<ByteBudget>(0, kAllowance);
  o.budgets = {budget};
  auto r = j.run("/c/index.m3u8", o);
  ASSERT_FALSE(r) << "the whole stream came in";
  EXPECT_TRUE(is_cancelled_error(r.error())) << chain_text(r.error());
  EXPECT_TRUE(budget->exhausted());
  JobStatus s = j.channel.second.borrow();
  ASSERT_EQ(s.networks.size(), 1u);
  EXPECT_GE(s.networks[0].second, kAllowance);
  EXPECT_LE(s.networks[0].second, kAllowance + kSegment);
  EXPECT_LT(count_files(j.out / "index.mp4.kolvwork" / "v", ".seg"), kSegments);
}

TEST(HlsJob, Aes128StreamWithKeyUri) {
  Job j;
  ASSERT_TRUE(test::make_aes_hls(j.src, 3));
  test::serve_dir(j.server, j.src, "s");
  auto o = fast_options();
  o.convert_to_mp4 = false;
  auto r = j.run("/s/index.m3u8", o, "Lecture 3.ts");
  ASSERT_TRUE(r) << chain_text(r.error());
  EXPECT_EQ(*r, j.out / "Lecture 3.ts");
  auto p = test::probe_media(*r);
  EXPECT_EQ(p.video, 1);
  EXPECT_EQ(p.audio, 1);
  auto keys = j.server.requests_for("/s/key.bin").size();
  EXPECT_GE(keys, 1u);
  EXPECT_LE(keys, count_files(j.src, ".ts"));
}

TEST(HlsJob, IvDerivedFromTheSequenceNumber) {
  Job j;
  ASSERT_TRUE(test::make_sequence_iv_hls(j.src, 3, 5));
  test::serve_dir(j.server, j.src, "s");
  auto r = j.run("/s/index.m3u8", fast_options());
  ASSERT_TRUE(r) << chain_text(r.error());
  auto p = test::probe_media(*r);
  EXPECT_NEAR(p.duration, 3.0, 0.5);
  EXPECT_EQ(p.video, 1);
  EXPECT_EQ(p.audio, 1);
}

TEST(HlsJob, WrongKeyFailsWithTheDecryptionMessage) {
  struct Case {
    std::string key;
    const char* cause;
    std::size_t segment_requests, key_requests;
  } cases[] = {// No segment is asked for with a key that cannot be one; the retry asks for the key again.
               {std::string(32, 'k'), "invalid AES key length 32", 0, 2},
               {"fedcba9876543210", "AES decryption failed (wrong key?)", 2, 1}};
  for (const auto& c : cases) {
    Job j;
    ASSERT_TRUE(test::make_aes_hls(j.src, 2));
    test::serve_dir(j.server, j.src, "s");
    j.server.route("/s/key.bin", test::body_route(c.key));
    auto o = fast_options();
    o.connections = 1;
    auto r = j.run("/s/index.m3u8", o);
    ASSERT_FALSE(r);
    ASSERT_EQ(r.error().chain().size(), 2u) << chain_text(r.error());
    EXPECT_EQ(r.error().chain()[0], fmt::format("segment {} failed", j.server.url("/s/seg000.ts")));
    EXPECT_EQ(r.error().chain()[1], c.cause);
    EXPECT_EQ(j.server.requests_for("/s/seg000.ts").size(), c.segment_requests) << "one retry";
    EXPECT_EQ(j.server.requests_for("/s/key.bin").size(), c.key_requests);
    EXPECT_TRUE(fs::is_directory(j.out / "index.mp4.kolvwork" / "v")) << "kept for the next run";
    EXPECT_EQ(j.channel.second.borrow().stage, JobStage::Downloading);
  }
}

// A failed segment, key or section names its address without user info: neither the stream link's,
// which relative addresses inherit, nor one the playlist gives its own addresses.
TEST(HlsJob, FailuresNameAddressesWithoutTheirPasswords) {
  struct Case {
    const char* name;
    std::string playlist;  // "{host}" stands for the server's host and port
    const char* shown;     // the start of the error, "{host}" as above
  } const cases[] = {
      {"a relative segment", "#EXTM3U\n#EXTINF:1,\ns0.ts\n#EXT-X-ENDLIST\n", "segment http://{host}/c/s0.ts failed: "},
      {"a segment with its own user info", "#EXTM3U\n#EXTINF:1,\nhttp://segu:segsecret@{host}/c/s0.ts\n#EXT-X-ENDLIST\n",
       "segment http://{host}/c/s0.ts failed: "},
      {"a relative key", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n#EXTINF:1,\nok.ts\n#EXT-X-ENDLIST\n",
       "segment http://{host}/c/ok.ts failed: could not fetch decryption key: "},
      {"a key with its own user info",
       "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"http://keyu:keysecret@{host}/c/k.bin\"\n#EXTINF:1,\nok.ts\n"
       "#EXT-X-ENDLIST\n",
       "segment http://{host}/c/ok.ts failed: could not fetch decryption key: "},
      {"a section", "#EXTM3U\n#EXT-X-MAP:URI=\"http://mapu:mapsecret@{host}/c/init.mp4\"\n#EXTINF:1,\nok.ts\n#EXT-X-ENDLIST\n",
       "init segment: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job j;
    const std::string host = fmt::format("127.0.0.1:{}", j.server.port());
    auto with_host = [&](std::string text) {
      for (auto at = text.find("{host}"); at != std::string::npos; at = text.find("{host}"))
        text.replace(at, 6, host);
      return text;
    };
    j.server.route("/c/index.m3u8", test::body_route(with_host(c.playlist)));
    j.server.route("/c/ok.ts", test::generated_route(1000));
    auto o = fast_options();
    o.convert_to_mp4 = false;
    o.owned = j.owned;
    auto r = download_hls(std::nullopt, fmt::format("http://user:secret@{}/c/index.m3u8", host), j.out, o, j.cancel,
                          &j.channel.first, fast_timing());
    ASSERT_FALSE(r);
    const std::string text = chain_text(r.error());
    EXPECT_TRUE(text.starts_with(with_host(c.shown))) << text;
    EXPECT_NE(text.find("404"), std::string::npos) << text;
    EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    EXPECT_EQ(text.find("@"), std::string::npos) << text;
  }
}

TEST(HlsJob, Fmp4WithoutConversionIsInitSectionAndSegments) {
  Job j;
  ASSERT_TRUE(test::make_hls(j.src, 3,
                             {"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
                              "-hls_segment_filename", (j.src / "seg%03d.m4s").string()}));
  test::serve_dir(j.server, j.src, "s");
  auto o = fast_options();
  o.convert_to_mp4 = false;
  auto r = j.run("/s/index.m3u8", o, "talk.ts");
  ASSERT_TRUE(r) << chain_text(r.error());
  EXPECT_EQ(*r, j.out / "talk.mp4");
  std::string expected = *read_file(j.src / "init.mp4");
  for (std::size_t i = 0; i < count_files(j.src, ".m4s"); ++i)
    expected += *read_file(j.src / fmt::format("seg{:03}.m4s", i));
  EXPECT_TRUE(*read_file(*r) == expected);
  EXPECT_EQ(j.server.requests_for("/s/init.mp4").size(), 1u) << "one section, written once";
  EXPECT_EQ(test::probe_media(*r).video, 1);

  auto another = fast_options();  // another download of the same stream, converted this time
  another.owned = OwnedFiles::transient();
  auto converted = j.run("/s/index.m3u8", another, "talk.ts");
  ASSERT_TRUE(converted) << chain_text(converted.error());
  EXPECT_EQ(*converted, j.out / "talk (1).mp4");
  auto p = test::probe_media(*converted);
  EXPECT_EQ(p.video, 1);
  EXPECT_EQ(p.audio, 1);
  EXPECT_NEAR(p.duration, 3.0, 0.5);
}

TEST(HlsJob, PauseWhileTheInitSectionsServerNeverAnswersEndsPaused) {
  Job j;
  ASSERT_TRUE(test::make_hls(j.src, 2,
                             {"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
                              "-hls_segment_filename", (j.src / "seg%03d.m4s").string()}));
  test::serve_dir(j.server, j.src, "s");
  auto silent = test::body_route(*read_file(j.src / "init.mp4"));
  silent.silent = true;
  j.server.route("/s/init.mp4", silent);
  HlsTiming t = fast_timing();
  t.head_timeout = 5s;  // far longer than a pause may take to be noticed
  std::optional<Result<fs::path>> r;
  std::thread runner([&] {
    r = download_hls(std::nullopt, j.server.url("/s/index.m3u8"), j.out, fast_options(), j.cancel,
                     &j.channel.first, t);
  });
  bool asked = test::eventually([&] { return !j.server.requests_for("/s/init.mp4").empty(); }, 60s);
  j.cancel.cancel();
  runner.join();
  ASSERT_TRUE(asked);
  ASSERT_FALSE(*r);
  EXPECT_TRUE(is_cancelled_error(r->error())) << chain_text(r->error());
  EXPECT_TRUE(fs::exists(j.out / "index.mp4.kolvwork" / "v" / "000000.seg")) << "kept for the next run";
  j.server.stop();
}

TEST(HlsJob, ByteRangesOfOneFile) {
  for (bool honoured : {true, false}) {
    SCOPED_TRACE(honoured ? "server honours ranges" : "server sends the whole file every time");
    Job j;
    ASSERT_TRUE(test::make_hls(j.src, 3, {"-hls_flags", "single_file", "-hls_segment_filename",
                                          (j.src / "all.ts").string()}));
    test::serve_dir(j.server, j.src, "s");
    auto whole = test::body_route(*read_file(j.src / "all.ts"));
    whole.ranges = honoured;
    j.server.route("/s/all.ts", whole);
    auto r = j.run("/s/index.m3u8", fast_options());
    ASSERT_TRUE(r) << chain_text(r.error());
    auto reqs = j.server.requests_for("/s/all.ts");
    ASSERT_GE(reqs.size(), 2u);
    for (const auto& q : reqs) EXPECT_TRUE(q.range.has_value());
    auto p = test::probe_media(*r);
    EXPECT_NEAR(p.duration, 3.0, 0.5) << "each segment its own range, never the whole file";
    EXPECT_EQ(p.audio, 1);
  }
}

TEST(HlsJob, MasterWithSeparateAudioBecomesOneMp4) {
  Job j;
  ASSERT_TRUE(test::make_master_hls(j.src, 3));
  test::serve_dir(j.server, j.src, "m");
  auto r = j.run("/m/master.m3u8", fast_options());
  ASSERT_TRUE(r) << chain_text(r.error());
  EXPECT_EQ(*r, j.out / "master.mp4");
  EXPECT_EQ(j.server.requests_for("/m/p0.m3u8").size(), 1u) << "the best variant";
  EXPECT_EQ(j.server.requests_for("/m/p1.m3u8").size(), 0u);
  EXPECT_EQ(j.server.requests_for("/m/p2.m3u8").size(), 1u) << "its audio rendition";
  auto p = test::probe_media(*r);
  EXPECT_EQ(p.video, 1);
  EXPECT_EQ(p.audio, 1);
  EXPECT_NEAR(p.duration, 3.0, 0.5);
  JobStatus s = j.channel.second.borrow();
  auto prefixed = [&](const char* prefix) {
    return static_cast<std::uint64_t>(std::count_if(fs::directory_iterator(j.src), fs::directory_iterator(),
                                                    [&](const auto& e) { return e.path().filename().string().rfind(prefix, 0) == 0; }));
  };
  EXPECT_EQ(s.parts_total, prefixed("s0_") + prefixed("s2_"));
}

TEST(HlsJob, LivePlaylistDownloadsWhatIsListedAndSaysSo) {
  Job j;
  ASSERT_TRUE(test::make_hls(j.src, 2, {}));
  std::string text = *read_file(j.src / "index.m3u8");
  text.erase(text.find("#EXT-X-ENDLIST"));
  ASSERT_TRUE(write_file_atomic(j.src / "index.m3u8", text));
  test::serve_dir(j.server, j.src, "s");
  testing::internal::CaptureStderr();
  auto r = j.run("/s/index.m3u8", fast_options());
  std::string err = testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r) << chain_text(r.error());
  EXPECT_NE(err.find("note: live stream - downloaded the segments available right now\n"), std::string::npos);
}

TEST(HlsJob, DrmAndBrokenPlaylistsFailBeforeDownloading) {
  struct Case {
    const char* body;
    const char* message;
  } cases[] = {
      {"#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\na.ts\n",
       "this stream is DRM-protected (SAMPLE-AES) and cannot be downloaded"},
      {"#EXTM3U\n#EXT-X-SESSION-KEY:METHOD=SAMPLE-AES,URI=\"k\"\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n",
       "this stream is DRM-protected and cannot be downloaded"},
      {"<html></html>", "not an M3U8 playlist"},
      // Taken as no range, the whole file would be fetched as this one segment.
      {"#EXTM3U\n#EXTINF:4,\n#EXT-X-BYTERANGE:39668@0\nall.ts\n"
       "#EXTINF:4,\n#EXT-X-BYTERANGE:39668@-0\nall.ts\n#EXT-X-ENDLIST\n",
       "invalid byte range 39668@-0"},
  };
  for (const auto& c : cases) {
    Job j;
    j.server.route("/x/index.m3u8", test::body_route(c.body));
    j.server.route("/x/all.ts", test::generated_route(200'000));
    auto r = j.run("/x/index.m3u8", fast_options());
    ASSERT_FALSE(r);
    EXPECT_EQ(chain_text(r.error()), c.message);
    EXPECT_EQ(j.channel.second.borrow().stage, JobStage::Probing);
    EXPECT_FALSE(fs::exists(j.out / "index.mp4.kolvwork"));
    EXPECT_TRUE(j.server.requests_for("/x/all.ts").empty());
  }
}

// A stream whose playlists would hold more records than the memory set aside for them is refused
// before any segment is asked for: at once when the text lists too many entries, while reading when
// long addresses fill the room, and when the audio's playlist would overfill what the video's left.
TEST(HlsJob, AStreamTooLargeForMemoryIsRefusedBeforeItsSegments) {
  auto media = [](std::size_t segments, std::size_t name_length) {
    std::string text = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n";
    const std::string pad(name_length, 'n');
    for (std::size_t i = 0; i < segments; ++i) text += fmt::format("#EXTINF:1,\n{}{}.ts\n", pad, i);
    return text + "#EXT-X-ENDLIST\n";
  };
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> playlists;  // path, text
  } const cases[] = {
      {"many entries", {{"/t/index.m3u8", media(210'000, 0)}}},
      {"long addresses", {{"/t/index.m3u8", media(120'000, 100)}}},
      {"video and audio together",
       {{"/t/index.m3u8", "#EXTM3U\n#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"a\",URI=\"audio.m3u8\"\n"
                          "#EXT-X-STREAM-INF:BANDWIDTH=1,AUDIO=\"a\"\nvideo.m3u8\n"},
        {"/t/video.m3u8", media(90'000, 0)},
        {"/t/audio.m3u8", media(90'000, 0)}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job j;
    for (const auto& [path, text] : c.playlists) j.server.route(path, test::body_route(text));
    auto r = j.run("/t/index.m3u8", fast_options());
    ASSERT_FALSE(r);
    EXPECT_EQ(chain_text(r.error()), "stream too large: its playlists would take more than 48 MiB of memory");
    EXPECT_EQ(j.channel.second.borrow().stage, JobStage::Probing);
    EXPECT_FALSE(fs::exists(j.out / "index.mp4.kolvwork"));
    for (const auto& logged : j.server.requests()) EXPECT_TRUE(logged.target.ends_with(".m3u8")) << logged.target;
  }
}

TEST(HlsJob, PlaylistServerThatNeverAnswersEndsTheJob) {
  Job j;
  auto silent = test::body_route("#EXTM3U\nx.ts\n");
  silent.silent = true;
  j.server.route("/x/index.m3u8", silent);
  test::SafetyNet net(j.cancel);
  auto r = download_hls(std::nullopt, j.server.url("/x/index.m3u8"), j.out, fast_options(), j.cancel,
                        &j.channel.first, [] {
                          HlsTiming t = fast_timing();
                          t.head_timeout = 200ms;
                          return t;
                        }());
  ASSERT_FALSE(r);
  EXPECT_EQ(chain_text(r.error()), "no answer for the playlist within 0.2 s");
  EXPECT_EQ(j.channel.second.borrow().stage, JobStage::Probing);
  j.server.stop();
}

// Runs the job on /d/index.m3u8 with one connection and `retries`, a whole playlist, key or segment
// limited to 0.4 s; paused by a safety net should it hang.
Result<fs::path> run_with_short_limits(Job& j, std::uint32_t retries) {
  auto o = fast_options();
  o.retries = retries;
  o.connections = 1;
  o.owned = j.owned;
  HlsTiming t = fast_timing();
  t.playlist_limit = 400ms;
  t.key_limit = 400ms;
  t.segment_limit = 400ms;
  test::SafetyNet net(j.cancel, std::chrono::seconds(20));
  return download_hls(std::nullopt, j.server.url("/d/index.m3u8"), j.out, o, j.cancel, &j.channel.first, t);
}

// A playlist or a key that comes a byte a second never passes the stall limit; its whole has a
// time limit of its own, after which the job ends with an error that says what did not come.
TEST(HlsJob, APlaylistOrKeyThatDripsEndsTheJob) {
  auto drip = [](std::string body) {
    auto r = test::body_route(std::move(body));
    r.pace = 1;  // bytes per second
    return r;
  };
  const std::string media = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\ns0.ts\n#EXTINF:1,\ns1.ts\n#EXT-X-ENDLIST\n";
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, test::FaultRoute>> routes;
    std::string error;  // "{host}" stands for the server's host and port
    JobStage stage;
  } const cases[] = {
      {"the stream's playlist", {{"/d/index.m3u8", drip(media)}}, "playlist not received within 0.4 s",
       JobStage::Probing},
      {"a variant's playlist",
       {{"/d/index.m3u8", test::body_route("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nv.m3u8\n")},
        {"/d/v.m3u8", drip(media)}},
       "playlist not received within 0.4 s", JobStage::Probing},
      {"a key",
       {{"/d/index.m3u8", test::body_route("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n" + media.substr(8))},
        {"/d/k.bin", drip("0123456789abcdef")}},
       "segment http://{host}/d/s0.ts failed: could not fetch decryption key: key not received within 0.4 s",
       JobStage::Downloading},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job j;
    for (const auto& [path, route] : c.routes) j.server.route(path, route);
    auto r = run_with_short_limits(j, 0);
    ASSERT_FALSE(r);
    std::string error = c.error;
    if (auto at = error.find("{host}"); at != std::string::npos)
      error.replace(at, 6, fmt::format("127.0.0.1:{}", j.server.port()));
    EXPECT_EQ(chain_text(r.error()), error);
    EXPECT_EQ(j.channel.second.borrow().stage, c.stage);
    j.server.stop();
  }
}

// A key or a segment that drips, or whose body never comes after its headers, has one limit from
// its first request to its whole body, over all attempts: the job fails when it passes, with a text
// that says what did not come and how long it was waited for, and tries no more.
TEST(HlsJob, AKeyOrSegmentThatDripsOrStallsFailsWithinItsLimit) {
  auto drip = [](std::string body) {
    auto r = test::body_route(std::move(body));
    r.pace = 1;  // bytes per second
    return r;
  };
  auto stall = [](std::string body) {
    auto r = test::body_route(std::move(body));
    r.stall_after_headers = true;
    return r;
  };
  const std::string media = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:1,\ns0.ts\n#EXT-X-ENDLIST\n";
  const std::string keyed = "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"k.bin\"\n" + media.substr(8);
  const std::string key = "0123456789abcdef";
  struct Case {
    const char* name;
    std::string playlist;
    std::string fetched;  // the path that never comes whole
    test::FaultRoute route;
    const char* cause;  // after "segment {} failed"
  } const cases[] = {
      {"a key that drips", keyed, "/d/k.bin", drip(key),
       "could not fetch decryption key: key not received within 0.4 s"},
      {"a key whose body never comes", keyed, "/d/k.bin", stall(key),
       "could not fetch decryption key: key not received within 0.4 s"},
      {"a segment that drips", media, "/d/s0.ts", drip(std::string(64, 's')), "segment not received within 0.4 s"},
      {"a segment whose body never comes", media, "/d/s0.ts", stall(std::string(64, 's')),
       "segment not received within 0.4 s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job j;
    j.server.route("/d/index.m3u8", test::body_route(c.playlist));
    j.server.route("/d/s0.ts", test::body_route(std::string(64, 's')));
    j.server.route(c.fetched, c.route);
    auto r = run_with_short_limits(j, 10);
    ASSERT_FALSE(r);
    EXPECT_EQ(chain_text(r.error()),
              fmt::format("segment http://127.0.0.1:{}/d/s0.ts failed: {}", j.server.port(), c.cause));
    EXPECT_EQ(j.server.requests_for(c.fetched).size(), 1u) << "the limit is not renewed by another attempt";
    EXPECT_EQ(j.channel.second.borrow().stage, JobStage::Downloading);
    j.server.stop();
  }
}

TEST(HlsJob, PlaylistNamingLocalFilesIsRefused) {
  Job j;
  fs::create_directories(j.src);
  ASSERT_TRUE(write_file_atomic(j.src / "secret.ts", "secret"));
  j.server.route("/x/index.m3u8",
                 test::body_route(fmt::format("#EXTM3U\nfile://{}\n#EXT-X-ENDLIST\n", (j.src / "secret.ts").string())));
  auto o = fast_options();
  o.retries = 0;
  o.convert_to_mp4 = false;
  auto r = j.run("/x/index.m3u8", o);
  ASSERT_FALSE(r);
  EXPECT_NE(chain_text(r.error()).find("unsupported address in playlist"), std::string::npos) << chain_text(r.error());
}

// The GET requests the server saw for the path (a HEAD that checks a stored segment fetches nothing).
std::size_t gets_of(const test::FaultServer& server, const std::string& path) {
  std::size_t n = 0;
  for (const auto& r : server.requests_for(path)) n += r.method == "GET";
  return n;
}

std::string joined_segments(const fs::path& dir) {
  std::string out;
  for (std::size_t i = 0; fs::exists(dir / fmt::format("seg{:03}.ts", i)); ++i)
    out += *read_file(dir / fmt::format("seg{:03}.ts", i));
  return out;
}

// Runs the job on `path` and pauses it once `parts` segments are done; the job's token is fresh
// again afterwards.
Result<fs::path> run_and_pause_after(Job& j, const std::string& path, const EngineOptions& o, std::uint64_t parts) {
  std::optional<Result<fs::path>> result;
  std::thread runner([&] { result = j.run(path, o); });
  bool midway = test::eventually([&] { return j.channel.second.borrow().parts_done >= parts; }, 60s);
  j.cancel.cancel();
  runner.join();
  EXPECT_TRUE(midway) << "paused before " << parts << " segments were done";
  j.cancel = CancellationToken();
  return std::move(*result);
}

// Serves the stream's segments under "/{prefix}/" slowly, starts the job on its index.m3u8 and
// pauses it once two segments are stored.
Result<fs::path> run_and_pause_midway(Job& j, const std::string& prefix, std::size_t segments,
                                      const EngineOptions& o) {
  for (std::size_t i = 0; i < segments; ++i) {
    auto route = test::file_route(*read_file(j.src / fmt::format("seg{:03}.ts", i)));
    route.pace = 64 * 1024;
    j.server.route(fmt::format("/{}/seg{:03}.ts", prefix, i), route);
  }
  return run_and_pause_after(j, fmt::format("/{}/index.m3u8", prefix), o, 2);
}

// On the system disk, and on an exFAT drive plugged in again between the runs (exfat-fuse numbers
// inodes afresh at each mount): the next run finds its own work folder, not a new one beside it.
TEST(HlsJob, PauseKeepsTheWorkFolderAndTheNextRunSkipsStoredSegments) {
  for (const bool exfat : {false, true}) {
    SCOPED_TRACE(exfat ? "an exFAT drive plugged in again" : "the system disk");
    if (exfat && test::Disk::unavailable(test::DiskKind::Exfat)) {
      std::cout << "not tried on exfat-fuse: " << *test::Disk::unavailable(test::DiskKind::Exfat) << "\n";
      continue;
    }
    std::optional<test::Disk> disk;
    Job j;
    if (exfat) {
      disk.emplace(test::DiskKind::Exfat);
      ASSERT_TRUE(disk->ok());
      j.out = disk->root() / "Downloads";
    }
    ASSERT_TRUE(test::make_hls(j.src, 8, {}));
    const std::size_t total = count_files(j.src, ".ts");
    test::serve_dir(j.server, j.src, "s");
    auto o = fast_options();
    o.connections = 2;
    auto first = run_and_pause_midway(j, "s", total, o);
    ASSERT_FALSE(first);
    EXPECT_TRUE(is_cancelled_error(first.error()));
    EXPECT_TRUE(j.owned->value("hls-stream").value().has_value());
    const fs::path work = j.out / "index.mp4.kolvwork" / "v";
    std::vector<bool> was_stored(total);
    std::size_t stored = 0;
    for (std::size_t i = 0; i < total; ++i) {
      was_stored[i] = fs::exists(work / fmt::format("{:06}.seg", i));
      stored += was_stored[i];
    }
    EXPECT_GE(stored, 2u);
    EXPECT_LT(stored, total);
    if (exfat) {
      ASSERT_TRUE(write_file_atomic(disk->root() / "a user file.txt", "the user's"));
      ASSERT_TRUE(disk->unplug());
      ASSERT_TRUE(disk->plug_in_again());
      // Looked up first (a file manager shows the drive): the work folder gets another number.
      (void)identity_at(disk->root() / "a user file.txt");
    }

    test::serve_dir(j.server, j.src, "s");  // full speed again
    auto second = j.run("/s/index.m3u8", o);
    ASSERT_TRUE(second) << chain_text(second.error());
    for (std::size_t i = 0; i < total; ++i) {
      auto n = gets_of(j.server, fmt::format("/s/seg{:03}.ts", i));
      if (was_stored[i]) {
        EXPECT_EQ(n, 1u) << "segment " << i << " was stored and is not fetched again";
      } else {
        EXPECT_GE(n, 1u);
      }
    }
    EXPECT_NEAR(test::probe_media(*second).duration, 8.0, 0.5);
    EXPECT_EQ(*second, j.out / "index.mp4");
    EXPECT_EQ(test::names_in(j.out), std::vector<std::string>{"index.mp4"}) << "a work folder stays";
  }
}

TEST(HlsJob, AnotherStreamWithTheSameNameDoesNotTakeThePausedOnesSegments) {
  Job j;
  ASSERT_TRUE(test::make_hls(j.src, 8, {}));
  const fs::path other = j.tmp.path() / "other";
  ASSERT_TRUE(test::make_hls(other, 4, {"-vf", "negate"}));
  ASSERT_NE(*read_file(j.src / "seg000.ts"), *read_file(other / "seg000.ts"));
  test::serve_dir(j.server, j.src, "a");
  test::serve_dir(j.server, other, "b");
  auto o = fast_options();
  o.convert_to_mp4 = false;
  o.connections = 2;
  auto first = run_and_pause_midway(j, "a", count_files(j.src, ".ts"), o);
  ASSERT_FALSE(first);
  const fs::path paused = j.out / "index.mp4.kolvwork";
  ASSERT_TRUE(fs::exists(paused / "v" / "000000.seg"));
  const std::string stored = *read_file(paused / "v" / "000000.seg");

  // Both links end in index.m3u8: the other download makes a work folder of its own.
  auto another = o;
  another.owned = OwnedFiles::transient();
  auto second = j.run("/b/index.m3u8", another);
  ASSERT_TRUE(second) << chain_text(second.error());
  EXPECT_EQ(*second, j.out / "index.ts");
  EXPECT_TRUE(*read_file(*second) == joined_segments(other)) << "the second stream's own bytes";
  EXPECT_NEAR(test::probe_media(*second).duration, 4.0, 0.5);
  for (std::size_t i = 0; i < count_files(other, ".ts"); ++i)
    EXPECT_EQ(j.server.requests_for(fmt::format("/b/seg{:03}.ts", i)).size(), 1u) << "segment " << i;
  EXPECT_TRUE(read_file(paused / "v" / "000000.seg").value_or("") == stored) << "the paused one's segments stay";

  test::serve_dir(j.server, j.src, "a");
  auto resumed = j.run("/a/index.m3u8", o);
  ASSERT_TRUE(resumed) << chain_text(resumed.error());
  EXPECT_EQ(*resumed, j.out / "index (1).ts");
  EXPECT_TRUE(*read_file(*resumed) == joined_segments(j.src)) << "the first stream's own bytes";
  EXPECT_EQ(gets_of(j.server, "/a/seg000.ts"), 1u) << "its stored segment was not fetched again";
}

// A stream replaced at its address between a pause and the next run (another picture, another key)
// starts again instead of joining the first stream's stored segments to the second's: either its
// segment list differs, or its server names another version of a stored segment. The same stream
// keeps them.
TEST(HlsJob, AStreamReplacedAtItsAddressStartsAgain) {
  const std::string key_a = "0123456789abcdef", key_b = "fedcba9876543210";
  struct Case {
    const char* name;
    int seconds;            // the stream put at the address; the first is 8 s long
    bool encrypted;         // both streams, each with its own key
    const char* validator;  // what the server gives: "etag", "last-modified" or nothing
    bool replaced;          // false: the same stream again
  } const cases[] = {
      {"the same stream, with ETags", 8, false, "etag", false},
      {"another picture, the same playlist, another ETag", 8, false, "etag", true},
      {"another picture and key, the same playlist, another Last-Modified", 8, true, "last-modified", true},
      {"another stream, no validators, another segment list", 6, false, "", true},
  };
  std::array<std::uint8_t, 16> iv{};
  for (std::size_t i = 0; i < iv.size(); ++i)
    iv[i] = static_cast<std::uint8_t>(std::stoi(std::string(test::kAesIv).substr(2 * i, 2), nullptr, 16));
  // The stream's segments as the job stores them: decrypted when they are encrypted.
  auto plain_segments = [&](const fs::path& dir, bool encrypted, const std::string& key) {
    std::string out;
    for (std::size_t i = 0; fs::exists(dir / fmt::format("seg{:03}.ts", i)); ++i) {
      const std::string bytes = *read_file(dir / fmt::format("seg{:03}.ts", i));
      out += encrypted ? decrypt_aes128_segment(bytes, key, iv).value() : bytes;
    }
    return out;
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job j;
    const fs::path other = j.tmp.path() / "other";
    if (c.encrypted) {
      ASSERT_TRUE(test::make_aes_hls(j.src, 8, key_a, {}));
      ASSERT_TRUE(test::make_aes_hls(other, c.seconds, key_b, {"-vf", "negate"}));
    } else {
      ASSERT_TRUE(test::make_hls(j.src, 8, {}));
      ASSERT_TRUE(test::make_hls(other, c.seconds, {"-vf", "negate"}));
    }
    const fs::path second_src = c.replaced ? other : j.src;
    if (c.validator[0] != '\0' && c.replaced) {
      ASSERT_EQ(*read_file(j.src / "index.m3u8"), *read_file(other / "index.m3u8")) << "only the server can tell";
    }
    // Serves a stream at /s/ (its segments paced when asked), its validators named by `version`.
    auto serve = [&](const fs::path& dir, const std::string& version, std::uint64_t pace) {
      j.server.route("/s/index.m3u8", test::body_route(*read_file(dir / "index.m3u8")));
      if (c.encrypted) j.server.route("/s/key.bin", test::body_route(*read_file(dir / "key.bin")));
      for (std::size_t i = 0; fs::exists(dir / fmt::format("seg{:03}.ts", i)); ++i) {
        auto route = test::body_route(*read_file(dir / fmt::format("seg{:03}.ts", i)));
        route.pace = pace;
        if (c.validator == std::string("etag")) route.etag = fmt::format("\"{}-{}\"", version, i);
        if (c.validator == std::string("last-modified")) route.last_modified = version + ", 01 Jan 2024 00:00:00 GMT";
        j.server.route(fmt::format("/s/seg{:03}.ts", i), route);
      }
    };
    auto gets = [&](std::size_t i) {
      std::size_t n = 0;
      for (const auto& r : j.server.requests_for(fmt::format("/s/seg{:03}.ts", i))) n += r.method == "GET";
      return n;
    };
    auto o = fast_options();
    o.convert_to_mp4 = false;
    o.connections = 2;

    serve(j.src, "Mon", 64 * 1024);
    auto first = run_and_pause_after(j, "/s/index.m3u8", o, 2);
    ASSERT_FALSE(first);
    const fs::path stored = j.out / "index.mp4.kolvwork" / "v";
    std::vector<std::size_t> before;
    std::vector<bool> was_stored;
    for (std::size_t i = 0; fs::exists(second_src / fmt::format("seg{:03}.ts", i)); ++i) {
      before.push_back(gets(i));
      was_stored.push_back(fs::exists(stored / fmt::format("{:06}.seg", i)));
    }
    ASSERT_TRUE(was_stored[0] || was_stored[1]);

    serve(second_src, c.replaced ? "Tue" : "Mon", 0);
    auto second = j.run("/s/index.m3u8", o);
    ASSERT_TRUE(second) << chain_text(second.error());
    for (std::size_t i = 0; i < before.size(); ++i) {
      const bool fetched_again = gets(i) > before[i];
      EXPECT_EQ(fetched_again, c.replaced || !was_stored[i]) << "segment " << i;
    }
    EXPECT_TRUE(*read_file(*second) ==
                plain_segments(second_src, c.encrypted, c.encrypted && c.replaced ? key_b : key_a))
        << "the stream now at the address, whole and alone";
  }
}

// Another stream put at the address with the same playlist text and the same first segment (a
// title card both share), the rest another picture: a resumed run checks the stored segments it
// ends with, not only the first, and joins nothing of the first stream to the second. A check the
// server does not allow (HEAD answered 405) is made another way; one that cannot be made counts as
// a change. The same stream, checked the same ways, keeps its stored segments.
TEST(HlsJob, AResumedStreamProvesItIsTheSameBeforeJoiningStoredSegments) {
  struct Case {
    const char* name;
    bool replaced;      // false: the same stream again
    bool etag;          // each segment's ETag names its bytes
    bool dates;         // each stream's segments carry a date of their own (the shared first one too)
    bool head_refused;  // HEAD answered 405, GET with the validators
  } const cases[] = {
      {"the first segment alike, ETags", true, true, false, false},
      {"the first segment alike, ETags, HEAD refused", true, true, false, true},
      {"the first segment alike, Last-Modified only", true, false, true, false},
      {"the first segment alike, no validators", true, false, false, false},
      {"the same stream, ETags", false, true, false, false},
      {"the same stream, ETags, HEAD refused", false, true, false, true},
      {"the same stream, no validators", false, false, false, false},
  };
  Job made;
  ASSERT_TRUE(test::make_hls(made.src, 10, {}));
  const fs::path other = made.tmp.path() / "other";
  ASSERT_TRUE(test::make_hls(other, 10, {"-vf", "negate"}));
  fs::copy_file(made.src / "seg000.ts", other / "seg000.ts", fs::copy_options::overwrite_existing);
  ASSERT_EQ(*read_file(made.src / "index.m3u8"), *read_file(other / "index.m3u8"));
  ASSERT_NE(*read_file(made.src / "seg005.ts"), *read_file(other / "seg005.ts"));
  const std::size_t total = count_files(made.src, ".ts");

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job j;
    auto serve = [&](const fs::path& dir, const char* date, std::uint64_t pace) {
      j.server.route("/s/index.m3u8", test::body_route(*read_file(dir / "index.m3u8")));
      for (std::size_t i = 0; i < total; ++i) {
        const std::string bytes = *read_file(dir / fmt::format("seg{:03}.ts", i));
        auto route = test::body_route(bytes);
        route.pace = pace;
        if (c.etag) route.etag = fmt::format("\"{:x}\"", std::hash<std::string>{}(bytes));
        if (c.dates) route.last_modified = fmt::format("{}, 01 Jan 2024 00:00:00 GMT", i == 0 ? "Mon" : date);
        if (c.head_refused) route.head_status = 405;
        j.server.route(fmt::format("/s/seg{:03}.ts", i), route);
      }
    };
    auto gets = [&](std::size_t i) { return gets_of(j.server, fmt::format("/s/seg{:03}.ts", i)); };
    auto o = fast_options();
    o.convert_to_mp4 = false;
    o.connections = 1;  // the segments come in order: the first one stored is the shared one

    serve(made.src, "Mon", 64 * 1024);
    auto first = run_and_pause_after(j, "/s/index.m3u8", o, 4);
    ASSERT_FALSE(first);
    const fs::path stored = j.out / "index.mp4.kolvwork" / "v";
    std::vector<std::size_t> before;
    std::vector<std::size_t> was_stored;
    for (std::size_t i = 0; i < total; ++i) {
      before.push_back(gets(i));
      if (fs::exists(stored / fmt::format("{:06}.seg", i))) was_stored.push_back(i);
    }
    ASSERT_GE(was_stored.size(), 2u);
    ASSERT_LT(was_stored.size(), total);
    ASSERT_EQ(was_stored.front(), 0u) << "the shared first segment is among the stored ones";

    const fs::path& second_src = c.replaced ? other : made.src;
    serve(second_src, c.replaced ? "Tue" : "Mon", 0);
    o.connections = 2;
    auto second = j.run("/s/index.m3u8", o);
    ASSERT_TRUE(second) << chain_text(second.error());
    EXPECT_TRUE(*read_file(*second) == joined_segments(second_src)) << "the stream now at the address, whole and alone";
    for (std::size_t i = 0; i < total; ++i) {
      const bool stored_before = std::find(was_stored.begin(), was_stored.end(), i) != was_stored.end();
      // Without validators to ask for, the first and the last stored segment are compared byte for byte.
      const bool compared = !c.etag && !c.dates && (i == was_stored.front() || i == was_stored.back());
      const std::size_t again = gets(i) - before[i];
      if (c.replaced || !stored_before)
        EXPECT_GE(again, 1u) << "segment " << i << " fetched in the second run";
      else if (compared)
        EXPECT_EQ(again, 1u) << "segment " << i << " fetched once, to compare";
      else if (!c.head_refused)
        EXPECT_EQ(again, 0u) << "segment " << i << " stored and not fetched again";
      else
        EXPECT_LE(again, i == was_stored.front() || i == was_stored.back() ? 1u : 0u)
            << "segment " << i << ": only its head is read, to check";
    }
  }
}

// Two streams of one name fetched at once, each by its own download: each has its own work folder
// and its own MP4, and both play.
TEST(HlsJob, TwoStreamsOfOneNameAtOnceEachEndWithTheirOwnMp4) {
  Job j;
  const fs::path other = j.tmp.path() / "other";
  ASSERT_TRUE(test::make_hls(j.src, 6, {}));
  ASSERT_TRUE(test::make_hls(other, 3, {"-vf", "negate"}));
  for (const auto& [src, prefix] : {std::pair{j.src, "a"}, std::pair{other, "b"}}) {
    test::serve_dir(j.server, src, prefix);
    for (std::size_t i = 0; fs::exists(src / fmt::format("seg{:03}.ts", i)); ++i) {
      auto route = test::body_route(*read_file(src / fmt::format("seg{:03}.ts", i)));
      route.pace = 64 * 1024;  // slow enough that the two runs overlap
      j.server.route(fmt::format("/{}/seg{:03}.ts", prefix, i), route);
    }
    j.server.route(fmt::format("/{}/master.m3u8", prefix), test::body_route(*read_file(src / "index.m3u8")));
  }
  auto o = fast_options();
  o.connections = 2;
  std::optional<Result<fs::path>> a, b;
  {
    std::thread ta([&] {
      auto oa = o;
      oa.owned = OwnedFiles::transient();
      a = download_hls(std::nullopt, j.server.url("/a/master.m3u8"), j.out, oa, CancellationToken(), nullptr,
                       fast_timing());
    });
    std::thread tb([&] {
      auto ob = o;
      ob.owned = OwnedFiles::transient();
      b = download_hls(std::nullopt, j.server.url("/b/master.m3u8"), j.out, ob, CancellationToken(), nullptr,
                       fast_timing());
    });
    ta.join();
    tb.join();
  }
  ASSERT_TRUE(*a) << chain_text(a->error());
  ASSERT_TRUE(*b) << chain_text(b->error());
  EXPECT_NE(**a, **b);
  EXPECT_NEAR(test::probe_media(**a).duration, 6.0, 0.5);
  EXPECT_NEAR(test::probe_media(**b).duration, 3.0, 0.5);
  EXPECT_EQ(test::probe_media(**a).video, 1);
  EXPECT_EQ(test::probe_media(**b).video, 1);
  for (const auto& e : fs::directory_iterator(j.out)) EXPECT_NE(e.path().extension(), ".kolvwork") << e.path();
}

TEST(HlsJob, FailedRunResumesOnlyAFinishedPlaylist) {
  struct Case {
    const char* what;
    bool live;
    std::size_t first_segment_requests;  // after both runs
  } cases[] = {{"finished playlist: stored segments kept", false, 1},
               {"live playlist: positions may have moved, fetched again", true, 2}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Job j;
    ASSERT_TRUE(test::make_hls(j.src, 3, {}));
    if (c.live) {
      std::string text = *read_file(j.src / "index.m3u8");
      text.erase(text.find("#EXT-X-ENDLIST"));
      ASSERT_TRUE(write_file_atomic(j.src / "index.m3u8", text));
    }
    const std::size_t total = count_files(j.src, ".ts");
    test::serve_dir(j.server, j.src, "s");
    const std::string last = fmt::format("/s/seg{:03}.ts", total - 1);
    j.server.route(last, test::status_route(404));
    auto o = fast_options();
    o.connections = 1;
    o.convert_to_mp4 = false;
    testing::internal::CaptureStderr();
    auto first = j.run("/s/index.m3u8", o);
    ASSERT_FALSE(first);
    ASSERT_TRUE(fs::exists(j.out / "index.mp4.kolvwork" / "v" / "000000.seg"));

    test::serve_dir(j.server, j.src, "s");
    auto second = j.run("/s/index.m3u8", o);
    testing::internal::GetCapturedStderr();
    ASSERT_TRUE(second) << chain_text(second.error());
    EXPECT_EQ(gets_of(j.server, "/s/seg000.ts"), c.first_segment_requests);
    EXPECT_TRUE(*read_file(*second) == joined_segments(j.src));
  }
}

TEST(HlsJob, PauseDuringConversionLeavesNoPartialMp4) {
  Job j;
  ASSERT_TRUE(test::make_hls(j.src, 8, {}));
  test::serve_dir(j.server, j.src, "s");
  // The real ffmpeg reading at the stream's own pace, so the pause lands while it writes the MP4.
  const fs::path slow = j.tmp.path() / "slow-ffmpeg";
  ASSERT_TRUE(write_file_atomic(slow, "#!/bin/sh\nexec ffmpeg -re \"$@\"\n"));
  fs::permissions(slow, fs::perms::owner_all);
  ::setenv("KOLV_FFMPEG", slow.c_str(), 1);
  std::optional<Result<fs::path>> first;
  std::thread runner([&] { first = j.run("/s/index.m3u8", fast_options()); });
  bool writing = test::eventually([&] { return fs::exists(j.out / "index.mp4.kolvwork" / kConvertedName); }, 60s);
  j.cancel.cancel();
  runner.join();
  ::unsetenv("KOLV_FFMPEG");
  ASSERT_TRUE(writing);
  ASSERT_FALSE(*first);
  EXPECT_TRUE(is_cancelled_error(first->error()));
  EXPECT_FALSE(fs::exists(j.out / "index.mp4")) << "no half-written MP4 beside the kept work folder";
  EXPECT_TRUE(fs::exists(j.out / "index.mp4.kolvwork" / "video.ts"));

  j.cancel = CancellationToken();
  auto second = j.run("/s/index.m3u8", fast_options());
  ASSERT_TRUE(second) << chain_text(second.error());
  EXPECT_EQ(*second, j.out / "index.mp4") << "the next run gets the same name";
  EXPECT_NEAR(test::probe_media(*second).duration, 8.0, 0.5);
}

TEST(HlsJob, ALeftoverConversionIsRemovedAtTheNextRun) {
  Job j;
  ASSERT_TRUE(test::make_hls(j.src, 2, {}));
  test::serve_dir(j.server, j.src, "s");
  j.server.route("/s/seg000.ts", test::status_route(404));
  ASSERT_FALSE(j.run("/s/index.m3u8", fast_options()));
  const fs::path leftover = j.out / "index.mp4.kolvwork" / kConvertedName;
  ASSERT_TRUE(write_file_atomic(leftover, "the start of an MP4 whose ffmpeg was killed"));
  auto r = j.run("/s/index.m3u8", fast_options());
  ASSERT_FALSE(r);
  EXPECT_FALSE(fs::exists(leftover)) << "gone even though this run never reached its conversion";
  EXPECT_TRUE(fs::exists(j.out / "index.mp4.kolvwork" / "v"));
}

TEST(HlsJob, FreeNamesAndKeptStream) {
  Job j;
  ASSERT_TRUE(test::make_hls(j.src, 2, {}));
  test::serve_dir(j.server, j.src, "s");
  fs::create_directories(j.out);
  ASSERT_TRUE(write_file_atomic(j.out / "index.mp4", "taken"));
  auto o = fast_options();
  o.keep_ts = true;
  auto r = j.run("/s/index.m3u8", o);
  ASSERT_TRUE(r) << chain_text(r.error());
  EXPECT_EQ(*r, j.out / "index (1).mp4");
  EXPECT_TRUE(fs::exists(j.out / "index.ts"));
  EXPECT_EQ(test::probe_media(j.out / "index.ts").video, 1);
  EXPECT_EQ(*read_file(j.out / "index.mp4"), "taken");
}

// With the stream kept beside the MP4, the MP4 takes the expected name and each joined rendition is
// kept under a name that says what it is: a joined fMP4 stream is no MP4 of that name, and a
// separate audio rendition is kept too, beside the video's.
TEST(HlsJob, KeptRenditionsAreNamedForWhatTheyAre) {
  struct Kept {
    const char* name;
    int video, audio;  // streams in it
  };
  struct Case {
    const char* name;
    bool fmp4;  // else a master playlist with a separate audio rendition
    const char* link;
    const char* result;
    std::vector<Kept> kept;
  } const cases[] = {
      {"fMP4 stream", true, "/s/index.m3u8", "index.mp4", {{"index.stream.mp4", 1, 1}}},
      {"separate audio", false, "/s/master.m3u8", "master.mp4", {{"master.video.ts", 1, 0}, {"master.audio.ts", 0, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job j;
    if (c.fmp4) {
      ASSERT_TRUE(test::make_hls(j.src, 2,
                                 {"-hls_segment_type", "fmp4", "-hls_fmp4_init_filename", "init.mp4",
                                  "-hls_segment_filename", (j.src / "seg%03d.m4s").string()}));
    } else {
      ASSERT_TRUE(test::make_master_hls(j.src, 2));
    }
    test::serve_dir(j.server, j.src, "s");
    auto o = fast_options();
    o.keep_ts = true;
    auto r = j.run(c.link, o);
    ASSERT_TRUE(r) << chain_text(r.error());
    EXPECT_EQ(*r, j.out / c.result);
    auto mp4 = test::probe_media(*r);
    EXPECT_EQ(mp4.video, 1);
    EXPECT_EQ(mp4.audio, 1);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(j.out)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    std::vector<std::string> expected = {c.result};
    for (const auto& k : c.kept) expected.push_back(k.name);
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(names, expected);
    for (const auto& k : c.kept) {
      SCOPED_TRACE(k.name);
      auto p = test::probe_media(j.out / k.name);
      EXPECT_EQ(p.video, k.video);
      EXPECT_EQ(p.audio, k.audio);
    }
  }
}

// A file that takes the chosen name in the moment before the move stays as it is: the finished
// file moves to the next free name.
TEST(HlsJob, AFileThatAppearsAtTheChosenNameIsNeverReplaced) {
  struct Case {
    const char* name;
    bool convert, keep_ts;
    const char* result;
    const char* kept_stream;  // the joined stream's name beside the result, if kept
  } cases[] = {
      {"as stream", false, false, "index (1).ts", nullptr},
      {"converted", true, false, "index (1).mp4", nullptr},
      {"converted, stream kept", true, true, "index (1).mp4", "index (1).ts"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Job j;
    ASSERT_TRUE(test::make_hls(j.src, 2, {}));
    test::serve_dir(j.server, j.src, "s");
    std::vector<fs::path> appeared;
    set_hls_before_move_hook([&](const fs::path& chosen) {
      appeared.push_back(chosen);
      ASSERT_TRUE(write_file_atomic(chosen, "the user's own file"));
    });
    auto o = fast_options();
    o.convert_to_mp4 = c.convert;
    o.keep_ts = c.keep_ts;
    auto r = j.run("/s/index.m3u8", o);
    set_hls_before_move_hook({});
    ASSERT_TRUE(r) << chain_text(r.error());
    EXPECT_EQ(*r, j.out / c.result);
    ASSERT_FALSE(appeared.empty());
    for (const auto& p : appeared) EXPECT_TRUE(read_file(p).value_or("") == "the user's own file") << p;
    if (c.kept_stream) {
      EXPECT_EQ(test::probe_media(j.out / c.kept_stream).video, 1);
    }
    EXPECT_FALSE(fs::exists(j.out / "index.mp4.kolvwork"));
  }
}

// Whatever stands at the download's names (its work folder's, its finished file's) is someone
// else's: it stays as it was through a failed run, a resume after a restart, the finish and both
// removals, and the finished MP4 is the stream's own.
TEST(HlsJob, EntriesNotTheDownloadsStayAsTheyWere) {
  for (const char* at_name : {"index.mp4.kolvwork", "index.mp4"}) {
    for (const auto& kind : test::foreign_entries()) {
      SCOPED_TRACE(fmt::format("{} at {}", kind.what, at_name));
      Job j;
      ASSERT_TRUE(test::make_hls(j.src, 2, {}));
      test::serve_dir(j.server, j.src, "s");
      j.server.route("/s/seg001.ts", test::status_route(404));
      const fs::path outside = j.tmp.path() / "outside";
      fs::create_directories(outside);
      fs::create_directories(j.out);
      const fs::path at = j.out / at_name;
      kind.make(at, outside);
      const fs::path db = j.tmp.path() / "made.db";
      auto o = fast_options();
      o.connections = 1;  // the first segment is stored before the second one fails the run
      {
        o.owned = std::make_shared<OwnedFiles>(*MadeStore::open(db), 7);
        auto failed = j.run("/s/index.m3u8", o);
        ASSERT_FALSE(failed);
        EXPECT_TRUE(kind.intact(at, outside)) << "after the failure";
      }
      test::serve_dir(j.server, j.src, "s");
      o.owned = std::make_shared<OwnedFiles>(*MadeStore::open(db), 7);  // the program started again
      auto r = j.run("/s/index.m3u8", o);
      ASSERT_TRUE(r) << chain_text(r.error());
      EXPECT_NE(*r, at);
      EXPECT_NEAR(test::probe_media(*r).duration, 2.0, 0.5);
      EXPECT_EQ(gets_of(j.server, "/s/seg000.ts"), 1u) << "the stored segment was used after the restart";
      EXPECT_TRUE(kind.intact(at, outside)) << "after the finish";
      (void)o.owned->remove_all(false);
      EXPECT_TRUE(fs::exists(*r)) << "a removal without files keeps the finished file";
      (void)o.owned->remove_all(true);
      EXPECT_FALSE(fs::exists(*r));
      EXPECT_TRUE(kind.intact(at, outside)) << "after the removals";
    }
  }
}

// The program killed right after the finished file took its name, before the download was marked
// done: the next run finds its file by the record and ends with it instead of fetching again.
TEST(HlsJob, ARunEndedAtTheFinalMoveEndsWithItsFileAfterARestart) {
  for (bool convert : {true, false}) {
    SCOPED_TRACE(convert ? "converted" : "joined stream");
    Job j;
    ASSERT_TRUE(test::make_hls(j.src, 2, {}));
    test::serve_dir(j.server, j.src, "s");
    const fs::path db = j.tmp.path() / "made.db";
    auto o = fast_options();
    o.convert_to_mp4 = convert;
    o.owned = std::make_shared<OwnedFiles>(*MadeStore::open(db), 3);
    auto first = j.run("/s/index.m3u8", o);
    ASSERT_TRUE(first) << chain_text(first.error());
    const std::string bytes = *read_file(*first);
    const std::size_t asked = j.server.requests_for("/s/index.m3u8").size();

    o.owned = std::make_shared<OwnedFiles>(*MadeStore::open(db), 3);
    auto again = j.run("/s/index.m3u8", o);
    ASSERT_TRUE(again) << chain_text(again.error());
    EXPECT_EQ(*again, *first);
    EXPECT_TRUE(*read_file(*again) == bytes);
    EXPECT_EQ(j.server.requests_for("/s/index.m3u8").size(), asked) << "nothing fetched again";
    EXPECT_FALSE(fs::exists(j.out / (convert ? "index (1).mp4" : "index (1).ts")));

    // Cut short (a file of that name that is not whole) it is no finished file.
    fs::resize_file(*first, bytes.size() / 2);
    auto third = j.run("/s/index.m3u8", o);
    ASSERT_TRUE(third) << chain_text(third.error());
    EXPECT_NE(*third, *first);
  }
}

using test::tree_of;

// An ffmpeg that runs `shell` first, then the real one with its arguments.
fs::path ffmpeg_doing(const fs::path& dir, const std::string& shell) {
  const fs::path script = dir / "ffmpeg-doing";
  EXPECT_TRUE(write_file_atomic(script, "#!/bin/sh\n" + shell + "\nexec ffmpeg \"$@\"\n", 0755));
  return script;
}

// The shared table of moments, for an HLS download: its work folder in the download folder, its
// segments, joined streams and ffmpeg's MP4 in there, the MP4 moved out to the final name.
TEST(HlsJob, EveryMomentOfTheSharedTable) {
  using test::Moment;
  const std::string work_name = "index.mp4.kolvwork";
  test::run_moments("HLS", {
    // As the stream's key is fetched, before any segment; as ffmpeg starts. Nothing of the user's
    // is written, deleted or added, and the download still ends with the stream's own MP4.
    test::runs(Moment::FolderSwappedForLink, [&] {
      for (bool at_ffmpeg : {false, true}) {
        SCOPED_TRACE(at_ffmpeg ? "as ffmpeg starts" : "as the key is fetched");
        Job j;
        ASSERT_TRUE(test::make_aes_hls(j.src, 2));
        test::serve_dir(j.server, j.src, "s");
        // The user's folder, with entries of the names the download writes in its work folder.
        const fs::path mine = j.tmp.path() / "mine";
        fs::create_directories(mine / "v");
        ASSERT_TRUE(test::make_hls(j.tmp.path() / "plain", 1, {}));
        const std::string users_video = *read_file(j.tmp.path() / "plain" / "seg000.ts");  // one ffmpeg takes
        ASSERT_TRUE(write_file_atomic(mine / "video.ts", users_video));
        ASSERT_TRUE(write_file_atomic(mine / "audio.ts", "the user's audio"));
        ASSERT_TRUE(write_file_atomic(mine / kConvertedName, "the user's mp4"));
        ASSERT_TRUE(write_file_atomic(mine / "v" / "000000.seg", "the user's segment"));
        const auto before = tree_of(mine);
        const fs::path work = j.out / "index.mp4.kolvwork";
        const fs::path away = j.tmp.path() / "moved away";
        const std::string swap = fmt::format("mv '{}' '{}' && ln -s '{}' '{}'", work.string(), away.string(),
                                             mine.string(), work.string());
        std::atomic<bool> swapped{false};
        test::ScopedEnv env;
        if (at_ffmpeg) {
          env.set("KOLV_FFMPEG",
                  ffmpeg_doing(j.tmp.path(), fmt::format("[ -L '{}' ] || {{ {}; }}", work.string(), swap))
                      .string());
        } else {
          auto key = test::body_route(*read_file(j.src / "key.bin"));
          key.body_fn = [&, bytes = key.body] {
            if (!swapped.exchange(true)) {
              EXPECT_EQ(std::system(swap.c_str()), 0);
            }
            return bytes;
          };
          j.server.route("/s/key.bin", key);
        }
        auto r = j.run("/s/index.m3u8", fast_options());
        ASSERT_TRUE(fs::is_symlink(work)) << "the swap happened";
        EXPECT_EQ(tree_of(mine), before) << "the user's folder is as it was";
        ASSERT_TRUE(r) << chain_text(r.error());
        EXPECT_EQ(*r, j.out / "index.mp4");
        EXPECT_NEAR(test::probe_media(*r).duration, 2.0, 0.5) << "the stream's own MP4";
      }
      // As the MP4 moves out, the download folder itself goes, and a link to the user's folder,
      // which holds a file of the MP4's name, takes its place: the MP4 lands in the folder held, and
      // the download names that file or fails saying why.
      {
        SCOPED_TRACE("as the MP4 moves out");
        Job j;
        ASSERT_TRUE(test::make_hls(j.src, 2, {}));
        test::serve_dir(j.server, j.src, "s");
        const fs::path mine = j.tmp.path() / "mine", away = j.tmp.path() / "moved away";
        fs::create_directories(mine);
        ASSERT_TRUE(write_file_atomic(mine / "index.mp4", "the user's video"));
        const auto before = tree_of(mine);
        test::at_moment("move", kConvertedName,
                        [&](int, const std::string&) { test::swap_for_link(j.out, away, mine); });
        auto r = j.run("/s/index.m3u8", fast_options());
        test_hooks::at = nullptr;
        ASSERT_TRUE(fs::is_symlink(j.out)) << "the swap happened";
        EXPECT_EQ(tree_of(mine), before) << "the user's folder is as it was";
        if (r) {
          EXPECT_TRUE(identity_at(*r) == identity_at(away / "index.mp4")) << *r << " is not the stream's MP4";
        } else {
          EXPECT_NE(chain_text(r.error()).find("the folder " + j.out.string() + " was replaced"), std::string::npos)
              << chain_text(r.error());
          EXPECT_NEAR(test::probe_media(away / "index.mp4").duration, 2.0, 0.5) << "the stream's own MP4";
        }
      }
    }),
    // At the converted file's name, while the segments arrive; as ffmpeg starts: ffmpeg writes only
    // into the file the download made, never through the link.
    test::runs(Moment::LinkInsideWorkFolder, [&] {
      for (bool at_ffmpeg : {false, true}) {
        SCOPED_TRACE(at_ffmpeg ? "as ffmpeg starts" : "while the segments arrive");
        Job j;
        ASSERT_TRUE(test::make_hls(j.src, 2, {}));
        test::serve_dir(j.server, j.src, "s");
        const fs::path precious = j.tmp.path() / "precious.bin";
        ASSERT_TRUE(write_file_atomic(precious, "the user's precious bytes"));
        const fs::path at = j.out / "index.mp4.kolvwork" / kConvertedName;
        const std::string link = fmt::format("ln -sfn '{}' '{}'", precious.string(), at.string());
        std::optional<Result<fs::path>> r;
        {
          test::ScopedEnv env;
          std::atomic<bool> linked{false};
          if (at_ffmpeg) {
            env.set("KOLV_FFMPEG", ffmpeg_doing(j.tmp.path(), link).string());
          } else {
            auto seg = test::body_route(*read_file(j.src / "seg001.ts"));
            seg.body_fn = [&, bytes = seg.body] {
              if (!linked.exchange(true)) {
                EXPECT_EQ(std::system(link.c_str()), 0);
              }
              return bytes;
            };
            j.server.route("/s/seg001.ts", seg);
          }
          r = j.run("/s/index.m3u8", fast_options());
        }
        EXPECT_EQ(test::read_or_missing(precious), "the user's precious bytes");
        // ffmpeg's MP4 no longer stands at its name: that run ends without it, and the next converts again.
        if (!*r) r = j.run("/s/index.m3u8", fast_options());
        ASSERT_TRUE(*r) << chain_text(r->error());
        EXPECT_NEAR(test::probe_media(**r).duration, 2.0, 0.5);
        EXPECT_EQ(test::read_or_missing(precious), "the user's precious bytes");
      }
    }),
    // At a name of its own, and at the names the download writes in its work folder: the joined
    // stream's, ffmpeg's MP4's, a segment's in the rendition folder. The download may fail for
    // want of its name, never delete theirs.
    test::runs(Moment::OtherDownloadInsideWorkFolder, [&] {
      for (const fs::path at : {"theirs.bin", "video.ts", kConvertedName, "v/000000.seg"}) {
        SCOPED_TRACE(at.string());
        const std::string name = at.filename().string();
        Job j;
        ASSERT_TRUE(test::make_hls(j.src, 2, {}));
        test::serve_dir(j.server, j.src, "s");
        auto store = MadeStore::in_memory();
        const EngineOptions o = recorded_in(store, 1);
        OwnedFiles other(store, 2);
        fs::path theirs;
        test::at_moment("made", work_name, [&](int, const std::string&) {
          auto made = test::make_file_at(other, (j.out / work_name / at).parent_path(), numbered_names(name), "final",
                                      EntryUse::Result);
          ASSERT_TRUE(made) << chain_text(made.error());
          ASSERT_TRUE(write_all(made->fd.get(), "the other download's"));
          theirs = made->path;
        });
        auto r = j.run("/s/index.m3u8", o);
        test_hooks::at = nullptr;
        ASSERT_FALSE(theirs.empty());
        EXPECT_EQ(test::read_or_missing(theirs), "the other download's");
        if (name == "theirs.bin") {
          ASSERT_TRUE(r) << chain_text(r.error());
          EXPECT_NEAR(test::probe_media(*r).duration, 2.0, 0.5);
          EXPECT_EQ(test::names_in(j.out / work_name), std::vector<std::string>{"theirs.bin"})
              << "the download's own working files stayed";
        } else if (r) {
          EXPECT_NEAR(test::probe_media(*r).duration, 2.0, 0.5);
        }
        (void)o.owned->remove_all(true);
        if (r) {
          EXPECT_FALSE(fs::exists(*r));
        }
        EXPECT_EQ(test::read_or_missing(theirs), "the other download's");
      }
    }),
    test::runs(Moment::SwappedDuringMove, [&] {
      for (const auto& f : test::foreign_entries()) {
        SCOPED_TRACE(f.what);
        Job j;
        ASSERT_TRUE(test::make_hls(j.src, 2, {}));
        test::serve_dir(j.server, j.src, "s");
        const fs::path outside = j.tmp.path() / "outside";
        fs::create_directories(outside);
        test::at_moment("move", kConvertedName, [&](int dir_fd, const std::string& name) {
          test::swap_in(dir_fd, name, "aside", f, outside);
        });
        auto r = j.run("/s/index.m3u8", fast_options());
        test_hooks::at = nullptr;
        EXPECT_FALSE(r) << "Completed with what was swapped in: " << r->string();
        EXPECT_TRUE(f.intact(j.out / work_name / kConvertedName, outside));
        EXPECT_FALSE(fs::exists(fs::symlink_status(j.out / "index.mp4")));
        EXPECT_NEAR(test::probe_media(j.out / work_name / "aside").duration, 2.0, 0.5)
            << "ffmpeg's MP4 was changed";
      }
    }),
    test::runs(Moment::SwappedDuringDelete, [&] {
      for (const auto& f : test::foreign_entries()) {
        SCOPED_TRACE(f.what);
        Job j;
        ASSERT_TRUE(test::make_hls(j.src, 2, {}));
        test::serve_dir(j.server, j.src, "s");
        const fs::path outside = j.tmp.path() / "outside";
        fs::create_directories(outside);
        // The work folder, as it goes after the finish.
        test::at_moment("remove", work_name, [&](int dir_fd, const std::string& name) {
          test::swap_in(dir_fd, name, "aside", f, outside);
        });
        auto r = j.run("/s/index.m3u8", fast_options());
        test_hooks::at = nullptr;
        ASSERT_TRUE(r) << chain_text(r.error());
        EXPECT_NEAR(test::probe_media(*r).duration, 2.0, 0.5);
        EXPECT_TRUE(f.intact(j.out / work_name, outside));
        EXPECT_TRUE(fs::is_directory(j.out / "aside"));
        EXPECT_EQ(test::names_in(j.out), (std::vector<std::string>{"aside", "index.mp4", work_name}))
            << "left under a private name";
      }
    }),
    test::runs(Moment::KilledAfterCreate, [&] {
      Job j;
      ASSERT_TRUE(test::make_hls(j.src, 2, {}));
      test::serve_dir(j.server, j.src, "s");
      const fs::path db = j.tmp.path() / "made.db";
      auto o = fast_options();
      EXPECT_TRUE(test::killed_at("made", work_name, [&] {
        o.owned = std::make_shared<OwnedFiles>(*MadeStore::open(db), 4);
        (void)j.run("/s/index.m3u8", o);
      }));
      o.owned = std::make_shared<OwnedFiles>(*MadeStore::open(db), 4);  // the program started again
      EXPECT_TRUE(o.owned->settle());
      EXPECT_EQ(test::not_recorded(j.out, *o.owned), std::vector<std::string>{});
      auto r = j.run("/s/index.m3u8", o);
      ASSERT_TRUE(r) << chain_text(r.error());
      EXPECT_EQ(*r, j.out / "index.mp4");
      EXPECT_EQ(test::names_in(j.out), std::vector<std::string>{"index.mp4"});
    }),
    test::runs(Moment::KilledDuringRemoval, [&] {
      Job j;
      ASSERT_TRUE(test::make_hls(j.src, 2, {}));
      test::serve_dir(j.server, j.src, "s");
      const fs::path db = j.tmp.path() / "made.db";
      auto o = fast_options();
      o.keep_ts = true;  // two results
      {
        o.owned = std::make_shared<OwnedFiles>(*MadeStore::open(db), 4);
        auto r = j.run("/s/index.m3u8", o);
        ASSERT_TRUE(r) << chain_text(r.error());
        o.owned.reset();
      }
      EXPECT_TRUE(
          test::killed_at("hidden", "", [&] { (void)OwnedFiles(*MadeStore::open(db), 4).remove_all(true); }));
      auto owned = std::make_shared<OwnedFiles>(*MadeStore::open(db), 4);  // the program started again
      EXPECT_TRUE(owned->settle());
      (void)owned->remove_all(true);
      EXPECT_EQ(test::names_in(j.out), std::vector<std::string>{}) << "the removal was not finished";
      EXPECT_TRUE(owned->entries().value().empty());
    }),
  });
}

// The program killed right after the finished file took its name, before anything else: the next
// run ends with that file and clears the work folder as the killed run would have.
// Another download's file made in a stream download's work folder while its segments arrive, at a
// name the stream's later steps make: ffmpeg's MP4's, a segment's in "v", the joined stream's; and
// ffmpeg's MP4's in a .ts link's work folder. The stream fails naming it or ends with its own video;
// the other download's file stays as it was, through that and through a removal with files.
TEST(HlsJob, AnotherDownloadsFileArrivingInTheWorkFolderIsNeverReplacedOrDeleted) {
  struct Case {
    std::string link;  // "/s/index.m3u8" or a .ts link
    fs::path work;     // the work folder's name
    fs::path at;       // where the other download's file goes in it
  };
  const std::vector<Case> cases = {{"/s/index.m3u8", "index.mp4.kolvwork", kConvertedName},
                                   {"/s/index.m3u8", "index.mp4.kolvwork", "v/000001.seg"},
                                   {"/s/index.m3u8", "index.mp4.kolvwork", "video.ts"},
                                   {"/s/whole.ts", "whole.mp4.kolvwork", kConvertedName}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.link + " " + c.at.string());
    Job j;
    ASSERT_TRUE(test::make_hls(j.src, 3, {}));
    test::serve_dir(j.server, j.src, "s");
    auto store = MadeStore::in_memory();
    const EngineOptions o = recorded_in(store, 1);
    OwnedFiles other(store, 2);
    const fs::path at = j.out / c.work / c.at;
    std::atomic<bool> made{false};
    // Made once the stream's folder for it is there, as the stream's bytes are being sent.
    auto route = test::body_route(*read_file(j.src / "seg001.ts"));
    if (c.link.ends_with(".ts")) {
      std::string whole;
      for (int i = 0; i < 3; ++i) whole += *read_file(j.src / fmt::format("seg{:03}.ts", i));
      route = test::body_route(whole);
    }
    route.body_fn = [&, bytes = route.body] {
      if (fs::is_directory(at.parent_path()) && !made.exchange(true)) {
        auto theirs = test::make_file_at(other, at.parent_path(), numbered_names(at.filename().string()), "final",
                                      EntryUse::Result);
        EXPECT_TRUE(theirs) << chain_text(theirs.error());
        if (theirs) {
          EXPECT_EQ(theirs->path, at);
          EXPECT_TRUE(write_all(theirs->fd.get(), "the other download's"));
        }
      }
      return bytes;
    };
    j.server.route(c.link.ends_with(".ts") ? c.link : "/s/seg001.ts", route);
    Result<fs::path> r = fail("not run");
    if (c.link.ends_with(".ts")) {
      auto first = smart_download(std::nullopt, j.server.url(c.link), j.out, o, CancellationToken(), nullptr);
      // The probe's request came before the work folder: the next run meets the other's file.
      r = made ? std::move(first)
               : smart_download(std::nullopt, j.server.url(c.link), j.out, o, CancellationToken(), nullptr);
    } else {
      r = j.run(c.link, o);
    }
    ASSERT_TRUE(made) << "the other download's file was not made";
    EXPECT_EQ(test::read_or_missing(at), "the other download's");
    if (r) {
      EXPECT_NEAR(test::probe_media(*r).duration, 3.0, 0.5);
    } else {
      EXPECT_NE(chain_text(r.error()).find(at.string()), std::string::npos) << chain_text(r.error());
    }
    (void)o.owned->remove_all(true);
    EXPECT_EQ(test::read_or_missing(at), "the other download's");
  }
}

TEST(HlsJob, KilledRightAfterTheFinalMoveTheNextRunEndsWithItsFileAndNoWorkFolder) {
  struct Killed {};
  for (bool convert : {true, false}) {
    SCOPED_TRACE(convert ? "converted" : "joined stream");
    Job j;
    ASSERT_TRUE(test::make_hls(j.src, 2, {}));
    test::serve_dir(j.server, j.src, "s");
    const fs::path db = j.tmp.path() / "made.db";
    const std::string final_name = convert ? "index.mp4" : "index.ts";
    auto o = fast_options();
    o.convert_to_mp4 = convert;
    o.owned = std::make_shared<OwnedFiles>(*MadeStore::open(db), 4);
    test_hooks::at = [&](const char* moment, int, const std::string& name) {
      if (std::string_view(moment) == "moved" && name == final_name) throw Killed{};
    };
    EXPECT_THROW((void)j.run("/s/index.m3u8", o), Killed);
    test_hooks::at = nullptr;
    ASSERT_TRUE(fs::exists(j.out / final_name));
    ASSERT_TRUE(fs::exists(j.out / "index.mp4.kolvwork"));
    const std::string bytes = *read_file(j.out / final_name);
    const std::size_t asked = j.server.requests_for("/s/index.m3u8").size();

    o.owned = std::make_shared<OwnedFiles>(*MadeStore::open(db), 4);  // the program started again
    EXPECT_TRUE(o.owned->settle());                                                // as the manager does first
    auto again = j.run("/s/index.m3u8", o);
    ASSERT_TRUE(again) << chain_text(again.error());
    EXPECT_EQ(*again, j.out / final_name);
    EXPECT_TRUE(*read_file(*again) == bytes);
    EXPECT_EQ(j.server.requests_for("/s/index.m3u8").size(), asked) << "nothing fetched again";
    EXPECT_FALSE(fs::exists(j.out / "index.mp4.kolvwork")) << "the work folder went with the finish";
    EXPECT_TRUE(o.owned->entries(kHlsWorkRole).value().empty());
  }
}

// A download into a folder on each disk people download to (FUSE drives refuse the no-replace
// rename and keep no inode generation) finishes, with the stream kept beside the MP4.
TEST(HlsJob, FinishesOnEveryDisk) {
  const std::string skipped = test::for_each_disk([](test::Disk& disk) {
    Job j;
    j.out = disk.root() / "Downloads";
    ASSERT_TRUE(test::make_hls(j.src, 2, {}));
    test::serve_dir(j.server, j.src, "s");
    auto o = fast_options();
    o.keep_ts = true;
    auto r = j.run("/s/index.m3u8", o);
    ASSERT_TRUE(r) << chain_text(r.error());
    EXPECT_EQ(*r, j.out / "index.mp4");
    EXPECT_NEAR(test::probe_media(*r).duration, 2.0, 0.5);
    EXPECT_EQ(test::probe_media(j.out / "index.ts").video, 1);
    EXPECT_FALSE(fs::exists(j.out / "index.mp4.kolvwork"));
    EXPECT_TRUE(j.owned->remove_all(true).empty());
    EXPECT_TRUE(fs::is_empty(j.out));
  });
  if (!skipped.empty()) std::cout << "not tried: " << skipped << "\n";
}

// The directory flag that refuses every new entry, for root too.
void set_immutable(const fs::path& dir, bool on) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  int flags = 0;
  ASSERT_EQ(::ioctl(fd, FS_IOC_GETFLAGS, &flags), 0);
  flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
  ASSERT_EQ(::ioctl(fd, FS_IOC_SETFLAGS, &flags), 0);
  ::close(fd);
}

// A stream the user asked to keep that cannot move out fails the download, and the work folder
// keeps it; the next run ends with both.
TEST(HlsJob, AKeptStreamThatCannotMoveFailsTheDownloadAndStays) {
  Job j;
  ASSERT_TRUE(test::make_hls(j.src, 2, {}));
  test::serve_dir(j.server, j.src, "s");
  auto o = fast_options();
  o.keep_ts = true;
  bool refused = false;
  set_hls_before_move_hook([&](const fs::path& chosen) {
    if (chosen.extension() == ".ts" && !refused) {
      refused = true;
      set_immutable(j.out, true);
    }
  });
  auto r = j.run("/s/index.m3u8", o);
  set_immutable(j.out, false);
  set_hls_before_move_hook({});
  ASSERT_TRUE(refused);
  ASSERT_FALSE(r) << "Completed without the stream the user asked to keep: " << r->string();
  EXPECT_TRUE(read_file(j.out / "index.mp4.kolvwork" / "video.ts").value_or("") == joined_segments(j.src));
  EXPECT_FALSE(fs::exists(j.out / "index.ts"));

  auto again = j.run("/s/index.m3u8", o);
  ASSERT_TRUE(again) << chain_text(again.error());
  EXPECT_EQ(*again, j.out / "index.mp4");
  EXPECT_TRUE(*read_file(j.out / "index.ts") == joined_segments(j.src));
  EXPECT_FALSE(fs::exists(j.out / "index.mp4.kolvwork"));
}

TEST(HlsJob, BaseNames) {
  struct Case {
    std::optional<std::string> name;
    const char* url;
    const char* want;
  } cases[] = {
      {std::nullopt, "http://127.0.0.1/a/index.m3u8", "index.mp4"},
      {std::nullopt, "http://127.0.0.1/a/", "video.mp4"},
      {std::nullopt, "http://127.0.0.1/a/Stream.M3U?x=1", "Stream.mp4"},
      {"My talk.ts", "http://127.0.0.1/a/index.m3u8", "My talk.mp4"},
      {"noext", "http://127.0.0.1/a/index.m3u8", "noext.mp4"},
      {"a:b?.m3u8", "http://127.0.0.1/a/index.m3u8", "a_b_.mp4"},
      // A name from outside never makes a hidden file, nor one that climbs.
      {"../../escape1.mp4", "http://127.0.0.1/a/index.m3u8", "escape1.mp4"},
      {"..", "http://127.0.0.1/a/index.m3u8", "video.mp4"},
      {".hidden.mp4", "http://127.0.0.1/a/index.m3u8", "hidden.mp4"},
      {std::nullopt, "http://127.0.0.1/a/.secret.m3u8", "secret.mp4"},
      {"\u202E\u200B", "http://127.0.0.1/a/index.m3u8", "video.mp4"},
  };
  for (const auto& c : cases) EXPECT_EQ(hls_base_name(c.name, *Url::parse(c.url)), c.want) << c.url;
}

}  // namespace
}  // namespace kolv::core
