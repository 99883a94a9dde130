// The yt-dlp runner and the site queries with the real yt-dlp and ffmpeg against loopback pages
// (forced as video sites), plus a few scripted stand-ins where only the command line or the
// process handling matters.
#include "core/sites/runner.hpp"

#include <signal.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <thread>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "core/owned.hpp"
#include "core/sites/queries.hpp"
#include "core/sites/ytdlp.hpp"
#include "core/tools/text.hpp"
#include "core/smart.hpp"
#include "core/tools/child_process.hpp"
#include "tests/core/tools/tools_fixture.hpp"
#include "tests/support/fault_server.hpp"
#include "tests/support/foreign_entries.hpp"
#include "tests/support/moments.hpp"
#include "tests/support/mounts.hpp"
#include "tests/support/wait.hpp"
#include "tests/support/held_folder.hpp"

namespace kolv::core::sites {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using test::FaultRoute;
using test::FaultServer;
using test::write_script;

std::string read(const fs::path& p) {
  auto r = read_file(p);
  return r ? *r : std::string();
}

// The streams of a media file as ffprobe lists them ("video,audio").
std::string stream_kinds(const fs::path& file) {
  auto r = tools::run_captured({"/usr/bin/ffprobe",
                                {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", file.string()},
                                {}});
  if (!r || !*r) return "<no ffprobe>";
  std::string out = (*r)->out;
  std::string joined;
  for (auto line : tools::split_lines(out)) {
    if (line.empty()) continue;
    if (!joined.empty()) joined += ",";
    joined += std::string(line);
  }
  return joined;
}

class Sites : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    media_ = new test::TempDir("kolv-site-media");
    const fs::path m = media_->path();
    auto ff = [](std::vector<std::string> args) {
      args.insert(args.begin(), {"-v", "error", "-y"});
      auto r = tools::run_captured({"/usr/bin/ffmpeg", args, {}});
      ASSERT_TRUE(r && *r && (*r)->exit_code == 0) << (r && *r ? (*r)->err : "");
    };
    ff({"-f", "lavfi", "-i", "testsrc=duration=4:size=320x240:rate=25", "-f", "lavfi", "-i", "sine=frequency=440:duration=4",
        "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", (m / "clip.mp4").string()});
    // A video of the user's own, not the one the pages offer.
    ff({"-f", "lavfi", "-i", "testsrc2=duration=2:size=160x120:rate=25", "-c:v", "libx264", "-pix_fmt",
        "yuv420p", (m / "own.mp4").string()});
    for (const char* poster : {"poster.png", "poster.jpg"})
      ff({"-f", "lavfi", "-i", "color=red:size=64x48", "-frames:v", "1", (m / poster).string()});
    fs::create_directories(m / "hls");
    ff({"-i", (m / "clip.mp4").string(), "-c", "copy", "-f", "hls", "-hls_time", "1", "-hls_playlist_type", "vod",
        "-hls_segment_filename", (m / "hls" / "seg%d.ts").string(), (m / "hls" / "media.m3u8").string()});
  }
  static void TearDownTestSuite() {
    delete media_;
    media_ = nullptr;
  }

  void SetUp() override {
    write_script(tmp.path() / "bin" / "yt-dlp-wrapper", test::kYtDlpWrapper);
    env.set("KOLV_YTDLP", (tmp.path() / "bin" / "yt-dlp-wrapper").string());
    env.set("KOLV_FFMPEG", std::string("/usr/bin/ffmpeg"));
    env.set("KOLV_TOOLS_MIRROR", std::string("http://127.0.0.1:9/"));
    tools::set_tools_dir(tmp.path() / "tools");

    const fs::path m = media_->path();
    FaultRoute clip = test::body_route(read(m / "clip.mp4"));
    clip.content_type = "video/mp4";
    server.route("/clip.mp4", clip);
    server.route("/clip2.mp4", clip);
    auto page = [](std::string body) {
      FaultRoute r = test::body_route(std::move(body));
      r.content_type = "text/html; charset=utf-8";
      return r;
    };
    server.route("/one.html", page("<html><head><title>One Clip</title></head><body><video src=\"/clip.mp4\"></video></body></html>"));
    for (const char* kind : {"png", "jpg"}) {
      FaultRoute poster = test::body_route(read(m / fmt::format("poster.{}", kind)));
      poster.content_type = fmt::format("image/{}", kind == std::string("jpg") ? "jpeg" : kind);
      server.route(fmt::format("/poster.{}", kind), poster);
      server.route(
          fmt::format("/{}.html", kind),
          page(fmt::format("<html><head><title>Test clip</title></head><body><video poster=\"/poster.{}\" "
                           "src=\"/clip.mp4\"><track kind=\"subtitles\" src=\"/subs.vtt\" srclang=\"en\">"
                           "</video></body></html>",
                           kind)));
    }
    FaultRoute subs = test::body_route("WEBVTT\n\n00:00.000 --> 00:02.000\nHello\n");
    subs.content_type = "text/vtt";
    server.route("/subs.vtt", subs);
    server.route("/two.html", page("<html><head><title>Two</title></head><body><video src=\"/clip.mp4\"></video>"
                                   "<video src=\"/clip2.mp4\"></video></body></html>"));
    FaultRoute master = test::body_route(
        "#EXTM3U\n#EXT-X-STREAM-INF:BANDWIDTH=400000,RESOLUTION=320x240,CODECS=\"avc1.64000d,mp4a.40.2\"\nhls/media.m3u8\n");
    master.content_type = "application/vnd.apple.mpegurl";
    server.route("/master.m3u8", master);
    FaultRoute media = test::body_route(read(m / "hls" / "media.m3u8"));
    media.content_type = "application/vnd.apple.mpegurl";
    server.route("/hls/media.m3u8", media);
    for (const auto& e : fs::directory_iterator(m / "hls")) {
      if (e.path().extension() != ".ts") continue;
      FaultRoute seg = test::body_route(read(e.path()));
      seg.content_type = "video/mp2t";
      server.route("/hls/" + e.path().filename().string(), seg);
    }
  }
  void TearDown() override { tools::clear_tools_dir(); }

  EngineOptions forced() const {
    EngineOptions o = default_engine_options();
    o.force_site = true;
    return o;
  }
  fs::path out() const { return tmp.path() / "out"; }
  // Options of a download with a record of its own, as the download list gives every job.
  EngineOptions recorded_download(std::shared_ptr<MadeStore> store = MadeStore::in_memory(), std::int64_t id = 1) const {
    EngineOptions o = forced();
    o.owned = std::make_shared<OwnedFiles>(std::move(store), id);
    return o;
  }

  // Rows of the shared table of moments that run the real yt-dlp.
  void use_ffmpeg_acting_at_the_cover(const fs::path& done);
  void work_folder_swapped_while_the_cover_is_made();
  void link_put_in_the_work_folder_as_the_cover_is_made();

  static test::TempDir* media_;
  test::TempDir tmp{"kolv-sites"};
  test::ScopedEnv env;
  FaultServer server;
};

test::TempDir* Sites::media_ = nullptr;

TEST_F(Sites, LoopbackPagesEndAsMp4WithPictureAndSound) {
  struct Case {
    std::string path;
    std::optional<std::string> file_name;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"/clip.mp4", std::nullopt, "clip.mp4"},
      {"/one.html", std::string("My Clip.MP4"), "My Clip.mp4"},
      {"/two.html", std::nullopt, "Two (1).mp4"},
      {"/master.m3u8", std::string("stream"), "stream.mp4"},
      // A name that reads as a path keeps its words and makes no hidden file.
      {"/clip.mp4", std::string("../../escape1"), "escape1.mp4"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    fs::remove_all(out());
    auto [tx, rx] = make_job_status_channel();
    auto r = run_ytdlp_job(c.file_name, server.url(c.path), out(), forced(), CancellationToken(), &tx);
    ASSERT_TRUE(r) << chain_text(r.error());
    EXPECT_EQ(r->filename().string(), c.name);
    EXPECT_EQ(stream_kinds(*r), "video,audio");
    EXPECT_EQ(rx.borrow().stage, JobStage::Done);
    EXPECT_EQ(rx.borrow().file_name, c.name);
    // Only the one file (a page with two videos gives its first).
    std::size_t files = 0;
    for (const auto& e : fs::directory_iterator(out())) files += e.is_regular_file();
    EXPECT_EQ(files, 1u);
  }
}

TEST_F(Sites, CoverPictureIsGrabbedEmbeddedAndKeptOnlyWhenAsked) {
  EngineOptions o = forced();
  o.thumb_embed = true;
  auto r = run_ytdlp_job(std::nullopt, server.url("/clip.mp4"), out(), o, CancellationToken(), nullptr);
  ASSERT_TRUE(r) << chain_text(r.error());
  EXPECT_EQ(stream_kinds(*r), "video,audio,video");  // the cover as an attached picture
  EXPECT_FALSE(fs::exists(out() / "clip.jpg"));
  EXPECT_FALSE(fs::exists(out() / "clip.cover.tmp.mp4"));

  fs::remove_all(out());
  o.thumb_embed = false;
  o.thumb_file = true;
  r = run_ytdlp_job(std::nullopt, server.url("/clip.mp4"), out(), o, CancellationToken(), nullptr);
  ASSERT_TRUE(r) << chain_text(r.error());
  EXPECT_EQ(stream_kinds(*r), "video,audio");
  EXPECT_GT(fs::file_size(out() / "clip.jpg"), 0u);
}

