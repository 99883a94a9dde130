// The real dispatcher with the HLS engine and the MP4 conversion, alone and inside the manager.
#include <gtest/gtest.h>

#include <fmt/core.h>

#include "app/manager.hpp"
#include "common/files.hpp"
#include "core/smart.hpp"
#include "tests/core/hls/fixtures.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/wait.hpp"

namespace kolv::core {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

TEST(HlsDispatch, PlaylistLinkAddedToTheManagerEndsCompletedAsMp4) {
  test::TempDir dir;
  test::FaultServer server;
  ASSERT_TRUE(test::make_master_hls(dir.path() / "src", 3));
  test::serve_dir(server, dir.path() / "src", "show");
  app::ManagerOptions mo;
  mo.download = smart_download;
  auto manager = app::open_manager(dir.path() / "appdata", std::move(mo));
  ASSERT_TRUE(manager) << chain_text(manager.error());
  auto& m = **manager;
  const fs::path downloads = dir.path() / "dl";
  auto id = m.add_download(server.url("/show/master.m3u8"), downloads.string(), std::nullopt, {}, true);
  ASSERT_TRUE(id) << chain_text(id.error());
  ASSERT_TRUE(test::eventually(
      [&] {
        auto s = m.find_download(*id)->status;
        return s == app::DownloadStatus::Completed || s == app::DownloadStatus::Failed;
      },
      60s));
  auto d = m.find_download(*id);
  ASSERT_EQ(d->status, app::DownloadStatus::Completed) << d->error.value_or("");
  ASSERT_TRUE(d->final_path);
  EXPECT_EQ(fs::path(*d->final_path), downloads / "master.mp4");
  auto p = test::probe_media(*d->final_path);
  EXPECT_EQ(p.video, 1);
  EXPECT_EQ(p.audio, 1) << "the separate audio rendition is in the file";
  ASSERT_TRUE(m.wait_for_jobs(10s));
}

TEST(HlsDispatch, ProbedLinksReachTheHlsEngineOrTheTsConversion) {
  test::TempDir dir;
  test::FaultServer server;
  ASSERT_TRUE(test::make_hls(dir.path() / "src", 2, {}));
  test::serve_dir(server, dir.path() / "src", "s");
  auto playlist = test::body_route(*read_file(dir.path() / "src" / "index.m3u8"));
  playlist.content_type = "application/x-mpegURL";
  server.route("/s/watch", playlist);  // an HLS playlist known only by its content type
  struct Case {
    std::string path;
    std::optional<std::string> name;
    bool convert;
    fs::path want;
  } cases[] = {
      {"/s/watch", std::nullopt, true, "watch.mp4"},
      {"/s/seg000.ts", "clip.mp4", true, "clip.mp4"},
      {"/s/seg001.ts", std::nullopt, false, "seg001.ts"},
  };
  for (const auto& c : cases) {
    test::TempDir out;
    EngineOptions o = default_engine_options();
    o.convert_to_mp4 = c.convert;
    auto r = smart_download(c.name, server.url(c.path), out.path(), o, CancellationToken(), nullptr);
    ASSERT_TRUE(r) << c.path << ": " << chain_text(r.error());
    EXPECT_EQ(*r, out.path() / c.want);
    EXPECT_EQ(test::probe_media(*r).video, 1) << c.path;
    if (c.convert && c.path.ends_with(".ts")) {
      EXPECT_FALSE(fs::exists(out.path() / "clip.ts")) << "keep_ts is off";
    }
  }
}

TEST(HlsDispatch, ATsLinksMp4IsNeverAHiddenFile) {
  test::TempDir dir;
  test::FaultServer server;
  ASSERT_TRUE(test::make_hls(dir.path() / "src", 2, {}));
  fs::copy_file(dir.path() / "src" / "seg000.ts", dir.path() / "src" / ".seg000.ts");
  test::serve_dir(server, dir.path() / "src", "s");
  struct Case {
    std::string path;
    std::optional<std::string> name;
    fs::path want;
  } cases[] = {
      {"/s/.seg000.ts", std::nullopt, "seg000.mp4"},
      {"/s/seg000.ts", ".hidden.ts", "hidden.mp4"},
      {"/s/seg000.ts", "../../x.ts", "x.mp4"},
      {"/s/seg000.ts", "..", "video.mp4"},
      {"/s/seg000.ts", "\u200e.y.ts", "y.mp4"},
  };
  for (const auto& c : cases) {
    test::TempDir out;
    const fs::path inner = out.path() / "in";
    fs::create_directory(inner);
    auto r = smart_download(c.name, server.url(c.path), inner, default_engine_options(), CancellationToken(),
                            nullptr);
    ASSERT_TRUE(r) << c.path << ": " << chain_text(r.error());
    EXPECT_EQ(*r, inner / c.want) << c.name.value_or(c.path);
    std::vector<fs::path> left;
    for (const auto& e : fs::recursive_directory_iterator(out.path())) left.push_back(e.path());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<fs::path>{inner, inner / c.want})) << c.name.value_or(c.path);
  }
}


