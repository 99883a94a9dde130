#pragma once
// The resume state of a segmented download: a JSON text kept with the download's record saying,
// per segment, how far it is confirmed written, checked against a fresh probe before it is trusted.
#include <cstdint>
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

// What a part file's name adds to the name of the file it becomes.
inline constexpr const char* kPartSuffix = ".kolvpart";
// The key the resume state is kept under with the download's record.
inline constexpr const char* kResumeStateKey = "http.state";

// The name a download's files are written under: the chosen name (else the probe's) as
// sanitize_file_name makes it; the probe's when the chosen one cleans to nothing; else "download".
std::string download_file_name(const std::optional<std::string>& chosen, std::string_view probe_name);

// Compact JSON, keys in the fixed order, absent values as null.
std::string saved_state_to_json(const SavedState& s);
// Keys in any order, unknown keys skipped, etag/last_modified optional; a missing required key, a
// wrong type or a repeated key fails.
Result<SavedState> saved_state_from_json(std::string_view text);

// The segments' state under the lock, in creation order, as a resume state of `url`.
SavedState snapshot_state(const std::string& url, std::uint64_t size, const std::optional<std::string>& etag,
                          const std::optional<std::string>& last_modified, TransferState& state);

// The bytes a resume state says are written.
std::uint64_t saved_bytes(const SavedState& s);

// Each saved segment as an idle segment with next = written.
std::vector<Segment> saved_segments_to_segments(const std::vector<SavedSegment>& saved);

// True when bytes saved under these validators may be joined with bytes fetched later under the
// same ones: not for a weak ETag ("W/...") without a Last-Modified, which two versions may share.
bool validators_allow_resume(const std::optional<std::string>& etag,
                             const std::optional<std::string>& last_modified);

// The segments to resume from, or none when there is no state (`state_text`), it is unreadable,
// was saved for another link than `url` (the job's own link, as saved), or does not match the
// probe and the part file (size, part file length, ETag, Last-Modified: present on both sides and
// equal, or absent on both), when its validators do not allow a resume (validators_allow_resume),
// or when its segments do not tile the file. Never reports why: the download then simply starts
// afresh.
std::optional<std::vector<Segment>> load_resume_state(const std::optional<std::string>& state_text,
                                                      std::uint64_t part_length, const ProbeInfo& probe,
                                                      const std::string& url);

}  // namespace kolv::core
