#pragma once
// Starting outside programs: always an argument vector (never a shell string), standard input from
// /dev/null, descriptors closed on exec, own process group, every child reaped.
#include <string>
#include <vector>

#include "common/error.hpp"

namespace kolv {

// Starts the program (looked up on PATH when the name has no slash) and returns at once; a
// background thread reaps it. Fails only when the start fails (the OS error text).
[[nodiscard]] Status spawn_detached(const std::vector<std::string>& argv);

}  // namespace kolv
