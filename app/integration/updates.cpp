/*
 * Checks a remote JSON manifest for a newer release, keeps the result as the current offer and, on
 * request, downloads, verifies and starts that release's installer. A check runs from
 * fetch_manifest through evaluate_manifest to publish, which stores the offer as JSON in
 * app.update_state under its lock and emits it to the frontend. update_install reads that stored
 * offer back, so a successful check has to come first. libcurl drives both transfers through C
 * callbacks that receive their state by pointer: ManifestBody gathers text in memory,
 * InstallerDownload hashes and writes to disk. KOLV_UPDATE_URL is read from the environment anew
 * at each use and affects both the manifest address and the rule for offered addresses.
 */
#include "app/integration/updates.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

#include <curl/curl.h>
#include <fmt/format.h>

#include "app/integration/update_manifest.hpp"
#include "app/shell/app_context.hpp"
#include "common/files.hpp"
#include "common/log.hpp"
#include "common/paths.hpp"
#include "common/process.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"
#include "core/http/client.hpp"
#include "platform/shell_open.hpp"

namespace kolv::app {
namespace fs = std::filesystem;

namespace {

// A value made only of blanks is still returned, so it relaxes the address rule although
// update_manifest_url then falls back to the built-in address.
std::optional<std::string> update_url_override() {
  const char* v = std::getenv("KOLV_UPDATE_URL");
  if (!v || !valid_utf8(v)) return std::nullopt;
  return std::string(v);
}

// A log line in the application-data folder; nothing when that folder is unknown.
void log_line(const fs::path& app_dir, const std::string& message) {
  if (!app_dir.empty()) write_log(app_dir, message);
}

// The installer's address comes from the manifest, so a message quotes only its start.
Error status_error(long code, const std::string& url) {
  // Callers pass only 400 to 599, so one comparison is enough: 404 is a client error, 503 a server
  // error.
  const char* kind = code < 500 ? "HTTP status client error" : "HTTP status server error";
  return Error(fmt::format("{} ({}) for url ({})", kind, core::status_text(code), cut_text(url)));
}

Error request_error(CURLcode rc, const char* errbuf, const std::string& url) {
  return core::curl_error(rc, errbuf).context(fmt::format("error sending request for url ({})", cut_text(url)));
}

// An empty offer is published too: it clears an older stored one, after which update_install
// answers "no update available", and the frontend receives null.
void publish(AppContext& app, const std::optional<UpdateInfo>& info) {
  const ordered_json payload = info ? update_info_json(*info) : ordered_json(nullptr);
  {
    // The lock covers only the store; emitting happens after its release, so a slow frontend does
    // not hold up update_install.
    std::lock_guard lock(app.update_state.lock);
    app.update_state.info = info ? std::optional<ordered_json>(payload) : std::nullopt;
  }
  // The state is already stored here, so a failed emit is dropped and the check still counts as
  // successful.
  try {
    app.frontend.emit("update", payload);
  } catch (...) {
  }
}

// The manifest's body, up to kMaxManifestBytes.
struct ManifestBody {
  std::string text;
  // Tells the callback's deliberate abort apart from a real transfer error, since libcurl reports
  // only a write error for it.
  bool too_large = false;
};

std::size_t collect_manifest(char* data, std::size_t size, std::size_t n, void* out) {
  auto* body = static_cast<ManifestBody*>(out);
  // Tested before appending, so the text never grows past the limit. With 1,048,000 bytes held, a
  // piece of 1,000 would make 1,049,000, more than 1,048,576, and is refused; exactly 1,048,576
  // bytes still pass.
  if (body->text.size() + size * n > kMaxManifestBytes) {
    body->too_large = true;
    // A count other than the one offered makes libcurl end the transfer.
    return 0;
  }
  body->text.append(data, size * n);
  return size * n;
}

// The common settings of the updater's requests: http and https only, our user agent, redirects.
Status configure_request(CURL* h, const std::string& url, char* errbuf) {
  CURLcode rc = core::set_common_options(
      h, url.c_str(), errbuf, core::own_user_agent(kUpdatePlatform).c_str(), core::kOwnMaxRedirects);
  // Applies to both requests. The installer download has no overall limit, so this bounds its
  // connection phase.
  if (rc == CURLE_OK) rc = curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, 20'000L);
  if (rc != CURLE_OK) return fail(core::curl_error(rc, errbuf).context("could not build the HTTP client"));
  return {};
}

Result<std::string> fetch_manifest(const std::string& url, const UpdateTiming& timing) {
  core::ensure_curl_global();
  core::CurlEasy h(curl_easy_init());
  if (!h) return fail("could not build the HTTP client");
  char errbuf[CURL_ERROR_SIZE] = {};
  ManifestBody body;
  if (auto s = configure_request(h.get(), url, errbuf); !s) return fail(s.error());
  curl_easy_setopt(h.get(), CURLOPT_TIMEOUT_MS, static_cast<long>(timing.request_timeout.count()));
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &collect_manifest);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &body);
  // An announced length over the limit ends the request before its body.
  curl_easy_setopt(h.get(), CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(kMaxManifestBytes));
  const CURLcode rc = curl_easy_perform(h.get());
  // The limit can be hit in two ways: the callback counted too many bytes, or libcurl saw the
  // announced length. Neither is reported as a transport error.
  const bool too_large = body.too_large || rc == CURLE_FILESIZE_EXCEEDED;
  if (rc != CURLE_OK && !too_large) return fail(request_error(rc, errbuf, url));
  long code = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &code);
  // The status is judged before the size, so a 404 with a huge error page is reported as a 404.
  if (code >= 400 && code <= 599) return fail(status_error(code, url));
  if (too_large) return fail("latest.json is larger than 1 MiB");
  return std::move(body.text);
}

