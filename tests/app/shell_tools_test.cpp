// The helper tools as the program uses them: the tools commands through the command table, and a
// job's tool step through the services' own hooks, against a loopback mirror of the releases.
#include <gtest/gtest.h>

#include <atomic>

#include <fmt/core.h>

#include "app/shell/commands.hpp"
#include "core/smart.hpp"
#include "core/tools/child_process.hpp"
#include "core/tools/install.hpp"
#include "core/tools/locate.hpp"
#include "tests/app/shell_fixture.hpp"
#include "tests/core/tools/tools_fixture.hpp"
#include "tests/support/fault_server.hpp"
#include "tests/support/wait.hpp"

namespace kolv::test {
namespace {

// Run with whatever arguments, this script prints one fixed version, so a status after an install
// can be compared with 2099.02.03.
const std::string kYtdlp = "#!/bin/sh\necho 2099.02.03\n";

// Cuts the tests off from the machine's own tools: PATH is one empty folder, the variables that
// name a tool are unset, and downloads go to the loopback server. A tool is then found only where
// a test puts it.
class ToolsShellTest : public ShellTest {
 protected:
  void SetUp() override {
    ShellTest::SetUp();
    fs::create_directories(tmp.path() / "on-path");
    env.set("PATH", (tmp.path() / "on-path").string());
    for (const char* v : {"KOLV_YTDLP", "KOLV_FFMPEG", "KOLV_DENO", "KOLV_NODE", "KOLV_BUN", "KOLV_QJS"}) env.set(v, std::nullopt);
    env.set("KOLV_TOOLS_MIRROR", server.url("/"));
    app_->services.set_tools_dir(tools());
  }
  // The tools folder is set for the whole process, not per app object, so it is cleared here;
  // otherwise a later test would still look in this test's temporary folder.
  void TearDown() override {
    ShellTest::TearDown();
    core::tools::clear_tools_dir();
  }
  fs::path tools() const { return tmp.path() / "tools"; }

  void serve(const std::string& path, const std::string& body) { server.route(path, body_route(body)); }
  // Publishes each tool with a checksum line computed from the very bytes served, as hash, two
  // spaces, file name. Calling it again puts back the good answers after a test has spoiled one of
  // them.
  void serve_all() {
    serve("/yt-dlp_linux", kYtdlp);
    serve("/SHA2-256SUMS", sha256_hex(kYtdlp) + "  yt-dlp_linux\n");
    const std::string ff = make_archive("tar.xz", {{"ffmpeg-master-latest-linux64-lgpl/bin/ffmpeg", "#!/bin/sh\n"}});
    serve("/ffmpeg-master-latest-linux64-lgpl.tar.xz", ff);
    serve("/checksums.sha256", sha256_hex(ff) + "  ffmpeg-master-latest-linux64-lgpl.tar.xz\n");
    const std::string deno = make_archive("zip", {{"deno", "#!/bin/sh\n"}});
    serve("/deno-x86_64-unknown-linux-gnu.zip", deno);
    serve("/deno-x86_64-unknown-linux-gnu.zip.sha256sum", sha256_hex(deno) + "  deno-x86_64-unknown-linux-gnu.zip\n");
  }

