#include "core/torrent/metadata.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <map>
#include <system_error>

#include <fmt/core.h>
#include <libtorrent/torrent_info.hpp>

#include "common/json.hpp"
#include "common/text.hpp"
#include "core/http/client.hpp"
#include "core/torrent/engine.hpp"
#include "core/torrent/path_names.hpp"
#include "core/torrent/settings.hpp"
#include "core/util.hpp"

namespace kolv::core {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kBlanks = " \t\r\n\f\v";

std::string_view trim(std::string_view s) {
  auto b = s.find_first_not_of(kBlanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(kBlanks) - b + 1);
}

std::string too_large_text() { return fmt::format("the .torrent file is larger than {} bytes", kMaxTorrentFileBytes); }

// The whole local file, refusing one too large to be a .torrent.
Result<std::vector<char>> read_local(const std::string& path) {
  auto failed = [&](Error e) { return fail(std::move(e).context(fmt::format("could not read {}", path))); };
  // Without O_NONBLOCK, opening a FIFO waits for a writer; a FIFO or device would then be read
  // for as long as it gives bytes. Only a file (a folder fails on its own when read) is read.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return failed(last_os_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error e = last_os_error();
    ::close(fd);
    return failed(std::move(e));
  }
  if (!S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode)) {
    ::close(fd);
    return failed(Error("not a regular file"));
  }
  if (S_ISREG(st.st_mode) && static_cast<std::uint64_t>(st.st_size) > kMaxTorrentFileBytes) {
    ::close(fd);
    return failed(Error(too_large_text()));
  }
  std::vector<char> out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = last_os_error();
      ::close(fd);
      return failed(std::move(e));
    }
    if (n == 0) break;
    if (out.size() + static_cast<std::size_t>(n) > kMaxTorrentFileBytes) {
      ::close(fd);
      return failed(Error(too_large_text()));
    }
    out.insert(out.end(), buf, buf + n);
  }
  ::close(fd);
  return out;
}

struct BodyCtx {
  std::vector<char> body;
  bool too_large = false;
  const CancellationToken* cancel = nullptr;

  static std::size_t on_body(char* data, std::size_t size, std::size_t nmemb, void* self) noexcept {
    auto* c = static_cast<BodyCtx*>(self);
    std::size_t len = size * nmemb;
    if (c->body.size() + len > kMaxTorrentFileBytes) {
      c->too_large = true;
      return 0;
    }
    try {
      c->body.insert(c->body.end(), data, data + len);
    } catch (...) {
      return 0;
    }
    return len;
  }
  static int on_progress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
    auto* c = static_cast<BodyCtx*>(self);
    return c->cancel->is_cancelled() ? 1 : 0;
  }
};

Result<std::vector<char>> fetch_web(const std::string& url, const EngineOptions& options,
                                    std::chrono::seconds stall_limit, const CancellationToken& cancel) {
  auto clients = build_http_clients(options);
  if (!clients) return fail(std::move(clients.error()));
  char errbuf[CURL_ERROR_SIZE];
  auto h = clients->front().make_handle(url, errbuf);
  if (!h) return fail(std::move(h.error()));
  BodyCtx ctx;
  ctx.cancel = &cancel;
  CURL* e = h->get();
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &BodyCtx::on_body);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ctx);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &BodyCtx::on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &ctx);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  // A server that accepts and then sends nothing would otherwise hold the caller until it closes.
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(e, CURLOPT_LOW_SPEED_TIME, static_cast<long>(std::max<std::int64_t>(stall_limit.count(), 1)));
  // A body announced as too large is refused before any of it is read.
  curl_easy_setopt(e, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxTorrentFileBytes));
  CURLcode rc = curl_easy_perform(e);
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(Cancelled());
  if (ctx.too_large || rc == CURLE_FILESIZE_EXCEEDED) return fail(too_large_text());
  long code = 0;
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &code);
  if (rc != CURLE_OK && code < 400) return fail(curl_error(rc, errbuf));
  if (code >= 400) return fail(fmt::format("server returned {}", status_text(code)));
  if (ctx.body.empty() || ctx.body.front() != 'd') return fail("that link did not return a .torrent file");
  return std::move(ctx.body);
}

}  // namespace

bool is_torrent_url(std::string_view text) {
  const std::string_view t = trim(text);
  const std::string l = ascii_lower(t);
  if (l.starts_with("magnet:?")) return true;
  const std::string_view p = std::string_view(l).substr(0, l.find_first_of("?#"));
  if ((l.starts_with("http://") || l.starts_with("https://")) && p.ends_with(".torrent")) return true;
  // Otherwise only an existing local file counts (for a web link: one whose query ends so).
  if (l.size() < 8 || !l.ends_with(".torrent")) return false;
  std::error_code ec;
  return fs::is_regular_file(fs::path(std::string(t)), ec);
}

