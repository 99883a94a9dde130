#include "core/smart.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <utility>
#include <system_error>

#include <fmt/core.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "core/hls/ffmpeg.hpp"
#include "core/hls/job.hpp"
#include "core/hls/work_folder.hpp"
#include "core/http/engine.hpp"
#include "core/http/part_file.hpp"
#include "core/http/response_head.hpp"
#include "core/sites/detect.hpp"
#include "core/sites/runner.hpp"
#include "core/sites/ytdlp.hpp"
#include "core/torrent/download.hpp"
#include "core/torrent/metadata.hpp"
#include "core/url.hpp"
#include "core/util.hpp"

namespace kolv::core {

namespace fs = std::filesystem;

namespace {

// The whole stream a .ts link's download fetched into its work folder.
constexpr const char* kStreamRole = "ts";

// The total after the last "/" of a Content-Range value: unsigned decimal, "+" allowed.
std::optional<std::uint64_t> content_range_total(const std::string& value) {
  auto slash = value.rfind('/');
  std::string t = slash == std::string::npos ? value : value.substr(slash + 1);
  auto b = t.find_first_not_of(" \t");
  if (b == std::string::npos) return std::nullopt;
  t = t.substr(b, t.find_last_not_of(" \t") - b + 1);
  if (!t.empty() && t[0] == '+') t.erase(0, 1);
  if (t.empty()) return std::nullopt;
  std::uint64_t n = 0;
  auto r = std::from_chars(t.data(), t.data() + t.size(), n);
  if (r.ec != std::errc() || r.ptr != t.data() + t.size()) return std::nullopt;
  return n;
}

struct ProbeCtx {
  ResponseHead head;
  const CancellationToken* cancel = nullptr;
  std::chrono::steady_clock::time_point deadline;
  bool timed_out = false;

  static std::size_t on_header(char* data, std::size_t size, std::size_t nmemb, void* self) noexcept {
    std::size_t len = size * nmemb;
    try {
      // The head of the final answer is all the probe needs: the transfer ends there.
      return static_cast<ProbeCtx*>(self)->head.feed(std::string_view(data, len)) ? 0 : len;
    } catch (...) {
      return 0;
    }
  }