// --- Stream downloads of one name in one folder, through the manager as the user drives it ---

// A Completed video must play: one video stream, and every frame decodes.
void expect_plays(const fs::path& file, double seconds) {
  auto p = test::probe_media(file);
  EXPECT_EQ(p.video, 1) << file;
  EXPECT_NEAR(p.duration, seconds, 0.6) << file;
  EXPECT_TRUE(test::run_program({"ffmpeg", "-v", "error", "-xerror", "-i", file.string(), "-f", "null", "-"}))
      << file << " does not decode";
}

struct ManagerRun {
  test::TempDir tmp;
  test::FaultServer server;
  fs::path dl = tmp.path() / "dl";
  std::shared_ptr<app::DownloadManager> manager;

  ManagerRun() {
    app::ManagerOptions mo;
    mo.download = smart_download;
    auto m = app::open_manager(tmp.path() / "appdata", std::move(mo));
    EXPECT_TRUE(m) << chain_text(m.error());
    if (m) manager = std::move(*m);
    fs::create_directories(dl);
  }
  ~ManagerRun() {
    if (manager) {
      manager->pause_all();
      (void)manager->wait_for_jobs(30s);
    }
  }
  // A stream of `seconds` one-second segments served under "/{prefix}/", each segment paced so
  // that two downloads overlap and a pause finds some stored; `negate` makes its picture differ.
  fs::path stream(const std::string& prefix, int seconds, bool negate, std::uint64_t pace = 64 * 1024) {
    const fs::path src = tmp.path() / ("src-" + prefix);
    EXPECT_TRUE(test::make_hls(src, seconds, negate ? std::vector<std::string>{"-vf", "negate"}
                                                    : std::vector<std::string>{}));
    test::serve_dir(server, src, prefix);
    for (int i = 0; fs::exists(src / fmt::format("seg{:03}.ts", i)); ++i) {
      auto route = test::file_route(*read_file(src / fmt::format("seg{:03}.ts", i)));
      route.content_type = "video/mp2t";
      route.pace = pace;
      server.route(fmt::format("/{}/seg{:03}.ts", prefix, i), route);
    }
    return src;
  }
  // Segments from `first` on crawl, so that a pause finds the first ones stored and the rest not.
  void crawl_from(const std::string& prefix, const fs::path& src, int first) {
    for (int i = first; fs::exists(src / fmt::format("seg{:03}.ts", i)); ++i) {
      auto route = test::file_route(*read_file(src / fmt::format("seg{:03}.ts", i)));
      route.content_type = "video/mp2t";
      route.pace = 2 * 1024;
      server.route(fmt::format("/{}/seg{:03}.ts", prefix, i), route);
    }
  }
  // The media playlist of `src` under another name.
  void playlist(const std::string& path, const fs::path& src) {
    auto route = test::body_route(*read_file(src / "index.m3u8"));
    route.content_type = "application/vnd.apple.mpegurl";
    server.route(path, route);
  }
  // The whole stream of `src` as one .ts link.
  void ts_link(const std::string& path, const fs::path& src, std::uint64_t pace = 256 * 1024) {
    std::string whole;
    for (int i = 0; fs::exists(src / fmt::format("seg{:03}.ts", i)); ++i)
      whole += *read_file(src / fmt::format("seg{:03}.ts", i));
    auto route = test::body_route(whole);
    route.content_type = "video/mp2t";
    route.pace = pace;
    server.route(path, route);
  }
  std::int64_t add(const std::string& path, std::optional<std::string> name = std::nullopt, bool start = true) {
    auto id = manager->add_download(server.url(path), dl.string(), std::move(name), {}, start);
    EXPECT_TRUE(id) << chain_text(id.error());
    return id ? *id : -1;
  }
  app::DownloadStatus status(std::int64_t id) const { return manager->find_download(id)->status; }
  bool reaches(std::int64_t id, app::DownloadStatus s, std::chrono::seconds within = 90s) const {
    return test::eventually([&] { return status(id) == s; }, within);
  }
  bool ends(std::int64_t id) const {
    return test::eventually(
        [&] {
          auto s = status(id);
          return s == app::DownloadStatus::Completed || s == app::DownloadStatus::Failed;
        },
        120s);
  }
  // The Completed download's file, which must play for `seconds`.
  fs::path completed(std::int64_t id, double seconds) const {
    auto d = manager->find_download(id);
    EXPECT_EQ(d->status, app::DownloadStatus::Completed) << d->error.value_or("");
    if (d->status != app::DownloadStatus::Completed || !d->final_path) return {};
    expect_plays(*d->final_path, seconds);
    return *d->final_path;
  }
  std::size_t stored_segments(const fs::path& work) const {
    std::size_t n = 0;
    std::error_code ec;
    for (auto it = fs::directory_iterator(work / "v", ec); !ec && it != fs::directory_iterator(); it.increment(ec))
      n += it->path().extension() == ".seg";
    return n;
  }
  std::vector<fs::path> work_folders() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dl))
      if (e.path().extension() == ".kolvwork") out.push_back(e.path());
    return out;
  }
};

