// Segment fetching against the raw loopback server: ranges, retries across clients, the key cache,
// resume from stored files, initialisation sections, time-outs and cancellation.
#include "core/hls/fetch.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fmt/core.h>
#include <fstream>
#include <thread>

#include "common/files.hpp"
#include "core/hls/m3u8.hpp"
#include "tests/core/hls/encrypt.hpp"
#include "tests/core/hls/safety_net.hpp"
#include "tests/support/fault_server.hpp"
#include "tests/support/temp_dir.hpp"

namespace kolv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Shortens only the waits between attempts, to 1, 2, 4, 4 ms and so on, so tests with retries stay
// quick. The time limits keep their defaults, and a test that needs a short one sets it itself.
HlsTiming fast_timing() {
  HlsTiming t;
  t.backoff_base = 1ms;
  t.backoff_cap = 4ms;
  return t;
}

// Builds the state a download shares, from one set of HTTP clients. With no addresses there is a
// single client on the default route. Retries default to 0, so a test that does not ask for them
// fails on the first error instead of hiding it behind a second attempt.
std::unique_ptr<HlsShared> shared_for(std::vector<std::string> addresses = {}, std::uint32_t retries = 0,
                                      HlsTiming timing = fast_timing()) {
  EngineOptions o = default_engine_options();
  o.local_addresses = addresses;
  auto clients = build_http_clients(o);
  // The labels name the clients in the byte counts, so without addresses one label is still needed
  // for the one default client.
  std::vector<std::string> labels = addresses.empty() ? std::vector<std::string>{"default"} : addresses;
  return std::make_unique<HlsShared>(std::move(*clients), labels, std::nullopt, retries, timing);
}

// A media playlist parsed from `text` against the server's /p/ folder.
std::vector<HlsSegment> segments_of(const test::FaultServer& server, const std::string& text) {
  // Relative names resolve against this playlist address, so "s0.ts" becomes /p/s0.ts, the path
  // the tests route. An absolute URL in the text keeps its own host.
  auto p = parse_m3u8(text, *Url::parse(server.url("/p/index.m3u8")));
  EXPECT_TRUE(p) << chain_text(p.error());
  return std::get<HlsMediaPlaylist>(*p).segments;
}

// The test's folder, held as a download holds its work folder.
HeldFolder held(const test::TempDir& dir) { return *HeldFolder::open(dir.path()); }

// The head goes before the first segment, so a key tag or a sequence number in it applies to the
// whole list. It must end with a newline, or the first segment name would run into it.
std::string numbered(int n, const std::string& head = "") {
  std::string t = "#EXTM3U\n" + head;
  for (int i = 0; i < n; ++i) t += fmt::format("s{}.ts\n", i);
  return t;
}

// Each body names its own segment, so a joined file shows both order and gaps. For numbers below
// 10 a body is 3 bytes long, which the byte counts below rely on.
void route_segments(test::FaultServer& server, int n) {
  for (int i = 0; i < n; ++i) server.route(fmt::format("/p/s{}.ts", i), test::body_route(fmt::format("<{}>", i)));
}

// Pins the defaults that the other tests override. The back-off doubles from 800 ms, and the fifth
// wait would be 12800 ms but is held at the cap of 10000.
TEST(HlsFetch, TimingRules) {
  HlsTiming t;
  std::vector<long> waits;
  for (std::uint32_t n = 1; n <= 7; ++n) waits.push_back(static_cast<long>(hls_backoff(n, t).count()));
  EXPECT_EQ(waits, (std::vector<long>{800, 1600, 3200, 6400, 10000, 10000, 10000}));
  std::array<std::uint8_t, 16> five{};
  // The sequence number is written big-endian into the 16 bytes, so a small number sits in the
  // last byte.
  five[15] = 5;
  EXPECT_EQ(sequence_iv(5), five);
  EXPECT_EQ(t.head_timeout, HttpTiming{}.chunk_timeout) << "the HTTP engine's wait for an answer";
  EXPECT_EQ(t.stall_timeout, HttpTiming{}.chunk_timeout) << "and for the next piece of a body";
  EXPECT_EQ(t.playlist_limit, 60s) << "a whole playlist";
  EXPECT_EQ(t.key_limit, 30s) << "a whole key";
  // Six digits is a minimum width, not a limit: a number with seven digits is written in full
  // instead of being cut.
  EXPECT_EQ(segment_file_name(41), "000041.seg");
  EXPECT_EQ(segment_file_name(1000000), "1000000.seg");
}

// Up to 8 transfers may run for 5 segments, so they can finish in any order. The joined file must
// still follow the playlist.
TEST(HlsFetch, StoresJoinsAndCounts) {
  test::FaultServer server;
  test::TempDir dir;
  route_segments(server, 5);
  auto shared = shared_for();
  auto segs = segments_of(server, numbered(5));
  CancellationToken cancel;
  ASSERT_TRUE(download_rendition(segs, *shared, held(dir), "v", "out.ts", cancel, 8));
  EXPECT_EQ(*read_file(dir.path() / "out.ts"), "<0><1><2><3><4>");
  EXPECT_TRUE(fs::exists(dir.path() / "v" / "000004.seg"));
  EXPECT_EQ(shared->parts_done.load(), 5u);
  // Five bodies of 3 bytes each, all counted on the single client.
  EXPECT_EQ(shared->bytes_done.load(), 15u);
  EXPECT_EQ(shared->network_list(), (std::vector<std::pair<std::string, std::uint64_t>>{{"default", 15}}));
}