TEST_F(Sites, UsersOwnPictureBesideTheVideoIsLeftAlone) {
  // The page's first video is titled "Two (1)"; a picture of that name was in the folder before.
  // The job's own cover is made all the same, and a kept one takes a free name.
  struct Case {
    bool embed, keep;
  };
  for (const auto& c : {Case{true, false}, Case{false, true}, Case{true, true}}) {
    SCOPED_TRACE(fmt::format("embed {} keep {}", c.embed, c.keep));
    fs::remove_all(out());
    fs::create_directories(out());
    std::ofstream(out() / "Two (1).jpg") << "the user's own picture";
    EngineOptions o = forced();
    o.thumb_embed = c.embed;
    o.thumb_file = c.keep;
    auto r = run_ytdlp_job(std::nullopt, server.url("/two.html"), out(), o, CancellationToken(), nullptr);
    ASSERT_TRUE(r) << chain_text(r.error());
    EXPECT_EQ(r->filename().string(), "Two (1).mp4");
    EXPECT_EQ(read(out() / "Two (1).jpg"), "the user's own picture");
    EXPECT_EQ(stream_kinds(*r), c.embed ? "video,audio,video" : "video,audio");
    EXPECT_EQ(fs::exists(out() / "Two (1) (1).jpg"), c.keep);
  }
}

TEST_F(Sites, UsersOwnFilesOfTheSameNamesStayAsTheyAre) {
  // yt-dlp takes a file of its output name as done, converts the cover over a picture of its name
  // and leaves subtitles under the video's stem: every such file of the user's stays byte for byte,
  // and the download takes the next free name. The generic extractor titles the page's one video
  // "Test clip (1)".
  struct Case {
    std::string page;
    std::optional<std::string> file_name;
    std::string stem;  // of the names yt-dlp would choose
    bool embed, keep;
    std::optional<std::string> subtitles;
  };
  const std::vector<Case> cases = {
      {"/png.html", std::nullopt, "Test clip (1)", true, false, std::nullopt},
      {"/jpg.html", std::nullopt, "Test clip (1)", false, true, std::string("en")},
      {"/png.html", std::string("Test clip.mp4"), "Test clip", true, true, std::string("en")},
      {"/jpg.html", std::string("Test clip.mp4"), "Test clip", false, false, std::string("en")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {} embed {} keep {}", c.page, c.stem, c.embed, c.keep));
    fs::remove_all(out());
    fs::create_directories(out());
    std::map<std::string, std::string> own;
    for (const char* suffix : {".mp4", ".jpg", " (1).jpg", ".png", ".en.vtt", ".srt", ".notes.txt"}) {
      const std::string name = c.stem + suffix;
      own[name] = std::string(suffix) == ".mp4" ? read(media_->path() / "own.mp4") : "the user's own " + name;
      std::ofstream(out() / name) << own[name];
    }
    EngineOptions o = forced();
    o.thumb_embed = c.embed;
    o.thumb_file = c.keep;
    o.subtitle_langs = c.subtitles;
    auto r = run_ytdlp_job(c.file_name, server.url(c.page), out(), o, CancellationToken(), nullptr);
    ASSERT_TRUE(r) << chain_text(r.error());
    EXPECT_EQ(*r, out() / (c.stem + " (1).mp4"));
    EXPECT_TRUE(stream_kinds(*r).starts_with("video,audio")) << stream_kinds(*r);
    for (const auto& [name, text] : own) EXPECT_TRUE(read(out() / name) == text) << name << " was changed";
    // Beside the user's files: the video, the kept cover under a free name of its own, nothing else.
    std::set<std::string> added;
    for (const auto& e : fs::directory_iterator(out()))
      if (!own.contains(e.path().filename().string())) added.insert(e.path().filename().string());
    std::set<std::string> expected = {c.stem + " (1).mp4"};
    if (c.keep) expected.insert(c.stem + " (1) (1).jpg");
    EXPECT_EQ(added, expected);
    if (c.keep) {
      EXPECT_TRUE(read(out() / (c.stem + " (1) (1).jpg")).starts_with("\xFF\xD8"));
    }
  }
}

TEST_F(Sites, PausedDownloadGoesOnFromWhereItStopped) {
  // What the paused run fetched waits in the job's work folder, and the next run asks only for the
  // rest.
  const std::string clip = read(media_->path() / "clip.mp4");
  FaultRoute slow = test::body_route(clip);
  slow.content_type = "video/mp4";
  slow.pace = clip.size() / 4;
  server.route("/slow.mp4", slow);
  auto [tx, rx] = make_job_status_channel();
  CancellationToken token;
  std::thread pause([&] {
    test::eventually([&] { return rx.borrow().downloaded > clip.size() / 2; }, 30s);
    token.cancel();
  });
  const EngineOptions o = recorded_download();
  auto r = run_ytdlp_job(std::nullopt, server.url("/slow.mp4"), out(), o, token, &tx);
  pause.join();
  ASSERT_FALSE(r);
  ASSERT_TRUE(is_cancelled_error(r.error())) << chain_text(r.error());

  slow.pace = 0;
  server.route("/slow.mp4", slow);
  r = run_ytdlp_job(std::nullopt, server.url("/slow.mp4"), out(), o, CancellationToken(), nullptr);
  ASSERT_TRUE(r) << chain_text(r.error());
  EXPECT_EQ(r->filename().string(), "slow.mp4");
  EXPECT_TRUE(read(*r) == clip);
  const auto requests = server.requests_for("/slow.mp4");
  ASSERT_FALSE(requests.empty());
  const auto& last = requests.back().range;
  EXPECT_TRUE(last && *last != "bytes=0-") << last.value_or("no range");
}

TEST_F(Sites, AFolderAtTheWorkFolderNameIsNotTheJobsAndTheCoverGoesWithTheFiles) {
  // The user's folder stands at the name the job's work folder would take: the job makes its own
  // beside it and never empties it. The kept cover is the download's result as much as the video,
  // so a removal with files takes both and nothing else.
  const std::string url = server.url("/jpg.html");
  const fs::path users = out() / site_work_name(url);
  fs::create_directories(users / "clips");
  std::ofstream(users / "notes.txt") << "the user's notes";
  std::ofstream(users / "clips" / "a.part") << "the user's part";
  EngineOptions o = recorded_download();
  o.thumb_file = true;
  auto r = run_ytdlp_job(std::nullopt, url, out(), o, CancellationToken(), nullptr);
  ASSERT_TRUE(r) << chain_text(r.error());
  EXPECT_EQ(*r, out() / "Test clip (1).mp4");
  EXPECT_TRUE(read(out() / "Test clip (1).jpg").starts_with("\xFF\xD8"));
  EXPECT_EQ(read(users / "notes.txt"), "the user's notes");
  EXPECT_EQ(read(users / "clips" / "a.part"), "the user's part");

  (void)o.owned->remove_all(true);
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(out())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{site_work_name(url)});
  EXPECT_EQ(read(users / "notes.txt"), "the user's notes");
  EXPECT_EQ(read(users / "clips" / "a.part"), "the user's part");
}

// An ffmpeg that does `$SWAP_DO` once (marking it done in `done`) "before" or "after" the cover
// step `$SWAP_STEP` ("grab": the picture from the video; "embed": the picture into it), as
// `$SWAP_WHEN` says, and runs the real ffmpeg between.
void Sites::use_ffmpeg_acting_at_the_cover(const fs::path& done) {
  write_script(
      tmp.path() / "bin" / "acting-ffmpeg",
      fmt::format(
          "case \" $* \" in *\" -frames:v \"*) step=grab;; *attached_pic*) step=embed;; *) step=;; esac\n"
          "act() {{ if [ \"$step\" = \"$SWAP_STEP\" ] && [ \"$SWAP_WHEN\" = \"$1\" ] && [ ! -e {0} ]; then\n"
          "  eval \"$SWAP_DO\" && : > {0}; fi; }}\n"
          "act before\n/usr/bin/ffmpeg \"$@\"\ncode=$?\nact after\nexit $code\n",
          test::quoted(done)));
  env.set("KOLV_FFMPEG", (tmp.path() / "bin" / "acting-ffmpeg").string());
}

// The job's work folder is moved away and a link to the user's folder put at its name, at the
// moment a cover step's ffmpeg starts or has just ended. The user's video and picture of the names
// the job works with stay as they are, nothing is added beside them, and the download ends with its
// own video and cover.
void Sites::work_folder_swapped_while_the_cover_is_made() {
  struct Case {
    std::string step;  // "grab" or "embed"
    std::string when;  // "before" or "after" the step's ffmpeg
    bool keep;
  };
  const std::vector<Case> cases = {
      {"grab", "before", false}, {"grab", "after", true}, {"embed", "before", false}, {"embed", "after", true}};
  const fs::path users = tmp.path() / "users", away = tmp.path() / "away", swapped = tmp.path() / "swapped";
  const std::string url = server.url("/clip.mp4");
  const fs::path work = out() / site_work_name(url);
  use_ffmpeg_acting_at_the_cover(swapped);
  env.set("SWAP_DO", fmt::format("mv {0} {1} && ln -s {2} {0}", test::quoted(work), test::quoted(away),
                                 test::quoted(users)));
  const std::map<std::string, std::string> own = {{"Test clip (1).mp4", read(media_->path() / "own.mp4")},
                                                  {"Test clip (1).jpg", read(media_->path() / "poster.jpg")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} the {}, cover kept {}", c.when, c.step, c.keep));
    for (const fs::path& p : {out(), users, away, swapped}) fs::remove_all(p);
    fs::create_directories(users);
    for (const auto& [name, bytes] : own) ASSERT_TRUE(write_file_atomic(users / name, bytes));
    env.set("SWAP_STEP", c.step);
    env.set("SWAP_WHEN", c.when);
    EngineOptions o = recorded_download();
    o.thumb_embed = true;
    o.thumb_file = c.keep;
    auto r = run_ytdlp_job(std::string("Test clip (1).mp4"), url, out(), o, CancellationToken(), nullptr);
    ASSERT_TRUE(fs::exists(swapped)) << "no swap";
    std::set<std::string> in_users;
    for (const auto& e : fs::directory_iterator(users)) in_users.insert(e.path().filename().string());
    EXPECT_EQ(in_users, (std::set<std::string>{"Test clip (1).jpg", "Test clip (1).mp4"}));
    for (const auto& [name, bytes] : own) EXPECT_TRUE(read(users / name) == bytes) << name << " was changed";
    ASSERT_TRUE(r) << chain_text(r.error());
    EXPECT_EQ(*r, out() / "Test clip (1).mp4");
    EXPECT_EQ(stream_kinds(*r), "video,audio,video");
    std::set<std::string> in_out;
    for (const auto& e : fs::directory_iterator(out())) in_out.insert(e.path().filename().string());
    std::set<std::string> expected = {"Test clip (1).mp4", work.filename().string()};  // the link stays
    if (c.keep) expected.insert("Test clip (1).jpg");
    EXPECT_EQ(in_out, expected);
    if (c.keep) {
      const std::string cover = read(out() / "Test clip (1).jpg");
      EXPECT_TRUE(cover.starts_with("\xFF\xD8") && cover != own.at("Test clip (1).jpg"));
    }
  }
  env.set("KOLV_FFMPEG", std::string("/usr/bin/ffmpeg"));
}