std::optional<std::string> magnet_display_name(std::string_view text) {
  std::string_view t = trim(text);
  if (!t.starts_with("magnet:?")) return std::nullopt;
  std::string_view rest = t.substr(8);
  while (true) {
    auto amp = rest.find('&');
    std::string_view param = rest.substr(0, amp);
    if (param.size() >= 3 && param.starts_with("dn=")) {
      std::string v(param.substr(3));
      for (char& c : v)
        if (c == '+') c = ' ';
      std::string decoded = percent_decode(v);
      if (!trim(decoded).empty()) return sanitize_file_name(decoded);
    }
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

Result<TorrentInfo> torrent_info_from_file(const std::vector<char>& torrent_file,
                                           const std::optional<std::string>& fallback_name) {
  lt::error_code ec;
  lt::torrent_info ti(lt::span<char const>(torrent_file.data(), static_cast<std::ptrdiff_t>(torrent_file.size())),
                      ec, lt::from_span);
  if (ec) return fail(ec.message());
  const lt::file_storage& fst = ti.files();
  TorrentInfo info;
  std::string name = ti.name();
  if (trim(name).empty()) name = fallback_name.value_or("");
  info.name = sanitized_or(name, kFallbackTorrentName);
  const std::string root = fst.name() + "/";
  // Cleaning can make two different paths one ("a:b" and "a_b"); both would then be written to the
  // same file. Paths already given out, as files and as folders, make a later one take a free
  // " (n)" name instead.
  PathNames names;
  // Each path inside the torrent, of files and of folders, as it goes on disk: link targets are
  // made from it.
  std::map<std::string, std::string> on_disk;
  auto inside = [&](std::string path) {
    if (path.starts_with(root)) path.erase(0, root.size());
    return path;
  };
  for (lt::file_index_t i : fst.file_range()) {
    if (fst.file_flags(i) & lt::file_storage::flag_pad_file) continue;
    const std::string path = inside(fst.file_path(i));
    std::vector<std::string> parts;
    std::string_view rest(path);
    while (true) {
      auto slash = rest.find('/');
      parts.push_back(std::string(rest.substr(0, slash)));
      if (slash == std::string_view::npos) break;
      rest.remove_prefix(slash + 1);
    }
    // Every part of the path is cleaned like any outside name, so none can point at a folder or
    // outside the download's own.
    std::string joined;
    std::string raw;
    for (std::size_t k = 0; k < parts.size(); ++k) {
      const std::string prefix = joined.empty() ? std::string() : joined + '\\';
      joined = names.claim(prefix, sanitized_or(parts[k], kFallbackTorrentName), k + 1 == parts.size());
      raw += (k == 0 ? "" : "/") + parts[k];
      on_disk.emplace(raw, joined);
    }
    auto size = static_cast<std::uint64_t>(fst.file_size(i));
    info.files.push_back({static_cast<std::uint64_t>(static_cast<int>(i)), joined, size});
    info.total_size += size;
  }
  // A link names its target from the torrent's top folder, as libtorrent keeps it (one that points
  // outside the torrent it makes point at itself); the target goes where that path went.
  for (lt::file_index_t i : fst.file_range()) {
    if (!(fst.file_flags(i) & lt::file_storage::flag_symlink) || (fst.file_flags(i) & lt::file_storage::flag_pad_file))
      continue;
    const std::string self = inside(fst.file_path(i));
    const std::string target = inside(fst.symlink(i));
    TorrentLink link{static_cast<std::uint64_t>(static_cast<int>(i)), std::nullopt};
    if (auto it = on_disk.find(target); target != self && it != on_disk.end()) link.target = it->second;
    info.links.push_back(std::move(link));
  }
  return info;
}

Result<FetchedTorrent> fetch_torrent_info(const std::string& link, const EngineOptions& options,
                                          std::chrono::milliseconds limit, const CancellationToken& cancel,
                                          std::chrono::milliseconds remind_every,
                                          const std::function<void()>& remind, std::chrono::seconds stall_limit) {
  auto engine = start_torrent_engine();
  if (!engine) return fail(std::move(engine.error()));
  const std::string t(trim(link));

  std::vector<SocketAddress> peers = options.peers;
  for (auto& p : torrent_peers_from_env()) peers.push_back(std::move(p));

  FetchedTorrent out;
  if (ascii_lower(t).starts_with("magnet:")) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    auto md = (*engine)->resolve_magnet(t, peers, deadline, cancel, remind_every, remind);
    if (!md) return fail(std::move(md.error()));
    out.torrent_file = std::move(md->torrent_file);
    out.peers = std::move(md->peers);
  } else if (t.starts_with("http://") || t.starts_with("https://")) {
    auto body = fetch_web(t, options, stall_limit, cancel);
    if (!body) return fail(std::move(body.error()));
    out.torrent_file = std::move(*body);
  } else {
    auto bytes = read_local(t);
    if (!bytes) return fail(std::move(bytes.error()));
    out.torrent_file = std::move(*bytes);
  }
  // A .torrent file already is the metadata: the engine's reading of it is the list-only answer.
  auto info = torrent_info_from_file(out.torrent_file, magnet_display_name(t));
  if (!info) return fail(std::move(info.error()));
  out.info = std::move(*info);
  return out;
}

std::string torrent_info_json(const TorrentInfo& info) {
  ordered_json j;
  j["name"] = info.name;
  j["total_size"] = info.total_size;
  ordered_json files = ordered_json::array();
  for (const auto& f : info.files) {
    ordered_json e;
    e["index"] = f.index;
    e["name"] = f.name;
    e["size"] = f.size;
    files.push_back(std::move(e));
  }
  j["files"] = std::move(files);
  return dump_json(j);
}

}  // namespace kolv::core
