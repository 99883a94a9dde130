#pragma once
// The resume state of a segmented download: a JSON file beside the part file recording, per
// segment, how far it is confirmed written, checked against a fresh probe before it is trusted.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "common/error.hpp"
#include "core/http/segments.hpp"
#include "core/job.hpp"

namespace kolv::core {

struct SavedSegment {
  std::uint64_t start = 0;
  std::uint64_t end = 0;
  std::uint64_t written = 0;  // absolute offset, equal to end for a finished range
  bool operator==(const SavedSegment&) const = default;
};

struct SavedState {
  std::string url;  // the job's own link; a state is only used again for the same link
  std::uint64_t size = 0;
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::vector<SavedSegment> segments;  // in creation order
  bool operator==(const SavedState&) const = default;
};

// (target + ".kolvpart", target + ".kolvpart.json").
std::pair<std::filesystem::path, std::filesystem::path> part_file_paths(const std::filesystem::path& target);
// The state file's sibling that a save writes first: "….kolvpart.json.tmp".
std::filesystem::path temp_state_path(const std::filesystem::path& state_file);

// The name a download's files are written under: the chosen name (else the probe's) as
// sanitize_file_name makes it; the probe's when the chosen one cleans to nothing; else "download".
std::string download_file_name(const std::optional<std::string>& chosen, std::string_view probe_name);

struct SideFiles {
  std::filesystem::path data;        // "….kolvpart"
  std::filesystem::path state;       // "….kolvpart.json"
  std::filesystem::path temp_state;  // "….kolvpart.json.tmp"
};
// The working files of a download called `file_name` in `dir`, named exactly as the engine names
// them (the same sanitising and fallback), for whoever must find or remove them.
SideFiles side_files(const std::filesystem::path& dir, std::string_view file_name);

// Compact JSON, keys in the fixed order, absent values as null.
std::string saved_state_to_json(const SavedState& s);
// Keys in any order, unknown keys skipped, etag/last_modified optional; a missing required key, a
// wrong type or a repeated key fails.
Result<SavedState> saved_state_from_json(std::string_view text);

// Snapshots the segments under the lock, makes the part file's data durable (`data_fd`, when
// given, is fdatasync'ed first so the state never claims bytes a power cut could lose), writes
// the temporary file and renames it over the state file.
Status save_resume_state(const std::filesystem::path& state_file, const std::string& url, std::uint64_t size,
                         const std::optional<std::string>& etag,
                         const std::optional<std::string>& last_modified, TransferState& state,
                         int data_fd = -1);

// The file work of a save, for a state already snapshotted: fdatasync of `data_fd` (when >= 0),
// the temporary file, the rename. May run off the engine's thread.
Status write_resume_state(const std::filesystem::path& state_file, const SavedState& state, int data_fd = -1);

// Each saved segment as an idle segment with next = written.
std::vector<Segment> saved_segments_to_segments(const std::vector<SavedSegment>& saved);

// True when bytes saved under these validators may be joined with bytes fetched later under the
// same ones: not for a weak ETag ("W/...") without a Last-Modified, which two versions may share.
bool validators_allow_resume(const std::optional<std::string>& etag,
                             const std::optional<std::string>& last_modified);

// The segments to resume from, or none when the state file is missing, unreadable, was saved for
// another link than `url` (the job's own link, as saved), or does not match the probe (size, data
// file length, ETag, Last-Modified: present on both sides and equal, or absent on both), when its
// validators do not allow a resume (validators_allow_resume), or when its segments do not tile
// the file. Never reports why: the download then simply starts afresh.
std::optional<std::vector<Segment>> load_resume_state(const std::filesystem::path& state_file,
                                                      const std::filesystem::path& data_file,
                                                      const ProbeInfo& probe, const std::string& url);

}  // namespace kolv::core