// A link to the user's file put inside the work folder, at a name a cover step writes, as that
// step's ffmpeg starts: the picture's (made, then replaced by the link), the video with its cover's
// (likewise), the video's. The user's files stay as they are and the download ends with its own
// video, its kept cover its own.
void Sites::link_put_in_the_work_folder_as_the_cover_is_made() {
  struct Case {
    std::string step;
    std::string name;  // where the link goes in the work folder
    bool keep;
  };
  const std::vector<Case> cases = {{"grab", "Test clip (1).jpg", true},
                                   {"embed", "Test clip (1).cover.tmp.mp4", false},
                                   {"embed", "Test clip (1).mp4", true}};
  const fs::path users = tmp.path() / "users", linked = tmp.path() / "linked";
  const std::string url = server.url("/clip.mp4");
  const fs::path work = out() / site_work_name(url);
  use_ffmpeg_acting_at_the_cover(linked);
  const std::map<std::string, std::string> own = {{"own.mp4", read(media_->path() / "own.mp4")},
                                                  {"poster.jpg", read(media_->path() / "poster.jpg")}};
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("at {} as the {} starts", c.name, c.step));
    for (const fs::path& p : {out(), users, linked}) fs::remove_all(p);
    fs::create_directories(users);
    for (const auto& [name, bytes] : own) ASSERT_TRUE(write_file_atomic(users / name, bytes));
    const fs::path target = users / (c.name.ends_with(".jpg") ? "poster.jpg" : "own.mp4");
    env.set("SWAP_STEP", c.step);
    env.set("SWAP_WHEN", std::string("before"));
    env.set("SWAP_DO", fmt::format("ln -sfn {} {}", test::quoted(target), test::quoted(work / c.name)));
    EngineOptions o = recorded_download();
    o.thumb_embed = true;
    o.thumb_file = c.keep;
    auto r = run_ytdlp_job(std::string("Test clip (1).mp4"), url, out(), o, CancellationToken(), nullptr);
    ASSERT_TRUE(fs::exists(linked)) << "no link put";
    for (const auto& [name, bytes] : own) EXPECT_TRUE(read(users / name) == bytes) << name << " was changed";
    EXPECT_EQ(test::names_in(users), (std::vector<std::string>{"own.mp4", "poster.jpg"}));
    ASSERT_TRUE(r) << chain_text(r.error());
    EXPECT_EQ(*r, out() / "Test clip (1).mp4");
    EXPECT_TRUE(stream_kinds(*r).starts_with("video,audio")) << stream_kinds(*r);
    EXPECT_FALSE(read(*r) == own.at("own.mp4"));
    if (c.keep && fs::exists(out() / "Test clip (1).jpg")) {
      EXPECT_FALSE(read(out() / "Test clip (1).jpg") == own.at("poster.jpg"));
    }
  }
  env.set("KOLV_FFMPEG", std::string("/usr/bin/ffmpeg"));
}

// While the cover is grabbed, the user's file is renamed over the finished video in the work folder,
// or a link to it put there: the download fails naming that name, and the user's bytes never end
// as its video.
TEST_F(Sites, FileRenamedOverTheResultAsTheCoverIsMadeIsNeverTheVideo) {
  struct Case {
    std::string what;
    std::string act;  // a shell command with USERS and AT set
  };
  const std::vector<Case> cases = {{"the user's file renamed there", "mv \"$USERS\" \"$AT\""},
                                   {"a link to the user's file", "ln -sfn \"$USERS\" \"$AT\""}};
  const fs::path users = tmp.path() / "users.mp4", acted = tmp.path() / "acted";
  const std::string url = server.url("/clip.mp4");
  const fs::path at = out() / site_work_name(url) / "Test clip (1).mp4";
  const std::string own(77777, 'u');
  use_ffmpeg_acting_at_the_cover(acted);
  env.set("SWAP_STEP", std::string("grab"));
  env.set("SWAP_WHEN", std::string("after"));
  env.set("USERS", users.string());
  env.set("AT", at.string());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const fs::path& p : {out(), acted, users}) fs::remove_all(p);
    ASSERT_TRUE(write_file_atomic(users, own));
    env.set("SWAP_DO", c.act);
    EngineOptions o = recorded_download();
    o.thumb_file = true;
    auto r = run_ytdlp_job(std::string("Test clip (1).mp4"), url, out(), o, CancellationToken(), nullptr);
    ASSERT_TRUE(fs::exists(acted)) << "nothing was put there";
    ASSERT_FALSE(r) << "Completed with " << r->string() << " of " << fs::file_size(*r) << " bytes";
    EXPECT_NE(chain_text(r.error()).find(at.string()), std::string::npos) << chain_text(r.error());
    EXPECT_FALSE(fs::exists(fs::symlink_status(out() / "Test clip (1).mp4")));
    EXPECT_TRUE(read(fs::exists(users) ? users : at) == own) << "the user's file was changed";
  }
  env.set("KOLV_FFMPEG", std::string("/usr/bin/ffmpeg"));
}

// A site download on the disks people download to, paused, then resumed while its folder is not
// there, then resumed with it back: the run without its folder fails naming it, makes nothing in
// its place and keeps the record; the next goes on from the half fetched, and the finished video
// and the user's file of its name stand side by side. The folder goes away with its drive
// (plugged in again under another device; exfat-fuse numbers inodes anew at each mount), or on the
// system disk is moved away and back.
TEST_F(Sites, DownloadOnEveryDiskWaitsForItsFolderAndFinishes) {
  const std::string clip = read(media_->path() / "clip.mp4");
  FaultRoute slow = test::body_route(clip);
  slow.content_type = "video/mp4";
  const std::string skipped = test::for_each_disk([&](test::Disk& disk) {
    const test::DiskKind kind = disk.kind();
    const bool unplugged = kind != test::DiskKind::SystemDisk;
    const fs::path dl = disk.root() / "Videos", moved = disk.root() / "moved away";
    fs::create_directories(dl);
    ASSERT_TRUE(write_file_atomic(dl / "slow.mp4", "the user's video"));
    const std::string path = fmt::format("/slow-{}.mp4", static_cast<int>(kind));
    slow.pace = clip.size() / 4;
    server.route(path, slow);
    auto [tx, rx] = make_job_status_channel();
    CancellationToken token;
    std::thread pause([&] {
      test::eventually([&] { return rx.borrow().downloaded > clip.size() / 2; }, 30s);
      token.cancel();
    });
    EngineOptions o = recorded_download();
    auto r = run_ytdlp_job(std::string("slow.mp4"), server.url(path), dl, o, token, &tx);
    pause.join();
    ASSERT_FALSE(r);
    ASSERT_TRUE(is_cancelled_error(r.error())) << chain_text(r.error());
    const auto recorded = o.owned->entries().value();

    slow.pace = 0;
    server.route(path, slow);
    if (unplugged) {
      ASSERT_TRUE(disk.unplug());
    } else {
      fs::rename(dl, moved);
    }
    r = run_ytdlp_job(std::string("slow.mp4"), server.url(path), dl, o, CancellationToken(), nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ErrorKind::FolderGone) << chain_text(r.error());
    EXPECT_EQ(outer_text(r.error()), fmt::format("the folder {} is not there (is its drive connected?)", dl.string()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(dl))) << "made again in its place";
    EXPECT_EQ(o.owned->entries().value(), recorded);

    if (unplugged) {
      ASSERT_TRUE(disk.plug_in_again());
    } else {
      fs::rename(moved, dl);
    }
    r = run_ytdlp_job(std::string("slow.mp4"), server.url(path), dl, o, CancellationToken(), nullptr);
    ASSERT_TRUE(r) << chain_text(r.error());
    EXPECT_EQ(*r, dl / "slow (1).mp4");
    EXPECT_TRUE(read(*r) == clip);
    EXPECT_EQ(read(dl / "slow.mp4"), "the user's video");
    const auto requests = server.requests_for(path);
    ASSERT_FALSE(requests.empty());
    EXPECT_TRUE(requests.back().range && *requests.back().range != "bytes=0-")
        << requests.back().range.value_or("no range");
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dl)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, (std::set<std::string>{"slow.mp4", "slow (1).mp4"}));

    (void)o.owned->remove_all(true);
    names.clear();
    for (const auto& e : fs::directory_iterator(dl)) names.insert(e.path().filename().string());
    EXPECT_EQ(names, std::set<std::string>{"slow.mp4"});
  });
  if (!skipped.empty()) GTEST_SKIP() << skipped;
}

