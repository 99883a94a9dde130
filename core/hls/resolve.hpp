#pragma once
// From a stream's address to the one media playlist the job fetches: a master playlist is narrowed
// to one variant by the quality asked for, with that variant's audio rendition when it has one.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "core/hls/fetch.hpp"
#include "core/hls/m3u8.hpp"
#include "core/http/client.hpp"
#include "core/job.hpp"

namespace kolv::core {

struct ResolvedStream {
  std::vector<HlsSegment> segments;  // never empty
  bool ended = false;                // "#EXT-X-ENDLIST" seen; false for a live playlist
  std::optional<Url> audio;          // media playlist of the separate audio rendition
  Url playlist;                      // the media playlist fetched: the address itself or the chosen variant's
};

struct PlaylistText {
  std::string text;
  Url final_url;  // after redirects: relative URIs resolve against it
};

// The body decoded to UTF-8: a byte-order mark (UTF-8, UTF-16LE/BE) decides and is removed, else the
// Content-Type's charset (WHATWG labels), else UTF-8. Malformed sequences become U+FFFD.
std::string decode_playlist_body(std::string_view body, const std::optional<std::string>& content_type);

// GET of the address with the client's own settings and the timing's waits for the head, for
// each next piece of the body and for the whole (see fetch_url); a status of 400 to 599 is an error.
Result<PlaylistText> fetch_playlist_text(const HttpClient& client, const Url& address,
                                         const CancellationToken* cancel = nullptr, const HlsTiming& timing = {});

// Best: greatest (height, bandwidth), the later on a tie; Worst: smallest, the earlier on a tie;
// MaxHeight: Best among heights up to the limit, else Worst of all. No resolution counts as height 0.
std::optional<HlsVariant> choose_variant(const std::vector<HlsVariant>& variants, QualityChoice quality);

// The renditions of TYPE "AUDIO" in the group, in playlist order (both compared exactly).
std::vector<HlsMedia> audio_renditions(const std::vector<HlsMedia>& media, const std::string& group);

// The media playlist behind the address (through the chosen variant of a master playlist). "no
// playable quality found"; "nested master playlists are not supported". Each playlist's records may
// take `room` (see parse_m3u8); the master's are gone before the variant's are read.
Result<ResolvedStream> resolve_playlist(QualityChoice quality, const HttpClient& client, const Url& address,
                                        const CancellationToken* cancel = nullptr, const HlsTiming& timing = {},
                                        std::uint64_t room = kStreamRecordsLimit);

}  // namespace kolv::core
