#pragma once
// The reader of latest.json: one object of platform entries, every entry well-formed. Its error
// texts say what was wrong and where, "{message} at line {} column {}", so a broken manifest on
// the site can be found from the update check's answer or its log line alone.
#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "common/error.hpp"

namespace kolv::app {

// One platform's entry as written in the manifest.
struct ManifestEntry {
  std::string version;
  std::string url;
  std::string sha256;  // empty when not given
  std::uint64_t size = 0;
  bool operator==(const ManifestEntry&) const = default;
};

// Platform name -> entry. Fails on bad JSON (a string that is not UTF-8 included), a text that is not one
// object, an entry that is not an object, lacks `version` or `url`, names a field twice or has a value of the
// wrong type, a platform named twice, or anything but white space after the object. Unknown keys are skipped.
// Messages: "expected value", "trailing characters", "missing field `url`", "duplicate field
// `url`", "invalid type: integer `5`, expected a string", "EOF while parsing an object", ...; a text
// from the manifest is quoted cut to its first characters. The line counts from 1, the column is the
// number of bytes read on that line.
Result<std::map<std::string, ManifestEntry>> read_update_manifest(std::string_view text);

}  // namespace kolv::app