TEST_F(Sites, OutputOfAStepCutShortIsNeverTakenAsDone) {
  // What a remux stopped by a pause or a kill leaves in the work folder: the head of an MP4 under
  // the finished name, and the remux's source beside it. The folder is the one an earlier run of
  // the download made (that run failed at once).
  const EngineOptions o = recorded_download();
  {
    test::ScopedEnv failing;
    write_script(tmp.path() / "bin" / "failing", "echo 'ERROR: unreachable' >&2; exit 1\n");
    failing.set("KOLV_YTDLP", (tmp.path() / "bin" / "failing").string());
    ASSERT_FALSE(run_ytdlp_job(std::string("stream"), server.url("/master.m3u8"), out(), o, CancellationToken(), nullptr));
  }
  auto made = o.owned->entries();
  ASSERT_TRUE(made && made->size() == 1 && made->front().kind == EntryKind::WorkFolder);
  const fs::path work = made->front().path;
  std::ofstream(work / "stream.mp4") << std::string(48, '\0');
  std::ofstream(work / "stream.mkv") << "the remux's source";
  auto r = run_ytdlp_job(std::string("stream"), server.url("/master.m3u8"), out(), o, CancellationToken(), nullptr);
  ASSERT_TRUE(r) << chain_text(r.error());
  EXPECT_EQ(*r, out() / "stream.mp4");
  EXPECT_EQ(stream_kinds(*r), "video,audio");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(out())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"stream.mp4"});
}

TEST_F(Sites, TitleLosesBidiAndControlCharactersInTheFileName) {
  // As every name this program makes: the controls of direction and the characters that draw
  // nothing go, a C1 control becomes "_".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Evil\u202Efdp\u2066x\u00C2\u009Bz", "Evilfdpx\u00C2_z (1).mp4"},
      // yt-dlp reads a title's line and paragraph separators as blanks, as any other white space.
      {"A\u200Eb\u200Fc\u061Cd\u2028e\u2029f\uFEFFg\u200Bh", "Abcd e fgh (1).mp4"},
  };
  for (const auto& [title, name] : cases) {
    SCOPED_TRACE(name);
    fs::remove_all(out());
    auto page = test::body_route("<html><head><title>" + title + "</title></head>"
                                 "<body><video src=\"/clip.mp4\"></video></body></html>");
    page.content_type = "text/html; charset=utf-8";
    server.route("/evil.html", page);
    auto r = run_ytdlp_job(std::nullopt, server.url("/evil.html"), out(), forced(), CancellationToken(), nullptr);
    ASSERT_TRUE(r) << chain_text(r.error());
    EXPECT_EQ(r->filename().string(), name);
  }
}

TEST_F(Sites, TitleNeverMakesAHiddenFile) {
  // The generic extractor numbers a page's videos: "<title> (1)".
  const std::vector<std::pair<std::string, std::string>> cases = {
      {".hidden", "hidden (1).mp4"},
      {" . _.x y", "x y (1).mp4"},
      {"..", "(1).mp4"},
  };
  for (const auto& [title, name] : cases) {
    SCOPED_TRACE(title);
    fs::remove_all(out());
    auto page = test::body_route(fmt::format("<html><head><title>{}</title></head><body><video src=\"/clip.mp4\"></video>"
                                             "</body></html>",
                                             title));
    page.content_type = "text/html; charset=utf-8";
    server.route("/dot.html", page);
    auto [tx, rx] = make_job_status_channel();
    auto r = run_ytdlp_job(std::nullopt, server.url("/dot.html"), out(), forced(), CancellationToken(), &tx);
    ASSERT_TRUE(r) << chain_text(r.error());
    EXPECT_EQ(r->filename().string(), name);
    EXPECT_EQ(rx.borrow().file_name, name);
  }
}

TEST_F(Sites, CookiesReachTheServer) {
  const fs::path cookies = tmp.path() / "ck-1.txt";
  std::ofstream(cookies) << "# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\tabc123\n";
  EngineOptions o = forced();
  o.cookies_file = cookies;
  auto r = run_ytdlp_job(std::nullopt, server.url("/one.html"), out(), o, CancellationToken(), nullptr);
  ASSERT_TRUE(r) << chain_text(r.error());
  auto reqs = server.requests_for("/one.html");
  ASSERT_FALSE(reqs.empty());
  EXPECT_EQ(reqs[0].headers["cookie"], "session=abc123");
}