// A segment file that already exists counts as done, whatever it holds. The stored text differs
// from what the server would send, so the joined file shows which of the two was used.
TEST(HlsFetch, StoredSegmentsAreSkippedAndEmptyOnesJoined) {
  test::FaultServer server;
  test::TempDir dir;
  route_segments(server, 4);
  fs::create_directories(dir.path() / "v");
  ASSERT_TRUE(write_file_atomic(dir.path() / "v" / "000000.seg", "[stored]"));
  // An empty file is a finished segment too: it is not asked for again and adds nothing to the
  // output.
  ASSERT_TRUE(write_file_atomic(dir.path() / "v" / "000001.seg", ""));
  auto shared = shared_for();
  CancellationToken cancel;
  // A limit of 0 transfers must still make progress, as s2 and s3 are fetched here.
  ASSERT_TRUE(download_rendition(segments_of(server, numbered(4)), *shared, held(dir), "v",
                                 "out.ts", cancel, 0));
  EXPECT_EQ(*read_file(dir.path() / "out.ts"), "[stored]<2><3>");
  EXPECT_TRUE(server.requests_for("/p/s0.ts").empty());
  EXPECT_TRUE(server.requests_for("/p/s1.ts").empty());
  EXPECT_EQ(shared->parts_done.load(), 4u);
  // Only <2> and <3> came over the network, 3 bytes each, while the parts counter includes the two
  // stored segments.
  EXPECT_EQ(shared->bytes_done.load(), 6u) << "stored segments add no bytes";
}

// Either the exact bytes asked for are stored or the segment fails. A server that ignores ranges
// and sends the whole file is accepted as long as the range lies inside that file, because the
// piece can be cut out of it.
TEST(HlsFetch, ByteRangesTakeOnlyTheBytesAsked) {
  test::FaultServer server;
  std::string all(3000, 'a');
  // The repeating alphabet makes a wrong cut visible: offset 1000 holds 'm' (1000 % 26 = 12), so a
  // piece taken from the start of the file would not match.
  for (std::size_t i = 0; i < all.size(); ++i) all[i] = static_cast<char>('a' + i % 26);
  auto route = [&](auto change) {
    auto r = test::body_route(all);
    change(r);
    return r;
  };
  server.route("/p/honoured.ts", test::body_route(all));
  server.route("/p/whole.ts", route([](auto& r) { r.ranges = false; }));
  server.route("/p/whole-unsized.ts", route([](auto& r) {
    r.ranges = false;
    r.send_length = false;
  }));
  server.route("/p/other-range.ts", route([](auto& r) { r.range_shift = 1; }));
  server.route("/p/encoded.ts", route([](auto& r) { r.headers.emplace_back("Content-Encoding", "gzip"); }));
  const std::string refused_200 = "server did not honour the range request (200 OK)";
  const std::string refused_206 = "server did not honour the range request (206 Partial Content)";
  // The rows for whole.ts probe the end of the 3000 bytes: 500@2500 ends exactly there and passes,
  // 500@2800 would end at 3300 and is refused. In the last row, offset plus length wraps round to
  // 1 in 64 bits, so the sum alone cannot be used to check the range.
  struct Case {
    const char* file;
    const char* range;  // length@offset
    std::string want;   // the stored bytes, or the error's cause
    bool stored;
  } cases[] = {
      {"honoured.ts", "500@1000", all.substr(1000, 500), true},
      {"whole.ts", "500@1000", all.substr(1000, 500), true},
      {"whole.ts", "500@2500", all.substr(2500, 500), true},
      {"whole-unsized.ts", "500@1000", all.substr(1000, 500), true},
      {"whole.ts", "500@2800", refused_200, false},
      {"whole-unsized.ts", "500@2800", refused_200, false},
      {"other-range.ts", "500@1000", refused_206, false},
      {"encoded.ts", "500@1000", refused_206, false},
      {"honoured.ts", "0@5", "invalid byte range 0@5", false},
      {"honoured.ts", "18446744073709551615@2", "invalid byte range 18446744073709551615@2", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.file, c.range));
    test::TempDir dir;
    auto shared = shared_for();
    CancellationToken cancel;
    // The server lives through all cases and honoured.ts was already fetched by the first one, so
    // "nothing asked" has to be measured as no change in the count.
    const std::size_t asked_before = server.requests_for(fmt::format("/p/{}", c.file)).size();
    auto segs = segments_of(server, fmt::format("#EXTM3U\n#EXT-X-BYTERANGE:{}\n{}\n", c.range, c.file));
    auto r = download_rendition(segs, *shared, held(dir), "v", "out.ts", cancel, 1);
    if (c.stored) {
      ASSERT_TRUE(r) << chain_text(r.error());
      // Comparing inside EXPECT_TRUE keeps the 500 bytes out of the failure message.
      EXPECT_TRUE(*read_file(dir.path() / "out.ts") == c.want);
    } else {
      ASSERT_FALSE(r);
      // The last entry of the chain is the root cause; the entries before it say what was being
      // done.
      EXPECT_EQ(r.error().chain().back(), c.want);
      EXPECT_FALSE(fs::exists(dir.path() / "v" / "000000.seg"));
    }
    if (c.want.starts_with("invalid")) {
      EXPECT_EQ(server.requests_for(fmt::format("/p/{}", c.file)).size(), asked_before) << "nothing asked";
    }
  }
  // The first request comes from the 500@1000 case. HTTP ranges include their last byte, hence
  // 1499 and not 1500.
  EXPECT_EQ(server.requests_for("/p/honoured.ts").at(0).range, "bytes=1000-1499");
}