// Two lower-case digits per byte, zero-padded (10 becomes "0a"), so a 32-byte digest gives 64
// characters that compare directly with the lower-cased digest of the offer.
std::string hex(const unsigned char* bytes, unsigned int n) {
  std::string out;
  out.reserve(n * 2);
  for (unsigned int i = 0; i < n; ++i) out += fmt::format("{:02x}", bytes[i]);
  return out;
}

struct DigestDeleter {
  void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};

// The installer's body on its way to disk: created only once the answer is known to be good, fed
// to the digest and written piece by piece.
struct InstallerDownload {
  AppContext* app = nullptr;
  // Borrowed from update_install, which owns it; start() asks it for the status and the length.
  CURL* handle = nullptr;
  fs::path path;
  // Stands in for the progress total when the server announces no length.
  std::uint64_t offer_size = 0;
  // -1 while no file is open. Whoever closes it elsewhere must set it back to -1, or the
  // destructor closes it again.
  int fd = -1;
  bool started = false;
  bool refused = false;  // status 400 to 599: nothing is created
  std::uint64_t done = 0;
  // Used only for the progress events; the received byte count is not compared with it.
  std::uint64_t total = 0;
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> digest{EVP_MD_CTX_new()};
  // The reason a callback stopped the transfer; update_install reports it in preference to
  // libcurl's general write error.
  std::optional<Error> error;

  ~InstallerDownload() {
    if (fd >= 0) ::close(fd);
  }

  // Opens the file (replacing an old one) when the first piece, or the end of an empty body, comes.
  bool start() {
    // Set before any step that can fail, so update_install can tell an attempt that failed from a
    // body that never came.
    started = true;
    long code = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &code);
    if (code >= 400 && code <= 599) {
      refused = true;
      return false;
    }
    curl_off_t length = -1;
    // libcurl leaves -1 here when the length is unknown, which selects the size from the manifest.
    curl_easy_getinfo(handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    total = length >= 0 ? static_cast<std::uint64_t>(length) : offer_size;
    // The old file has to go first because O_EXCL below refuses an existing name; a missing file
    // is the normal case.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
      error = os_error(errno);
      return false;
    }
    // Not executable until its digest has matched.
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      error = os_error(errno);
      return false;
    }
    return true;
  }

  // Each piece goes through the digest and then to the file, so at the end the digest covers the
  // same bytes in the same order. `done` grows only after both succeeded.
  bool take(const char* data, std::size_t n) {
    if (!started && !start()) return false;
    if (EVP_DigestUpdate(digest.get(), data, n) != 1) {
      error = Error("could not compute the SHA-256 digest");
      return false;
    }
    if (auto w = write_all(fd, {data, n}); !w) {
      error = std::move(w.error());
      return false;
    }
    done += n;
    ordered_json progress = ordered_json::object();
    progress["done"] = done;
    progress["total"] = total;
    // Progress is only informative: a failed emit must not end the download.
    try {
      app->frontend.emit("update-progress", progress);
    } catch (...) {
    }
    return true;
  }
};

