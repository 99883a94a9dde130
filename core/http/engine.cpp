#include "core/http/engine.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <system_error>

#include <fmt/core.h>

#include "core/http/part_file.hpp"
#include "core/http/resume.hpp"
#include "core/http/segmented.hpp"
#include "core/http/single_stream.hpp"
#include "core/util.hpp"

namespace kolv::core {

namespace fs = std::filesystem;

Result<fs::path> move_to_free_name(const fs::path& from, const fs::path& dir, const std::string& name) {
  fs::path candidate = dir / name;
  std::error_code ec;
  if (fs::symlink_status(candidate, ec).type() != fs::file_type::not_found && !ec)
    candidate = unique_path(dir, name);
  for (int tries = 0;; ++tries) {
    // RENAME_NOREPLACE: a file that appeared since the name was picked is never overwritten.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, candidate.c_str(), RENAME_NOREPLACE) == 0)
      return candidate;
    int err = errno;
    if (err == EINVAL || err == ENOSYS) {
      // A file system without the flag: link + unlink refuses an existing target just as well.
      if (::link(from.c_str(), candidate.c_str()) == 0) {
        ::unlink(from.c_str());
        return candidate;
      }
      err = errno;
    }
    if (err != EEXIST || tries > 1000) {
      return fail(
          os_error(err).context(fmt::format("could not move finished file to {}", candidate.string())));
    }
    candidate = unique_path(dir, name);
  }
}

Result<fs::path> http_download(const std::optional<std::string>& file_name, const std::string& url,
                               const ProbeInfo& probe, const fs::path& dir, const EngineOptions& options,
                               const std::vector<HttpClient>& clients, const CancellationToken& cancel,
                               JobStatusSender* status, const HttpTiming& timing) {
  std::error_code ec;
  fs::create_directories(dir, ec);  // a failure shows in the first file step instead
  std::string name = download_file_name(file_name, probe.file_name);
  if (clients.empty()) return fail("no HTTP client for the download");
  try {
    auto owned = files_of(options);
    if (auto done = finished_before(*owned, dir, url, probe)) {
      // Killed right after the final rename: the file stands whole under its recorded name.
      if (status) {
        publish_http_start(*status, done->filename().string(), probe.size);
        std::error_code size_ec;
        publish_downloaded(*status, fs::file_size(*done, size_ec));
        publish_stage_only(*status, JobStage::Done);
      }
      return *done;
    }
    auto target = open_target(owned, dir, name);
    if (!target) return fail(target.error());
    const DownloadTarget& t = **target;
    if (status) publish_http_start(*status, t.name(), probe.size);
    if (auto whole = whole_part(t, url, probe); whole && !(probe.size && *probe.size > 0 && probe.resumable)) {
      // A plain stream would fetch it all again; the segmented engine finds it whole by itself.
      if (status) publish_downloaded(*status, whole->size);
      return finish_download(t, dir, *whole, status);
    }
    if (probe.size && *probe.size > 0 && probe.resumable)
      return segmented_download(t, dir, url, probe, options, clients, cancel, status, timing);
    return single_stream_download(t, dir, url, probe.size, options, clients.front(), cancel, status, timing);
  } catch (const std::exception& e) {
    return fail(fmt::format("internal error: {}", e.what()));
  }
}

}  // namespace kolv::core
