/*
 * Downloads a tool's release file, checks it against the published SHA-256 and puts it in the
 * tools folder. install_tool drives the path: it fetches the checksum list, streams the release
 * into a temporary file while hashing it, compares the digests, unpacks the archive if there is
 * one, and renames the result into place. Nothing is unpacked or made executable before the digest
 * matches. Cancellation reaches a transfer through libcurl's progress callback. The install lock
 * is a process-wide flag with a condition variable; install_tool does not take it, so callers such
 * as ensure_tools hold it around the call.
 */
#include "core/tools/install.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <system_error>

#include <fmt/core.h>

#include "common/files.hpp"
#include "common/text.hpp"
#include "common/version.hpp"
#include "core/http/client.hpp"
#include "core/job.hpp"
#include "core/tools/locate.hpp"
#include "core/tools/text.hpp"

namespace kolv::core::tools {

namespace fs = std::filesystem;

namespace {

// The release assets and checksum lists of the tools' own projects (configuration values).
const ToolSpec kSpecs[] = {
    {"yt-dlp", "https://github.com/yt-dlp/yt-dlp/releases/latest/download/yt-dlp_linux",
     "https://github.com/yt-dlp/yt-dlp/releases/latest/download/SHA2-256SUMS", "yt-dlp_linux", std::nullopt},
    {"ffmpeg",
     "https://github.com/BtbN/FFmpeg-Builds/releases/download/latest/ffmpeg-master-latest-linux64-lgpl.tar.xz",
     "https://github.com/BtbN/FFmpeg-Builds/releases/download/latest/checksums.sha256",
     "ffmpeg-master-latest-linux64-lgpl.tar.xz", std::string("bin/ffmpeg")},
    {"deno", "https://github.com/denoland/deno/releases/latest/download/deno-x86_64-unknown-linux-gnu.zip",
     "https://github.com/denoland/deno/releases/latest/download/deno-x86_64-unknown-linux-gnu.zip.sha256sum",
     "deno-x86_64-unknown-linux-gnu.zip", std::string("deno")},
};

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

std::optional<std::string> mirror() {
  const char* m = std::getenv("KOLV_TOOLS_MIRROR");
  if (!m) return std::nullopt;
  std::string v(m);
  std::string l = ascii_lower(v);
  if ((l.starts_with("http://") || l.starts_with("https://")) && v.size() > 8 && v.back() == '/') return v;
  return std::nullopt;
}

// Keeps only the last path segment: an address ending in "/latest/download/SHA2-256SUMS" becomes
// the base plus "SHA2-256SUMS". A mirror therefore holds the files and the checksum lists side by
// side in one folder.
std::string with_mirror(const std::string& url, const std::optional<std::string>& base) {
  if (!base) return url;
  return *base + url.substr(url.rfind('/') + 1);
}

// One easy handle with the install client's settings.
Result<CurlEasy> make_handle(const std::string& url, char* errbuf, const ToolsTiming& timing) {
  // libcurl's global set-up has to come before the first easy handle.
  ensure_curl_global();
  CurlEasy h(curl_easy_init());
  if (!h) return fail("could not create an HTTP request");
  CURL* e = h.get();
  // Emptied first because libcurl may fail without writing a message. The buffer is the caller's
  // and must live as long as the handle uses it.
  errbuf[0] = '\0';
  CURLcode rc = set_common_options(e, url.c_str(), errbuf, own_user_agent().c_str(), kOwnMaxRedirects);
  // After the first failure the remaining options are skipped, so rc keeps the error that came
  // first. The low-speed pair ends a transfer that stays under one byte per second for
  // stall_limit; a slow one that still moves goes on, as no total time limit is set here.
  auto set = [&](CURLoption o, auto v) {
    if (rc == CURLE_OK) rc = curl_easy_setopt(e, o, v);
  };
  set(CURLOPT_FAILONERROR, 1L);
  set(CURLOPT_LOW_SPEED_LIMIT, 1L);
  set(CURLOPT_LOW_SPEED_TIME, static_cast<long>(timing.stall_limit.count()));
  if (rc != CURLE_OK) return fail(curl_error(rc, errbuf));
  return h;
}

// A non-zero return makes libcurl stop with CURLE_ABORTED_BY_CALLBACK, which both callers of
// curl_easy_perform turn into Cancelled.
int on_progress(void* token, curl_off_t, curl_off_t, curl_off_t, curl_off_t) noexcept {
  auto* t = static_cast<const CancellationToken*>(token);
  return t && t->is_cancelled() ? 1 : 0;
}

// libcurl calls the progress function only with NOPROGRESS set to 0. The handle keeps a bare
// pointer to the token, which must outlive the transfer. Without a token the progress calls stay
// off.
Status cancellable(CURL* e, const CancellationToken* cancel) {
  if (!cancel) return {};
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &on_progress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, cancel);
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  return {};
}

// An exception must not pass through libcurl's C code. Returning 0 for a non-empty block makes the
// transfer fail with a write error instead.
std::size_t append_text(char* data, std::size_t size, std::size_t n, void* out) noexcept {
  try {
    static_cast<std::string*>(out)->append(data, size * n);
    return size * n;
  } catch (...) {
    return 0;
  }
}

}  // namespace

