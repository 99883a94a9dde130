#pragma once
// Opening files, folders and settings programs with the desktop's own programs. Nothing waits for
// the started program. With KOLV_DRY_RUN_ACTIONS set, nothing is started: each request is only
// recorded (tests and the test harness must never open windows on the desktop).
#include <filesystem>
#include <string>
#include <vector>

#include "common/error.hpp"

namespace kolv::platform {

// Opens an address ("https://...") with its default program (`xdg-open`). Text without a scheme is
// taken for a relative path and made absolute, so nothing reads as an option; paths themselves go
// through open_path. Fails only when the start fails, with the OS error text.
[[nodiscard]] Status open_with_default(const std::string& target);

// Opens the file or folder with its default program (`xdg-open`). The path always goes over
// absolute, whatever its name holds ("-x", "Re: notes"), so it reads neither as an option nor as
// an address.
[[nodiscard]] Status open_path(const std::filesystem::path& path);

// Shows `file` selected in its folder through the file manager's FileManager1 D-Bus call when a
// file manager offers it, else opens the containing folder with `xdg-open`.
[[nodiscard]] Status show_in_folder(const std::filesystem::path& file);

// Starts the desktop's default-applications settings program (the first one installed of GNOME's,
// KDE's and Xfce's); with none installed, the start error of GNOME's.
[[nodiscard]] Status open_default_apps_settings();

// What was recorded instead of started in dry-run mode, oldest first: the argument vectors, with a
// FileManager1 call recorded as {"FileManager1.ShowItems", uri}.
std::vector<std::vector<std::string>> recorded_shell_opens();

}  // namespace kolv::platform
