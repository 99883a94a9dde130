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

}  // namespace
}  // namespace kolv::core
