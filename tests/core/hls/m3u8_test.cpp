/*
 * Feeds literal playlist texts to parse_m3u8, and small inputs to the helpers for byte ranges and
 * attribute lists, then compares the results exactly. Relative addresses are resolved against the
 * one address that base() returns, so the expected URIs are spelled out in full. media_of and
 * master_of unwrap the parsed playlist. When the parse fails or gives the other kind they return
 * an empty one, so an ASSERT on the count is what stops a test from indexing into nothing.
 */
#include "core/hls/m3u8.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <fmt/core.h>

namespace kolv::core {
namespace {

// The static is built once and lives until the program ends, so the returned reference stays
// valid. Its path has two folders, which lets the tests tell "a.ts" (under /live/stream/) from
// "/keys/k1" (under the host's root).
const Url& base() {
  static const Url u = *Url::parse("http://127.0.0.1:8080/live/stream/index.m3u8");
  return u;
}

// EXPECT rather than ASSERT, because a fatal gtest assertion can't be used in a function that
// returns a value. A text that parses as a master gives an empty playlist without a failure here;
// the caller's check of the segment count has to catch that.
HlsMediaPlaylist media_of(std::string_view text) {
  auto r = parse_m3u8(text, base());
  EXPECT_TRUE(r.has_value()) << (r ? "" : chain_text(r.error()));
  if (!r || !std::holds_alternative<HlsMediaPlaylist>(*r)) return {};
  return std::get<HlsMediaPlaylist>(*r);
}

// The counterpart of media_of: a text that parses as a media playlist comes back as a master with
// no variants, and no failure is reported here.
HlsMaster master_of(std::string_view text) {
  auto r = parse_m3u8(text, base());
  EXPECT_TRUE(r.has_value()) << (r ? "" : chain_text(r.error()));
  if (!r || !std::holds_alternative<HlsMaster>(*r)) return {};
  return std::get<HlsMaster>(*r);
}

struct ErrorCase {
  const char* name;
  const char* text;
  const char* message;  // whole chain
};

TEST(ParseM3u8, RefusesWithTheRightMessage) {
  // The rows pin edges that are easy to shift. A lone carriage return ends no line, so that text
  // is one line: the header is accepted and no segment is found. The key method is compared by
  // case, so "aes-128" is refused like an unknown scheme. A bad range is quoted without the blanks
  // around it (" x@3 " gives "x@3"). 18446744073709551616 is 2^64, one more than 64 bits can hold.
  const ErrorCase cases[] = {
      {"lower-case tag", "#extm3u\na.ts\n", "not an M3U8 playlist"},
      {"no tag", "a.ts\n", "not an M3U8 playlist"},
      {"empty", "", "not an M3U8 playlist"},
      {"carriage returns only", "#EXTM3U\r#EXTINF:1,\ra.ts\r", "playlist contains no streams or segments"},
      {"header only", "#EXTM3U\n", "playlist contains no streams or segments"},
      {"aes in lower case", "#EXTM3U\n#EXT-X-KEY:METHOD=aes-128,URI=\"k\"\na.ts\n",
       "this stream is DRM-protected (aes-128) and cannot be downloaded"},
      {"sample-aes", "#EXTM3U\n#EXT-X-KEY:METHOD=SAMPLE-AES,URI=\"k\"\na.ts\n",
       "this stream is DRM-protected (SAMPLE-AES) and cannot be downloaded"},
      {"session key sample-aes", "#EXTM3U\n#EXT-X-SESSION-KEY:METHOD=SAMPLE-AES,URI=\"k\"\na.ts\n",
       "this stream is DRM-protected and cannot be downloaded"},
      {"map without uri", "#EXTM3U\n#EXT-X-MAP:BYTERANGE=\"10@0\"\na.mp4\n", "EXT-X-MAP without URI"},
      {"map empty", "#EXTM3U\n#EXT-X-MAP:\na.mp4\n", "EXT-X-MAP without URI"},
      {"stream-inf without uri line", "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=1\n",
       "playlist contains no streams or segments"},
      {"negative range offset", "#EXTM3U\n#EXT-X-BYTERANGE:39668@-0\na.ts\n", "invalid byte range 39668@-0"},
      {"range length not a number", "#EXTM3U\n#EXT-X-BYTERANGE: x@3 \na.ts\n", "invalid byte range x@3"},
      {"range without offset after @", "#EXTM3U\n#EXT-X-BYTERANGE:100@\na.ts\n", "invalid byte range 100@"},
      {"empty range", "#EXTM3U\n#EXT-X-BYTERANGE:\na.ts\n", "invalid byte range"},
      {"range past 64 bits", "#EXTM3U\n#EXT-X-BYTERANGE:18446744073709551616\na.ts\n",
       "invalid byte range 18446744073709551616"},
      {"map range unreadable", "#EXTM3U\n#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720@-1\"\na.mp4\n",
       "invalid byte range 720@-1"},
  };
  for (const auto& c : cases) {
    auto r = parse_m3u8(c.text, base());
    // Has to be fatal, since error() may not be asked of a success. The first row that parses
    // therefore ends the test, and the rows after it do not run.
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(chain_text(r.error()), c.message) << c.name;
  }
}

TEST(ParseM3u8, BadUriNamesTheTextAndCarriesTheCause) {
  auto r = parse_m3u8("#EXTM3U\nhttp://[::1\n", base());
  ASSERT_FALSE(r.has_value());
  // The bracket of the IPv6 host is never closed, so parsing the address fails. That cause must
  // stand under the playlist's own message, but its wording is left open.
  ASSERT_GE(r.error().chain().size(), 2u);
  EXPECT_EQ(r.error().chain()[0], "bad URI in playlist: http://[::1");
}

TEST(ParseM3u8, AcceptsMarksAndBlanksBeforeTheTag) {
  // EF BB BF is the UTF-8 byte order mark, here twice in a row. The last text has CRLF line ends,
  // and the URI check below shows that the carriage return does not end up in the address.
  for (const char* t : {"\xEF\xBB\xBF\xEF\xBB\xBF#EXTM3U\na.ts\n", "\n\n   #EXTM3U\na.ts\n", "#EXTM3U\r\na.ts\r\n"}) {
    auto m = media_of(t);
    ASSERT_EQ(m.segments.size(), 1u) << t;
    EXPECT_EQ(m.segments[0].uri.to_string(), "http://127.0.0.1:8080/live/stream/a.ts");
  }
}

TEST(ParseM3u8, DurationsAndSequenceNumbers) {
  auto m = media_of(
      "#EXTM3U\n"
      "#EXT-X-MEDIA-SEQUENCE:100\n"
      "a.ts\n"
      "#EXTINF:1.5,\n#EXTINF:2.25,title\n"
      "b.ts\n"
      "#EXT-X-MEDIA-SEQUENCE:7\n"
      "#EXTINF:abc,\n"
      "c.ts\n"
      "#EXT-X-MEDIA-SEQUENCE:-3\n"
      "#EXTINF:+4e0\n"
      "d.ts\n"
      "#EXT-X-ENDLIST\n");
  ASSERT_EQ(m.segments.size(), 4u);
  // A segment with no EXTINF lasts 0. Of two EXTINF lines before one segment the later counts, so
  // b.ts gets 2.25 and not 1.5 or the sum. "abc" can't be read and gives 0, and not the 2.25 of
  // the segment before.
  EXPECT_EQ(m.segments[0].duration, 0.0);
  EXPECT_EQ(m.segments[1].duration, 2.25);
  EXPECT_EQ(m.segments[2].duration, 0.0);
  EXPECT_EQ(m.segments[3].duration, 4.0);
  // Numbers count up from the last tag: 100, then 101. A tag in mid-playlist restarts the count at
  // 7, and the unreadable -3 restarts it at 0 instead of letting it go on to 8.
  EXPECT_EQ(m.segments[0].sequence, 100u);
  EXPECT_EQ(m.segments[1].sequence, 101u);
  EXPECT_EQ(m.segments[2].sequence, 7u);
  EXPECT_EQ(m.segments[3].sequence, 0u);
  EXPECT_TRUE(m.ended);
}

TEST(ParseM3u8, DurationNotation) {
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    const char* text;
    double want;
  } cases[] = {
      {"1e-400", 0.0}, {"-1e-400", -0.0}, {"1e400", inf}, {"-1e400", -inf}, {"INF", inf},
      {"-Infinity", -inf}, {".5", 0.5}, {"3.", 3.0}, {"0x10", 0.0}, {"1e", 0.0},
  };
  for (const auto& c : cases) {
    auto m = media_of(fmt::format("#EXTM3U\n#EXTINF:{},\na.ts\n", c.text));
    ASSERT_EQ(m.segments.size(), 1u) << c.text;
    EXPECT_EQ(m.segments[0].duration, c.want) << c.text;
    // -0.0 == 0.0 holds, so the comparison above can't see a lost sign.
    EXPECT_EQ(std::signbit(m.segments[0].duration), std::signbit(c.want)) << c.text;
  }
  // NaN is unequal to itself and would fail the table's EXPECT_EQ, so it is checked apart.
  auto nan = media_of("#EXTM3U\n#EXTINF:nan,\na.ts\n");
  EXPECT_TRUE(std::isnan(nan.segments.at(0).duration));
}

// Blanks around the tag are allowed, but further text on the line makes it a different, ignored
// line and the playlist counts as still running.
TEST(ParseM3u8, EndlistMustStandAlone) {
  EXPECT_FALSE(media_of("#EXTM3U\na.ts\n#EXT-X-ENDLIST junk\n").ended);
  EXPECT_FALSE(media_of("#EXTM3U\na.ts\n").ended);
  EXPECT_TRUE(media_of("#EXTM3U\na.ts\n  #EXT-X-ENDLIST  \n").ended);
}

TEST(ByteRangeLast, RefusesWhatCannotBeAskedForInsteadOfWrapping) {
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  // Ranges are written {offset, length}, and the last byte is offset + length - 1: 1000 + 500 - 1
  // = 1499. There is none for a zero length or for a last byte past kMax. {kMax, 1} is the trap:
  // offset + length wraps to 0 although the last byte, kMax, fits. In the final two rows kMax / 2
  // + 1 is 2^63, so the first ends exactly at kMax and the second one byte beyond.
  struct Case {
    ByteRange range;
    std::optional<std::uint64_t> last;
  } cases[] = {
      {{0, 1}, 0},
      {{1000, 500}, 1499},
      {{0, 0}, std::nullopt},
      {{5, 0}, std::nullopt},
      {{kMax, 1}, kMax},
      {{kMax, 2}, std::nullopt},
      {{1, kMax}, kMax},
      {{2, kMax}, std::nullopt},
      {{0, kMax}, kMax - 1},
      {{kMax, kMax}, std::nullopt},
      {{kMax / 2 + 1, kMax / 2 + 1}, kMax},
      {{kMax / 2 + 1, kMax / 2 + 2}, std::nullopt},
  };
  // Printed as length@offset, the playlist's notation, which is the reverse of the order in the
  // struct.
  for (const auto& c : cases)
    EXPECT_EQ(byte_range_last(c.range), c.last) << c.range.length << "@" << c.range.offset;
}

TEST(ParseM3u8, ARangeEndingPast64BitsGivesTheNextNoWrappedStart) {
  // The first range would end at 2 + 18446744073709551615, which is 2^64 + 1 and wraps to 1. With
  // no usable end to go on from, the next range starts at 0.
  auto m = media_of(
      "#EXTM3U\n#EXT-X-BYTERANGE:18446744073709551615@2\na.ts\n#EXT-X-BYTERANGE:10\nb.ts\n"
      "#EXT-X-BYTERANGE:0@7\nc.ts\n#EXT-X-BYTERANGE:3\nd.ts\n");
  ASSERT_EQ(m.segments.size(), 4u);
  EXPECT_EQ(m.segments[1].byte_range, (ByteRange{0, 10})) << "not 1, where the sum wraps";
  // c.ts has an empty range ending where it starts, at 7, and d.ts goes on from there. The chain
  // follows the order in the playlist, even from one file name to another.
  EXPECT_EQ(m.segments[3].byte_range, (ByteRange{7, 3}));
}

TEST(ParseM3u8, ByteRangesChainAcrossSegments) {
  auto m = media_of(
      "#EXTM3U\n"
      "#EXT-X-MAP:URI=\"init.mp4\",BYTERANGE=\"720\"\n"
      "#EXT-X-BYTERANGE:1000@0\nall.mp4\n"
      "plain.mp4\n"
      "#EXT-X-BYTERANGE:500\nall.mp4\n"
      "plain.mp4\n");
  ASSERT_EQ(m.segments.size(), 4u);
  EXPECT_EQ(m.segments[0].byte_range, (ByteRange{0, 1000}));
  // A range belongs to one segment, so plain.mp4 has none. It does not break the chain either: the
  // 500 bytes after it still start at 1000, the end of the first range.
  EXPECT_FALSE(m.segments[1].byte_range);
  EXPECT_EQ(m.segments[2].byte_range, (ByteRange{1000, 500}));
  EXPECT_FALSE(m.segments[3].byte_range);
  ASSERT_TRUE(m.segments[0].init);
  EXPECT_EQ(m.segments[0].init->uri.to_string(), "http://127.0.0.1:8080/live/stream/init.mp4");
  EXPECT_EQ(m.segments[0].init->byte_range, (ByteRange{0, 720}));
  // One EXT-X-MAP holds for the segments after it, here down to the last.
  EXPECT_EQ(m.segments[3].init, m.segments[0].init);

  auto first = media_of("#EXTM3U\n#EXT-X-BYTERANGE:300\na.ts\n");
  EXPECT_EQ(first.segments[0].byte_range, (ByteRange{0, 300}));
}

TEST(ParseByteRange, Table) {
  struct Case {
    const char* text;
    // The end of the range before, used as the start when the text names no offset: "100" after 7
    // gives {7, 100}, while " 100 @ 20 " ignores the 5.
    std::optional<std::uint64_t> prev;
    std::optional<ByteRange> want;
  } cases[] = {
      {"100@20", std::nullopt, ByteRange{20, 100}}, {" 100 @ 20 ", 5, ByteRange{20, 100}},
      {"100", 7, ByteRange{7, 100}},                {"100", std::nullopt, ByteRange{0, 100}},
      {"+100@+2", std::nullopt, ByteRange{2, 100}}, {"-1", std::nullopt, std::nullopt},
      {"100@", std::nullopt, std::nullopt},         {"", std::nullopt, std::nullopt},
      {"18446744073709551616", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_byte_range(c.text, c.prev), c.want) << c.text;
}

TEST(ParseM3u8, KeysAndIvs) {
  auto m = media_of(
      "#EXTM3U\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"/keys/k1\",IV=0x000102030405060708090a0b0c0d0e0f\n"
      "a.ts\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k2\",IV=000102030405060708090A0B0C0D0E0F\n"
      "b.ts\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k3\",IV=0x7\n"
      "c.ts\n"
      "#EXT-X-KEY:METHOD=AES-128,IV=0x0001020304050607080900a0b0c0d0e0f\n"
      "d.ts\n"
      "#EXT-X-KEY:METHOD=AES-128,URI=\"k\",IV=0x0g\n"
      "e.ts\n"
      "#EXT-X-KEY:METHOD=NONE\n"
      "f.ts\n"
      "#EXT-X-KEY:URI=\"k\"\n"
      "g.ts\n"
      "#EXT-X-SESSION-KEY:METHOD=AES-128,URI=\"s\"\n");
  ASSERT_EQ(m.segments.size(), 7u);
  // The bytes 00 to 0f in order, which the first two IVs spell with and without "0x" and in either
  // letter case.
  std::array<std::uint8_t, 16> seq{};
  for (int i = 0; i < 16; ++i) seq[i] = static_cast<std::uint8_t>(i);
  ASSERT_TRUE(m.segments[0].key);
  EXPECT_EQ(m.segments[0].key->method, "AES-128");
  EXPECT_EQ(m.segments[0].key->uri->to_string(), "http://127.0.0.1:8080/keys/k1");
  EXPECT_EQ(m.segments[0].key->iv, seq);
  EXPECT_EQ(m.segments[1].key->iv, seq);
  // A short IV is a number padded with zeros on the left, so 0x7 sets the last byte and not the
  // first.
  std::array<std::uint8_t, 16> seven{};
  seven[15] = 7;
  EXPECT_EQ(m.segments[2].key->iv, seven);
  // A key line without a URI still gives a key, just one with no address. An IV that is too long
  // or has a digit outside hex is dropped without failing the playlist.
  EXPECT_FALSE(m.segments[3].key->uri);
  EXPECT_FALSE(m.segments[3].key->iv);  // 33 digits
  EXPECT_FALSE(m.segments[4].key->iv);
  // METHOD=NONE ends the key of the segments before, and a key line with no METHOD gives none
  // either.
  EXPECT_FALSE(m.segments[5].key);
  EXPECT_FALSE(m.segments[6].key);
}

TEST(ParseM3u8, MasterWithVariantsAndRenditions) {
  auto m = master_of(
      "#EXTM3U\n"
      "#EXT-X-MEDIA:type=AUDIO,GROUP-ID=\"aud\",NAME=\"en\",DEFAULT=yes,URI=\"audio/en.m3u8\"\n"
      "#EXT-X-MEDIA:TYPE=AUDIO,GROUP-ID=\"aud\",DEFAULT=YES\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=1\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=800000,RESOLUTION=1280x720,CODECS=\"avc1.4d401f,mp4a.40.2\",AUDIO=\"aud\"\n"
      "v720/index.m3u8\n"
      "#EXT-X-STREAM-INF:BANDWIDTH=x,RESOLUTION=720p,BANDWIDTH=20\n"
      "https://cdn.example/abs.m3u8\n"
      "#EXT-X-STREAM-INF:RESOLUTION=640X360\n"
      "/root.m3u8\n"
      "seg.ts\n");
  // Five lines could pass for variants but three count: the first STREAM-INF has no URI line and
  // is replaced by the next, and seg.ts has no STREAM-INF before it.
  ASSERT_EQ(m.variants.size(), 3u);
  EXPECT_EQ(m.variants[0].bandwidth, 800000u);
  EXPECT_EQ(m.variants[0].resolution, (std::pair<std::uint32_t, std::uint32_t>{1280, 720}));
  EXPECT_EQ(m.variants[0].audio, "aud");
  EXPECT_EQ(m.variants[0].uri.to_string(), "http://127.0.0.1:8080/live/stream/v720/index.m3u8");
  // BANDWIDTH stands twice on this line and the later value, 20, wins over the unreadable x.
  // "720p" is not a width and height, so the resolution stays unset.
  EXPECT_EQ(m.variants[1].bandwidth, 20u);
  EXPECT_FALSE(m.variants[1].resolution);
  EXPECT_EQ(m.variants[1].uri.to_string(), "https://cdn.example/abs.m3u8");
  // A missing BANDWIDTH reads as 0. The capital X in 640X360 is accepted.
  EXPECT_EQ(m.variants[2].bandwidth, 0u);
  EXPECT_EQ(m.variants[2].resolution, (std::pair<std::uint32_t, std::uint32_t>{640, 360}));
  EXPECT_EQ(m.variants[2].uri.to_string(), "http://127.0.0.1:8080/root.m3u8");
  ASSERT_EQ(m.media.size(), 2u);
  EXPECT_EQ(m.media[0].media_type, "AUDIO");
  EXPECT_EQ(m.media[0].group_id, "aud");
  // Attribute names are matched in either case ("type" was read), but the value must be exactly
  // YES; "yes" is not the default.
  EXPECT_FALSE(m.media[0].is_default);
  EXPECT_EQ(m.media[0].uri->to_string(), "http://127.0.0.1:8080/live/stream/audio/en.m3u8");
  EXPECT_TRUE(m.media[1].is_default);
  EXPECT_FALSE(m.media[1].uri);
}

TEST(ParseAttributeList, Table) {
  // Names are trimmed and upper-cased, so the later a=2 replaces a=1. A comma inside quotes does
  // not split, empty entries are skipped, and a quote left open runs to the end of the text. at()
  // throws on a missing name, which fails the test.
  auto a = parse_attribute_list("  a=1 , B=\"x,y\",,, c = \" sp \" ,a=2, d=\"open");
  EXPECT_EQ(a.at("A"), "2");
  EXPECT_EQ(a.at("B"), "x,y");
  EXPECT_EQ(a.at("C"), "\" sp \"");  // a blank before the quote: not a quoted value
  EXPECT_EQ(a.at("D"), "open");
  EXPECT_TRUE(parse_attribute_list("").empty());
  EXPECT_TRUE(parse_attribute_list("novalue").empty());
}

}  // namespace
}  // namespace kolv::core
