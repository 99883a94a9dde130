#pragma once
// What the settings dialog shows of the helper programs (where each lies, where it came from, its
// version), and the install command that answers with the same list.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "common/error.hpp"
#include "common/json.hpp"
#include "core/tools/install.hpp"

namespace kolv::core::tools {

struct ToolStatus {
  std::string name;
  std::optional<std::string> path;
  std::string source;  // "bundled", "app", "system" or "missing"
  std::optional<std::string> version;
};

// ffmpeg, yt-dlp and deno in this order: each located and asked for its version ("-version" for
// ffmpeg, "--version" otherwise), one after the other, each for at most `timing.probe_limit`.
// Never fails: a program that cannot be started, hangs or prints nothing has a null version.
std::vector<ToolStatus> probe_tools(const ToolsTiming& timing = {});

// The version text from a program's standard output: the first line, trimmed; for deno its second
// word, for ffmpeg its third (the whole line when it has fewer words). None for empty output.
std::optional<std::string> version_from_output(const std::string& name, const std::string& output);

// The list as the page reads it: objects with "name", "path", "source", "version" in this order.
ordered_json tool_statuses_json(const std::vector<ToolStatus>& list);

// The payload of "tools-progress": {"done", "name", "total"} in this order.
ordered_json tools_progress_json(const std::string& name, std::uint64_t done, std::optional<std::uint64_t> total);

// The install command: waits for the install lock (even for an unknown name), installs the named
// tool with `on_progress` per received piece, releases the lock, and answers with a fresh probe.
Result<std::vector<ToolStatus>> tools_install(const std::string& name, const ToolProgress& on_progress,
                                              const ToolsTiming& timing = {});

}  // namespace kolv::core::tools
