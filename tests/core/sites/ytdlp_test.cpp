/*
 * Pins, by exact strings and numbers, what the yt-dlp layer builds and reads: format selectors,
 * command lines and output names on the way in, and error text, progress lines, site JSON and
 * playlist entries on the way back. Most tests are tables of input and expected output, with the
 * input passed along as the failure message. Two of them depend on order: the progress table feeds
 * a single state object, and the command test adds runtimes to one fixture directory after
 * another. None of the expectations need a real yt-dlp or a network.
 */
#include "core/sites/ytdlp.hpp"

#include <fstream>
#include <sstream>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/sites/detect.hpp"
#include "core/sites/queries.hpp"
#include "core/sites/runner.hpp"
#include "tests/core/tools/tools_fixture.hpp"

namespace kolv::core::sites {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::write_script;

TEST(VideoSites, SharedCaseTable) {
  std::ifstream in(std::string(KOLV_FIXTURES) + "/video_sites.json");
  ASSERT_TRUE(in);
  const json table = json::parse(in);
  // Stops the test when the table is short, since an empty case list would otherwise pass with
  // nothing checked.
  ASSERT_GE(table["cases"].size(), 20u);
  for (const auto& c : table["cases"]) {
    EXPECT_EQ(is_video_site(c["url"].get<std::string>()), c["program"].get<bool>()) << c["url"];
  }
  // Adding or removing a domain fails here until the count is changed too, a reminder to look at
  // the shared table as well.
  EXPECT_EQ(VIDEO_SITE_DOMAINS.size(), 24u);
}

TEST(FormatSelector, Qualities) {
  EXPECT_EQ(format_selector(QualityChoice::best()), "bv*[vcodec^=avc1]+ba[acodec^=mp4a]/bv*+ba/b/b");
  // yt-dlp tries the alternatives between slashes from left to right: avc1 with mp4a, then any
  // codecs, then a single combined file. The height limit is on every alternative but the last, so
  // a site with nothing at 720 or below still yields a download. Without a limit the last two
  // collapse into "b/b".
  EXPECT_EQ(format_selector(QualityChoice::at_most(720)),
            "bv*[height<=720][vcodec^=avc1]+ba[acodec^=mp4a]/bv*[height<=720]+ba/b[height<=720]/b");
  EXPECT_EQ(format_selector(QualityChoice::worst()), "worst[vcodec!=none][acodec!=none]/worst");
  EXPECT_EQ(format_selector(QualityChoice::worst()).size(), 39u);
}

TEST(YtdlpErrors, TextAndRetry) {
  // The first line starting with ERROR wins over earlier warnings and later errors, and is trimmed
  // at both ends, including the carriage return. With no such line, a non-blank line is used, and
  // blank output gives the fixed text. The bytes E3 80 80 are the UTF-8 ideographic space, so
  // trimming must know more than ASCII blanks.
  const std::vector<std::pair<std::string, std::string>> texts = {
      {"WARNING: slow\nsecond\n  ERROR: [generic] Unsupported URL: x \r\nERROR: later\n", "ERROR: [generic] Unsupported URL: x"},
      {"\n  \t\n", "yt-dlp failed"},
      {"", "yt-dlp failed"},
      {"\xE3\x80\x80 error in lower case \n", "error in lower case"},
      {"first\nERROR", "ERROR"},
  };
  for (const auto& [in, want] : texts) EXPECT_EQ(ytdlp_error_text(in), want) << in;
  // Matching is case-sensitive, as the last row shows: "http error 503" is not retried although
  // "HTTP Error 503" is. 403 counts as temporary, 404 as final.
  const std::vector<std::pair<std::string, bool>> retry = {
      {"ERROR: unable to download video data: HTTP Error 503: Service Unavailable", true},
      {"ERROR: HTTP Error 429: Too Many Requests", true},
      {"ERROR: HTTP Error 403: Forbidden", true},
      {"the read operation timed out while fetching", true},
      {"Connection reset by peer", true},
      {"IncompleteRead(100 bytes read)", true},
      {"ERROR: HTTP Error 404: Not Found", false},
      {"http error 503", false},
  };
  for (const auto& [msg, want] : retry) EXPECT_EQ(is_retryable_ytdlp_error(msg), want) << msg;
}

class Command : public test::ToolsEnv {};

TEST_F(Command, FirstArgumentsAndRuntime) {
  const std::vector<std::string> base = {"--encoding", "utf-8", "--no-warnings", "--ignore-config"};
  // No runtime has been written yet, so no --js-runtimes argument may appear; the exact comparison
  // of the arguments also fixes their order.
  auto spec = build_ytdlp_command("/x/yt-dlp", false);
  EXPECT_EQ(spec.program, fs::path("/x/yt-dlp"));
  auto want = base;
  want.push_back("--no-playlist");
  EXPECT_EQ(spec.args, want);
  EXPECT_EQ(spec.env_add, (std::vector<std::pair<std::string, std::string>>{{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}}));

  // The program is called qjs, but the argument must name it "quickjs", followed by a colon and
  // the full path.
  write_script(path_dir() / "qjs", "exit 0\n");
  want.push_back("--js-runtimes");
  want.push_back("quickjs:" + (path_dir() / "qjs").string());
  EXPECT_EQ(build_ytdlp_command("/x/yt-dlp", false).args, want);

  // qjs is still on the path at this point, so this shows that deno in the tools directory wins
  // and that only one runtime is passed.
  write_script(tools() / "deno", "exit 0\n");
  // Starts again from the base list because the playlist flag, which comes before the runtime,
  // changes too.
  want = base;
  want.insert(want.end(), {"--yes-playlist", "--js-runtimes", "deno:" + (tools() / "deno").string()});
  EXPECT_EQ(build_ytdlp_command("/x/yt-dlp", true).args, want);
}

TEST(OutputTemplate, Names) {
  // A percent sign is doubled because yt-dlp expands the template itself. The mp4 and mp3 endings
  // are dropped whatever their case, since %(ext)s supplies the real one, while .webm stays part
  // of the name. When nothing but dots and spaces is left, the title cut to 150 bytes takes over.
  const std::vector<std::pair<std::optional<std::string>, std::string>> cases = {
      {std::string("My Clip.MP4"), "My Clip.%(ext)s"},
      {std::string("100% live"), "100%% live.%(ext)s"},
      {std::string("song.mp3"), "song.%(ext)s"},
      {std::string("a:b.webm"), "a_b.webm.%(ext)s"},
      {std::string(" ... "), "%(title).150B.%(ext)s"},
      // A name never makes a hidden file, and one that reads as a path keeps its words.
      {std::string("../../escape1"), "escape1.%(ext)s"},
      {std::string(".."), "%(title).150B.%(ext)s"},
      {std::string("...mp4"), "%(title).150B.%(ext)s"},
      {std::string(".hidden.MP4"), "hidden.%(ext)s"},
      {std::nullopt, "%(title).150B.%(ext)s"},
  };
  for (const auto& [name, want] : cases) EXPECT_EQ(output_template(name), want) << name.value_or("<none>");
}

TEST(ProgressLines, Parts) {
  ProgressState st;
  struct Step {
    std::string fields;
    bool used;
    std::uint64_t downloaded;
    std::optional<std::uint64_t> size;
    double speed;
    std::uint64_t parts;
  };
  // Fields are downloaded, total, estimated total, speed and format id. A changed id starts a new
  // part, and the finished part's last known total becomes the base: 140 begins at 100, and 251
  // begins at 100 + 400 = 500, not at the 150 last downloaded. Unreadable or negative numbers
  // count as 0, or as no size, but the line is still used.
  const std::vector<Step> steps = {
      {"10 NA NA 5.5", false, 0, std::nullopt, 0, 0},              // four fields: nothing
      {"10 NA NA 5.5 137", true, 10, std::nullopt, 5.5, 0},        // no total yet
      {"50 NA 100.7 None 137", true, 50, 100u, 0, 0},              // estimate stands in
      {"100 100 NA 2e3 137", true, 100, 100u, 2000, 0},
      {"20 300 NA NA 140", true, 120, 400u, 0, 1},                 // audio begins: base 100
      {"30 310 NA NA 140", true, 130, 410u, 0, 1},                 // same format, growing total
      {"-5 x NA  140", true, 100, std::nullopt, 0, 1},              // negative, junk, empty field
      {"+40 +320 NA +1.5e1 140", true, 140, 420u, 15, 1},           // a leading "+" is a number
      {"+-7 ++320 NA - 140", true, 100, std::nullopt, 0, 1},        // two signs are not
      // As yt-dlp prints JSON-quoted fields: numbers bare, texts and "NA" quoted.
      {R"(50 "NA" 400 "NA" "140")", true, 150, 500u, 0, 1},
      {R"(10 null 20.5 1e3 "251")", true, 510, 520u, 1000, 2},    // a new format: 500 more done
      {R"(30 "x" "NA" "7" "251")", true, 530, std::nullopt, 7, 2},
  };
  for (const auto& s : steps) {
    auto u = apply_progress_line(st, s.fields);
    // A mismatch must end the test here: the rows share one state, so later ones would fail only
    // as a consequence, and the reads below need a value.
    ASSERT_EQ(u.has_value(), s.used) << s.fields;
    if (!u) continue;
    EXPECT_EQ(u->downloaded, s.downloaded) << s.fields;
    EXPECT_EQ(u->size, s.size) << s.fields;
    EXPECT_DOUBLE_EQ(u->speed, s.speed) << s.fields;
    EXPECT_EQ(u->parts_done, s.parts) << s.fields;
  }
}

TEST(SiteInfoDocument, HeightsLabelsAndSizes) {
  const json doc = json::parse(R"({
    "title": "Clip", "duration": 60,
    "formats": [
      {"format_id": "sb", "height": 90, "vcodec": "none", "ext": "mhtml", "format_note": "storyboard"},
      {"format_id": "a1", "vcodec": "none", "acodec": "mp4a.40.2", "tbr": 128},
      {"format_id": "a2", "vcodec": "none", "acodec": "opus", "tbr": 64, "filesize": 5},
      {"format_id": "360", "height": 360, "width": 640, "vcodec": "avc1.4d", "acodec": "mp4a", "filesize": 1000},
      {"format_id": "1080o", "height": 1080, "width": 1920, "vcodec": "vp9", "acodec": "none", "tbr": 5000},
      {"format_id": "720a", "height": 720, "width": 1280, "vcodec": "avc1.1", "tbr": 100, "fps": 59.5, "filesize_approx": 7},
      {"format_id": "720b", "height": 720, "width": 1280, "vcodec": "avc1.2", "tbr": 100, "fps": 30, "filesize": 10000000, "acodec": "none"},
      {"format_id": "1080a", "height": 1080, "width": 1920, "vcodec": "avc1.64", "acodec": "none", "tbr": 3000, "fps": 60},
      {"format_id": "odd", "height": 720.0, "vcodec": "avc1"},
      {"format_id": "portrait", "height": 1920, "width": 1080, "vcodec": "vp9", "tbr": 1},
      {"format_id": "4k", "height": 2160, "width": 3840, "vcodec": "vp9", "fps": 59.94},
      {"format_id": "frac", "height": 240, "vcodec": "vp9", "filesize": 10.5}
    ]})");
  const SiteInfo info = parse_site_info(doc);
  EXPECT_EQ(info.title, "Clip");
  EXPECT_EQ(info.duration, 60.0);
  // The audio track is picked by rate, so a1 at 128 beats a2 at 64 even though only a2 states a
  // file size: 128 * 1000 / 8 * 60 = 960000.
  EXPECT_EQ(info.audio_size, std::optional<std::uint64_t>(960000));  // 128 kbit/s for 60 s
  EXPECT_EQ(info.heights, (std::vector<std::uint32_t>{2160, 1920, 1080, 720, 360, 240}));
  // Labels use the shorter side, so the 1080x1920 portrait reads 1080p. Sizes, from the chosen
  // format: 1080 is 3000 * 1000 / 8 * 60 + 960000 = 23460000, and 720 is 10000000 + 960000. Audio
  // is added only where acodec is "none"; the portrait format has no acodec and stays at 7500. A
  // fractional filesize gives null, 59.94 fps is shown as 60, and 30 fps is not shown.
  EXPECT_EQ(site_info_json(info).dump(),
            R"({"title":"Clip","duration":60.0,"heights":[2160,1920,1080,720,360,240],"options":[)"
            R"({"value":"2160","label":"4K (2160p) 60fps","size":null},)"
            R"({"value":"1920","label":"1080p","size":7500},)"
            R"({"value":"1080","label":"1080p 60fps","size":23460000},)"
            R"({"value":"720","label":"720p","size":10960000},)"
            R"({"value":"360","label":"360p","size":1000},)"
            R"({"value":"240","label":"240p","size":null}],"audio_size":960000})");
  // 1080: the avc1 format (tbr 3000) beats vp9 (tbr 5000); its size adds the audio's.