// An initialisation section goes through the same range checks as a segment, but its errors are
// headed "init segment". The server ignores ranges here, so each piece has to be cut from the
// whole answer.
TEST(HlsFetch, InitSectionRangesFollowTheSameRule) {
  test::FaultServer server;
  test::TempDir dir;
  route_segments(server, 1);
  auto whole = test::body_route("0123456789");
  whole.ranges = false;
  server.route("/p/init.mp4", whole);
  auto shared = shared_for();
  CancellationToken cancel;
  // 3@4 of the ten digits is "456", which goes in front of the segment in the output.
  auto cut = download_rendition(segments_of(server, "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"3@4\"\ns0.ts\n"),
                                *shared, held(dir), "v", "out.ts", cancel, 1);
  ASSERT_TRUE(cut) << chain_text(cut.error());
  EXPECT_EQ(*read_file(dir.path() / "out.ts"), "456<0>");
  // 3@8 would end at 11, past the ten bytes there are, so the whole answer cannot supply it.
  auto past = download_rendition(segments_of(server, "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"3@8\"\ns0.ts\n"),
                                 *shared, held(dir), "v", "out.ts", cancel, 1);
  ASSERT_FALSE(past);
  EXPECT_EQ(chain_text(past.error()), "init segment: server did not honour the range request (200 OK)");
  // A fresh folder is needed: the first run left 000000.seg in "v", and the check below would find
  // that one.
  auto empty = download_rendition(segments_of(server, "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"0@1\"\ns0.ts\n"),
                                  *shared, held(dir), "v2", "out.ts", cancel, 1);
  ASSERT_FALSE(empty);
  EXPECT_EQ(chain_text(empty.error()), "init segment: invalid byte range 0@1");
  EXPECT_FALSE(fs::exists(dir.path() / "v2" / "000000.seg")) << "refused before any segment is fetched";
}

// A segment is stored under a .tmp name before it becomes a .seg file, so a folder of that name
// blocks exactly one store. The error has to name the file, and no output may be joined while a
// segment is missing.
TEST(HlsFetch, AFailedStoreEndsTheRenditionWithTheFilesError) {
  test::FaultServer server;
  test::TempDir dir;
  route_segments(server, 6);
  // A folder where segment 3's temporary file would go: its store fails while the others succeed.
  fs::create_directories(dir.path() / "v" / "000003.tmp");
  auto shared = shared_for();
  CancellationToken cancel;
  auto r = download_rendition(segments_of(server, numbered(6)), *shared, held(dir), "v", "out.ts",
                              cancel, 4);
  ASSERT_FALSE(r);
  EXPECT_NE(chain_text(r.error()).find("000003.tmp"), std::string::npos) << chain_text(r.error());
  EXPECT_FALSE(fs::exists(dir.path() / "v" / "000003.seg"));
  EXPECT_FALSE(fs::exists(dir.path() / "out.ts"));
}

// The output repeats a section only when it differs from the last one written. Segments 0 and 1
// share a.mp4, so {A} appears once before both.
TEST(HlsFetch, InitSectionsAreWrittenWhenTheyChange) {
  test::FaultServer server;
  test::TempDir dir;
  route_segments(server, 5);
  server.route("/p/a.mp4", test::body_route("{A}"));
  server.route("/p/b.mp4", test::body_route("{B-whole}"));
  auto segs = segments_of(server, "#EXTM3U\n#EXT-X-MAP:URI=\"a.mp4\"\ns0.ts\ns1.ts\n"
                                  "#EXT-X-MAP:URI=\"b.mp4\",BYTERANGE=\"3@1\"\ns2.ts\n"
                                  "#EXT-X-MAP:URI=\"a.mp4\"\ns3.ts\n");
  // Without a section nothing is written before <3>, and the section in force does not change.
  segs[3].init.reset();  // a segment without a section between two with one
  // The copy becomes a fifth segment that points at s3.ts again, which is why the output ends in
  // <3> and <4> never appears.
  segs.push_back(segs[3]);
  segs[4].init = segs[0].init;
  auto shared = shared_for();
  CancellationToken cancel;
  ASSERT_TRUE(download_rendition(segs, *shared, held(dir), "v", "out.ts", cancel, 4));
  // {A} comes back before the last segment because b.mp4 was written in between. "B-w" is bytes 1
  // to 3 of "{B-whole}".
  EXPECT_EQ(*read_file(dir.path() / "out.ts"), "{A}<0><1>B-w<2><3>{A}<3>");
  EXPECT_EQ(server.requests_for("/p/b.mp4").at(0).range, "bytes=1-3");
}