// Streams of one name fetched at once into one folder: two HLS playlists both called master.m3u8,
// two .ts links both called video.ts, and a .ts link beside an HLS stream of the same name. Each
// download ends Completed with its own video, which plays, and no work folder stays.
TEST(HlsDispatch, StreamsOfOneNameAtOnceEachEndWithTheirOwnPlayableMp4) {
  struct Case {
    const char* what;
    std::pair<const char*, bool> first, second;  // (link, is a .ts link)
  } cases[] = {
      {"two HLS streams", {"/a/master.m3u8", false}, {"/b/master.m3u8", false}},
      {"two .ts links", {"/a/video.ts", true}, {"/b/video.ts", true}},
      {"a .ts link beside an HLS stream", {"/a/video.m3u8", false}, {"/b/video.ts", true}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ManagerRun r;
    const fs::path a = r.stream("a", 6, false);
    const fs::path b = r.stream("b", 3, true);
    for (const auto& [link, src] : {std::pair{c.first, a}, std::pair{c.second, b}}) {
      if (link.second) {
        r.ts_link(link.first, src);
      } else if (!fs::path(link.first).filename().string().starts_with("index")) {
        r.playlist(link.first, src);
      }
    }
    const std::int64_t first = r.add(c.first.first);
    const std::int64_t second = r.add(c.second.first);
    ASSERT_TRUE(r.ends(first));
    ASSERT_TRUE(r.ends(second));
    const fs::path fa = r.completed(first, 6.0);
    const fs::path fb = r.completed(second, 3.0);
    EXPECT_NE(fa, fb);
    EXPECT_TRUE(r.work_folders().empty());
  }
}

// A paused stream's stored segments are its own: removing a failed download whose name maps to the
// same work folder name (lecture.pdf and lecture.mp4), with or without its file, leaves them, and the
// stream resumes from them.
TEST(HlsDispatch, RemovingAFailedSameNamedDownloadLeavesAPausedStreamsSegments) {
  for (bool with_file : {false, true}) {
    SCOPED_TRACE(with_file ? "removed with its file" : "removed without its file");
    ManagerRun r;
    r.crawl_from("s", r.stream("s", 8, false), 2);
    r.playlist("/s/lecture.m3u8", r.tmp.path() / "src-s");
    r.server.route("/p/lecture.pdf", test::status_route(404));
    const std::int64_t hls = r.add("/s/lecture.m3u8");
    const fs::path work = r.dl / "lecture.mp4.kolvwork";
    ASSERT_TRUE(test::eventually([&] { return r.stored_segments(work) >= 2; }, 60s));
    r.manager->pause_downloads({hls});
    ASSERT_TRUE(r.reaches(hls, app::DownloadStatus::Paused));
    std::vector<bool> stored(8);
    for (int i = 0; i < 8; ++i) stored[i] = fs::exists(work / "v" / fmt::format("{:06}.seg", i));

    const std::int64_t pdf = r.add("/p/lecture.pdf", "lecture.pdf");
    ASSERT_TRUE(r.reaches(pdf, app::DownloadStatus::Failed));
    r.manager->remove_downloads({pdf}, with_file);
    ASSERT_TRUE(test::eventually([&] { return !r.manager->find_download(pdf); }, 30s));
    ASSERT_TRUE(r.manager->wait_for_jobs(30s));
    for (int i = 0; i < 8; ++i) {
      if (stored[i]) {
        EXPECT_TRUE(fs::exists(work / "v" / fmt::format("{:06}.seg", i))) << "segment " << i;
      }
    }

    test::serve_dir(r.server, r.tmp.path() / "src-s", "s");  // full speed again
    r.manager->resume_downloads({hls});
    ASSERT_TRUE(r.ends(hls));
    r.completed(hls, 8.0);
    for (int i = 0; i < 8; ++i) {
      if (stored[i]) {
        std::size_t gets = 0;
        for (const auto& q : r.server.requests_for(fmt::format("/s/seg{:03}.ts", i))) gets += q.method == "GET";
        EXPECT_EQ(gets, 1u) << "segment " << i << " was stored and is not fetched again";
      }
    }
  }
}

// The user's own folder at a stream's work folder name, with files in it: neither a download that
// never ran nor a paused one that is removed (with or without its files) touches it.
TEST(HlsDispatch, TheUsersFolderAtTheWorkFolderNameOutlivesARemovedDownload) {
  for (bool started : {false, true}) {
    for (bool with_files : {false, true}) {
      SCOPED_TRACE(fmt::format("{}, removed {}", started ? "paused midway" : "never started",
                               with_files ? "with its files" : "without its files"));
      ManagerRun r;
      r.crawl_from("s", r.stream("s", 8, false), 2);
      const fs::path mine = r.dl / "index.mp4.kolvwork";
      fs::create_directories(mine / "v");
      ASSERT_TRUE(write_file_atomic(mine / "notes.txt", "the user's notes"));
      ASSERT_TRUE(write_file_atomic(mine / "v" / "000000.seg", "the user's own"));
      const std::int64_t id = r.add("/s/index.m3u8", "index.mp4", started);  // named in the add dialog
      if (started) {
        ASSERT_TRUE(test::eventually(
            [&] {
              for (const auto& w : r.work_folders())
                if (w != mine && r.stored_segments(w) >= 2) return true;
              return false;
            },
            60s))
            << "the download stores its segments in a folder of its own";
        r.manager->pause_downloads({id});
        ASSERT_TRUE(r.reaches(id, app::DownloadStatus::Paused));
      }
      r.manager->remove_downloads({id}, with_files);
      ASSERT_TRUE(test::eventually([&] { return !r.manager->find_download(id); }, 30s));
      ASSERT_TRUE(r.manager->wait_for_jobs(30s));
      EXPECT_EQ(read_file(mine / "notes.txt").value_or(""), "the user's notes");
      EXPECT_EQ(read_file(mine / "v" / "000000.seg").value_or(""), "the user's own");
      EXPECT_EQ(r.work_folders(), std::vector<fs::path>{mine}) << "the download's own folder went";
    }
  }
}

}  // namespace
}  // namespace kolv::core
