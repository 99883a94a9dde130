/*
 * Turns a quality choice and a program path into yt-dlp arguments, and its standard error into one
 * message that can be tested for a retry. No state is kept between calls, so each command built
 * searches for a script runtime again.
 */
#include "core/sites/ytdlp.hpp"

#include <fmt/core.h>

#include "common/text.hpp"
#include "core/url.hpp"
#include "core/tools/locate.hpp"
#include "core/tools/text.hpp"

namespace kolv::core::sites {

namespace fs = std::filesystem;

std::optional<fs::path> locate_ytdlp() { return tools::locate_tool("yt-dlp"); }

std::optional<std::pair<std::string, fs::path>> find_js_runtime() {
  for (const auto& r : JS_RUNTIMES) {
    if (auto p = tools::locate_tool(r.tool)) return std::make_pair(std::string(r.label), *p);
  }
  return std::nullopt;
}

tools::ChildSpec build_ytdlp_command(const fs::path& program, bool playlist) {
  tools::ChildSpec spec;
  spec.program = program;
  spec.env_add = {{"PYTHONIOENCODING", "utf-8"}, {"PYTHONUTF8", "1"}};
  spec.args = {"--encoding", "utf-8", "--no-warnings", "--ignore-config", playlist ? "--yes-playlist" : "--no-playlist"};
  // Finding no runtime is not an error: the option is left out.
  if (auto rt = find_js_runtime()) {
    spec.args.emplace_back("--js-runtimes");
    spec.args.push_back(fmt::format("{}:{}", rt->first, tools::utf8_lossy(rt->second.string())));
  }
  return spec;
}

std::string format_selector(const QualityChoice& quality) {
  if (quality.kind == QualityChoice::Kind::Worst) return "worst[vcodec!=none][acodec!=none]/worst";
  std::string h = quality.kind == QualityChoice::Kind::MaxHeight ? fmt::format("[height<={}]", quality.max_height) : "";
  // Alternatives are tried left to right. A limit of 720 puts [height<=720] in the first three;
  // the final "b" has no limit, so a page with only taller formats still matches.
  return fmt::format("bv*{0}[vcodec^=avc1]+ba[acodec^=mp4a]/bv*{0}+ba/b{0}/b", h);
}

std::string ytdlp_error_text(std::string_view stderr_text) {
  const auto lines = tools::split_lines(stderr_text);
  for (auto line : lines)
    if (line.find("ERROR") != std::string_view::npos) return text_without_user_info(trim_white(line));
  // Runs only after no line held "ERROR", so earlier chatter cannot hide the real error.
  for (auto line : lines)
    if (auto t = trim_white(line); !t.empty()) return text_without_user_info(t);
  return "yt-dlp failed";
}

bool is_retryable_ytdlp_error(std::string_view message) {
  // Case-sensitive substring test: "HTTP Error 5" covers 500 and 503, while "HTTP Error 404"
  // matches nothing.
  for (auto m : RETRY_MARKERS)
    if (message.find(m) != std::string_view::npos) return true;
  return false;
}

}  // namespace kolv::core::sites
