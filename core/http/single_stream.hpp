#pragma once
// One plain request read to the end, for a download without a known size or without ranges.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "core/http/client.hpp"
#include "core/http/part_file.hpp"
#include "core/job.hpp"

namespace kolv::core {

// GET without a range on `client`, written into the held part file from its start; checks the
// answer at the end of its head (2xx only), a 30 s deadline per chunk, the speed limit and the
// announced length (else `known_size`, the probe's), then renames the file to its free final name.
Result<std::filesystem::path> single_stream_download(const DownloadTarget& t, const std::string& url,
                                                     std::optional<std::uint64_t> known_size,
                                                     const EngineOptions& options, const HttpClient& client,
                                                     const CancellationToken& cancel, JobStatusSender* status,
                                                     const HttpTiming& timing);

}  // namespace kolv::core