// The body as text by the charset the Content-Type names (UTF-8 when it names none). Latin-1 and
// ASCII are mapped byte for byte; any other charset is read as UTF-8. Bytes that do not decode are
// replaced rather than failing the install.
std::string decode_text(std::string_view body, std::string_view content_type) {
  std::string type = ascii_lower(content_type);
  auto at = type.find("charset=");
  if (at != std::string::npos) {
    // From `text/plain; charset="ISO-8859-1"; x=1`, already in lower case, this takes what follows
    // "charset=", cuts it at the semicolon and strips the quotes, leaving iso-8859-1.
    std::string cs = type.substr(at + 8);
    cs = cs.substr(0, cs.find_first_of("; \t"));
    if (cs.size() >= 2 && cs.front() == '"' && cs.back() == '"') cs = cs.substr(1, cs.size() - 2);
    if (cs == "iso-8859-1" || cs == "iso_8859-1" || cs == "latin1" || cs == "l1" || cs == "us-ascii" || cs == "ascii") {
      std::string out;
      for (char ch : body) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
          out += ch;
        } else {
          // Latin-1 values equal the Unicode code points, so two UTF-8 bytes are enough: 0xE9
          // gives 0xC0 | 3 = 0xC3 and 0x80 | 0x29 = 0xA9.
          out += static_cast<char>(0xC0 | (c >> 6));
          out += static_cast<char>(0x80 | (c & 0x3F));
        }
      }
      return out;
    }
  }
  return utf8_lossy(body);
}

namespace {

Result<std::string> fetch_text(const std::string& url, const CancellationToken* cancel, const ToolsTiming& timing) {
  char errbuf[CURL_ERROR_SIZE];
  auto h = make_handle(url, errbuf, timing);
  if (!h) return fail(h.error());
  std::string body;
  curl_easy_setopt(h->get(), CURLOPT_WRITEFUNCTION, &append_text);
  curl_easy_setopt(h->get(), CURLOPT_WRITEDATA, &body);
  cancellable(h->get(), cancel);
  CURLcode rc = curl_easy_perform(h->get());
  if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(Cancelled());
  if (rc != CURLE_OK) return fail(curl_error(rc, errbuf));
  // The string belongs to the handle and stays null when the answer had no Content-Type;
  // decode_text then reads the body as UTF-8.
  char* type = nullptr;
  curl_easy_getinfo(h->get(), CURLINFO_CONTENT_TYPE, &type);
  return decode_text(body, type ? std::string_view(type) : std::string_view());
}

// A running SHA-256, fed block by block so the file need not be read again. hex() finishes the
// context, so it is called once, after the last add().
struct Digest {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
  Digest() { EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr); }
  void add(const char* p, std::size_t n) { EVP_DigestUpdate(ctx.get(), p, n); }
  std::string hex() {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), md, &len);
    std::string out;
    // Two digits per byte keep leading zeros (0x0a gives "0a"). The 32 bytes become 64 lower-case
    // characters, the form find_sha256 returns.
    for (unsigned i = 0; i < len; ++i) out += fmt::format("{:02x}", md[i]);
    return out;
  }
};

// The release file's body: the temporary file is created at the first byte of a successful answer
// (libcurl hands over no body of a refused request), so a refused request leaves no empty file.
struct Download {
  fs::path path;
  int fd = -1;
  bool created = false;
  Digest digest;
  std::uint64_t done = 0;
  std::optional<std::uint64_t> total;
  const ToolProgress* progress = nullptr;
  CURL* handle = nullptr;
  std::optional<Error> error;

  // Closes the file when a failure returns early. After a complete transfer install_tool has
  // already taken the descriptor out and left -1.
  ~Download() {
    if (fd >= 0) ::close(fd);
  }