  static std::size_t on_body(char*, std::size_t, std::size_t, void*) noexcept {
    return 0;  // the body is never read
  }

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto* c = static_cast<ProbeCtx*>(self);
    if (c->cancel && c->cancel->is_cancelled()) return 1;
    // A server that takes the connection and never answers must not hold the job for ever.
    if (std::chrono::steady_clock::now() >= c->deadline) {
      c->timed_out = true;
      return 1;
    }
    return 0;
  }
};

// The stream a .ts link's download stored before, opened through the held folder it lies in:
// the work folder, or the download folder when a run that failed later had kept it there already.
Result<std::optional<MadeHandle>> stored_stream(const OwnedFiles& files, const WorkFolder& work) {
  for (const auto& [role, folder] : {std::pair{kStreamRole, &work.folder}, std::pair{kKeptStreamRole, &work.dir}}) {
    auto found = files.entries(role);
    if (!found) return fail(std::move(found.error()));
    if (found->empty() || found->back().path.parent_path() != folder->path()) continue;
    auto own = open_made_in(*folder, found->back().path.filename().string(), found->back().id);
    if (!own || *own) return own;
  }
  return std::optional<MadeHandle>{};
}

// Fetches the stream into the held work folder with the HTTP engine, which keeps its own part and
// finished file under roles apart from the conversion's, and takes what it finished only when it
// is that very file, still in the work folder.
Result<MadeHandle> fetch_stream(OwnedFiles& files, const WorkFolder& work, const std::string& name,
                                const std::string& url, const ProbeInfo& probe, const EngineOptions& options,
                                std::vector<HttpClient>& clients, const CancellationToken& cancel,
                                JobStatusSender* status, const HttpTiming& timing) {
  EngineOptions fetch_options = options;
  const auto fetch_files = files.scoped("ts-fetch:");
  fetch_options.owned = fetch_files;
  auto fetched = http_download(name, url, probe, work.folder, fetch_options, clients, cancel, status, timing);
  if (!fetched) return fail(fetched.error());
  auto finals = fetch_files->entries("final");
  if (!finals) return fail(std::move(finals.error()));
  std::optional<MadeHandle> own;
  if (!finals->empty() && finals->back().path == *fetched && fetched->parent_path() == work.folder.path()) {
    auto opened = open_made_in(work.folder, fetched->filename().string(), finals->back().id);
    if (!opened) return fail(std::move(opened.error()));
    own = std::move(*opened);
  }
  if (!own) return fail(fmt::format("{} is no longer the downloaded file", fetched->string()));
  if (auto r = files.record(MadeEntry{kStreamRole, own->path, own->id, EntryKind::File, EntryUse::Work, {}}); !r)
    return fail(r.error());
  return std::move(*own);
}

// A .ts link converted to MP4. The stream and its conversion stay in a work folder of the
// download's own beside the target (the same disk) until the MP4 is whole: whatever stops ffmpeg
// (a pause, the program killed) leaves no part of an MP4 under the final name, and the next run
// converts again from the stream it left there.
Result<fs::path> convert_ts_link(const EngineBranches& br, const HttpTiming& timing, const std::string& name,
                                 const std::string& url, const ProbeInfo& probe, const fs::path& dir,
                                 const EngineOptions& options, std::vector<HttpClient>& clients,
                                 const CancellationToken& cancel, JobStatusSender* status) {
  // The user's name is outside text: cleaned here as the HTTP engine cleans it.
  const std::string mp4_name = sanitized_or(with_extension(name, "mp4"), "download.mp4");
  const auto files = files_of(options);
  // A run killed at the final move left its finished MP4: the download is done.
  auto done = finished_stream(*files, kTsWorkRole);
  if (!done) return fail(done.error());
  if (*done) {
    if (status) publish_stage_only(*status, JobStage::Done);
    return **done;
  }
  auto held = hold_download_folder(*files, dir);
  if (!held) return fail(held.error());
  auto work = hold_work_folder(*files, *held, mp4_name, kTsWorkRole);
  if (!work) return fail(work.error());
  if (auto free = no_others_at(*files, *work, {kConvertedName}); !free) return fail(free.error());
  // A conversion cut short: never used.
  if (auto cleared = files->clear_at(work->folder, kConvertedName); !cleared) return fail(cleared.error());

  auto ts = stored_stream(*files, *work);
  if (!ts) return fail(ts.error());
  if (!*ts) {
    auto fetched = fetch_stream(*files, *work, name, url, probe, options, clients, cancel, status, timing);
    if (!fetched) return fail(fetched.error());
    *ts = std::move(*fetched);
  }
  if (status) publish_stage_converting(*status);
  // ffmpeg writes into a file made here and handed to it open, never through a name.
  auto converted = convert_in(*files, work->folder, kConvertedName, [&](const FfmpegFile& output) {
    return br.convert_to_mp4(FfmpegFile{(*ts)->fd.get(), (*ts)->path}, output, std::nullopt, &cancel);
  });
  if (!converted) return fail(converted.error());
  if (options.keep_ts && (*ts)->path.parent_path() == work->folder.path()) {
    // The stream the user asked to keep goes first: when it cannot move, the download fails and
    // the work folder keeps it.
    auto kept = files->move_own(**ts, work->dir, numbered_names((*ts)->name), kKeptStreamRole);
    if (!kept) return fail(kept.error());
  }
  auto output = files->move_own(*converted, work->dir, numbered_names(mp4_name), "final");
  if (!output) return fail(output.error());
  // The stream left in the work folder goes with it, once closed: a FUSE drive keeps a file
  // deleted while open under a hidden name, which would keep the folder.
  ts->reset();
  converted->fd.reset();
  clear_work_folders(*files, kTsWorkRole);
  if (status) publish_stage_only(*status, JobStage::Done);
  return output;
}

Result<fs::path> run_probe_branch(const EngineBranches& br, const HttpTiming& timing,
                                  const std::optional<std::string>& file_name, const std::string& url,
                                  const fs::path& dir, const EngineOptions& options,
                                  const CancellationToken& cancel, JobStatusSender* status) {
  auto clients = build_http_clients(options);
  if (!clients) return fail(clients.error());
  if (status) publish_stage_probing(*status);
  auto probe = probe_url(url, clients->front(), cancel, timing);
  if (!probe) return fail(probe.error());
  std::optional<std::string> probe_name = probe->file_name;
  StreamKind kind = detect_stream_kind(url, probe->content_type, probe_name);
  if (kind == StreamKind::Hls) {
    clients->clear();
    return br.hls(file_name, url, dir, options, cancel, status);
  }
  if (kind == StreamKind::Plain)
    return http_download(file_name, url, *probe, dir, options, *clients, cancel, status, timing);

  // Outside text (the user's name or the server's) names the MP4 as it names an HLS stream's:
  // never a hidden file, nothing that climbs, "video" when nothing is left.
  std::string name = visible_file_name(file_name ? *file_name : probe->file_name);
  if (name.empty()) name = "video";
  if (!has_extension(name, "ts")) name = with_extension(name, "ts");
  if (!options.convert_to_mp4)
    return http_download(name, url, *probe, dir, options, *clients, cancel, status, timing);

  return convert_ts_link(br, timing, name, url, *probe, dir, options, *clients, cancel, status);
}

Result<fs::path> dispatch(const EngineBranches& br, const HttpTiming& timing,
                          const std::optional<std::string>& file_name, const std::string& url,
                          const fs::path& dir, const EngineOptions& options, const CancellationToken& cancel,
                          JobStatusSender* status) {
  if (br.is_torrent_url(url)) return br.torrent(file_name, url, dir, options, cancel, status);
  if (options.force_site || br.is_video_site(url)) {
    for (std::uint32_t attempt = 1;; ++attempt) {
      std::optional<std::string> name = file_name;
      auto r = br.video_site(name, url, dir, options, cancel.child(), status);
      if (r) return r;
      if (attempt >= 3 || is_cancelled_error(r.error()) || !br.is_retryable_site_error(outer_text(r.error())))
        return r;
      if (cancel.wait_for(timing.site_retry_step * attempt)) return fail(Cancelled());
    }
  }
  if (detect_stream_kind(url, std::nullopt, std::nullopt) == StreamKind::Hls) {
    return br.hls(file_name, url, dir, options, cancel, status);
  }
  return run_probe_branch(br, timing, file_name, url, dir, options, cancel, status);
}

}  // namespace

