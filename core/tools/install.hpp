#pragma once
// Installing a helper program into the tools folder: the project's checksum list first, then the
// release file streamed to "<name>.<pid>.download" while it is hashed, compared with the published
// SHA-256, unpacked when it is an archive, made executable only after the digest matched, and put
// in place of the old executable. Installs are serialised by one process-wide lock.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.hpp"
#include "common/error.hpp"

namespace kolv::core::tools {

struct ToolSpec {
  std::string name;
  std::string url;       // the release file
  std::string sums_url;  // the project's checksum list for it
  std::string asset;     // the release file's name as the list writes it
  std::optional<std::string> member;  // the executable inside the archive; none: the file is it
};

// The installable tools (yt-dlp, ffmpeg, deno). When KOLV_TOOLS_MIRROR holds an http or https
// address ending in "/", it replaces everything before the last "/" of every address.
std::vector<ToolSpec> tool_specs();

// The first run of exactly 64 hexadecimal digits of the line (a longer run is no digest), lower case.
std::optional<std::string> first_sha256_token(std::string_view line);

// The asset's SHA-256 from a checksum list: the first line naming the asset as a whole word
// (leading "*" ignored) that holds a digest; else the one digest of a list that holds exactly one.
std::optional<std::string> find_sha256(std::string_view list, std::string_view asset);

// Copies the first regular file (in archive order) of a ZIP or tar.xz archive whose stored name, with
// every "\" made "/", is `member` at the top or inside one top folder ("x/bin/ffmpeg" for
// "bin/ffmpeg") into `output`; symbolic and hard links are passed over.
// "{} not found in archive" when no file matches.
Status extract_tool_from_archive(const std::filesystem::path& archive, const std::filesystem::path& output,
                                 std::string_view member);

// A checksum list's body as text by the charset of its Content-Type (see install.cpp).
std::string decode_text(std::string_view body, std::string_view content_type);

// Bytes of the release file written so far, and its announced length.
using ToolProgress = std::function<void(std::uint64_t done, std::optional<std::uint64_t> total)>;

// The helper tools' waits, with the real values as defaults; tests shrink them.
struct ToolsTiming {
  // A transfer that moves no byte for this long fails with the client's error, so a stalled server
  // never holds the install lock for ever.
  std::chrono::seconds stall_limit{60};
  // The longest wait for a tool's version answer in the status probe.
  std::chrono::milliseconds probe_limit{20'000};
};

// Installs or replaces the named tool in the tools folder (see the file comment). Ends with
// Cancelled when `cancel` fires; whatever was written by then stays.
Status install_tool(std::string_view name, const ToolProgress& progress,
                    const CancellationToken* cancel = nullptr, const ToolsTiming& timing = {});

// Holding the process-wide install lock; released when it goes away.
class InstallLockGuard {
 public:
  InstallLockGuard(InstallLockGuard&& o) noexcept : held_(std::exchange(o.held_, false)) {}
  InstallLockGuard& operator=(InstallLockGuard&&) = delete;
  ~InstallLockGuard();

 private:
  friend std::optional<InstallLockGuard> lock_installs(const CancellationToken*);
  InstallLockGuard() = default;
  bool held_ = true;
};

// Waits (without a time limit) for the install lock; none when `cancel` fired before it was had.
std::optional<InstallLockGuard> lock_installs(const CancellationToken* cancel = nullptr);

}  // namespace kolv::core::tools