  Status create() {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(last_os_error());
    created = true;
    return {};
  }

  // Hashes and writes one block. A return of 0 stops the transfer, and libcurl would then report
  // just a write error, so the real cause is kept in `error` for install_tool to look at first.
  static std::size_t on_body(char* data, std::size_t size, std::size_t n, void* self) noexcept {
    auto* d = static_cast<Download*>(self);
    const std::size_t len = size * n;
    try {
      if (!d->created) {
        // The length is known once the headers are in, which holds by the first body block.
        // libcurl gives -1 when none was announced, and `total` then stays empty.
        curl_off_t cl = -1;
        if (curl_easy_getinfo(d->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &cl) == CURLE_OK && cl >= 0)
          d->total = static_cast<std::uint64_t>(cl);
        if (auto s = d->create(); !s) {
          d->error = s.error();
          return 0;
        }
      }
      d->digest.add(data, len);
      if (auto w = write_all(d->fd, {data, len}); !w) {
        d->error = std::move(w.error());
        return 0;
      }
      d->done += len;
      // Both the pointer and the function it points to may be empty; either way the download runs
      // without reports.
      if (d->progress && *d->progress) (*d->progress)(d->done, d->total);
      return len;
    } catch (...) {
      d->error = Error("could not write the download");
      return 0;
    }
  }
};

// The mutex is held just long enough to read or change the flag, and the flag marks the install as
// taken. A waiter can thus sleep on the condition variable and be woken by a cancel, which a plain
// wait on a mutex would not allow.
std::mutex g_install_mutex;
std::condition_variable g_install_cv;
bool g_install_held = false;

}  // namespace

// The environment is read on each call, and the table itself stays unchanged because the mirror is
// applied to copies.
std::vector<ToolSpec> tool_specs() {
  auto base = mirror();
  std::vector<ToolSpec> out;
  for (const auto& s : kSpecs) {
    ToolSpec t = s;
    t.url = with_mirror(s.url, base);
    t.sums_url = with_mirror(s.sums_url, base);
    out.push_back(std::move(t));
  }
  return out;
}

// Looks at whole runs of hex digits and takes the first that is exactly 64 long. A 128-digit
// SHA-512 is passed over as one run rather than cut in half, and short runs such as the "d" of a
// file name are skipped too.
std::optional<std::string> first_sha256_token(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size()) {
    if (!is_hex(line[i])) {
      ++i;
      continue;
    }
    std::size_t j = i;
    while (j < line.size() && is_hex(line[j])) ++j;
    // Lower case, so that a list written in capitals still compares equal to Digest::hex().
    if (j - i == 64) return ascii_lower(line.substr(i, 64));
    i = j;
  }
  return std::nullopt;
}

// Two passes: first a line that has the asset as a whole word, then, if none gave a digest, a list
// with exactly one line that holds one. Whole words matter because names share beginnings:
// "yt-dlp_linux" must not pick up the line of "yt-dlp_linux_aarch64". Leading asterisks,
// sha256sum's mark for binary mode, are dropped before comparing.
std::optional<std::string> find_sha256(std::string_view list, std::string_view asset) {
  const auto lines = split_lines(list);
  for (auto line : lines) {
    for (auto word : split_unicode_words(line)) {
      while (!word.empty() && word.front() == '*') word.remove_prefix(1);
      if (word == asset) {
        if (auto h = first_sha256_token(line)) return h;
        // The name is here but no digest is, so the search moves on to the next line.
        break;
      }
    }
  }
  std::optional<std::string> lone;
  int found = 0;
  for (auto line : lines) {
    if (auto h = first_sha256_token(line)) {
      lone = std::move(h);
      ++found;
    }
  }
  // With two or more candidates and no name to choose by, no digest is returned and the install
  // stops.
  if (found == 1) return lone;
  return std::nullopt;
}

namespace {

// The release archives keep the tool at a fixed place: at the top ("deno") or in the one folder
// the archive unpacks into ("ffmpeg-…-lgpl/bin/ffmpeg"). A name that only ends the same way
// ("xdeno", "…/doc/bin/ffmpeg") is another file.
bool names_member(std::string_view name, std::string_view member) {
  if (name == member) return true;
  // Only the first slash counts: "x/bin/ffmpeg" leaves "bin/ffmpeg" and matches, while
  // "x/doc/bin/ffmpeg" leaves "doc/bin/ffmpeg" and does not. A name that starts with a slash has
  // no folder in front and is refused.
  const std::size_t slash = name.find('/');
  return slash != std::string_view::npos && slash > 0 && name.substr(slash + 1) == member;
}

}  // namespace

