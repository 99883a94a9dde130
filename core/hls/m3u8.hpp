#pragma once
// M3U8 playlists as records: a master playlist (variants and alternative renditions) or a media
// playlist (segments, each carrying its own key and initialisation section). The parser is a pure
// function of the text and the address it came from; every URI comes out absolute.
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "common/error.hpp"
#include "core/url.hpp"

namespace kolv::core {

struct ByteRange {
  std::uint64_t offset = 0;
  std::uint64_t length = 0;
  bool operator==(const ByteRange&) const = default;
};

// The range's last byte, offset + length - 1; none for a length of 0 (no byte to ask for) or a
// range that would end past the last byte a 64-bit offset names.
std::optional<std::uint64_t> byte_range_last(const ByteRange& range);

struct InitSection {
  Url uri;
  std::optional<ByteRange> byte_range;
  bool operator==(const InitSection&) const = default;
};

struct HlsKey {
  std::string method;  // always "AES-128" for a stored key
  std::optional<Url> uri;
  std::optional<std::array<std::uint8_t, 16>> iv;
};

// A segment's key and initialisation section are shared with the other segments under the same
// tag (never changed once read), so a long playlist holds one copy of each.
struct HlsSegment {
  Url uri;
  double duration = 0.0;
  std::optional<ByteRange> byte_range;
  std::shared_ptr<const HlsKey> key;
  std::shared_ptr<const InitSection> init;
  std::uint64_t sequence = 0;
};

struct HlsVariant {
  Url uri;
  std::uint64_t bandwidth = 0;
  std::optional<std::pair<std::uint32_t, std::uint32_t>> resolution;  // width, height
  std::optional<std::string> audio;
};

struct HlsMedia {
  std::string media_type;
  std::string group_id;
  std::optional<Url> uri;
  bool is_default = false;
};

struct HlsMaster {
  std::vector<HlsVariant> variants;  // never empty
  std::vector<HlsMedia> media;
};

struct HlsMediaPlaylist {
  std::vector<HlsSegment> segments;  // never empty
  bool ended = false;
};

using HlsPlaylist = std::variant<HlsMaster, HlsMediaPlaylist>;

// Attribute names upper-cased; a later attribute of the same name replaces the earlier one.
using AttributeList = std::map<std::string, std::string>;

// The memory the records of one stream's playlists may take, its video and audio playlists
// together: 48 MiB, about 160,000 segments with short addresses (44 hours of one-second segments).
// Past it a stream is refused before it is downloaded ("stream too large: its playlists would take
// more than 48 MiB of memory").
inline constexpr std::uint64_t kStreamRecordsLimit = 48ULL << 20;

// The memory a segment list takes, as the limit counts it: each segment's record and address, and
// each key and section once.
std::uint64_t segment_records_size(const std::vector<HlsSegment>& segments);

// What a segment list says of its stream, as SHA-256 in hex: each segment's address, duration,
// byte range, media sequence, key (method, address, IV) and section (address, byte range). A
// playlist replaced by another stream's at the same address gives another digest.
std::string segments_digest(const std::vector<HlsSegment>& segments);

// Parses one playlist text fetched from `base`. Refuses texts that are no M3U8 playlist, streams
// with a DRM key method, "#EXT-X-MAP:" without URI, unresolvable URIs, byte ranges that do not read
// ("invalid byte range {text}"), playlists listing nothing, and playlists whose records would take
// more than `room` (of kStreamRecordsLimit); a text that lists too many entries for it is refused
// before any is read.
Result<HlsPlaylist> parse_m3u8(std::string_view text, const Url& base, std::uint64_t room = kStreamRecordsLimit);

// The attributes of a tag (the text after its colon). Never fails.
AttributeList parse_attribute_list(std::string_view text);

// "length[@offset]"; without an offset the range starts at `previous_end` (else 0). None when a
// number is unreadable.
std::optional<ByteRange> parse_byte_range(std::string_view text, std::optional<std::uint64_t> previous_end);

// Optional "+" then ASCII digits, fitting 64 bits; none otherwise. Nothing is trimmed.
std::optional<std::uint64_t> parse_playlist_decimal(std::string_view text);

}  // namespace kolv::core