StreamKind detect_stream_kind(std::string_view url, const std::optional<std::string>& content_type,
                              const std::optional<std::string>& file_name) {
  std::string tested;
  if (auto u = Url::parse(url)) {
    tested = ascii_lower(u->path());
  } else {
    tested = ascii_lower(url);
  }
  std::string type = content_type ? ascii_lower(*content_type) : std::string();
  if (ends_with(tested, ".m3u8") || type.find("mpegurl") != std::string::npos) return StreamKind::Hls;
  if (ends_with(tested, ".ts") || (file_name && has_extension(*file_name, "ts")) ||
      type.find("mp2t") != std::string::npos) {
    return StreamKind::MpegTs;
  }
  return StreamKind::Plain;
}

EngineBranches default_branches() {
  EngineBranches b;
  b.is_torrent_url = [](const std::string& url) { return is_torrent_url(url); };
  b.is_video_site = [](const std::string& url) { return sites::is_video_site(url); };
  b.is_retryable_site_error = [](const std::string& m) { return sites::is_retryable_ytdlp_error(m); };
  b.torrent = torrent_download;
  b.video_site = sites::run_ytdlp_job;
  b.hls = [](const std::optional<std::string>& file_name, const std::string& url, const fs::path& dir,
             const EngineOptions& options, const CancellationToken& cancel, JobStatusSender* status) {
    return download_hls(file_name, url, dir, options, cancel, status);
  };
  b.convert_to_mp4 = [](const FfmpegFile& video, const FfmpegFile& output, const std::optional<FfmpegFile>& audio,
                        const CancellationToken* cancel) { return convert_to_mp4(video, audio, output, cancel); };
  return b;
}