  TempDir tmp{"kolv-shell-tools"};
  ScopedEnv env;
  FaultServer server;
};

// The start-up's yt-dlp refresh belongs to the services: their end stops it and waits for it, so
// nothing of it runs on (holding the tools lock, reading the tools folder) while the program's own
// state goes away.
TEST_F(ToolsShellTest, ServicesEndTheYtdlpRefreshTheyStarted) {
  // The server sends the headers and then holds back the body, which keeps the refresh in
  // mid-transfer for as long as the test needs.
  FaultRoute stalled = body_route(kYtdlp);
  stalled.stall_after_headers = true;
  server.route("/yt-dlp_linux", stalled);
  server.route("/SHA2-256SUMS", stalled);
  write_script(tools() / "yt-dlp", "echo old\n");
  // Eight days make the copy old enough for the refresh to ask for a new one; with a fresh copy
  // the wait for a request below would time out.
  fs::last_write_time(tools() / "yt-dlp", fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  const std::string old_copy = read_file(tools() / "yt-dlp").value_or("");

  auto services = app::make_services();
  services->start_auto_update_ytdlp(*app_, tmp.path());
  // Ending the services before a request has arrived would prove nothing, as the refresh might not
  // have begun.
  ASSERT_TRUE(eventually([&] { return !server.requests().empty(); }));
  services.reset();

  // A refresh left running would hold the lock until the stalled transfer fails.
  CancellationToken give_up;
  // Bounds the wait for the lock to five seconds. When the lock comes sooner, the cancel after it
  // wakes this thread early, so the join does not sit out the rest.
  std::thread timer([&] {
    give_up.wait_for(std::chrono::seconds(5));
    give_up.cancel();
  });
  const bool got = core::tools::lock_installs(&give_up).has_value();
  give_up.cancel();
  timer.join();
  EXPECT_TRUE(got) << "the refresh still runs after its services ended";
  // The transfer that was broken off must not have touched the installed copy.
  EXPECT_EQ(read_file(tools() / "yt-dlp").value_or(""), old_copy);
}

TEST_F(ToolsShellTest, InstallFromTheMirrorThenStatus) {
  open();
  serve_all();
  auto status = call("tools_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(json::parse(*status)[1], json::parse(R"({"name":"yt-dlp","path":null,"source":"missing","version":null})"));

  // The install answers with the same list as tools_status, so entry 1 can be compared with one
  // expected value both times.
  auto installed = call("tools_install", R"({"name":"yt-dlp"})");
  ASSERT_TRUE(installed) << installed.error();
  EXPECT_GT(frontend_.count("tools-progress"), 0u);
  const json want = {{"name", "yt-dlp"}, {"path", (tools() / "yt-dlp").string()}, {"source", "app"}, {"version", "2099.02.03"}};
  EXPECT_EQ(json::parse(*installed)[1], want);
  status = call("tools_status");
  ASSERT_TRUE(status);
  EXPECT_EQ(json::parse(*status)[1], want);
  // Installing one tool leaves the others alone: entry 0 is still missing.
  EXPECT_EQ(json::parse(*status)[0]["source"], "missing");

  // A damaged download leaves no executable, and the page gets the whole chain.
  serve("/checksums.sha256", std::string(64, 'a') + "  ffmpeg-master-latest-linux64-lgpl.tar.xz\n");
  auto damaged = call("tools_install", R"({"name":"ffmpeg"})");
  ASSERT_FALSE(damaged);
  EXPECT_EQ(damaged.error(), "ffmpeg: checksum mismatch - download rejected");
  EXPECT_FALSE(fs::exists(tools() / "ffmpeg"));
}

TEST_F(ToolsShellTest, JobInstallsWhatItsLinkNeedsBeforeTheEngineRuns) {
  serve_all();
  // An empty checksum file makes deno the one tool that fails, while yt-dlp and ffmpeg can still
  // be installed.
  serve("/deno-x86_64-unknown-linux-gnu.zip.sha256sum", "");
  app::ManagerOptions options;
  app_->services.configure_manager(options);
  std::atomic<int> engine_runs{0};
  // Assigned after configure_manager, so this counting engine is the one that runs, while the tool
  // step stays the services' own.
  options.download = [&](const std::optional<std::string>&, const std::string&, const fs::path& dir,
                         const core::EngineOptions&, const CancellationToken&, core::JobStatusSender*) -> Result<fs::path> {
    ++engine_runs;
    return dir / "done.mp4";
  };
  auto m = app::open_manager(app_dir(), std::move(options));
  ASSERT_TRUE(m);
  app_->set_manager(*m);

  app::DownloadOptions forced;
  // The address is a plain loopback one; forcing the site route is what makes the job need the
  // helper tools.
  forced.force_site = true;
  auto id = (*m)->add_download(server.url("/watch?v=1"), std::nullopt, std::nullopt, forced, true);
  ASSERT_TRUE(id);
  // Reads the list anew on each call, so the waits below see the job's current status.
  auto find = [&] {
    for (const auto& r : (*m)->list_downloads())
      if (r.id == *id) return r;
    return app::DownloadRecord{};
  };
  ASSERT_TRUE(wait_until([&] { return find().status == app::DownloadStatus::Failed; }));
  EXPECT_EQ(*find().error, "could not download the helper programs (ffmpeg / yt-dlp): no checksum published for "
                           "deno-x86_64-unknown-linux-gnu.zip");
  // The tools before the failing one stay installed.
  EXPECT_TRUE(fs::exists(tools() / "yt-dlp"));
  EXPECT_TRUE(fs::exists(tools() / "ffmpeg"));
  EXPECT_EQ(engine_runs.load(), 0);

  // With the deno checksum back, resuming the same job goes through the tool step again and this
  // time reaches the engine.
  serve_all();
  (*m)->resume_downloads({*id});
  ASSERT_TRUE(wait_until([&] { return find().status == app::DownloadStatus::Completed; }));
  EXPECT_EQ(engine_runs.load(), 1);
  EXPECT_TRUE(fs::exists(tools() / "deno"));
  // One request over both attempts: the second found yt-dlp installed and did not fetch it again.
  EXPECT_EQ(server.requests_for("/yt-dlp_linux").size(), 1u);
}

TEST_F(ToolsShellTest, ForcedSitePageEndsCompletedAsMp4AndTheQueriesAnswer) {
  const fs::path clip = tmp.path() / "clip.mp4";
  // Makes a real two-second clip with picture and tone, so the download below has streams that
  // ffprobe can recognise.
  auto made = core::tools::run_captured(
      {"/usr/bin/ffmpeg",
       {"-v", "error", "-y", "-f", "lavfi", "-i", "testsrc=duration=2:size=160x120:rate=25", "-f", "lavfi", "-i",
        "sine=duration=2", "-c:v", "libx264", "-pix_fmt", "yuv420p", "-c:a", "aac", "-shortest", clip.string()},
       {}});
  ASSERT_TRUE(made && *made && (*made)->exit_code == 0);
  FaultRoute video = body_route(*read_file(clip));
  video.content_type = "video/mp4";
  server.route("/clip.mp4", video);
  FaultRoute page = body_route(R"(<html><head><title>Page</title></head><body><video src="/clip.mp4"></video></body></html>)");
  page.content_type = "text/html";
  server.route("/page.html", page);
  write_script(tmp.path() / "bin" / "yt-dlp", kYtDlpWrapper);
  // PATH is empty here, so the tools are named by full path; the job then has no reason to ask the
  // mirror for yt-dlp.
  env.set("KOLV_YTDLP", (tmp.path() / "bin" / "yt-dlp").string());
  env.set("KOLV_FFMPEG", std::string("/usr/bin/ffmpeg"));
  env.set("KOLV_NODE", std::string("/usr/bin/node"));

  app::ManagerOptions options;
  options.events = app_->event_sink();
  app_->services.configure_manager(options);
  auto m = app::open_manager(app_dir(), std::move(options));
  ASSERT_TRUE(m);
  app_->set_manager(*m);

  auto info = call("site_info", fmt::format(R"({{"url":"{}"}})", server.url("/page.html")));
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(json::parse(*info)["options"], json::array());
  auto list = call("site_playlist", fmt::format(R"({{"url":"{}"}})", server.url("/page.html")));
  ASSERT_TRUE(list) << list.error();
  EXPECT_EQ(json::parse(*list)["entries"], json::array());  // one video: no playlist entries

  app::DownloadOptions forced;
  forced.force_site = true;
  const fs::path dir = tmp.path() / "downloads";
  auto id = (*m)->add_download(server.url("/page.html"), dir.string(), std::nullopt, forced, true);
  ASSERT_TRUE(id);
  auto find = [&] {
    for (const auto& r : (*m)->list_downloads())
      if (r.id == *id) return r;
    return app::DownloadRecord{};
  };
  // Waits for either end state, so a failed job shows its error at once instead of using up the 60
  // seconds.
  ASSERT_TRUE(wait_until([&] {
    auto s = find().status;
    return s == app::DownloadStatus::Completed || s == app::DownloadStatus::Failed;
  }, 60s));
  const auto done = find();
  ASSERT_EQ(done.status, app::DownloadStatus::Completed) << done.error.value_or("");
  ASSERT_TRUE(done.final_path);
  EXPECT_EQ(fs::path(*done.final_path).extension(), ".mp4");
  // Prints one stream type per line, in stream order, which the exact comparison below relies on.
  auto probe = core::tools::run_captured(
      {"/usr/bin/ffprobe", {"-v", "error", "-show_entries", "stream=codec_type", "-of", "csv=p=0", *done.final_path}, {}});
  ASSERT_TRUE(probe && *probe);
  // Picture and sound, and (thumb_embed is on by default) the cover frame as an attached picture.
  EXPECT_EQ((*probe)->out, "video\naudio\nvideo\n");
  EXPECT_TRUE(server.requests_for("/yt-dlp_linux").empty());  // nothing was missing
}

}  // namespace
}  // namespace kolv::test
