#include "app/inbox.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <string>
#include <string_view>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/log.hpp"
#include "common/text.hpp"
#include "common/utf8.hpp"

namespace kolv::app {

namespace {

namespace fs = std::filesystem;

// The start-up collection, a second launch and the inbox watch may read the folder at the same
// moment; one lock around read-and-delete keeps a file from being returned by two of them.
std::mutex g_collect_lock;

// The last component of the path as the caller wrote it: separators at the end and "." steps do
// not count, and a path that ends in ".." or is only a root names no file.
std::optional<std::string> last_component(const fs::path& path) {
  std::optional<std::string> last;
  for (const auto& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    last = text;
  }
  if (last && (*last == ".." || *last == "/")) return std::nullopt;
  return last;
}

// A regular file's bytes and the time it was last written.
struct FileContent {
  std::string bytes;
  std::chrono::system_clock::time_point written;
};

// Reads a regular file of at most kMaxInboxFileBytes without following a link at its place; the
// error is the OS text.
Result<FileContent> read_regular_file(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return fail(last_os_error());
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error e = last_os_error();
    ::close(fd);
    return fail(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(os_error(S_ISDIR(st.st_mode) ? EISDIR : EINVAL));
  }
  FileContent content;
  content.written = std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::seconds(st.st_mtim.tv_sec) +
                                                                      std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
  // Nothing the host writes is larger; anything that is is refused before it costs memory.
  auto bytes = read_all(fd, kMaxInboxFileBytes);
  ::close(fd);
  if (!bytes) return fail(std::move(bytes.error()));
  content.bytes = std::move(*bytes);
  return content;
}

// What became of one inbox file.
struct Collected {
  std::optional<ExternalRequest> request;  // none: left in place for the next scan
};

// `young_may_wait`: a file written less than kInboxSettleTime ago that does not parse yet may still
// be being written; it stays for the next scan instead of being deleted.
Result<Collected> collect(const fs::path& app_dir, const fs::path& path, bool young_may_wait) {
  const auto last = last_component(path);
  if (!last || !valid_utf8(*last)) return fail("no file name");
  const std::string& name = *last;
  static constexpr std::string_view kExt = ".json";
  if (!ends_with(name, kExt)) return fail("not a .json file");
  const std::string stem = name.substr(0, name.size() - kExt.size());
  if (stem.empty() || !std::all_of(stem.begin(), stem.end(), [](char c) { return (c >= '0' && c <= '9') || c == '-'; }))
    return fail(fmt::format("unexpected inbox file name: {}", name));

  const fs::path file = app_dir / "inbox" / name;
  Result<FileContent> content;
  Result<ExternalRequest> request = fail("not read");
  {
    std::lock_guard lock(g_collect_lock);
    content = read_regular_file(file);
    if (content) {
      request = parse_external_request(content->bytes);
      // A time stamp ahead of the clock proves nothing about the writer: only a recent one waits.
      const auto age = std::chrono::system_clock::now() - content->written;
      if (!request && young_may_wait && age >= std::chrono::system_clock::duration::zero() && age < kInboxSettleTime)
        return Collected{};
    }
    ::unlink(file.c_str());  // also after a failed read; an error here changes nothing
  }
  if (!content) return fail(fmt::format("read: {}", outer_text(content.error())));
  if (!request) return fail(fmt::format("bad json: {}", outer_text(request.error())));
  // The scheme in any letter case, as the browser host and the program's add take it: a request
  // the host accepted and then dropped here would read to the browser as a hand-off that worked.
  const std::string head = ascii_lower(std::string_view(request->url).substr(0, 8));
  if (!head.starts_with("http://") && !head.starts_with("https://") && !head.starts_with("magnet:?"))
    return fail("not an http/https/magnet link");
  return Collected{std::move(*request)};
}

std::optional<ExternalRequest> take_one(const fs::path& app_dir, const fs::path& path, bool young_may_wait) {
  auto r = collect(app_dir, path, young_may_wait);
  if (!r) {
    write_log(app_dir, fmt::format("inbox: rejected {}: {}", path.string(), outer_text(r.error())));
    return std::nullopt;
  }
  return std::move(r->request);
}

}  // namespace

std::optional<ExternalRequest> process_inbox_file(const fs::path& app_dir, const fs::path& path) {
  // The host names a file only once it is complete: no waiting for this one.
  return take_one(app_dir, path, false);
}

std::vector<ExternalRequest> take_inbox_requests(const fs::path& app_dir) {
  std::vector<ExternalRequest> out;
  std::error_code ec;
  fs::directory_iterator it(app_dir / "inbox", ec);
  if (ec) return out;
  std::vector<fs::path> paths;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;  // the listing itself failed: what it gave so far is still taken
    // Other names are the host's files still being written (they end in ".json" once renamed).
    if (ends_with(it->path().filename().string(), ".json")) paths.push_back(it->path());
  }
  std::sort(paths.begin(), paths.end());
  for (const auto& p : paths) {
    try {
      if (auto r = take_one(app_dir, p, true)) out.push_back(std::move(*r));
    } catch (...) {
      // One entry that cannot be handled (out of memory) does not end the scan.
    }
  }
  return out;
}

}  // namespace kolv::app