Result<ProbeInfo> probe_url(const std::string& url, const HttpClient& client,
                            const CancellationToken& cancel, const HttpTiming& timing) {
  auto unreachable = [&](Error e) {
    return fail(std::move(e).context(fmt::format("could not connect to {}", text_without_user_info(url))));
  };
  char errbuf[CURL_ERROR_SIZE];
  auto h = client.make_handle(url, errbuf);
  if (!h) return unreachable(h.error());
  ProbeCtx ctx;
  ctx.cancel = &cancel;
  ctx.deadline = std::chrono::steady_clock::now() + timing.chunk_timeout;
  CURL* e = h->get();
  CURLcode rc = CURLE_OK;
  auto set = [&](CURLoption o, auto v) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, o, v);
  };
  set(CURLOPT_RANGE, "0-0");
  set(CURLOPT_HEADERFUNCTION, &ProbeCtx::on_header);
  set(CURLOPT_HEADERDATA, &ctx);
  // A proxy's answer to CONNECT is no answer of the server's.
  set(CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  set(CURLOPT_WRITEFUNCTION, &ProbeCtx::on_body);
  set(CURLOPT_WRITEDATA, &ctx);
  // A pause, and the deadline of the answer, are checked while the request waits.
  set(CURLOPT_XFERINFOFUNCTION, &ProbeCtx::on_progress);
  set(CURLOPT_XFERINFODATA, &ctx);
  set(CURLOPT_NOPROGRESS, 0L);
  if (rc != CURLE_OK) return unreachable(curl_error(rc, errbuf).context("could not build the HTTP request"));
  rc = curl_easy_perform(e);
  if (ctx.timed_out) return unreachable(Error("connection timed out"));
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(Cancelled());
  if (!ctx.head.complete() && rc != CURLE_OK) {
    // The server answered, with redirects that led nowhere: not a failure to connect.
    if (auto e = redirect_failure(rc, errbuf, ctx.head))
      return fail(std::move(*e).context(fmt::format("could not fetch {}", text_without_user_info(url))));
    return unreachable(transfer_error(rc, errbuf));
  }
  long code = ctx.head.status();
  if (code == 0) (void)curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code > 299) return fail(fmt::format("server returned {}", status_text(code)));

  auto value = [&](const char* name) { return ctx.head.visible_header(name); };
  ProbeInfo p;
  if (code == 206) {
    if (auto cr = value("content-range")) p.size = content_range_total(*cr);
    p.resumable = p.size.has_value();
  } else if (auto cl = value("content-length")) {
    std::uint64_t n = 0;
    auto r = std::from_chars(cl->data(), cl->data() + cl->size(), n);
    if (r.ec == std::errc() && r.ptr == cl->data() + cl->size()) p.size = n;
  }
  char* eff = nullptr;
  if (curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff) != CURLE_OK) eff = nullptr;
  p.final_url = eff ? eff : url;
  std::optional<std::string> name;
  if (auto cd = value("content-disposition")) name = file_name_from_content_disposition(*cd);
  if (!name) {
    if (auto u = Url::parse(p.final_url)) name = file_name_from_url(*u);
  }
  if (!name) {
    if (auto u = Url::parse(url)) name = file_name_from_url(*u);
  }
  p.file_name = name ? *name : std::string("download");
  p.content_type = value("content-type");
  p.etag = value("etag");
  p.last_modified = value("last-modified");
  return p;
}

DownloadFunction make_smart_download(EngineBranches branches, HttpTiming timing) {
  return [br = std::move(branches), timing](const std::optional<std::string>& file_name,
                                            const std::string& url, const fs::path& dir,
                                            const EngineOptions& options, const CancellationToken& cancel,
                                            JobStatusSender* status) -> Result<fs::path> {
    try {
      return dispatch(br, timing, file_name, url, dir, options, cancel, status);
    } catch (const std::exception& e) {
      return fail(fmt::format("internal error: {}", e.what()));
    }
  };
}

Result<fs::path> smart_download(const std::optional<std::string>& file_name, const std::string& url,
                                const fs::path& dir, const EngineOptions& options,
                                const CancellationToken& cancel, JobStatusSender* status) {
  static const DownloadFunction real = make_smart_download(default_branches());
  return real(file_name, url, dir, options, cancel, status);
}

}  // namespace kolv::core
