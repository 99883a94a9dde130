#include "core/hls/work_folder.hpp"

#include <fmt/core.h>

#include "common/files.hpp"
#include "common/json.hpp"

namespace kolv::core {

namespace fs = std::filesystem;

std::string work_folder_record(const WorkFolderOwner& owner) {
  ordered_json j;
  j["stream"] = owner.stream;
  j["video"] = owner.video;
  j["audio"] = owner.audio ? ordered_json(*owner.audio) : ordered_json(nullptr);
  j["live"] = owner.live;
  return dump_json(j);
}

Result<bool> claim_work_folder(const fs::path& work, const WorkFolderOwner& owner) {
  std::error_code ec;
  fs::create_directories(work, ec);
  if (ec) return fail(os_error(ec.value()).context(fmt::format("could not create {}", work.string())));
  const fs::path record = work / kWorkFolderRecord;
  const std::string wanted = work_folder_record(owner);
  if (!owner.live) {
    // A missing or unreadable record (a folder from before records were kept) counts as foreign.
    auto stored = read_file(record);
    if (stored && *stored == wanted) return true;
  }
  for (const char* rendition : {"v", "a"}) {
    const fs::path folder = work / rendition;
    fs::remove_all(folder, ec);  // a link there goes, never what it points to
    if (ec) return fail(os_error(ec.value()).context(fmt::format("could not clear {}", folder.string())));
  }
  if (auto w = write_file_atomic(record, wanted); !w) return fail(w.error());
  return false;
}

}  // namespace kolv::core
