#pragma once
// A download over ranged connections into a preallocated part file, resumable from its recorded state.
#include <filesystem>
#include <string>
#include <vector>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "core/http/client.hpp"
#include "core/http/part_file.hpp"
#include "core/job.hpp"

namespace kolv::core {

// Resumes from the saved state when it belongs to `url` and matches the probe, else preallocates
// the held part file and plans afresh; runs the range workers in one multi handle with a 500 ms
// progress tick and a state save every second off the transfer loop; Cancelled after a pause
// (state saved); the kept worker error or "download incomplete ({} of {} bytes)" otherwise.
Result<std::filesystem::path> segmented_download(const DownloadTarget& t, const std::string& url,
                                                 const ProbeInfo& probe, const EngineOptions& options,
                                                 const std::vector<HttpClient>& clients,
                                                 const CancellationToken& cancel, JobStatusSender* status,
                                                 const HttpTiming& timing);

}  // namespace kolv::core
