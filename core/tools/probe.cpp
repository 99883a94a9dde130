/*
 * Reports the state of the helper programs and runs the install command. probe_tools locates each
 * program, runs it with its version switch and passes the output to version_from_output; the JSON
 * functions turn the results into what the page reads. tools_install ends in the same probe, so
 * its caller gets the list as it stands after the install.
 */
#include "core/tools/probe.hpp"

#include "common/text.hpp"
#include "core/tools/child_process.hpp"
#include "core/tools/locate.hpp"
#include "core/tools/text.hpp"

namespace kolv::core::tools {

std::optional<std::string> version_from_output(const std::string& name, const std::string& output) {
  if (output.empty()) return std::nullopt;
  // The views below point into this local string, so results are returned as copies.
  std::string text = utf8_lossy(output);
  std::string_view first = text;
  first = first.substr(0, first.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  std::string_view line = trim_white(first);
  std::size_t word = name == "deno" ? 1 : name == "ffmpeg" ? 2 : 0;
  if (word != 0) {
    auto words = split_unicode_words(line);
    if (words.size() > word) return std::string(words[word]);
  }
  return std::string(line);
}

std::vector<ToolStatus> probe_tools(const ToolsTiming& timing) {
  std::vector<ToolStatus> list;
  for (const char* name : {"ffmpeg", "yt-dlp", "deno"}) {
    ToolStatus st;
    st.name = name;
    auto path = locate_tool(name);
    if (!path) {
      st.source = "missing";
      list.push_back(std::move(st));
      continue;
    }
    st.path = utf8_lossy(path->string());
    st.source = tool_source(*path);
    ChildSpec spec{*path, {st.name == "ffmpeg" ? "-version" : "--version"}, {}};
    // Both layers must hold a value before the output is read; otherwise the version stays empty
    // and the entry is still listed.
    if (auto run = run_captured(spec, timing.probe_limit); run && *run)
      st.version = version_from_output(st.name, (*run)->out);
    list.push_back(std::move(st));
  }
  return list;
}

ordered_json tool_statuses_json(const std::vector<ToolStatus>& list) {
  ordered_json arr = ordered_json::array();
  for (const auto& t : list) {
    ordered_json o;
    o["name"] = t.name;
    o["path"] = t.path ? ordered_json(*t.path) : ordered_json(nullptr);
    o["source"] = t.source;
    o["version"] = t.version ? ordered_json(*t.version) : ordered_json(nullptr);
    arr.push_back(std::move(o));
  }
  return arr;
}

ordered_json tools_progress_json(const std::string& name, std::uint64_t done, std::optional<std::uint64_t> total) {
  ordered_json o;
  o["done"] = done;
  o["name"] = name;
  o["total"] = total ? ordered_json(*total) : ordered_json(nullptr);
  return o;
}

Result<std::vector<ToolStatus>> tools_install(const std::string& name, const ToolProgress& on_progress,
                                              const ToolsTiming& timing) {
  {
    // The guard's scope closes before the probe, so other installs need not wait while the
    // programs are asked for their versions.
    auto guard = lock_installs();
    if (auto s = install_tool(name, on_progress, nullptr, timing); !s) return fail(s.error());
  }
  return probe_tools(timing);
}

}  // namespace kolv::core::tools