// Segment i starts on client i modulo the number of clients, and each retry moves on to the next
// one. With one transfer at a time, segments 0 to 3 are stored before s4 gives up.
TEST(HlsFetch, RetriesMoveAcrossClientsThenFail) {
  test::FaultServer server;
  test::TempDir dir;
  route_segments(server, 5);
  server.route("/p/s4.ts", test::status_route(500));
  auto shared = shared_for({"127.0.0.1", "127.0.0.2", "127.0.0.3"}, 3);
  CancellationToken cancel;
  auto r = download_rendition(segments_of(server, numbered(5)), *shared, held(dir), "v", "out.ts",
                              cancel, 1);
  ASSERT_FALSE(r);
  // The URL appears twice because both the segment's error and the status error below it name the
  // address.
  EXPECT_EQ(chain_text(r.error()), fmt::format("segment {} failed: server returned 500 Internal Server Error for {}",
                                               server.url("/p/s4.ts"), server.url("/p/s4.ts")));
  std::vector<std::string> peers;
  for (const auto& q : server.requests_for("/p/s4.ts")) peers.push_back(q.peer);
  // Segment 4 starts on client 4 % 3 = 1, which is 127.0.0.2. Three retries make four attempts, so
  // the round comes back to where it began.
  EXPECT_EQ(peers, (std::vector<std::string>{"127.0.0.2", "127.0.0.3", "127.0.0.1", "127.0.0.2"}));
  EXPECT_EQ(server.requests_for("/p/s0.ts").at(0).peer, "127.0.0.1");
  EXPECT_EQ(server.requests_for("/p/s1.ts").at(0).peer, "127.0.0.2");
  EXPECT_FALSE(fs::exists(dir.path() / "out.ts"));
  EXPECT_TRUE(fs::exists(dir.path() / "v" / "000003.seg")) << "stored segments stay";
}

TEST(HlsFetch, PassingFailuresAreRetried) {
  test::FaultServer server;
  test::TempDir dir;
  route_segments(server, 2);
  auto flaky = test::body_route("<ok>");
  // Requests are numbered from 0, so the first two get 503 and the third gets the normal body.
  // That uses up exactly the 2 retries allowed.
  flaky.status_for = [](std::size_t n) { return n < 2 ? 503 : 0; };
  server.route("/p/s1.ts", flaky);
  auto shared = shared_for({}, 2);
  CancellationToken cancel;
  ASSERT_TRUE(download_rendition(segments_of(server, numbered(2)), *shared, held(dir), "v", "out.ts",
                                 cancel, 2));
  EXPECT_EQ(*read_file(dir.path() / "out.ts"), "<0><ok>");
  EXPECT_EQ(server.requests_for("/p/s1.ts").size(), 3u);
}

// Runs once with single transfers and once with up to 8, since the key must be fetched a single
// time either way. There are no retries, so a wrong key or IV fails at once.
TEST(HlsFetch, KeysAreCachedAndIvsComeFromSequenceNumbers) {
  const std::string key = "0123456789abcdef";
  for (std::uint64_t limit : {1, 8}) {
    test::FaultServer server;
    test::TempDir dir;
    server.route("/p/key.bin", test::body_route(key));
    std::string expected;
    for (int i = 0; i < 12; ++i) {
      std::string plain = fmt::format("<segment {}>", i);
      expected += plain;
      // The playlist gives no IV, so each segment uses its media sequence number: s3 is encrypted
      // with the IV for 43. An IV counted from 0 would garble the start of each segment.
      server.route(fmt::format("/p/s{}.ts", i), test::body_route(test::aes128_cbc_encrypt(plain, key, sequence_iv(40 + i))));
    }
    auto shared = shared_for({}, 0);
    CancellationToken cancel;
    auto segs = segments_of(server, numbered(12, "#EXT-X-MEDIA-SEQUENCE:40\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n"));
    auto r = download_rendition(segs, *shared, held(dir), "v", "out.ts", cancel, limit);
    ASSERT_TRUE(r) << chain_text(r.error());
    EXPECT_EQ(*read_file(dir.path() / "out.ts"), expected);
    EXPECT_EQ(server.requests_for("/p/key.bin").size(), 1u);
    // The client counter sees encrypted bytes, the other one decrypted bytes. The 12 texts are 134
    // bytes long, but each travels as one full block of 16, 192 in all.
    EXPECT_GT(shared->client_bytes[0].load(), shared->bytes_done.load()) << "received bytes include the padding";
  }
}

