#pragma once
// The one function through which a job gets its file. The manager holds it as a value so that the
// real dispatcher (smart_download) and a scripted engine in tests plug in the same way.
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "core/job.hpp"

namespace kolv::core {

// file name (none: the engine derives one), link, target folder, options, token, status sender
// (may be null: nothing is published). Returns the finished file (or folder) or an error chain;
// a job stopped through its token ends with Cancelled.
using DownloadFunction = std::function<Result<std::filesystem::path>(
    const std::optional<std::string>& file_name, const std::string& url, const std::filesystem::path& dir,
    const EngineOptions& options, const CancellationToken& cancel, JobStatusSender* status)>;

}  // namespace kolv::core
