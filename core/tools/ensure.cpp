/*
 * Installs the missing tools one after another under a single hold of the install lock, and turns
 * install progress into job status updates.
 */
#include "core/tools/ensure.hpp"

#include "core/tools/locate.hpp"

namespace kolv::core::tools {

Status ensure_tools(const std::vector<std::string>& names, const ToolProgress& progress,
                    const CancellationToken* cancel, const ToolsTiming& timing) {
  auto guard = lock_installs(cancel);
  if (!guard) return fail(Cancelled());
  for (const auto& name : names) {
    if (cancel && cancel->is_cancelled()) return fail(Cancelled());
    // Looked up only now that the lock is held, so an install finished during the wait is not
    // repeated.
    if (locate_tool(name)) continue;
    if (auto s = install_tool(name, progress, cancel, timing); !s) return s;
  }
  return {};
}

ToolProgress report_tool_progress(JobStatusSender& status) {
  // The callback keeps a reference, so `status` must outlive it.
  return [&status](std::uint64_t done, std::optional<std::uint64_t> total) {
    status.update([&](JobStatus& s) {
      s.note = "installing_tools";
      s.downloaded = done;
      s.size = total;
    });
  };
}

}  // namespace kolv::core::tools
