/*
 * Chooses how a download gets its bytes and hands it on, turning exceptions from the steps inside
 * its try blocks into error values. The path overload first holds the folder and then calls the
 * other overload, which does the choosing. A file finished by an earlier run is returned as it
 * stands; otherwise a part file is opened, and it is moved, fetched in ranges or streamed,
 * depending on its saved state and the probe.
 */
#include "core/http/engine.hpp"

#include <sys/stat.h>

#include <fmt/core.h>

#include "core/http/part_file.hpp"
#include "core/http/resume.hpp"
#include "core/http/segmented.hpp"
#include "core/http/single_stream.hpp"
#include "core/util.hpp"

namespace kolv::core {

namespace fs = std::filesystem;

Result<fs::path> http_download(const std::optional<std::string>& file_name, const std::string& url,
                               const ProbeInfo& probe, const fs::path& dir, const EngineOptions& options,
                               const std::vector<HttpClient>& clients, const CancellationToken& cancel,
                               JobStatusSender* status, const HttpTiming& timing) {
  if (clients.empty()) return fail("no HTTP client for the download");
  try {
    auto owned = files_of(options);
    auto folder = hold_download_folder(*owned, dir);
    if (!folder) return fail(std::move(folder.error()));
    EngineOptions held = options;
    held.owned = owned;  // the same record the folder was judged by, for a job without a list too
    return http_download(file_name, url, probe, *folder, held, clients, cancel, status, timing);
  } catch (const std::exception& e) {
    return fail(fmt::format("internal error: {}", e.what()));
  }
}

Result<fs::path> http_download(const std::optional<std::string>& file_name, const std::string& url,
                               const ProbeInfo& probe, const HeldFolder& dir, const EngineOptions& options,
                               const std::vector<HttpClient>& clients, const CancellationToken& cancel,
                               JobStatusSender* status, const HttpTiming& timing) {
  std::string name = download_file_name(file_name, probe.file_name);
  if (clients.empty()) return fail("no HTTP client for the download");
  try {
    auto owned = files_of(options);
    // Has to come before open_target: with the part already moved to its final name, that call
    // would find no part to reopen and start a new one.
    auto done = finished_in(*owned, dir);
    if (!done) return fail(std::move(done.error()));
    if (*done) {
      // Killed right after the final move: the file stands whole under its recorded name.
      if (status) {
        struct stat st {};
        publish_http_start(*status, (*done)->name, probe.size);
        if (::fstat((*done)->fd.get(), &st) == 0)
          publish_downloaded(*status, static_cast<std::uint64_t>(st.st_size));
        publish_stage_only(*status, JobStage::Done);
      }
      return (*done)->path;
    }
    // From here t.name() counts, not name: when "f.bin" is taken, a new part becomes "f (1).bin",
    // and a reopened part keeps the name it had.
    auto target = open_target(owned, dir, name);
    if (!target) return fail(target.error());
    const DownloadTarget& t = **target;
    if (status) publish_http_start(*status, t.name(), probe.size);
    // Reached with a whole part when the size is unknown or 0, or ranges are refused. whole_part
    // also wants the same address and a file length equal to the saved size.
    if (auto whole = whole_part(t, url, probe); whole && !(probe.size && *probe.size > 0 && probe.resumable)) {
      // A plain stream would fetch it all again; the segmented engine finds it whole by itself.
      if (status) publish_downloaded(*status, whole->size);
      return finish_download(t, *whole, status);
    }
    // A size of 0 leaves nothing to split into ranges, so it takes the plain stream, like an
    // unknown size.
    if (probe.size && *probe.size > 0 && probe.resumable)
      return segmented_download(t, url, probe, options, clients, cancel, status, timing);
    return single_stream_download(t, url, probe.size, options, clients.front(), cancel, status, timing);
  } catch (const std::exception& e) {
    return fail(fmt::format("internal error: {}", e.what()));
  }
}

}  // namespace kolv::core