// Reads the archive front to back and writes the first regular file that names_member accepts,
// then stops without reading the rest. The output is created only once such an entry is found, and
// without execute permission.
Status extract_tool_from_archive(const fs::path& archive_path, const fs::path& output, std::string_view member) {
  std::unique_ptr<archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
  if (!a) return fail("could not read the archive");
  archive_read_support_format_zip(a.get());
  archive_read_support_format_tar(a.get());
  archive_read_support_filter_all(a.get());
  auto archive_error = [&](const char* what) {
    const char* msg = archive_error_string(a.get());
    return Error(fmt::format("{} {}: {}", what, archive_path.string(), msg ? msg : "unknown error"));
  };
  if (archive_read_open_filename(a.get(), archive_path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return fail(archive_error("could not open the archive"));
  archive_entry* entry = nullptr;
  while (true) {
    int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    if (r == ARCHIVE_RETRY) continue;  // an entry whose header cannot be read is passed over
    if (r == ARCHIVE_FATAL) return fail(archive_error("could not read the archive"));
    const char* raw = archive_entry_pathname(entry);
    // The plain name can be null when it has no form in the current locale, so the UTF-8 form is
    // tried before the entry is passed over.
    if (!raw) raw = archive_entry_pathname_utf8(entry);
    if (!raw) continue;
    std::string name(raw);
    // Some zip archives separate folders with backslashes; names_member knows only forward
    // slashes.
    for (char& c : name)
      if (c == '\\') c = '/';
    if (!names_member(name, member)) continue;
    // A symbolic or hard link holds no bytes of its own (a release may list the executable under a
    // second name that way): the real file comes as another entry.
    if (archive_entry_filetype(entry) != AE_IFREG || archive_entry_hardlink(entry)) continue;

    int fd = ::open(output.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return fail(last_os_error());
    const void* block = nullptr;
    std::size_t size = 0;
    la_int64_t offset = 0;
    std::int64_t written = 0;
    while (true) {
      int rr = archive_read_data_block(a.get(), &block, &size, &offset);
      if (rr == ARCHIVE_EOF) break;
      // Codes below ARCHIVE_WARN mean the data is lost. A warning still delivers its block, so
      // unpacking goes on.
      if (rr < ARCHIVE_WARN) {
        ::close(fd);
        return fail(archive_error("could not unpack"));
      }
      // A sparse entry skips ahead: the gap reads as zeros.
      if (offset > written && ::lseek(fd, offset, SEEK_SET) < 0) {
        Error e = last_os_error();
        ::close(fd);
        return fail(std::move(e).context(fmt::format("could not write {}", output.string())));
      }
      const char* p = static_cast<const char*>(block);
      if (auto w = write_all(fd, {p, size}); !w) {
        ::close(fd);
        return fail(std::move(w.error()).context(fmt::format("could not write {}", output.string())));
      }
      // Tracks the end of the last block, not the sum of sizes: after 4096 bytes, a block of 4096
      // at offset 8192 makes this 12288, with the gap counted in.
      written = offset + static_cast<std::int64_t>(size);
    }
    // The result of close counts as well, since some file systems report a failed write only
    // there.
    if (::ftruncate(fd, written) != 0 || ::close(fd) != 0) return fail(last_os_error());
    return {};
  }
  return fail(fmt::format("{} not found in archive", member));
}

// Each step works on files of its own beside the installed program, which stays untouched until
// the final rename. The checksum comes first, so a tool without a published one is not downloaded
// at all.
Status install_tool(std::string_view name, const ToolProgress& progress, const CancellationToken* cancel,
                    const ToolsTiming& timing) {
  std::optional<ToolSpec> spec;
  for (auto& s : tool_specs())
    if (s.name == name) spec = std::move(s);
  if (!spec) return fail(fmt::format("unknown tool {}", name));
  auto dir = tools_dir();
  if (!dir) return fail("tools folder not set");
  std::error_code ec;
  fs::create_directories(*dir, ec);
  if (ec) return fail(os_error(ec.value()));

  auto sums = fetch_text(spec->sums_url, cancel, timing);
  if (!sums) return fail(sums.error());
  auto expected = find_sha256(*sums, spec->asset);
  if (!expected) return fail(fmt::format("no checksum published for {}", spec->asset));

  // The process id keeps two running instances from writing the same temporary file; within one
  // process the install lock does that. The temporary files lie in the tools folder itself, so the
  // renames stay on one file system.
  const std::string pid = std::to_string(::getpid());
  Download d;
  d.path = *dir / fmt::format("{}.{}.download", spec->name, pid);
  d.progress = &progress;
  {
    char errbuf[CURL_ERROR_SIZE];
    auto h = make_handle(spec->url, errbuf, timing);
    if (!h) return fail(h.error());
    d.handle = h->get();
    curl_easy_setopt(h->get(), CURLOPT_WRITEFUNCTION, &Download::on_body);
    curl_easy_setopt(h->get(), CURLOPT_WRITEDATA, &d);
    cancellable(h->get(), cancel);
    CURLcode rc = curl_easy_perform(h->get());
    // The order matters: a failed write also shows up as a libcurl error, but only d.error names
    // its cause.
    if (d.error) return fail(*d.error);
    if (rc == CURLE_ABORTED_BY_CALLBACK) return fail(Cancelled());
    if (rc != CURLE_OK) return fail(curl_error(rc, errbuf));
    // A successful answer with an empty body does not reach on_body, so the file is created here
    // and the steps below find one.
    if (!d.created) {
      if (auto s = d.create(); !s) return s;
    }
    // Taken out of `d` so that its destructor does not close the number again.
    int fd = std::exchange(d.fd, -1);
    if (::close(fd) != 0) return fail(last_os_error());
  }
  // libarchive gets to read the file only after this comparison has passed.
  if (d.digest.hex() != *expected) {
    fs::remove(d.path, ec);
    return fail(fmt::format("{}: checksum mismatch - download rejected", spec->name));
  }

  const fs::path exe = *dir / spec->name;
  const fs::path fresh = *dir / fmt::format("{}.{}.new", spec->name, pid);
  // With a member the download is an archive to unpack; without one it is the program itself and
  // just changes its name.
  if (spec->member) {
    if (auto s = extract_tool_from_archive(d.path, fresh, *spec->member); !s) return s;
    fs::remove(d.path, ec);
  } else {
    fs::rename(d.path, fresh, ec);
    if (ec) return fail(os_error(ec.value()));
  }
  // An empty file in place of a working tool would be no tool at all.
  struct stat st {};
  if (::stat(fresh.c_str(), &st) != 0) return fail(last_os_error());
  if (st.st_size == 0) {
    fs::remove(fresh, ec);
    return fail(fmt::format("{}: the downloaded program is empty - nothing was replaced", spec->name));
  }
  // Executable only now that the bytes are the published ones.
  if (::chmod(fresh.c_str(), 0755) != 0)
    return fail(last_os_error().context(fmt::format("could not make {} executable", fresh.string())));

  // One step: the old program stays until the new one stands in its place, so a failed rename
  // leaves a working tool rather than none.
  if (::rename(fresh.c_str(), exe.c_str()) != 0)
    return fail(last_os_error().context(
        fmt::format("{} is in use - try again when downloads are finished", exe.filename().string())));
  return {};
}

// The flag is cleared under the mutex, so a waiter cannot miss the change between its test and its
// sleep. All waiters are woken because a single wake could go to one that is leaving as cancelled,
// and the others would sleep on beside a free lock.
InstallLockGuard::~InstallLockGuard() {
  if (!held_) return;
  {
    std::lock_guard lock(g_install_mutex);
    g_install_held = false;
  }
  g_install_cv.notify_all();
}

// Waits until no install is running or the token fires; a null token waits as long as it takes.
std::optional<InstallLockGuard> lock_installs(const CancellationToken* cancel) {
  std::optional<CancelCallbackGuard> wake;
  // The callback takes the mutex before notifying, so a cancel cannot slip in between the waiter's
  // test and its sleep. It is registered before this function locks the same mutex.
  if (cancel) wake.emplace(*cancel, [] {
    std::lock_guard lock(g_install_mutex);
    g_install_cv.notify_all();
  });
  bool got = false;
  {
    std::unique_lock lock(g_install_mutex);
    g_install_cv.wait(lock, [&] { return !g_install_held || (cancel && cancel->is_cancelled()); });
    // A fired token wins even when the lock is free, so a cancelled job does not start an install.
    if (!(cancel && cancel->is_cancelled())) {
      g_install_held = true;
      got = true;
    }
  }
  if (!got) return std::nullopt;
  return InstallLockGuard();
}

}  // namespace kolv::core::tools
