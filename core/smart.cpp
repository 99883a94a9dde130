#include "core/smart.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <system_error>

#include <fmt/core.h>

#include "core/http/engine.hpp"
#include "core/torrent/download.hpp"
#include "core/torrent/metadata.hpp"
#include "core/url.hpp"
#include "core/util.hpp"

namespace kolv::core {

namespace fs = std::filesystem;

namespace {

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

// A header value counts only when it is visible ASCII or tab throughout.
std::optional<std::string> usable_value(const std::string& v) {
  for (char ch : v) {
    auto c = static_cast<unsigned char>(ch);
    if (!(c == 9 || (c >= 32 && c <= 126))) return std::nullopt;
  }
  return v;
}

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

Status not_supported_convert(const fs::path&, const fs::path&, const std::optional<fs::path>&) {
  return fail("MP4 conversion is not supported yet");
}

DownloadFunction not_supported(std::string what) {
  return [what](const std::optional<std::string>&, const std::string&, const fs::path&, const EngineOptions&,
                const CancellationToken&, JobStatusSender*) -> Result<fs::path> { return fail(what); };
}

struct ProbeCtx {
  long status = 0;
  std::vector<std::pair<std::string, std::string>> headers;  // of the latest answer, names lower-cased
  bool answered = false;
  const CancellationToken* cancel = nullptr;

  const std::string* header(const std::string& name) const {
    for (const auto& [k, v] : headers) {
      if (k == name) return &v;
    }
    return nullptr;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t nmemb, void* self) noexcept {
    std::size_t len = size * nmemb;
    try {
      auto* c = static_cast<ProbeCtx*>(self);
      std::string line(data, len);
      while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
      if (line.rfind("HTTP/", 0) == 0) {
        c->headers.clear();
        auto sp = line.find(' ');
        c->status = sp == std::string::npos ? 0 : std::strtol(line.c_str() + sp + 1, nullptr, 10);
        return len;
      }
      if (line.empty()) {
        // An interim head (103 Early Hints and the like) is followed by the real answer.
        if (c->status < 200) return len;
        // The head of an answer that is not followed further: all the probe needs.
        if (c->status < 300 || c->status > 399 || c->header("location") == nullptr) {
          c->answered = true;
          return 0;
        }
        return len;
      }
      auto colon = line.find(':');
      if (colon == std::string::npos) return len;
      std::string name = ascii_lower(line.substr(0, colon));
      std::string value = line.substr(colon + 1);
      value.erase(0, value.find_first_not_of(" \t"));
      while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) value.pop_back();
      c->headers.emplace_back(std::move(name), std::move(value));
      return len;
    } catch (...) {
      return 0;
    }
  }

  static std::size_t on_body(char*, std::size_t, std::size_t, void* self) noexcept {
    static_cast<ProbeCtx*>(self)->answered = true;
    return 0;  // the body is never read
  }

  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto* c = static_cast<ProbeCtx*>(self);
    return c->cancel && c->cancel->is_cancelled() ? 1 : 0;
  }
};

Result<fs::path> run_probe_branch(const EngineBranches& br, const HttpTiming& timing,
                                  const std::optional<std::string>& file_name, const std::string& url,
                                  const fs::path& dir, const EngineOptions& options,
                                  const CancellationToken& cancel, JobStatusSender* status) {
  auto clients = build_http_clients(options);
  if (!clients) return fail(clients.error());
  if (status) publish_stage_probing(*status);
  auto probe = probe_url(url, clients->front(), cancel);
  if (!probe) return fail(probe.error());
  std::optional<std::string> probe_name = probe->file_name;
  StreamKind kind = detect_stream_kind(url, probe->content_type, probe_name);
  if (kind == StreamKind::Hls) {
    clients->clear();
    return br.hls(file_name, url, dir, options, cancel, status);
  }
  if (kind == StreamKind::Plain)
    return http_download(file_name, url, *probe, dir, options, *clients, cancel, status, timing);

  std::string name = file_name ? *file_name : probe->file_name;
  if (!has_extension(name, "ts")) name = with_extension(name, "ts");
  auto ts = http_download(name, url, *probe, dir, options, *clients, cancel, status, timing);
  if (!ts || !options.convert_to_mp4) return ts;
  if (status) publish_stage_converting(*status);
  fs::path output = unique_path(dir, with_extension(name, "mp4"));
  if (auto c = br.convert_to_mp4(*ts, output, std::nullopt); !c) return fail(c.error());
  if (!options.keep_ts) {
    std::error_code ec;
    fs::remove(*ts, ec);
  }
  if (status) publish_stage_only(*status, JobStage::Done);
  return output;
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
  b.is_video_site = [](const std::string&) { return false; };
  b.is_retryable_site_error = [](const std::string& m) {
    for (const char* mark : {"HTTP Error 403", "HTTP Error 429", "HTTP Error 5", "timed out",
                             "Connection reset", "IncompleteRead"}) {
      if (m.find(mark) != std::string::npos) return true;
    }
    return false;
  };
  b.torrent = torrent_download;
  b.video_site = not_supported("video-site downloads are not supported yet");
  b.hls = not_supported("HLS streams are not supported yet");
  b.convert_to_mp4 = not_supported_convert;
  return b;
}

Result<ProbeInfo> probe_url(const std::string& url, const HttpClient& client,
                            const CancellationToken& cancel) {
  char errbuf[CURL_ERROR_SIZE];
  auto h = client.make_handle(url, errbuf);
  if (!h) return fail(std::move(h.error()).context(fmt::format("could not connect to {}", url)));
  ProbeCtx ctx;
  ctx.cancel = &cancel;
  CURL* e = h->get();
  curl_easy_setopt(e, CURLOPT_RANGE, "0-0");
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &ProbeCtx::on_header);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ctx);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &ProbeCtx::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ctx);
  // Only so a pause is not stuck behind a server that never answers.
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &ProbeCtx::on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  CURLcode rc = curl_easy_perform(e);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(Cancelled());
  if (!ctx.answered && rc != CURLE_OK) {
    return fail(curl_error(rc, errbuf).context(fmt::format("could not connect to {}", url)));
  }
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  if (code < 200 || code > 299) return fail(fmt::format("server returned {}", status_text(code)));

  auto value = [&](const char* name) -> std::optional<std::string> {
    const std::string* v = ctx.header(name);
    return v ? usable_value(*v) : std::nullopt;
  };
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
  curl_easy_getinfo(e, CURLINFO_EFFECTIVE_URL, &eff);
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