  // A portrait and a landscape format share the label: only the taller row is listed.
  const SiteInfo twin = parse_site_info(json::parse(
      R"({"formats":[{"height":1080,"width":1920,"filesize":1},{"height":1920,"width":1080,"filesize":2}]})"));
  // Both heights stay in the list even though only one option survives, so heights and options may
  // differ in length.
  EXPECT_EQ(twin.heights, (std::vector<std::uint32_t>{1920, 1080}));
  ASSERT_EQ(twin.options.size(), 1u);
  EXPECT_EQ(twin.options[0].value, "1920");
  EXPECT_EQ(twin.options[0].label, "1080p");
}

TEST(SiteInfoDocument, TwentyThousandFormats) {
  // Every height twice (vp9 with the higher rate, then avc1), plus audio: one pass per height
  // made this quadratic.
  json formats = json::array();
  for (std::uint32_t h = 1; h <= 10000; ++h) {
    formats.push_back({{"height", h}, {"width", h + 1}, {"vcodec", "vp9"}, {"tbr", 900}, {"filesize", 1u}});
    formats.push_back({{"height", h}, {"width", h + 1}, {"vcodec", "avc1.64"}, {"tbr", 100}, {"filesize", h}});
  }
  formats.push_back({{"vcodec", "none"}, {"acodec", "opus"}, {"tbr", 50}, {"filesize", 7u}});
  const SiteInfo info = parse_site_info(json{{"title", "many"}, {"formats", formats}});
  ASSERT_EQ(info.heights.size(), 10000u);
  EXPECT_EQ(info.heights.front(), 10000u);
  EXPECT_EQ(info.heights.back(), 1u);
  ASSERT_EQ(info.options.size(), 10000u);  // widths above the heights: every label differs
  EXPECT_EQ(info.options.front().label, "4K (10000p)");
  // The avc1 entry's filesize equals its height while vp9's is 1, so 10000 proves which one was
  // chosen. The 7 bytes of audio are not added, as these formats carry no acodec.
  EXPECT_EQ(info.options.front().size, std::optional<std::uint64_t>(10000));  // the avc1 one
  EXPECT_EQ(info.options.back().label, "1p");
  EXPECT_EQ(info.audio_size, std::optional<std::uint64_t>(7));
}