// Exceptions must not travel through libcurl's C code, so they are turned into a stored error and
// a short count, which ends the transfer.
std::size_t installer_body(char* data, std::size_t size, std::size_t n, void* p) {
  auto* d = static_cast<InstallerDownload*>(p);
  try {
    return d->take(data, size * n) ? size * n : 0;
  } catch (...) {
    d->error = Error("could not write the installer");
    return 0;
  }
}

// Two installs at once would write the same file; the second waits for the first.
std::mutex& install_mutex() {
  static std::mutex m;
  return m;
}

}  // namespace

ordered_json update_info_json(const UpdateInfo& info) {
  ordered_json j = ordered_json::object();
  j["current"] = info.current;
  j["version"] = info.version;
  j["url"] = info.url;
  j["size"] = info.size;
  j["sha256"] = info.sha256;
  return j;
}

// The counterpart of update_info_json, with the same five keys. A missing key or a wrong type
// throws inside and gives nullopt, so a partly filled offer is never returned.
std::optional<UpdateInfo> update_info_from_json(const ordered_json& j) {
  try {
    UpdateInfo info;
    info.current = j.at("current").get<std::string>();
    info.version = j.at("version").get<std::string>();
    info.url = j.at("url").get<std::string>();
    info.size = j.at("size").get<std::uint64_t>();
    info.sha256 = j.at("sha256").get<std::string>();
    return info;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::string update_manifest_url() {
  auto v = update_url_override();
  if (v && v->find_first_not_of(" \t\r\n\f\v") != std::string::npos) return *v;
  return kUpdateManifestUrl;
}

bool is_trusted_update_url(std::string_view url) {
  // The base ends in a slash, so a host name that merely begins with the same letters does not
  // match.
  if (url.starts_with(kUpdateSiteBase)) return true;
  if (update_url_override()) return url.starts_with("http");
  return false;
}

// The result has at least one number: an empty text gives {0}. For example "v1.2.x+7" is cut to
// "1.2.x" and gives {1, 2, 0}.
std::vector<std::uint64_t> parse_version(std::string_view text) {
  const auto b = text.find_first_not_of(" \t\r\n\f\v");
  text = b == std::string_view::npos ? std::string_view()
                                     : text.substr(b, text.find_last_not_of(" \t\r\n\f\v") - b + 1);
  while (text.starts_with('v')) text.remove_prefix(1);
  text = text.substr(0, text.find_first_of("-+"));
  std::vector<std::uint64_t> out;
  while (true) {
    const auto dot = text.find('.');
    std::string_view piece = text.substr(0, dot);
    if (piece.starts_with('+')) piece.remove_prefix(1);
    std::uint64_t n = 0;
    auto [end, ec] = std::from_chars(piece.data(), piece.data() + piece.size(), n);
    // The whole piece must be digits that fit 64 bits: "3a" counts as 0, not 3, and so does a
    // number that overflows.
    const bool ok = !piece.empty() && ec == std::errc() && end == piece.data() + piece.size();
    out.push_back(ok ? n : 0);
    if (dot == std::string_view::npos) break;
    text.remove_prefix(dot + 1);
  }
  return out;
}

// Pieces compare as numbers from the left, so {0, 10} is newer than {0, 9}, and {1, 2} equals {1,
// 2, 0}.
int compare_versions(const std::vector<std::uint64_t>& a, const std::vector<std::uint64_t>& b) {
  for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
    const std::uint64_t x = i < a.size() ? a[i] : 0;
    const std::uint64_t y = i < b.size() ? b[i] : 0;
    if (x != y) return x < y ? -1 : 1;
  }
  return 0;
}

Result<std::optional<UpdateInfo>> evaluate_manifest(std::string_view text, std::string_view platform,
                                                    std::string_view current) {
  auto entries = read_update_manifest(text);
  if (!entries) return fail(entries.error());
  auto entry = entries->find(std::string(platform));
  // A manifest without this platform is a valid answer meaning no offer, not an error.
  if (entry == entries->end()) return std::optional<UpdateInfo>();
  UpdateInfo offer{"", entry->second.version, entry->second.url, entry->second.size, entry->second.sha256};
  // While KOLV_UPDATE_URL is set, any offered address is kept; installing and opening it still
  // require an address that begins with "http".
  if (!offer.url.starts_with(kUpdateSiteBase) && !update_url_override())
    return fail(fmt::format("update address is not on {}", kUpdateSiteBase));
  // Suffixes are already cut off by parse_version, so "1.2.0-beta" against "1.2.0" compares equal
  // and gives no offer. The address was checked earlier, so a foreign one is an error even for an
  // old version.
  if (compare_versions(parse_version(offer.version), parse_version(current)) <= 0)
    return std::optional<UpdateInfo>();
  offer.current = std::string(current);
  // hex() writes lower case and update_install compares exactly.
  offer.sha256 = ascii_lower(offer.sha256);
  return std::optional<UpdateInfo>(std::move(offer));
}

// Dropping slashes keeps the version from adding path components: "1.2/../x" becomes
// "KOLV-1.2..x-Setup".
std::string installer_file_name(std::string_view version) {
  std::string kept;
  for (char c : version)
    if (c == '.' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) kept += c;
  return fmt::format("KOLV-{}-Setup", kept);
}

Result<std::optional<UpdateInfo>> check_for_update(AppContext& app, const UpdateTiming& timing) {
  const fs::path app_dir = app.app_dir_or_empty();
  const std::string url = update_manifest_url();
  // The lambda joins fetch and evaluation failures into one result, so both are logged at a single
  // place.
  auto result = [&]() -> Result<std::optional<UpdateInfo>> {
    auto body = fetch_manifest(url, timing);
    if (!body) return fail(body.error());
    return evaluate_manifest(*body, kUpdatePlatform, kAppVersion);
  }();
  if (!result) {
    log_line(app_dir, fmt::format("update check failed: {}", chain_text(result.error())));
    return result;
  }
  if (*result)
    log_line(app_dir, fmt::format("update available: {} -> {}", (*result)->current, cut_text((*result)->version)));
  publish(app, *result);
  return result;
}

void update_check_loop(AppContext& app, const UpdateTiming& timing, const CancellationToken& stop) {
  if (stop.wait_for(timing.first_check)) return;
  while (true) {
    try {
      (void)check_for_update(app, timing);
    } catch (...) {
      // A check that throws is a failed check; the loop goes on.
    }
    // The interval starts when a check has ended, so checks from this loop never overlap.
    if (stop.wait_for(timing.check_interval)) return;
  }
}

Status update_install(AppContext& app, const UpdateTiming& timing) {
  std::lock_guard one_at_a_time(install_mutex());
  std::optional<UpdateInfo> offer;
  {
    // The offer is copied under the lock, so a check that publishes during the long download does
    // not change the address or digest in use here.
    std::lock_guard lock(app.update_state.lock);
    if (app.update_state.info) offer = update_info_from_json(*app.update_state.info);
  }
  if (!offer) return fail("no update available");
  const fs::path app_dir = app.app_dir_or_empty();
  // Needed although evaluate_manifest looked at the address: with KOLV_UPDATE_URL set it lets
  // through addresses that do not begin with "http", and these stop here.
  if (!is_trusted_update_url(offer->url))
    return fail(fmt::format("update address is not on {}", kUpdateSiteBase));
  // SHA-256 in hex has 64 characters. An offer without a digest ends here, before anything is
  // downloaded; 64 characters that are not hex fail at the comparison later.
  if (offer->sha256.size() != 64) return fail("latest.json has no SHA-256 for this file");

  // A private folder, so nobody else can swap the installer between its check and its start.
  const fs::path folder = temp_dir() / "kolv-update";
  // The page shows the system's own reason (the innermost message), as for every later file step.
  if (auto s = ensure_private_dir(folder); !s) {
    if (s.error().chain().empty()) return s;
    return fail(Error(s.error().chain().back()));
  }
  const fs::path path = folder / installer_file_name(offer->version);

  core::ensure_curl_global();
  core::CurlEasy h(curl_easy_init());
  if (!h) return fail("could not build the HTTP client");
  char errbuf[CURL_ERROR_SIZE] = {};
  if (auto s = configure_request(h.get(), offer->url, errbuf); !s) return s;
  InstallerDownload download;
  download.app = &app;
  download.handle = h.get();
  download.path = path;
  download.offer_size = offer->size;
  if (!download.digest || EVP_DigestInit_ex(download.digest.get(), EVP_sha256(), nullptr) != 1)
    return fail("could not compute the SHA-256 digest");
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, &installer_body);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &download);
  // No overall limit (installers are large); a connection that moves nothing for this long ends.
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h.get(), CURLOPT_LOW_SPEED_TIME, static_cast<long>(timing.stall_timeout.count()));

  const CURLcode rc = curl_easy_perform(h.get());
  // Comes before the look at `rc`, because a callback failure also surfaces there as a write error
  // without its cause.
  if (download.error) return fail(*download.error);
  long code = 0;
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &code);
  // A refused body makes `rc` a write error although the status is the real reason, and an error
  // answer without a body ends with CURLE_OK. Both report the status; other failures go on to
  // request_error.
  if (rc == CURLE_OK || download.refused) {
    if (code >= 400 && code <= 599) return fail(status_error(code, offer->url));
  }
  if (rc != CURLE_OK) return fail(request_error(rc, errbuf, offer->url));
  // With an empty body libcurl never calls the callback, so the file is created here and the
  // digest check decides as usual.
  if (!download.started && !download.start()) {
    if (download.error) return fail(*download.error);
    return fail(status_error(code, offer->url));
  }

  if (::fdatasync(download.fd) != 0) return fail(last_os_error());
  // The descriptor is taken out of `download` before closing, so the destructor does not close it
  // a second time. It must be closed before the start below, as Linux refuses to execute a file
  // that is open for writing.
  const int fd = download.fd;
  download.fd = -1;
  if (::close(fd) != 0) return fail(last_os_error());

  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int md_len = 0;
  if (EVP_DigestFinal_ex(download.digest.get(), md, &md_len) != 1)
    return fail("could not compute the SHA-256 digest");
  if (hex(md, md_len) != offer->sha256) {
    std::error_code ec;
    fs::remove(path, ec);
    return fail("the downloaded installer is damaged (SHA-256 does not match) - try again");
  }
  if (::chmod(path.c_str(), 0700) != 0) return fail(last_os_error());

  log_line(app_dir,
           fmt::format("installing update {} -> {} ({})", offer->current, cut_text(offer->version), path.string()));
  // A failed start returns before the exit is scheduled, so the program keeps running.
  if (auto s = spawn_detached({path.string(), "/P", "/UPDATE", "/R"}); !s) return s;

  // Waiting in a detached thread lets the caller get its answer before the program ends. The delay
  // is copied because `timing` may be a default argument that is gone by then; `app` is held by
  // reference and must outlive the wait.
  std::thread([&app, delay = timing.exit_delay] {
    std::this_thread::sleep_for(delay);
    app.exit_program(0);
  }).detach();
  return {};
}

Status update_open(std::string_view url) {
  if (!is_trusted_update_url(url)) return fail("invalid update address");
  return platform::open_with_default(std::string(url));
}

}  // namespace kolv::app
