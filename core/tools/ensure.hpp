#pragma once
// The job's tool step: the programs a download needs, installed under the install lock before the
// dispatcher runs, with the install's progress shown in the job's status (note "installing_tools").
#include <string>
#include <vector>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "core/job.hpp"
#include "core/tools/install.hpp"

namespace kolv::core::tools {

// Takes the install lock and installs each name that locate_tool still does not find (another
// holder of the lock may have installed it meanwhile); the first failed install ends it. Ends with
// Cancelled as soon as `cancel` fires, also while it still waits for the lock.
Status ensure_tools(const std::vector<std::string>& names, const ToolProgress& progress,
                    const CancellationToken* cancel = nullptr, const ToolsTiming& timing = {});

// The progress callback of a job's install: note "installing_tools", `downloaded` the bytes of the
// tool being installed, `size` its announced length (none when not announced), in one update.
ToolProgress report_tool_progress(JobStatusSender& status);

}  // namespace kolv::core::tools