TEST(SiteInfoDocument, OddDocuments) {
  // A document that is not an object still gives a complete result with default values instead of
  // throwing.
  EXPECT_EQ(site_info_json(parse_site_info(json::parse("[1,2]"))).dump(),
            R"({"title":"video","duration":null,"heights":[],"options":[],"audio_size":null})");
  // An empty title is kept as it is; only a missing or non-text title becomes "video".
  EXPECT_EQ(parse_site_info(json::parse(R"({"title":"","entries":[]})")).title, "");
  EXPECT_EQ(parse_site_info(json::parse(R"({"title":5})")).title, "video");
  const json f = json::parse(R"({"tbr": 100})");
  // A rate alone gives no size without a usable duration, and a negative duration counts as none.
  EXPECT_EQ(estimate_format_size(f, std::nullopt), std::nullopt);
  EXPECT_EQ(estimate_format_size(f, -3.0), std::nullopt);
  // A stated size of 0 is a real answer and must not fall through to the rate, which would give 9
  // * 1000 / 8 = 1125.
  EXPECT_EQ(estimate_format_size(json::parse(R"({"filesize": 0, "tbr": 9})"), 1.0), std::optional<std::uint64_t>(0));
}

TEST(Playlists, EntriesAndLinks) {
  // A full link in url is used directly; otherwise webpage_url or an id can supply one, the id as
  // a YouTube watch link. A bare "abc" without an id is dropped. The text "7" is not accepted as a
  // duration.
  const json doc = json::parse(R"([
    {"url": "https://vimeo.com/1", "title": "One", "duration": 61.5},
    {"url": "abc", "id": "abc"},
    {"url": 5, "webpage_url": "http://127.0.0.1/two", "duration": "7"},
    {"url": "abc"},
    {"title": "no link"}
  ])");
  std::vector<std::string> got;
  for (const auto& e : doc) {
    auto entry = playlist_entry_from_json(e);
    got.push_back(entry ? fmt::format("{}|{}|{}", entry->url, entry->title, entry->duration ? std::to_string(*entry->duration) : "null")
                        : "none");
  }
  EXPECT_EQ(got, (std::vector<std::string>{"https://vimeo.com/1|One|61.500000",
                                           "https://www.youtube.com/watch?v=abc|video|null",
                                           "http://127.0.0.1/two|video|null", "none", "none"}));

  // Only YouTube hosts with a list parameter are rewritten, even when its value is empty. The
  // value is decoded and not encoded again: %2B becomes a plus and a plus becomes a space, so
  // PL%2B2+b ends up as "PL+2 b". Anything else comes back unchanged.
  const std::vector<std::pair<std::string, std::string>> links = {
      {"https://www.youtube.com/watch?v=x&list=PL1", "https://www.youtube.com/playlist?list=PL1"},
      {"https://youtu.be/x?list=PL%2B2+b", "https://www.youtube.com/playlist?list=PL+2 b"},
      {"https://m.youtube.com/watch?list=", "https://www.youtube.com/playlist?list="},
      {"https://vimeo.com/x?list=PL1", "https://vimeo.com/x?list=PL1"},
      {"https://www.youtube.com/watch?v=x", "https://www.youtube.com/watch?v=x"},
      {"http://127.0.0.1/p?list=1", "http://127.0.0.1/p?list=1"},
      {"not a link ?list=1", "not a link ?list=1"},
  };
  for (const auto& [in, want] : links) EXPECT_EQ(playlist_query_link(in), want) << in;
  // An unknown duration is written as null, so the key is present either way.
  SitePlaylist pl{"T", {{"u", "t", std::nullopt}}};
  EXPECT_EQ(site_playlist_json(pl).dump(), R"({"title":"T","entries":[{"url":"u","title":"t","duration":null}]})");
}

}  // namespace
}  // namespace kolv::core::sites