TEST_F(Sites, FailuresCarryYtdlpsOwnLine) {
  server.route("/gone.html", test::status_route(404));
  auto r = run_ytdlp_job(std::nullopt, server.url("/gone.html"), out(), forced(), CancellationToken(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_TRUE(outer_text(r.error()).starts_with("ERROR:")) << outer_text(r.error());
  EXPECT_NE(outer_text(r.error()).find("404"), std::string::npos);
  EXPECT_FALSE(is_retryable_ytdlp_error(outer_text(r.error())));

  env.set("KOLV_YTDLP", (tmp.path() / "missing").string());
  env.set("PATH", (tmp.path() / "empty").string());
  r = run_ytdlp_job(std::nullopt, server.url("/one.html"), out(), forced(), CancellationToken(), nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(chain_text(r.error()),
            "yt-dlp not found - it is needed for YouTube and other video sites (put it next to the program, in tools/, or on PATH)");
}

// yt-dlp names the page it could not take in its error line ("ERROR: Unsupported URL: ..."): the
// line reaches the download's error, and a query's, without the link's user name and password.
TEST_F(Sites, FailureLinesLoseTheLinksPassword) {
  server.route("/nothing.html", test::body_route("<html><head><title>Nothing</title></head><body>none</body></html>"));
  const std::string link = fmt::format("http://user:secret@127.0.0.1:{}/nothing.html", server.port());
  struct Case {
    const char* name;
    std::function<Error()> run;
  } const cases[] = {
      {"a download",
       [&] {
         auto r = run_ytdlp_job(std::nullopt, link, out(), forced(), CancellationToken(), nullptr);
         return r ? Error("finished") : r.error();
       }},
      {"a quality query",
       [&] {
         auto r = site_info(link);
         return r ? Error("answered") : r.error();
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = chain_text(c.run());
    EXPECT_EQ(text, fmt::format("ERROR: Unsupported URL: http://127.0.0.1:{}/nothing.html", server.port()));
  }
}

TEST_F(Sites, QualityAndPlaylistQueries) {
  auto info = site_info("  " + server.url("/one.html") + " ");
  ASSERT_TRUE(info) << chain_text(info.error());
  EXPECT_TRUE(info->title.starts_with("One Clip")) << info->title;
  EXPECT_TRUE(info->options.empty());  // the generic extractor does not probe heights

  auto list = site_playlist(server.url("/two.html"));
  ASSERT_TRUE(list) << chain_text(list.error());
  EXPECT_EQ(list->title, "Two");
  ASSERT_EQ(list->entries.size(), 2u);
  EXPECT_EQ(list->entries[1].title, "Two (2)");
  EXPECT_TRUE(list->entries[0].url.starts_with("http://127.0.0.1:"));

  server.route("/gone.html", test::status_route(404));
  auto bad = site_info(server.url("/gone.html"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(chain_text(bad.error()).starts_with("ERROR:")) << chain_text(bad.error());
}

// Shell lines that set $home to the folder of yt-dlp's "-P home:" argument.
constexpr const char* kHomeOfArgs = "for a; do case \"$a\" in home:*) home=\"${a#home:}\";; esac; done\n";

// A scripted yt-dlp that records its arguments, one per line, and reports a file it made.
class ScriptedYtdlp : public Sites {
 protected:
  void use(const std::string& body) {
    write_script(tmp.path() / "bin" / "fake-yt-dlp", body);
    env.set("KOLV_YTDLP", (tmp.path() / "bin" / "fake-yt-dlp").string());
  }
  std::vector<std::string> recorded() {
    std::vector<std::string> args;
    const std::string text = read(tmp.path() / "args");
    for (auto line : tools::split_lines(text)) args.emplace_back(line);
    return args;
  }
};

TEST_F(ScriptedYtdlp, CommandLineFromTheJobsOptions) {
  // Records its arguments and where "-P home:" leads, writes the file there and reports it.
  use(
      fmt::format("for a; do echo \"$a\"; done > '{0}/args'\n{1}: > \"$home/made.mp4\"\n"
                  "readlink \"$home\" > '{0}/home'\n"
                  "echo 'KOLVTITLE \" A/B title \"'\necho \"KOLVFILE \\\"$home/made.mp4\\\"\"\n"
                  "i=0; while [ $i -lt 3000 ]; do echo \"noise line $i\" >&2; i=$((i+1)); done\n",
                  tmp.path().string(), kHomeOfArgs));
  fs::create_directories(out());
  const fs::path cookies = tmp.path() / "ck.txt";
  std::ofstream(cookies) << "x";
  EngineOptions o = forced();
  o.connections = 32;
  o.speed_limit = 204800;
  o.cookies_file = cookies;
  o.quality = QualityChoice::at_most(720);
  o.subtitle_langs = " en,bn ";
  auto [tx, rx] = make_job_status_channel();
  auto r = run_ytdlp_job(std::nullopt, "-x-starts-with-a-dash", out(), o, CancellationToken(), &tx);
  ASSERT_TRUE(r) << chain_text(r.error());
  EXPECT_EQ(*r, out() / "made.mp4");
  const auto args = recorded();
  auto after = [&](const std::string& a) -> std::string {
    auto it = std::find(args.begin(), args.end(), a);
    return it == args.end() || it + 1 == args.end() ? "<none>" : *(it + 1);
  };
  ASSERT_GE(args.size(), 2u);
  EXPECT_EQ(args[args.size() - 2], "--");
  EXPECT_EQ(args.back(), "-x-starts-with-a-dash");
  EXPECT_EQ(after("-f"), format_selector(QualityChoice::at_most(720)));
  EXPECT_EQ(after("--sub-langs"), "en,bn");
  EXPECT_EQ(after("--concurrent-fragments"), "16");
  EXPECT_EQ(after("--retries"), "10");
  EXPECT_EQ(after("--fragment-retries"), "10");
  EXPECT_EQ(after("--limit-rate"), "204800");
  EXPECT_EQ(after("--cookies"), cookies.string());
  EXPECT_EQ(after("--playlist-items"), "1");
  EXPECT_EQ(after("--ffmpeg-location"), "/usr/bin/ffmpeg");
  // The work folder, reached through the descriptor this program holds, never by its name.
  const std::string held = after("-P").substr(std::string_view("home:").size());
  EXPECT_TRUE(after("-P").starts_with("home:")) << after("-P");
  EXPECT_TRUE(held.starts_with(fmt::format("/proc/{}/fd/", ::getpid()))) << held;
  EXPECT_EQ(tools::split_lines(read(tmp.path() / "home")).front(),
            (out() / site_work_name("-x-starts-with-a-dash")).string());
  EXPECT_EQ(std::count(args.begin(), args.end(), "temp:" + held), 1);
  EXPECT_EQ(after("-o"), "%(title).150B.%(ext)s");
  EXPECT_EQ(after("--merge-output-format"), "mp4");
  EXPECT_EQ(std::count(args.begin(), args.end(), "--print"), 2);
  EXPECT_EQ(rx.borrow().connections, 16u);

  // Audio only: the mp3 arguments, no subtitles; connections 0 gives one fragment.
  o.audio_only = true;
  o.connections = 0;
  o.cookies_file = tmp.path() / "no-such-cookies";
  o.speed_limit.reset();
  fs::remove(out() / "made.mp4");
  r = run_ytdlp_job(std::nullopt, "http://127.0.0.1:9/v", out(), o, CancellationToken(), &tx);
  ASSERT_TRUE(r);
  const auto audio = recorded();
  EXPECT_EQ(std::find(audio.begin(), audio.end(), "-x") != audio.end(), true);
  EXPECT_EQ(std::find(audio.begin(), audio.end(), "--sub-langs"), audio.end());
  EXPECT_EQ(std::find(audio.begin(), audio.end(), "--cookies"), audio.end());
  EXPECT_EQ(std::find(audio.begin(), audio.end(), "--limit-rate"), audio.end());
  auto it = std::find(audio.begin(), audio.end(), "--concurrent-fragments");
  ASSERT_NE(it, audio.end());
  EXPECT_EQ(*(it + 1), "1");
}

TEST_F(ScriptedYtdlp, TitleAndSideFilesAndNoFile) {
  // The subtitles yt-dlp leaves beside the video go; files of the same names in the download
  // folder are the user's and stay.
  fs::create_directories(out());
  for (const char* f : {"made.en.vtt", "made.SRT", "other.en.vtt", "made.txt"})
    std::ofstream(out() / f) << "user";
  use(
      fmt::format("{}: > \"$home/made.mp4\"; : > \"$home/made.en.vtt\"; : > \"$home/made.SRT\"\n"
                  "echo 'KOLVTITLE \" A/B title \"'\necho \"KOLVFILE \\\"$home/made.mp4\\\"\"\n",
                  kHomeOfArgs));
  EngineOptions o = forced();
  o.subtitle_langs = "en";
  auto [tx, rx] = make_job_status_channel();
  auto r = run_ytdlp_job(std::nullopt, "http://127.0.0.1:9/v", out(), o, CancellationToken(), &tx);
  ASSERT_TRUE(r) << chain_text(r.error());
  EXPECT_EQ(*r, out() / "made.mp4");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(out())) names.insert(e.path().filename().string());
  EXPECT_EQ(names,
            (std::set<std::string>{"made.mp4", "made.en.vtt", "made.SRT", "other.en.vtt", "made.txt"}));
  for (const char* f : {"made.en.vtt", "made.SRT", "other.en.vtt", "made.txt"})
    EXPECT_EQ(read(out() / f), "user") << f;

  // The title line names the download until the file is known; an own name wins.
  use("echo 'KOLVTITLE \" A/B title \"'\nexec sleep 5\n");
  CancellationToken token;
  std::thread stop([&] {
    test::eventually([&] { return rx.borrow().file_name == "A_B title.mp4"; });
    token.cancel();
  });
  r = run_ytdlp_job(std::nullopt, "http://127.0.0.1:9/v", out(), o, token, &tx);
  stop.join();
  EXPECT_EQ(rx.borrow().file_name, "A_B title.mp4");

  use("echo 'KOLVPROG 5 10 \"NA\" 1 \"f\"'\nexit 0\n");
  r = run_ytdlp_job(std::nullopt, "http://127.0.0.1:9/v", out(), o, CancellationToken(), &tx);
  ASSERT_FALSE(r);
  EXPECT_EQ(chain_text(r.error()), "yt-dlp finished but no file was saved");
  EXPECT_EQ(rx.borrow().downloaded, 5u);

  use("echo 'WARNING: first' >&2\necho '  ERROR: Unsupported URL  ' >&2\nexit 1\n");
  r = run_ytdlp_job(std::nullopt, "http://127.0.0.1:9/v", out(), o, CancellationToken(), &tx);
  ASSERT_FALSE(r);
  EXPECT_EQ(chain_text(r.error()), "ERROR: Unsupported URL");

  // A file of the work folder in the line is named by the folder's path.
  use(fmt::format("{}echo \"ERROR: unable to write $home/made.mp4.part\" >&2\nexit 1\n", kHomeOfArgs));
  r = run_ytdlp_job(std::nullopt, "http://127.0.0.1:9/v", out(), o, CancellationToken(), &tx);
  ASSERT_FALSE(r);
  const std::string line = chain_text(r.error());
  EXPECT_TRUE(line.starts_with("ERROR: unable to write " + (out() / site_work_name("http://127.0.0.1:9/v")).string()) &&
              line.ends_with("/made.mp4.part"))
      << line;
}

TEST_F(ScriptedYtdlp, PauseKillsTheWholeGroupAndReaps) {
  use(fmt::format("sleep 60 &\necho $! > '{0}/grandchild'\necho $$ > '{0}/pid'\n"
                  "echo 'KOLVPROG 1 100 NA 10 f'\nexec sleep 60\n",
                  tmp.path().string()));
  auto [tx, rx] = make_job_status_channel();
  CancellationToken token;
  std::thread stop([&] {
    test::eventually([&] { return rx.borrow().downloaded == 1; });
    token.cancel();
  });
  auto r = run_ytdlp_job(std::nullopt, "http://127.0.0.1:9/v", out(), forced(), token, &tx);
  stop.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_cancelled_error(r.error()));
  const pid_t pid = std::stoi(read(tmp.path() / "pid"));
  const pid_t grandchild = std::stoi(read(tmp.path() / "grandchild"));
  EXPECT_EQ(::kill(pid, 0), -1);  // gone and reaped: no zombie left
  EXPECT_TRUE(test::eventually([&] { return ::kill(grandchild, 0) == -1; }));
}

// The stand-in yt-dlp of tests/fixtures/fake_ytdlp.py, told what to do by a JSON plan.
class FakeYtdlp : public Sites {
 protected:
  void SetUp() override {
    Sites::SetUp();
    // FAKE_YTDLP_STARTED names a file that gets the process id as soon as it starts.
    write_script(tmp.path() / "bin" / "fake-yt-dlp",
                 fmt::format("if [ -n \"$FAKE_YTDLP_STARTED\" ]; then echo $$ > \"$FAKE_YTDLP_STARTED.tmp\"; "
                             "mv \"$FAKE_YTDLP_STARTED.tmp\" \"$FAKE_YTDLP_STARTED\"; fi\n"
                             "exec /usr/bin/python3 '{}/fake_ytdlp.py' \"$@\"\n",
                             KOLV_FIXTURES));
    env.set("KOLV_YTDLP", (tmp.path() / "bin" / "fake-yt-dlp").string());
  }
  void plan(const nlohmann::json& p) { env.set("FAKE_YTDLP", p.dump()); }
  // The process id written to the file, once it is there.
  pid_t pid(const fs::path& file) {
    EXPECT_TRUE(test::eventually([&] { return fs::exists(file); }, 30s));
    return fs::exists(file) ? std::stoi(read(file)) : -1;
  }
  // Ended and reaped: not even a zombie is left.
  bool gone(pid_t p) { return p > 0 && ::kill(p, 0) == -1 && errno == ESRCH; }
  // Runs `work` on its own thread; when it has not ended after a generous wait (a hang), the
  // stand-in is killed so the test fails instead of hanging.
  template <class T>
  T bounded(std::function<T()> work, const fs::path& pid_file) {
    auto result = std::async(std::launch::async, std::move(work));
    if (result.wait_for(30s) != std::future_status::ready) {
      ADD_FAILURE() << "the run did not end";
      if (pid_t p = fs::exists(pid_file) ? std::stoi(read(pid_file)) : -1; p > 0) ::kill(p, SIGKILL);
    }
    return result.get();
  }
};

TEST_F(FakeYtdlp, ReportedFileOutsideTheFolderFailsAndTouchesNothing) {
  const fs::path outside = tmp.path() / "outside";
  fs::create_directories(outside);
  fs::create_directories(out());
  std::ofstream(outside / "clip.mp4") << "the user's video";
  std::ofstream(outside / "clip.jpg") << "the user's picture";
  std::ofstream(out() / "mine.mp4") << "the user's video";
  std::ofstream(out() / "mine.jpg") << "the user's picture";
  // The reported file is taken from the job's work folder only: one beside it in the download
  // folder is the user's.
  for (const std::string& reported :
       {(outside / "clip.mp4").string(), std::string("../../outside/clip.mp4"), std::string("../mine.mp4"),
        (out() / "mine.mp4").string(), std::string("link.mp4"), std::string("dirlink.mp4")}) {
    SCOPED_TRACE(reported);
    plan({{"write", {{"clip.mp4", "ours"}}},
          {"link",
           {{"link.mp4", (outside / "clip.mp4").string()}, {"dirlink.mp4", (out() / "mine.mp4").string()}}},
          {"filepath", reported}});
    EngineOptions o = forced();
    o.thumb_embed = true;
    auto [tx, rx] = make_job_status_channel();
    auto r = run_ytdlp_job(std::nullopt, "http://127.0.0.1:9/v", out(), o, CancellationToken(), &tx);
    ASSERT_FALSE(r);
    EXPECT_EQ(outer_text(r.error()), "yt-dlp reported a file outside its work folder");
    EXPECT_NE(rx.borrow().stage, JobStage::Done);
    EXPECT_EQ(read(outside / "clip.mp4"), "the user's video");
    EXPECT_EQ(read(outside / "clip.jpg"), "the user's picture");
    EXPECT_EQ(read(out() / "mine.mp4"), "the user's video");
    EXPECT_EQ(read(out() / "mine.jpg"), "the user's picture");
  }
}

TEST_F(FakeYtdlp, PausedRunResumesAndNeverEndsWithAHalfWrittenFile) {
  // A pause while the download runs keeps its ".part" for the next run; a pause while yt-dlp
  // remuxes under the finished name must not leave that half-written file for the next run to
  // take as done.
  struct Case {
    std::string stop;
    std::string resumed;  // what the second run found
  };
  std::string media;
  for (int i = 0; i < 400; ++i) media += fmt::format("frame {:04}\n", i);
  const std::string half = std::to_string(media.size() / 2);
  const std::vector<Case> cases = {{"download", "resumed " + half}, {"remux", "resumed 0"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.stop);
    fs::remove_all(out());
    const fs::path pid_file = tmp.path() / fmt::format("pid-{}", c.stop);
    const fs::path log = tmp.path() / fmt::format("log-{}", c.stop);
    nlohmann::json p = {{"title", "clip"}, {"media", media}, {"source_ext", "mkv"}, {"log", log.string()}};
    nlohmann::json stopping = p;
    stopping["stop"] = c.stop;
    stopping["pidfile"] = pid_file.string();
    plan(stopping);
    CancellationToken token;
    std::thread pause([&] {
      (void)pid(pid_file);
      token.cancel();
    });
    const EngineOptions o = recorded_download();
    auto r = bounded<Result<fs::path>>(
        [&] { return run_ytdlp_job(std::nullopt, "http://127.0.0.1:9/v", out(), o, token, nullptr); }, pid_file);
    pause.join();
    ASSERT_FALSE(r);
    EXPECT_TRUE(is_cancelled_error(r.error())) << chain_text(r.error());
    // Nothing of the paused run lies in the download folder under a name of its own.
    for (const auto& e : fs::directory_iterator(out())) EXPECT_TRUE(e.is_directory()) << e.path();

    plan(p);
    r = run_ytdlp_job(std::nullopt, "http://127.0.0.1:9/v", out(), o, CancellationToken(), nullptr);
    ASSERT_TRUE(r) << chain_text(r.error());
    EXPECT_EQ(*r, out() / "clip.mp4");
    EXPECT_TRUE(read(*r) == media) << read(*r).size() << " bytes of " << media.size();
    EXPECT_EQ(tools::split_lines(read(log)).back(), c.resumed);
    // The work folder went after success.
    EXPECT_EQ(std::distance(fs::directory_iterator(out()), fs::directory_iterator()), 1);
  }
}

// The names a site download's entries take: its work folder's, the video's and the kept cover's.
// Whatever else stands there (and whatever it leads to) is byte-identical at every moment of the
// download, and every finished file is the download's own.
TEST_F(FakeYtdlp, EntriesNotTheDownloadsOwnStayAsTheyAreAtEveryMoment) {
  const std::string url = "http://127.0.0.1:9/watch?v=1";
  std::string media;
  for (int i = 0; i < 400; ++i) media += fmt::format("frame {:04}\n", i);
  const std::string half = std::to_string(media.size() / 2);
  enum class Moment { Start, ResumeAfterRestart, RemovalWithoutFiles, RemovalWithFiles, Failure };
  const std::vector<std::pair<std::string, Moment>> moments = {{"start", Moment::Start},
                                                               {"resume after a restart", Moment::ResumeAfterRestart},
                                                               {"removal without files", Moment::RemovalWithoutFiles},
                                                               {"removal with files", Moment::RemovalWithFiles},
                                                               {"failure", Moment::Failure}};
  int n = 0;
  for (const auto& kind : test::foreign_entries()) {
    for (const std::string& name : {site_work_name(url), std::string("clip.mp4"), std::string("clip.jpg")}) {
      for (const auto& [moment_name, moment] : moments) {
        SCOPED_TRACE(fmt::format("{} at {}, {}", kind.what, name, moment_name));
        const fs::path base = tmp.path() / fmt::format("case-{}", n++);
        const fs::path dl = base / "dl", outside = base / "outside";
        fs::create_directories(dl);
        fs::create_directories(outside);
        const fs::path log = base / "log", pid_file = base / "pid";
        // A download with its record in a database file; opened again, it is the record a
        // restarted program reads.
        auto download = [&] {
          auto store = MadeStore::open(base / "made.db");
          EXPECT_TRUE(store) << chain_text(store.error());
          EngineOptions o = forced();
          o.thumb_file = true;
          o.owned = std::make_shared<OwnedFiles>(*store, 7);
          return o;
        };
        const nlohmann::json finishing = {{"title", "clip"}, {"media", media}, {"log", log.string()}};
        auto paused_run = [&](const EngineOptions& o) {
          nlohmann::json stopping = finishing;
          stopping["stop"] = "download";
          stopping["pidfile"] = pid_file.string();
          plan(stopping);
          CancellationToken token;
          std::thread pause([&] {
            (void)pid(pid_file);
            token.cancel();
          });
          auto r = bounded<Result<fs::path>>(
              [&] { return run_ytdlp_job(std::nullopt, url, dl, o, token, nullptr); }, pid_file);
          pause.join();
          ASSERT_FALSE(r);
          EXPECT_TRUE(is_cancelled_error(r.error())) << chain_text(r.error());
        };
        EngineOptions o = download();
        if (moment != Moment::ResumeAfterRestart) kind.make(dl / name, outside);
        std::optional<fs::path> completed;
        switch (moment) {
          case Moment::Start:
          case Moment::RemovalWithFiles: {
            plan(finishing);
            auto r = run_ytdlp_job(std::nullopt, url, dl, o, CancellationToken(), nullptr);
            ASSERT_TRUE(r) << chain_text(r.error());
            completed = *r;
            break;
          }
          case Moment::ResumeAfterRestart: {
            paused_run(o);
            // While the program is down the name is taken: what stood there (the download's own
            // work folder among them) was moved away by the user and something else put there.
            if (fs::exists(fs::symlink_status(dl / name))) fs::rename(dl / name, base / "moved away");
            kind.make(dl / name, outside);
            o = download();
            plan(finishing);
            auto r = run_ytdlp_job(std::nullopt, url, dl, o, CancellationToken(), nullptr);
            ASSERT_TRUE(r) << chain_text(r.error());
            completed = *r;
            // The download goes on in the folder it made, and only there.
            EXPECT_EQ(tools::split_lines(read(log)).back(),
                      name == site_work_name(url) ? "resumed 0" : "resumed " + half);
            break;
          }
          case Moment::RemovalWithoutFiles:
            paused_run(o);
            break;
          case Moment::Failure: {
            nlohmann::json failing = finishing;
            failing["exit"] = 1;
            failing["stderr"] = "ERROR: the site said no\n";
            plan(failing);
            auto r = run_ytdlp_job(std::nullopt, url, dl, o, CancellationToken(), nullptr);
            ASSERT_FALSE(r);
            EXPECT_EQ(outer_text(r.error()), "ERROR: the site said no");
            break;
          }
        }
        EXPECT_TRUE(kind.intact(dl / name, outside));
        if (completed) {
          // The finished video and its cover are the download's own, beside what was there;
          // nothing else is left.
          EXPECT_NE(*completed, dl / name);
          EXPECT_TRUE(read(*completed) == media) << completed->string();
          int covers = 0;
          for (const auto& e : fs::directory_iterator(dl)) {
            const fs::path p = e.path();
            if (p == dl / name || p == *completed) continue;
            EXPECT_EQ(p.extension(), ".jpg") << p;
            EXPECT_EQ(read(p), "jpg picture") << p;
            ++covers;
          }
          EXPECT_EQ(covers, 1);
        }
        if (moment == Moment::RemovalWithoutFiles || moment == Moment::RemovalWithFiles || moment == Moment::Failure) {
          (void)o.owned->remove_all(moment == Moment::RemovalWithFiles);
          EXPECT_TRUE(kind.intact(dl / name, outside));
          std::set<fs::path> left;
          for (const auto& e : fs::directory_iterator(dl)) left.insert(e.path());
          EXPECT_EQ(left, std::set<fs::path>{dl / name});
        }
      }
    }
  }
}

// The shared table of moments, for a site download: its work folder in the download folder, where
// yt-dlp and the cover steps work, the video and the kept cover moved out to free names.
TEST_F(FakeYtdlp, EveryMomentOfTheSharedTable) {
  using test::Moment;
  const std::string url = "http://127.0.0.1:9/watch?v=4";
  const std::string work_name = site_work_name(url);
  std::string media;
  for (int i = 0; i < 400; ++i) media += fmt::format("frame {:04}\n", i);
  const nlohmann::json finishing = {{"title", "clip"}, {"media", media}};
  const fs::path fake = tmp.path() / "bin" / "fake-yt-dlp";
  auto with_store = [&](std::shared_ptr<MadeStore> store, std::int64_t id) {
    EngineOptions o = recorded_download(std::move(store), id);
    o.thumb_file = true;
    return o;
  };
  auto run = [&](const EngineOptions& o) {
    return run_ytdlp_job(std::nullopt, url, out(), o, CancellationToken(), nullptr);
  };
  auto fresh = [&] {
    fs::remove_all(out());
    fs::remove_all(tmp.path() / "outside");
    fs::create_directories(tmp.path() / "outside");
    plan(finishing);
  };
  test::run_moments("site", {
    test::runs(Moment::FolderSwappedForLink, [&] {
      env.set("KOLV_YTDLP", (tmp.path() / "bin" / "yt-dlp-wrapper").string());  // the real one
      work_folder_swapped_while_the_cover_is_made();
      env.set("KOLV_YTDLP", fake.string());
    }),
    test::runs(Moment::LinkInsideWorkFolder, [&] {
      env.set("KOLV_YTDLP", (tmp.path() / "bin" / "yt-dlp-wrapper").string());
      link_put_in_the_work_folder_as_the_cover_is_made();
      env.set("KOLV_YTDLP", fake.string());
    }),
    test::runs(Moment::OtherDownloadInsideWorkFolder, [&] {
      fresh();
      auto store = MadeStore::in_memory();
      const EngineOptions o = with_store(store, 1);
      OwnedFiles other(store, 2);
      fs::path theirs;
      test::at_moment("made", work_name, [&](int, const std::string&) {
        auto made =
            test::make_file_at(other, out() / work_name, numbered_names("theirs.bin"), "final", EntryUse::Result);
        ASSERT_TRUE(made) << chain_text(made.error());
        ASSERT_TRUE(write_all(made->fd.get(), "the other download's"));
        theirs = made->path;
      });
      auto r = run(o);
      core::test_hooks::at = nullptr;
      ASSERT_FALSE(theirs.empty());
      ASSERT_TRUE(r) << chain_text(r.error());
      EXPECT_TRUE(read(*r) == media);
      EXPECT_EQ(read(theirs), "the other download's");
      EXPECT_EQ(test::names_in(out() / work_name), std::vector<std::string>{"theirs.bin"})
          << "the download's own working files stayed";
      (void)o.owned->remove_all(true);
      EXPECT_FALSE(fs::exists(*r));
      EXPECT_EQ(read(theirs), "the other download's");
    }),
    test::runs(Moment::SwappedDuringMove, [&] {
      for (const auto& f : test::foreign_entries()) {
        SCOPED_TRACE(f.what);
        fresh();
        const fs::path outside = tmp.path() / "outside";
        test::at_moment("move", "clip.mp4", [&](int dir_fd, const std::string& name) {
          test::swap_in(dir_fd, name, "aside", f, outside);
        });
        auto r = run(with_store(MadeStore::in_memory(), 1));
        core::test_hooks::at = nullptr;
        EXPECT_FALSE(r) << "Completed with what was swapped in: " << r->string();
        EXPECT_TRUE(f.intact(out() / work_name / "clip.mp4", outside));
        EXPECT_FALSE(fs::exists(fs::symlink_status(out() / "clip.mp4")));
        EXPECT_TRUE(read(out() / work_name / "aside") == media) << "the video was changed";
      }
    }),
    test::runs(Moment::SwappedDuringDelete, [&] {
      for (const auto& f : test::foreign_entries()) {
        SCOPED_TRACE(f.what);
        fresh();
        const fs::path outside = tmp.path() / "outside";
        // The work folder, as it goes after the finish.
        test::at_moment("remove", work_name, [&](int dir_fd, const std::string& name) {
          test::swap_in(dir_fd, name, "aside", f, outside);
        });
        auto r = run(with_store(MadeStore::in_memory(), 1));
        core::test_hooks::at = nullptr;
        ASSERT_TRUE(r) << chain_text(r.error());
        EXPECT_TRUE(read(*r) == media);
        EXPECT_TRUE(f.intact(out() / work_name, outside));
        EXPECT_TRUE(fs::is_directory(out() / "aside"));
        EXPECT_EQ(test::names_in(out()),
                  (std::vector<std::string>{work_name, "aside", "clip.jpg", "clip.mp4"}))
            << "left under a private name";
      }
    }),
    test::runs(Moment::KilledAfterCreate, [&] {
      fresh();
      const fs::path db = tmp.path() / "killed-after-create.db";
      EXPECT_TRUE(
          test::killed_at("made", work_name, [&] { (void)run(with_store(*MadeStore::open(db), 5)); }));
      const EngineOptions o = with_store(*MadeStore::open(db), 5);  // the program started again
      EXPECT_TRUE(o.owned->settle());
      EXPECT_EQ(test::not_recorded(out(), *o.owned), std::vector<std::string>{});
      auto r = run(o);
      ASSERT_TRUE(r) << chain_text(r.error());
      EXPECT_EQ(*r, out() / "clip.mp4");
      EXPECT_EQ(test::names_in(out()), (std::vector<std::string>{"clip.jpg", "clip.mp4"}));
    }),
    test::runs(Moment::KilledDuringRemoval, [&] {
      fresh();
      const fs::path db = tmp.path() / "killed-during-removal.db";
      {
        auto r = run(with_store(*MadeStore::open(db), 5));
        ASSERT_TRUE(r) << chain_text(r.error());
      }
      EXPECT_TRUE(
          test::killed_at("hidden", "", [&] { (void)OwnedFiles(*MadeStore::open(db), 5).remove_all(true); }));
      OwnedFiles owned(*MadeStore::open(db), 5);  // the program started again
      EXPECT_TRUE(owned.settle());
      (void)owned.remove_all(true);
      EXPECT_EQ(test::names_in(out()), std::vector<std::string>{}) << "the removal was not finished";
      EXPECT_TRUE(owned.entries().value().empty());
    }),
  });
}

TEST_F(FakeYtdlp, DownloadsOfOneLinkKeepTheirOwnWorkFolders) {
  // Two downloads of one link: the second makes a folder of its own beside the first's, and
  // removing either takes its own folder and leaves the other's, which goes on where it stopped.
  const std::string url = "http://127.0.0.1:9/watch?v=2";
  std::string media;
  for (int i = 0; i < 400; ++i) media += fmt::format("frame {:04}\n", i);
  const std::string half = std::to_string(media.size() / 2);
  const auto store = MadeStore::in_memory();
  const fs::path log = tmp.path() / "log";
  const nlohmann::json finishing = {{"title", "clip"}, {"media", media}, {"log", log.string()}};
  auto paused_run = [&](const EngineOptions& o, const std::string& which) {
    const fs::path pid_file = tmp.path() / ("pid-" + which);
    fs::remove(pid_file);
    nlohmann::json stopping = finishing;
    stopping["stop"] = "download";
    stopping["pidfile"] = pid_file.string();
    plan(stopping);
    CancellationToken token;
    std::thread pause([&] {
      (void)pid(pid_file);
      token.cancel();
    });
    auto r = bounded<Result<fs::path>>([&] { return run_ytdlp_job(std::nullopt, url, out(), o, token, nullptr); },
                                       pid_file);
    pause.join();
    EXPECT_FALSE(r);
  };
  for (bool remove_first : {true, false}) {
    SCOPED_TRACE(remove_first ? "the first removed" : "the second removed");
    fs::remove_all(out());
    const EngineOptions first = recorded_download(store, remove_first ? 1 : 3);
    const EngineOptions second = recorded_download(store, remove_first ? 2 : 4);
    paused_run(first, "first");
    paused_run(second, "second");
    auto folders = [&](const EngineOptions& o) {
      std::vector<fs::path> found;
      const auto made = o.owned->entries();
      for (const auto& e : made.value())
        if (e.kind == EntryKind::WorkFolder) found.push_back(e.path);
      return found;
    };
    ASSERT_EQ(folders(first).size(), 1u);
    ASSERT_EQ(folders(second).size(), 1u);
    const fs::path first_work = folders(first).front(), second_work = folders(second).front();
    EXPECT_NE(first_work, second_work);

    const EngineOptions& removed = remove_first ? first : second;
    const EngineOptions& kept = remove_first ? second : first;
    const fs::path removed_work = remove_first ? first_work : second_work;
    const fs::path kept_work = remove_first ? second_work : first_work;
    (void)removed.owned->remove_all(true);
    EXPECT_FALSE(fs::exists(fs::symlink_status(removed_work)));
    ASSERT_TRUE(fs::is_directory(kept_work));

    plan(finishing);
    auto r = run_ytdlp_job(std::nullopt, url, out(), kept, CancellationToken(), nullptr);
    ASSERT_TRUE(r) << chain_text(r.error());
    EXPECT_TRUE(read(*r) == media);
    EXPECT_EQ(tools::split_lines(read(log)).back(), "resumed " + half);
    std::set<fs::path> left;
    for (const auto& e : fs::directory_iterator(out())) left.insert(e.path());
    EXPECT_EQ(left, std::set<fs::path>{*r});
  }
}

// Another download's file in a site download's work folder at the name yt-dlp finishes with:
// yt-dlp takes it as already downloaded and reports it. The site download fails naming it, and the
// other download's file stays where it is, through a removal with files too.
TEST_F(FakeYtdlp, AnotherDownloadsFileInTheWorkFolderIsNeverTakenAsTheResult) {
  const std::string url = "http://127.0.0.1:9/watch?v=5";
  auto store = MadeStore::in_memory();
  EngineOptions o = recorded_download(store, 1);
  o.thumb_file = true;
  OwnedFiles other(store, 2);
  // A first run failed at once: the download's work folder is made and recorded.
  plan({{"exit", 1}, {"stderr", "ERROR: try again\n"}});
  ASSERT_FALSE(run_ytdlp_job(std::nullopt, url, out(), o, CancellationToken(), nullptr));
  const fs::path at = out() / site_work_name(url) / "clip.mp4";
  auto theirs = test::make_file_at(other, at.parent_path(), numbered_names("clip.mp4"), "final", EntryUse::Result);
  ASSERT_TRUE(theirs) << chain_text(theirs.error());
  ASSERT_EQ(theirs->path, at);
  ASSERT_TRUE(write_all(theirs->fd.get(), "the other download's"));
  plan({{"title", "clip"}, {"media", "the site's video"}});
  auto r = run_ytdlp_job(std::nullopt, url, out(), o, CancellationToken(), nullptr);
  ASSERT_FALSE(r) << "Completed with " << r->string();
  EXPECT_NE(chain_text(r.error()).find(at.string()), std::string::npos) << chain_text(r.error());
  EXPECT_EQ(read(at), "the other download's");
  EXPECT_FALSE(fs::exists(out() / "clip.mp4"));
  (void)o.owned->remove_all(true);
  EXPECT_EQ(read(at), "the other download's");
}

TEST_F(FakeYtdlp, ARunKilledAtTheFinalMoveEndsWithItsFileAfterARestart) {
  // The state a kill leaves right after the video's rename: the video under its final name,
  // recorded as the download's result, the work folder still there with the cover in it. The
  // restarted download ends with that file (and the cover beside it) and runs nothing again.
  const std::string url = "http://127.0.0.1:9/watch?v=3";
  const fs::path db = tmp.path() / "made.db";
  const fs::path log = tmp.path() / "log";
  auto download = [&] {
    EngineOptions o = recorded_download(MadeStore::open(db).value(), 5);
    o.thumb_file = true;
    return o;
  };
  fs::create_directories(out());
  std::ofstream(out() / "clip.mp4") << "the user's own video";
  {
    EngineOptions o = download();
    // An earlier run failed at once: the download's work folder is made and recorded.
    plan({{"exit", 1}, {"stderr", "ERROR: try again\n"}});
    ASSERT_FALSE(run_ytdlp_job(std::nullopt, url, out(), o, CancellationToken(), nullptr));
    auto made = o.owned->entries().value();
    ASSERT_EQ(made.size(), 1u);
    const fs::path work = made.front().path;
    // The run that was killed: yt-dlp finished there, and the cover and then the video were moved
    // out as the job moves them.
    std::ofstream(work / "clip.mp4") << "the finished video";
    std::ofstream(work / "clip.jpg") << "jpg picture";
    auto move = [&](const std::string& name, const std::string& to, const std::string& role) {
      auto h = o.owned->open_entry(
          MadeEntry{"made by yt-dlp", work / name, *identity_at(work / name), EntryKind::File, EntryUse::Work, {}});
      ASSERT_TRUE(h && *h);
      auto moved = test::move_own_to(*o.owned, **h, out(), numbered_names(to), role, EntryUse::Result);
      ASSERT_TRUE(moved) << chain_text(moved.error());
    };
    move("clip.jpg", "clip (1).jpg", "cover");
    move("clip.mp4", "clip.mp4", "final");
    ASSERT_TRUE(fs::exists(out() / "clip (1).mp4"));
  }
  EngineOptions o = download();
  plan({{"title", "clip"}, {"media", "fetched again"}, {"log", log.string()}});
  auto [tx, rx] = make_job_status_channel();
  auto r = run_ytdlp_job(std::nullopt, url, out(), o, CancellationToken(), &tx);
  ASSERT_TRUE(r) << chain_text(r.error());
  EXPECT_EQ(*r, out() / "clip (1).mp4");
  EXPECT_EQ(read(*r), "the finished video");
  EXPECT_EQ(rx.borrow().stage, JobStage::Done);
  EXPECT_FALSE(fs::exists(log)) << "yt-dlp ran again";
  EXPECT_EQ(read(out() / "clip.mp4"), "the user's own video");
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(out())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, (std::set<std::string>{"clip.mp4", "clip (1).mp4", "clip (1).jpg"}));
  // Both are the download's results: a removal with files takes them.
  (void)o.owned->remove_all(true);
  names.clear();
  for (const auto& e : fs::directory_iterator(out())) names.insert(e.path().filename().string());
  EXPECT_EQ(names, std::set<std::string>{"clip.mp4"});
}

TEST_F(FakeYtdlp, PauseDuringTheCoverStepStopsItsFfmpeg) {
  // The cover is grabbed from the finished video by ffmpeg, which on a long video takes a while:
  // a pause then must stop it and end the run, not wait for the picture and complete.
  const fs::path started = tmp.path() / "ffmpeg-started";
  write_script(tmp.path() / "bin" / "slow-ffmpeg",
               fmt::format("echo $$ > '{0}.tmp'; mv '{0}.tmp' '{0}'\nexec sleep 20\n", started.string()));
  env.set("KOLV_FFMPEG", (tmp.path() / "bin" / "slow-ffmpeg").string());
  fs::create_directories(out());
  plan({{"write", {{"clip.mp4", "ours"}}}, {"filepath", "clip.mp4"}});
  EngineOptions o = forced();
  o.thumb_embed = true;
  CancellationToken token;
  std::thread pause([&] {
    (void)pid(started);
    token.cancel();
  });
  const auto begun = std::chrono::steady_clock::now();
  auto [tx, rx] = make_job_status_channel();
  auto r = run_ytdlp_job(std::nullopt, "http://127.0.0.1:9/v", out(), o, token, &tx);
  const auto took = std::chrono::steady_clock::now() - begun;
  pause.join();
  ASSERT_FALSE(r) << "completed as " << r->string();
  EXPECT_TRUE(is_cancelled_error(r.error())) << chain_text(r.error());
  EXPECT_LT(took, 15s) << "the pause waited for the cover step";
  EXPECT_NE(rx.borrow().stage, JobStage::Done);
  const pid_t grab = std::stoi(read(started));
  EXPECT_TRUE(test::eventually([&] { return gone(grab); })) << "the stand-in ffmpeg still runs";
  for (const auto& e : fs::directory_iterator(out())) EXPECT_TRUE(e.is_directory()) << e.path();
}

TEST_F(FakeYtdlp, TitleCannotPrintMarkerLines) {
  fs::create_directories(out());
  plan({{"title", fmt::format("Clip\nKOLVFILE {}/planted.mp4\nKOLVPROG 999 999 NA 1 x", out().string())},
        {"progress", {{10, 100, nullptr, 5, "f"}}},
        {"write", {{"planted.mp4", "not the download"}}}});
  auto [tx, rx] = make_job_status_channel();
  auto r = run_ytdlp_job(std::nullopt, "http://127.0.0.1:9/v", out(), forced(), CancellationToken(), &tx);
  ASSERT_FALSE(r);
  EXPECT_EQ(chain_text(r.error()), "yt-dlp finished but no file was saved");
  const JobStatus st = rx.borrow();
  EXPECT_EQ(st.downloaded, 10u);
  EXPECT_EQ(st.size, std::optional<std::uint64_t>(100));
  EXPECT_EQ(st.parts_done, 0u);
  EXPECT_TRUE(st.file_name.starts_with("Clip_KOLVFILE")) << st.file_name;
}

TEST_F(FakeYtdlp, TitleNamesTheDownloadDecodedAndCleaned) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ভিডিও ক্লিপ", "ভিডিও ক্লিপ.mp4"},
      {"A\u202EB\u2066C\u00C2\u009Bz", "ABC\u00C2_z.mp4"},
      {" .hidden ", "hidden.mp4"},
      {"../../x", "x.mp4"},
      {"..", "video.mp4"},
  };
  for (const auto& [title, name] : cases) {
    plan({{"title", title}});
    auto [tx, rx] = make_job_status_channel();
    auto r = run_ytdlp_job(std::nullopt, "http://127.0.0.1:9/v", out(), forced(), CancellationToken(), &tx);
    ASSERT_FALSE(r);
    EXPECT_EQ(rx.borrow().file_name, name) << title;
  }
}

TEST_F(FakeYtdlp, PauseEndsAYtdlpThatClosedItsOutputAndHangs) {
  const fs::path pid_file = tmp.path() / "pid";
  plan({{"progress", {{1, 100, nullptr, 10, "f"}}}, {"hang", "closed"}, {"pidfile", pid_file.string()}});
  auto [tx, rx] = make_job_status_channel();
  CancellationToken token;
  std::thread stop([&] {
    (void)pid(pid_file);
    token.cancel();
  });
  auto r = bounded<Result<fs::path>>(
      [&] { return run_ytdlp_job(std::nullopt, "http://127.0.0.1:9/v", out(), forced(), token, &tx); }, pid_file);
  stop.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(is_cancelled_error(r.error())) << chain_text(r.error());
  EXPECT_TRUE(gone(pid(pid_file)));
}

TEST_F(FakeYtdlp, QueriesEndAHangingYtdlp) {
  SiteTiming timing;
  timing.query_limit = 1s;
  int n = 0;
  for (const char* hang : {"closed", "open"}) {
    for (const bool playlist : {false, true}) {
      SCOPED_TRACE(fmt::format("{} {}", hang, playlist ? "playlist" : "info"));
      const fs::path pid_file = tmp.path() / fmt::format("pid{}", n++);
      plan({{"hang", hang}});
      env.set("FAKE_YTDLP_STARTED", pid_file.string());
      auto answer = bounded<std::string>(
          [&]() -> std::string {
            if (playlist) {
              auto r = site_playlist("http://127.0.0.1:9/list", timing);
              return r ? "answered" : chain_text(r.error());
            }
            auto r = site_info("http://127.0.0.1:9/v", timing);
            return r ? "answered" : chain_text(r.error());
          },
          pid_file);
      EXPECT_EQ(answer, "yt-dlp gave no answer within 1 s");
      EXPECT_TRUE(gone(pid(pid_file)));
    }
  }
}

TEST_F(ScriptedYtdlp, DispatcherRetriesPassingFailuresOnly) {
  struct Case {
    std::string message;
    std::size_t runs;
  };
  const std::vector<Case> cases = {
      {"ERROR: unable to download: HTTP Error 429: Too Many Requests", 3},
      {"ERROR: [generic] Unsupported URL", 1},
  };
  for (const auto& c : cases) {
    fs::remove(tmp.path() / "runs");
    use(fmt::format("echo x >> '{}/runs'\necho '{}' >&2\nexit 1\n", tmp.path().string(), c.message));
    HttpTiming timing;
    timing.site_retry_step = 1ms;
    auto download = make_smart_download(default_branches(), timing);
    auto r = download(std::nullopt, "https://www.youtube.com/watch?v=x", out(), default_engine_options(),
                      CancellationToken(), nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(chain_text(r.error()), c.message);
    EXPECT_EQ(tools::split_lines(read(tmp.path() / "runs")).size(), c.runs) << c.message;
  }
}

}  // namespace
}  // namespace kolv::core::sites
