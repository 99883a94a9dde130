#pragma once
// Finding an installed browser's program: its App Paths entry in the registry (current user, then
// machine), Opera's per-user installation, then the names it goes by on PATH.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/registry.hpp"

namespace kolv::platform {

// `program` is the App Paths name ("chrome", "opera"); `path_names` the program's names on PATH.
std::optional<std::filesystem::path> find_browser_program(Registry& registry, const std::string& program,
                                                          const std::vector<const char*>& path_names);

// The first of `names` that is an executable file in an absolute folder of PATH.
std::optional<std::filesystem::path> find_on_path(const std::vector<const char*>& names);

}  // namespace kolv::platform