// Both faults lie in the key alone, so they must surface before the segment itself is requested.
// Calling the queue directly leaves out the joining step.
TEST(HlsFetch, KeyWithoutUriAndWrongKeyLength) {
  test::FaultServer server;
  test::TempDir dir;
  route_segments(server, 1);
  server.route("/p/long.bin", test::body_route(std::string(32, 'k')));
  auto shared = shared_for({}, 0);
  CancellationToken cancel;
  auto no_uri = segments_of(server, numbered(1, "#EXT-X-KEY:METHOD=AES-128\n"));
  // A missing URI is not a parse error: the playlist is accepted, and the failure comes only when
  // the segment needs its key.
  auto missing = run_segment_queue(no_uri, held(dir), *shared, cancel, 1);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().chain().back(), "AES-128 key without URI");
  auto long_key = segments_of(server, numbered(1, "#EXT-X-KEY:METHOD=AES-128,URI=\"long.bin\"\n"));
  auto wrong = run_segment_queue(long_key, held(dir), *shared, cancel, 1);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().chain().back(), "invalid AES key length 32");
  EXPECT_TRUE(server.requests_for("/p/s0.ts").empty())
      << "no segment is asked for with a key that cannot be one";
}

// Six transfers start together and all need the same key. The first to ask fetches it and the
// others must wait for that answer instead of sending requests of their own.
TEST(HlsFetch, AKeyIsFetchedOnceWhileTheSegmentsThatNeedItWait) {
  const std::string key = "0123456789abcdef";
  test::FaultServer server;
  test::TempDir dir;
  // The key comes slowly, so every transfer has asked for it before it is there.
  auto slow_key = test::body_route(key);
  slow_key.pace = 32;
  server.route("/p/key.bin", slow_key);
  std::string expected;
  for (int i = 0; i < 6; ++i) {
    std::string plain = fmt::format("<segment {}>", i);
    expected += plain;
    server.route(fmt::format("/p/s{}.ts", i),
                 test::body_route(test::aes128_cbc_encrypt(plain, key, sequence_iv(i))));
  }
  auto shared = shared_for();
  CancellationToken cancel;
  auto segs = segments_of(server, numbered(6, "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n"));
  auto r = download_rendition(segs, *shared, held(dir), "v", "out.ts", cancel, 6);
  ASSERT_TRUE(r) << chain_text(r.error());
  EXPECT_EQ(*read_file(dir.path() / "out.ts"), expected);
  EXPECT_EQ(server.requests_for("/p/key.bin").size(), 1u) << "one request for the key, not one per transfer";
}

// The peak resident memory since the last reset.
std::uint64_t peak_resident_bytes() {
  // The kernel gives the peak on the "VmHWM:" line in kB. The label is 6 characters long, and
  // stoull skips the blanks after it and stops at the unit, so the number times 1024 is bytes. The
  // result is 0 when the file or the line cannot be found.
  auto status = read_file("/proc/self/status");
  auto at = status ? status->find("VmHWM:") : std::string::npos;
  return at == std::string::npos ? 0 : std::stoull(status->substr(at + 6)) * 1024;
}

// Six bodies of 1 TiB with no declared length can only be stopped by the cap while they are being
// read. If they were buffered first, up to 1.5 GiB would be in memory, so the limit of 64 MiB on
// growth tells the two ways apart.
TEST(HlsFetch, EndlessSegmentsAreWrittenAsTheyComeNotHeldInMemory) {
  test::FaultServer server;
  test::TempDir dir;
  for (int i = 0; i < 6; ++i) {
    auto endless = test::generated_route(1ULL << 40);
    endless.send_length = false;
    server.route(fmt::format("/p/s{}.ts", i), endless);
  }
  // Retries allowed: a body past the cap is not fetched again, it would only be as large again.
  auto shared = shared_for({}, 2);
  CancellationToken cancel;
  // From here the peak counts only what the segments make the process hold.
  {
    // Writing 5 to this Linux file sets the peak back to the current use. Without it, a higher
    // peak from an earlier test would hide any growth here.
    std::ofstream reset("/proc/self/clear_refs");
    reset << "5";
    // The stream buffers the text, so a refused write shows up only at the close; the check has to
    // come after it.
    reset.close();
    ASSERT_TRUE(reset) << "the peak could not be reset";
  }
  const std::uint64_t before = peak_resident_bytes();
  // The queue works directly in the test folder, not in a subfolder, so the temporary files
  // checked below lie at its top level.
  auto r = run_segment_queue(segments_of(server, numbered(6)), held(dir), *shared, cancel, 6);
  const std::uint64_t peak = peak_resident_bytes();
  server.stop();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().chain().back(), "segment larger than 256 MiB");
  // At least one transfer has to get as far as the cap, or the memory figure would prove nothing.
  EXPECT_GE(shared->client_bytes[0].load(), 256u << 20);
  EXPECT_LT(peak - before, 64u << 20) << "six transfers of up to 256 MiB each: none may be held whole";
  EXPECT_FALSE(fs::exists(dir.path() / "000000.tmp")) << "a failed segment's bytes go";
  // A second request for a segment would mean that the cap was treated as a passing failure and
  // retried.
  for (int i = 0; i < 6; ++i) EXPECT_LE(server.requests_for(fmt::format("/p/s{}.ts", i)).size(), 1u) << i;
}

