/*
 * Checks the steps of turning a playlist address into segments, first apart and then together.
 * Variant choice, audio matching and body decoding are pure functions run over tables.
 * resolve_playlist is then run against a FaultServer whose routes each test sets before it asks: a
 * media playlist is used as it comes, while a master leads on to the playlist of the chosen
 * variant. Refusals and timeouts are compared by their full error text.
 */
#include "core/hls/resolve.hpp"

#include <gtest/gtest.h>

#include <fmt/core.h>

#include "tests/core/hls/safety_net.hpp"
#include "tests/support/fault_server.hpp"

namespace kolv::core {
namespace {

using namespace std::chrono_literals;

// The name becomes the path of the URI, which is how the tables tell which variant was chosen.
// Without a height the resolution stays unset, as for a playlist line that names none.
HlsVariant variant(const char* name, std::optional<std::uint32_t> height, std::uint64_t bandwidth) {
  HlsVariant v;
  v.uri = *Url::parse(fmt::format("http://127.0.0.1/{}.m3u8", name));
  // Multiplied before dividing, to keep whole-number loss small: 720 * 16 / 9 = 1280, while 240
  // gives 426.
  if (height) v.resolution = std::pair<std::uint32_t, std::uint32_t>{*height * 16 / 9, *height};
  v.bandwidth = bandwidth;
  return v;
}

// Turns the choice into text, with "none" for no choice, so that one column of the table covers
// both.
std::string chosen(const std::vector<HlsVariant>& vs, QualityChoice q) {
  auto v = choose_variant(vs, q);
  return v ? v->uri.path() : "none";
}

TEST(ChooseVariant, Table) {
  // Listed out of order, so position can't pass for size. A limit of 700 leaves only 360. A limit
  // of 200 leaves nothing, and the smallest is taken instead of failing.
  const std::vector<HlsVariant> heights = {variant("720", 720, 2), variant("360", 360, 1), variant("1080", 1080, 3)};
  // Equal in height and bandwidth: best takes the last of them and worst the first.
  const std::vector<HlsVariant> ties = {variant("a", 720, 5), variant("b", 720, 5)};
  const std::vector<HlsVariant> bandwidths = {variant("lo", 720, 1), variant("hi", 720, 9)};
  // With no heights, bandwidth decides. A height limit does not rule these out, so at_most(1)
  // still gives the larger one.
  const std::vector<HlsVariant> unsized = {variant("x", std::nullopt, 100), variant("y", std::nullopt, 300)};
  // A known height beats a missing one for best, even at bandwidth 1 against 900. A limit of 100
  // rules out the 240 and leaves the one without a size.
  const std::vector<HlsVariant> mixed = {variant("sized", 240, 1), variant("bare", std::nullopt, 900)};
  struct Case {
    const std::vector<HlsVariant>* vs;
    QualityChoice q;
    const char* want;
  } cases[] = {
      {&heights, QualityChoice::best(), "/1080.m3u8"},     {&heights, QualityChoice::worst(), "/360.m3u8"},
      {&heights, QualityChoice::at_most(720), "/720.m3u8"}, {&heights, QualityChoice::at_most(700), "/360.m3u8"},
      {&heights, QualityChoice::at_most(200), "/360.m3u8"}, {&ties, QualityChoice::best(), "/b.m3u8"},
      {&ties, QualityChoice::worst(), "/a.m3u8"},           {&bandwidths, QualityChoice::best(), "/hi.m3u8"},
      {&bandwidths, QualityChoice::worst(), "/lo.m3u8"},    {&unsized, QualityChoice::best(), "/y.m3u8"},
      {&unsized, QualityChoice::at_most(1), "/y.m3u8"},     {&mixed, QualityChoice::best(), "/sized.m3u8"},
      {&mixed, QualityChoice::at_most(100), "/bare.m3u8"},
  };
  for (const auto& c : cases) EXPECT_EQ(chosen(*c.vs, c.q), c.want);
  EXPECT_EQ(chosen({}, QualityChoice::best()), "none");
}

TEST(AudioRenditions, MatchTypeAndGroupExactly) {
  // Entries 1 and 2 differ from the wanted pair only in letter case and must be left out. The two
  // that match differ in is_default, which shows below that both came back and in the order of the
  // list.
  std::vector<HlsMedia> media(4);
  media[0] = {"AUDIO", "aud", std::nullopt, false};
  media[1] = {"audio", "aud", std::nullopt, false};
  media[2] = {"AUDIO", "AUD", std::nullopt, false};
  media[3] = {"AUDIO", "aud", std::nullopt, true};
  auto r = audio_renditions(media, "aud");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_FALSE(r[0].is_default);
  EXPECT_TRUE(r[1].is_default);
}

TEST(DecodePlaylistBody, Table) {
  struct Case {
    std::string body;
    std::optional<std::string> type;
    std::string want;
  } cases[] = {
      {"#EXTM3U \xE9", "application/x-mpegurl; charset=windows-1252", "#EXTM3U \xC3\xA9"},
      {"#EXTM3U \xE9", "text/plain;charset=\"ISO-8859-1\"", "#EXTM3U \xC3\xA9"},
      {"\xEF\xBB\xBF#EXTM3U \xC3\xA9", "text/plain; charset=windows-1252", "#EXTM3U \xC3\xA9"},
      {std::string("\xFF\xFE#\0E\0", 6), std::nullopt, "#E"},
      {std::string("\xFE\xFF\0#\0E", 6), std::nullopt, "#E"},
      {"#EXTM3U \xFF", std::nullopt, "#EXTM3U \xEF\xBF\xBD"},
      {"#EXTM3U \xE2\x82 cut", std::nullopt, "#EXTM3U \xEF\xBF\xBD cut"},
      {"#EXTM3U \xFF", "text/plain; charset=no-such-thing", "#EXTM3U \xEF\xBF\xBD"},
  };
  for (const auto& c : cases) EXPECT_EQ(decode_playlist_body(c.body, c.type), c.want) << c.body;
}

// Members are destroyed in reverse order, so the client goes before the server it talks to.
struct Served {
  test::FaultServer server;
  HttpClient client = (*build_http_clients(default_engine_options()))[0];
  // Gives no token and no timing, so the defaults hold; the timeout test calls resolve_playlist
  // itself to set both.
  Result<ResolvedStream> resolve(const std::string& path, QualityChoice q = QualityChoice::best()) {
    return resolve_playlist(q, client, *Url::parse(server.url(path)));
  }
};

TEST(ResolvePlaylist, MediaPlaylistDirectly) {
  Served s;
  s.server.route("/a/index.m3u8", test::body_route("#EXTM3U\n#EXTINF:1,\nx.ts\n#EXT-X-ENDLIST\n"));
  auto r = s.resolve("/a/index.m3u8");
  ASSERT_TRUE(r) << chain_text(r.error());
  ASSERT_EQ(r->segments.size(), 1u);
  EXPECT_TRUE(r->ended);
  EXPECT_FALSE(r->audio);
  EXPECT_EQ(r->playlist.to_string(), s.server.url("/a/index.m3u8"));
  // A media playlist needs no second fetch: the one answer is both the playlist and its segments.
  EXPECT_EQ(s.server.requests().size(), 1u);
}

TEST(ResolvePlaylist, MasterPicksVariantAndDefaultAudio) {
  Served s;
  // Both variants have the same bandwidth, so only the height can decide. Group "g" lists its
  // default second, and group "h" has a default without a URI beside another rendition that has
  // one.
  s.server.route("/m/master.m3u8",
                 test::body_route("#EXTM3U\n"
                                  "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"g\",URI=\"en.m3u8\"\n"
                                  "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"g\",DEFAULT=YES,URI=\"fr.m3u8\"\n"
                                  "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"h\",URI=\"h1.m3u8\"\n"
                                  "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"h\"\n"
                                  "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"h\",DEFAULT=YES\n"
                                  "#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=640x360,AUDIO=\"g\"\nlow.m3u8\n"
                                  "#EXT-X-STREAM-INF:BANDWIDTH=1,RESOLUTION=1280x720,AUDIO=\"h\"\nhigh.m3u8\n"));
  s.server.route("/m/low.m3u8", test::body_route("#EXTM3U\nl.ts\n"));
  s.server.route("/m/high.m3u8", test::body_route("#EXTM3U\nh.ts\n"));
  auto low = s.resolve("/m/master.m3u8", QualityChoice::worst());
  ASSERT_TRUE(low) << chain_text(low.error());
  EXPECT_EQ(low->segments[0].uri.path(), "/m/l.ts");
  EXPECT_EQ(low->playlist.path(), "/m/low.m3u8") << "the chosen variant's playlist";
  EXPECT_FALSE(low->ended);
  ASSERT_TRUE(low->audio);
  // DEFAULT=YES wins over en.m3u8, which is listed first. No route serves fr.m3u8, so the audio
  // comes back as an address that need not answer for the resolve to succeed.
  EXPECT_EQ(low->audio->path(), "/m/fr.m3u8");
  auto high = s.resolve("/m/master.m3u8");
  ASSERT_TRUE(high);
  EXPECT_EQ(high->segments[0].uri.path(), "/m/h.ts");
  EXPECT_EQ(high->playlist.path(), "/m/high.m3u8");
  EXPECT_FALSE(high->audio) << "the default rendition has no URI; no other is tried";
}

TEST(ResolvePlaylist, RelativeUrisFollowTheRedirect) {
  Served s;
  s.server.route("/old/index.m3u8", test::status_route(302, s.server.url("/new/place/index.m3u8")));
  s.server.route("/new/place/index.m3u8", test::body_route("#EXTM3U\nseg.ts\n"));
  auto r = s.resolve("/old/index.m3u8");
  ASSERT_TRUE(r) << chain_text(r.error());
  // seg.ts is resolved against the address that finally answered; against the one asked for it
  // would be under /old/.
  EXPECT_EQ(r->segments[0].uri.to_string(), s.server.url("/new/place/seg.ts"));
}

TEST(ResolvePlaylist, Failures) {
  Served s;
  // A master may lead to a media playlist but not to a further master: nested.m3u8 names
  // inner.m3u8, which is itself a master.
  s.server.route("/m/nested.m3u8", test::body_route("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\ninner.m3u8\n"));
  s.server.route("/m/inner.m3u8", test::body_route("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nx.m3u8\n"));
  s.server.route("/m/empty.m3u8", test::body_route(""));
  // A file address is refused both as a variant and as the target of a redirect, each with a
  // message of its own that names the address.
  s.server.route("/m/local.m3u8", test::body_route("#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\nfile:///etc/passwd\n"));
  s.server.route("/m/to-file.m3u8", test::status_route(302, "file:///etc/passwd"));
  struct Case {
    const char* path;
    // An owned string, because the 404 text holds the server's address, which is known only at run
    // time.
    std::string message;
  } cases[] = {
      {"/m/nested.m3u8", "nested master playlists are not supported"},
      {"/m/empty.m3u8", "not an M3U8 playlist"},
      {"/m/gone.m3u8", fmt::format("server returned 404 Not Found for {}", s.server.url("/m/gone.m3u8"))},
      {"/m/local.m3u8", "unsupported address in playlist: file:///etc/passwd"},
      {"/m/to-file.m3u8", "redirect to a refused address: file:///etc/passwd"},
  };
  for (const auto& c : cases) {
    auto r = s.resolve(c.path);
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(chain_text(r.error()), c.message);
  }
}

// A playlist is held in memory whole: past 16 MiB it is refused, at its head when its length is
// declared, as it grows past the cap when not.
TEST(ResolvePlaylist, PlaylistPastTheCapIsRefusedWithOrWithoutALength) {
  Served s;
  std::string big = "#EXTM3U\n";
  // Each line is 4097 bytes. Starting from the 8 of the header, 4095 lines bring the text to
  // 16777223 bytes, 7 past the cap of 16777216, where the loop stops.
  const std::string comment = "#" + std::string(4095, 'c') + "\n";
  while (big.size() <= (16u << 20)) big += comment;
  // Adds a segment, so the text is a valid playlist and its size is the one thing to refuse.
  big += "x.ts\n";
  auto endless = test::body_route(big);
  endless.send_length = false;
  s.server.route("/c/endless.m3u8", endless);
  s.server.route("/c/declared.m3u8", test::body_route(big));
  auto capped = s.resolve("/c/endless.m3u8");
  ASSERT_FALSE(capped);
  EXPECT_EQ(chain_text(capped.error()), "playlist larger than 16 MiB");
  auto declared = s.resolve("/c/declared.m3u8");
  ASSERT_FALSE(declared);
  // The declared size appears in the message, which tells this refusal apart from the one made
  // while reading.
  EXPECT_EQ(chain_text(declared.error()),
            fmt::format("playlist too large: the server declares {} bytes, more than 16 MiB", big.size()));
}

TEST(ResolvePlaylist, AnswerThatStopsComingTimesOut) {
  Served s;
  auto silent = test::body_route("#EXTM3U\nx.ts\n");
  silent.silent = true;
  s.server.route("/t/silent.m3u8", silent);
  // A copy with the fault moved: silent gives no answer, while this one sends its headers and then
  // nothing, so the two waits are tested separately.
  auto stalled = silent;
  stalled.silent = false;
  stalled.stall_after_headers = true;
  s.server.route("/t/stalled.m3u8", stalled);
  HlsTiming t;
  // 200 ms is what the messages below print as 0.2 s.
  t.head_timeout = 200ms;
  t.stall_timeout = 200ms;
  t.body_timeout = 1h;  // a playlist has no limit on the whole body, only on each wait
  // The text says what did not come and how long it was waited for.
  const std::pair<const char*, const char*> cases[] = {
      {"/t/silent.m3u8", "no answer for the playlist within 0.2 s"},
      {"/t/stalled.m3u8", "playlist stalled: no data for 0.2 s after its headers"},
  };
  for (const auto& [path, text] : cases) {
    // A new token for each case, since a cancelled one stays cancelled. The net is declared after
    // it and so ends first, and its destructor wakes its thread instead of sitting out the 30
    // seconds.
    CancellationToken cancel;
    test::SafetyNet net(cancel);
    auto r = resolve_playlist(QualityChoice::best(), s.client, *Url::parse(s.server.url(path)), &cancel, t);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(chain_text(r.error()), text) << path;
  }
  s.server.stop();
}

}  // namespace
}  // namespace kolv::core