// Checks that decryption and cutting keep their state from one received piece to the next. The
// sizes are chosen off the block and buffer boundaries, where a mistake would show.
TEST(HlsFetch, LargeSegmentsDecryptAndCutAcrossManyWrites) {
  const std::string key = "fedcba9876543210";
  // 1048581 bytes is 5 past a block boundary, so the padding adds 11 and the encrypted body is
  // 1048592 bytes long.
  const std::string plain = test::generated_body((1u << 20) + 5);
  const std::string cipher = test::aes128_cbc_encrypt(plain, key, sequence_iv(0));
  test::FaultServer server;
  server.route("/p/enc.ts", test::body_route(cipher));
  server.route("/p/key.bin", test::body_route(key));
  // The encrypted segment inside a larger file whose server ignores ranges: it is cut out of the
  // whole answer and decrypted on the way to its file.
  const std::string all = std::string(700'001, 'x') + cipher + std::string(300'000, 'y');
  auto whole = test::body_route(all);
  whole.ranges = false;
  server.route("/p/all.ts", whole);
  server.route("/p/big.ts", test::generated_route(3u << 20));
  struct Case {
    std::string playlist;
    std::string want;
  } cases[] = {
      {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\nenc.ts\n", plain},
      {fmt::format("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n#EXT-X-BYTERANGE:{}@700001\nall.ts\n",
                   cipher.size()),
       plain},
      {"#EXTM3U\n#EXT-X-BYTERANGE:1500000@999999\nbig.ts\n",
       test::generated_body(3u << 20).substr(999'999, 1'500'000)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.playlist);
    test::TempDir dir;
    auto shared = shared_for();
    CancellationToken cancel;
    auto r = download_rendition(segments_of(server, c.playlist), *shared, held(dir), "v",
                                "out.ts", cancel, 1);
    ASSERT_TRUE(r) << chain_text(r.error());
    EXPECT_TRUE(*read_file(dir.path() / "out.ts") == c.want);
    // Only bytes that reach the file count. For all.ts that is 1048581, although the server sends
    // 2048593.
    EXPECT_EQ(shared->bytes_done.load(), c.want.size());
  }
}

// An answer of the wrong length must not enter the key cache, or each retry and each later segment
// would fail with it too.
TEST(HlsFetch, AKeyIsKeptOnlyOnceItHasSixteenBytes) {
  const std::string key = "0123456789abcdef";
  test::FaultServer server;
  test::TempDir dir;
  // The key's server first answers with an error page under status 200, then with the key.
  auto answers = std::make_shared<std::atomic<int>>(0);
  auto flaky = test::body_route("");
  // The page is 17 bytes long, one more than a key, so only the length gives it away: the status
  // is 200 both times.
  flaky.body_fn = [answers, key] { return answers->fetch_add(1) == 0 ? std::string("<html>busy</html>") : key; };
  server.route("/p/key.bin", flaky);
  std::string expected;
  for (int i = 0; i < 4; ++i) {
    std::string plain = fmt::format("<segment {}>", i);
    expected += plain;
    server.route(fmt::format("/p/s{}.ts", i), test::body_route(test::aes128_cbc_encrypt(plain, key, sequence_iv(i))));
  }
  // One retry is exactly enough: s0 fails on the page and then fetches the key, and s1 to s3 take
  // it from the cache.
  auto shared = shared_for({}, 1);
  CancellationToken cancel;
  auto segs = segments_of(server, numbered(4, "#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\n"));
  auto r = download_rendition(segs, *shared, held(dir), "v", "out.ts", cancel, 1);
  ASSERT_TRUE(r) << chain_text(r.error());
  EXPECT_EQ(*read_file(dir.path() / "out.ts"), expected);
  EXPECT_EQ(server.requests_for("/p/key.bin").size(), 2u) << "the page once, then the key, kept";
}

// One key has no route on the server and the other has a scheme that is not HTTP. Both must report
// the same middle step, so the user sees that the key failed and not the segment.
TEST(HlsFetch, KeyFailuresNameTheKey) {
  test::FaultServer server;
  test::TempDir dir;
  route_segments(server, 1);
  auto shared = shared_for();
  CancellationToken cancel;
  for (const char* uri : {"nokey.bin", "file:///etc/hostname"}) {
    auto segs = segments_of(server, numbered(1, fmt::format("#EXT-X-KEY:METHOD=AES-128,URI=\"{}\"\n", uri)));
    auto r = run_segment_queue(segs, held(dir), *shared, cancel, 1);
    ASSERT_FALSE(r) << uri;
    // The size is asserted first so that reading entry 1 below stays in bounds. The three entries
    // are the segment, the key and the root cause.
    ASSERT_EQ(r.error().chain().size(), 3u) << chain_text(r.error());
    EXPECT_EQ(r.error().chain()[1], "could not fetch decryption key");
  }
}

// Without a declared length the size is known only by counting, so each kind of fetch has its own
// limit. The routes go past it: 300 MiB against 256 for a segment, 2 MiB against 1 for a key.
TEST(HlsFetch, BodiesWithoutALengthAreCapped) {
  EXPECT_EQ(undeclared_body_cap(FetchKind::Segment), 256u << 20);
  EXPECT_EQ(undeclared_body_cap(FetchKind::Key), 1u << 20);
  EXPECT_EQ(undeclared_body_cap(FetchKind::Playlist), 16u << 20);
  test::FaultServer server;
  auto endless = [](std::uint64_t size) {
    auto r = test::generated_route(size);
    r.send_length = false;
    return r;
  };
  server.route("/p/huge.ts", endless(300u << 20));
  server.route("/p/key.bin", endless(2u << 20));
  server.route("/p/plain.ts", test::body_route("plain"));
  struct Case {
    const char* playlist;
    const char* cause;
  } cases[] = {
      {"#EXTM3U\nhuge.ts\n", "segment larger than 256 MiB"},
      {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"key.bin\"\nplain.ts\n", "key larger than 1 MiB"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto shared = shared_for();
    CancellationToken cancel;
    auto r = run_segment_queue(segments_of(server, c.playlist), held(dir), *shared, cancel, 1);
    ASSERT_FALSE(r) << c.cause;
    EXPECT_EQ(r.error().chain().back(), c.cause);
  }
  server.stop();
}

// A playlist, a key and an initialisation section are held in memory whole: a length the server
// declares past the kind's cap is refused at the answer's head, never read or reserved, and the
// text says what was too large. Retries allowed: the answer would be as large again.
TEST(HlsFetch, DeclaredLengthsPastTheCapAreRefusedAtTheHead) {
  constexpr std::uint64_t kDeclared = 600ULL << 20;
  // The last row declares less than the others: a range of 20000000 bytes is still more than 16
  // MiB, which is 16777216, so the cap applies to the length of the answer and not to that of the
  // file.
  struct Case {
    const char* name;
    std::string playlist;   // with the work it starts, or empty: the playlist itself is the huge one
    std::vector<std::string> chain;  // "{host}" stands for the server's host and port
  } const cases[] = {
      {"a playlist", "", {"playlist too large: the server declares 629145600 bytes, more than 16 MiB"}},
      {"a key", "#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"huge\"\ns0.ts\n",
       {"segment http://{host}/p/s0.ts failed", "could not fetch decryption key",
        "key too large: the server declares 629145600 bytes, more than 1 MiB"}},
      {"an init section", "#EXTM3U\n#EXT-X-MAP:URI=\"huge\"\ns0.ts\n",
       {"init segment", "init section too large: the server declares 629145600 bytes, more than 16 MiB"}},
      {"an init section's range", "#EXTM3U\n#EXT-X-MAP:URI=\"huge\",BYTERANGE=\"20000000@0\"\ns0.ts\n",
       {"init segment", "init section too large: the server declares 20000000 bytes, more than 16 MiB"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    test::FaultServer server;
    test::TempDir dir;
    server.route("/p/huge", test::generated_route(kDeclared));
    route_segments(server, 1);
    // Three retries are allowed so that the single request counted below is a result of the
    // refusal and not of an empty budget.
    auto shared = shared_for({}, 3);
    CancellationToken cancel;
    test::SafetyNet net(cancel);
    {
      std::ofstream reset("/proc/self/clear_refs");
      reset << "5";
    }
    const std::uint64_t before = peak_resident_bytes();
    // Both branches leave their error here, so the checks after them are the same for a lone fetch
    // and for a whole rendition.
    std::optional<Error> failure;
    if (c.playlist.empty()) {
      // A playlist is fetched on its own, outside the segment queue, so its chain has only the one
      // entry.
      auto r = fetch_url(shared->clients[0], *Url::parse(server.url("/p/huge")), std::nullopt, FetchKind::Playlist,
                         shared->timing, &cancel);
      if (!r) failure = r.error();
    } else {
      auto r = download_rendition(segments_of(server, c.playlist), *shared, held(dir), "v", "out.ts", cancel, 1);
      if (!r) failure = r.error();
    }
    const std::uint64_t peak = peak_resident_bytes();
    ASSERT_TRUE(failure);
    std::vector<std::string> want = c.chain;
    // Each case starts its own server on its own port, so the host can be filled in only now. The
    // marker is 6 characters long.
    for (auto& text : want)
      if (auto at = text.find("{host}"); at != std::string::npos)
        text.replace(at, 6, fmt::format("127.0.0.1:{}", server.port()));
    EXPECT_EQ(failure->chain(), want);
    EXPECT_EQ(server.requests_for("/p/huge").size(), 1u) << "not asked for again";
    server.stop();
    // Some bytes may leave the server before the client closes, as they fit in socket buffers. A
    // quarter of the body, 150 MiB, leaves ample room for that and still rules out a full read.
    EXPECT_LT(server.body_bytes_sent(), kDeclared / 4) << "the body was not read";
    EXPECT_LT(peak - before, 64u << 20) << "nothing of the declared size held";
  }
}

// A redirect must not lead from HTTP to a local file, neither for a segment nor for a key, and the
// message names the address refused. The loop ends at the limit of 15 with libcurl's own text.
TEST(HlsFetch, RedirectsThatLeadNowhereSaySo) {
  test::FaultServer server;
  route_segments(server, 1);
  server.route("/p/to-file.ts", test::status_route(302, "file:///etc/hostname"));
  server.route("/p/to-file.bin", test::status_route(302, "file:///etc/hostname"));
  server.route("/p/loop.ts", test::status_route(302, "/p/loop.ts"));
  const std::string refused = "redirect to a refused address: file:///etc/hostname";
  struct Case {
    std::string playlist;
    const char* segment;
    std::vector<std::string> causes;  // after "segment {} failed"
  } cases[] = {
      {"#EXTM3U\nto-file.ts\n", "to-file.ts", {refused}},
      {"#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"to-file.bin\"\ns0.ts\n", "s0.ts",
       {"could not fetch decryption key", refused}},
      {"#EXTM3U\nloop.ts\n", "loop.ts", {"Maximum (15) redirects followed"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.playlist);
    test::TempDir dir;
    auto shared = shared_for({}, 1);  // the retry runs on the handle of the failed attempt's slot
    CancellationToken cancel;
    auto r = run_segment_queue(segments_of(server, c.playlist), held(dir), *shared, cancel, 1);
    ASSERT_FALSE(r);
    std::vector<std::string> want = {fmt::format("segment {} failed", server.url(fmt::format("/p/{}", c.segment)))};
    // The segment's entry comes first and the causes follow from the outside in, so the whole
    // chain is compared and no extra step can slip in.
    want.insert(want.end(), c.causes.begin(), c.causes.end());
    EXPECT_EQ(r.error().chain(), want);
  }
}

// A socket that takes connections (through its backlog) and never answers.
class SilentListener {
 public:
  // Port 0 in the zeroed address lets the kernel choose a free port, which is read back
  // afterwards. Since accept is never called, the kernel completes the connection by itself: a
  // client can connect and send its request, but no byte comes back.
  SilentListener() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Goes in as the size of the address and is overwritten by getsockname with the size it filled
    // in.
    socklen_t len = sizeof a;
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), len), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  // Closing the socket also ends connections still waiting in its backlog.
  ~SilentListener() { ::close(fd_); }
  // Gives an absolute URL, so it can stand in a playlist that is otherwise resolved against the
  // fault server.
  std::string url(const std::string& path) const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// Each case shortens a single limit to 150 ms, so the message shows which one fired. With no
// retries, the first time-out is the final error.
TEST(HlsFetch, StalledAnswersTimeOut) {
  test::FaultServer server;
  SilentListener silent;
  auto stall = test::body_route("never comes");
  // The headers do arrive, which satisfies the wait for an answer; only the limits on the body can
  // end this transfer.
  stall.stall_after_headers = true;
  server.route("/p/s0.ts", stall);
  auto slow = test::body_route(std::string(64 * 1024, 'x'));
  slow.pace = 4 * 1024;  // keeps coming, too slowly for the whole-body limit
  server.route("/p/s1.ts", slow);
  server.route("/p/plain.ts", test::body_route("plain"));
  HlsTiming no_head = fast_timing();
  no_head.head_timeout = 150ms;
  HlsTiming no_body = fast_timing();
  no_body.body_timeout = 150ms;
  HlsTiming stalled = fast_timing();
  stalled.stall_timeout = 150ms;
  // Raised far out of reach so that only the stall limit can end the transfer.
  stalled.body_timeout = 1h;
  struct Case {
    const char* name;
    std::string playlist;
    HlsTiming timing;
    const char* text;  // what did not come, and how long it was waited for
  } cases[] = {
      {"no head", fmt::format("#EXTM3U\n{}\n", silent.url("/s0.ts")), no_head,
       "no answer for the segment within 0.15 s"},
      {"no key", fmt::format("#EXTM3U\n#EXT-X-KEY:METHOD=AES-128,URI=\"{}\"\nplain.ts\n", silent.url("/k")), no_head,
       "no answer for the key within 0.15 s"},
      {"body too slow", "#EXTM3U\ns1.ts\n", no_body, "segment not complete within 0.15 s of its headers"},
      {"body stops coming", numbered(1), stalled, "segment stalled: no data for 0.15 s after its headers"},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    auto shared = shared_for({}, 0, c.timing);
    CancellationToken cancel;
    test::SafetyNet net(cancel);
    auto r = run_segment_queue(segments_of(server, c.playlist), held(dir), *shared, cancel, 1);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().chain().back(), c.text) << c.name;
  }
  server.stop();
}

// Cancelling must cut a back-off short. Ten waits that double from 1 s up to the default cap of 10
// s would add up to 75 s.
TEST(HlsFetch, CancellationEndsTheQueue) {
  test::FaultServer server;
  test::TempDir dir;
  server.route("/p/s0.ts", test::status_route(500));
  HlsTiming t;
  t.backoff_base = 1000ms;  // waiting out a back-off when the pause comes
  auto shared = shared_for({}, 10, t);
  CancellationToken cancel;
  // Waits for the first request, so the cancel comes after the work has begun and not before the
  // queue starts.
  std::thread stopper([&] {
    while (server.requests_for("/p/s0.ts").empty()) std::this_thread::sleep_for(1ms);
    cancel.cancel();
  });
  auto r = run_segment_queue(segments_of(server, numbered(1)), held(dir), *shared, cancel, 1);
  // Joined before the assertions, because a failed ASSERT returns at once and destroying a thread
  // that is still joinable ends the program.
  stopper.join();
  ASSERT_FALSE(r);
  // The result has to be the cancellation and not the 500 that caused the wait, so that callers
  // can tell a stop from a failure.
  EXPECT_TRUE(is_cancelled_error(r.error()));
  EXPECT_EQ(outer_text(r.error()), kCancelledText);
}

}  // namespace
}  // namespace kolv::core
