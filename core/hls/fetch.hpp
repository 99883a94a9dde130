#pragma once
// Segment fetching of one HLS rendition: every segment stored as a file of its own ("{:06}.seg" by
// its position), written (decrypted, cut to its byte range) as its bytes arrive, so a job holds a
// small buffer per transfer whatever the segments' sizes; a bounded number in flight on the job's
// one libcurl multi handle, retries with back-off, each AES-128 key fetched by one request while
// the segments that need it wait, and kept; the job's speed limit and a byte count per network;
// then the joined output file, each initialisation section written before the segments using it.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <curl/curl.h>

#include "common/cancel.hpp"
#include "common/error.hpp"
#include "core/hls/m3u8.hpp"
#include "core/http/client.hpp"
#include "core/http/limiter.hpp"
#include "core/job.hpp"
#include "core/owned.hpp"

namespace kolv::core {

// Every wait of the HLS engine, with the real values as defaults; tests shrink them. A request
// waits for its answer as long as the HTTP engine does, whatever it fetches.
struct HlsTiming {
  std::chrono::milliseconds head_timeout = HttpTiming{}.chunk_timeout;   // request sent → response head
  std::chrono::milliseconds stall_timeout = HttpTiming{}.chunk_timeout;  // longest wait for the next body bytes
  std::chrono::milliseconds body_timeout{300'000};  // response head → whole body of a segment, key or section
  // Request sent → whole playlist, and → whole key: a server that sends a byte now and then never
  // passes the stall limit, and would hold the download in Probing for as long as it likes.
  std::chrono::milliseconds playlist_limit{60'000};
  std::chrono::milliseconds key_limit{30'000};
  std::chrono::milliseconds backoff_base{400};      // attempt n waits base * 2^min(n, 5) ...
  std::chrono::milliseconds backoff_cap{10'000};    // ... but never longer than this
  std::chrono::milliseconds progress_interval{500};
};

// The wait after the n-th failed attempt (n from 1): min(base * 2^min(n, 5), cap).
std::chrono::milliseconds hls_backoff(std::uint32_t n, const HlsTiming& timing);

// The vector of a key tag without IV: the sequence number as a 128-bit big-endian number.
std::array<std::uint8_t, 16> sequence_iv(std::uint64_t sequence);

// The error for an answer of 400 to 599: it names the status and the address.
Error http_status_error(long code, const std::string& url);

// What a server says of the version of what it sends: its ETag and Last-Modified, when given.
struct Validators {
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  bool empty() const { return !etag && !last_modified; }
  bool operator==(const Validators&) const = default;
};

// Whether two answers name different versions: their ETags differ, or, without an ETag on both,
// their Last-Modified dates do. Validators one of them lacks tell nothing.
bool other_version(const Validators& before, const Validators& now);

struct FetchedBody {
  std::string body;
  std::string final_url;  // after redirects
  std::optional<std::string> content_type;
  Validators validators;
};

// What a request fetches: it decides the largest body taken without a declared length, and whether
// the whole body must come within body_timeout (not for a playlist, which may be long).
enum class FetchKind { Playlist, Key, Segment };

// The largest body taken when the server declares no length: 16 MiB for a playlist, 1 MiB for a
// key, 256 MiB for a segment or an initialisation section. Past it: "{kind} larger than {} MiB".
std::uint64_t undeclared_body_cap(FetchKind kind);

// One GET with the client's own settings (and "Range: bytes=a-b" for a range). A status of 400 to
// 599 fails with http_status_error; any other status is taken with its body, which may be no
// longer than its declared length or else the kind's cap. The head must come within head_timeout
// and no wait for more of the body may pass stall_timeout ("timeout"); the body of anything but a
// playlist must also be complete within body_timeout after the head. A whole playlist must come
// within playlist_limit of the request, a whole key within key_limit ("playlist not received
// within {} s", "key ..."). With `cancel`, a fired token ends the wait with Cancelled. Blocks the
// calling thread.
Result<FetchedBody> fetch_url(const HttpClient& client, const Url& url, const std::optional<ByteRange>& range,
                              FetchKind kind, const HlsTiming& timing, const CancellationToken* cancel);

// The validators the server gives for the address now, from a HEAD request with the client's own
// settings and the timing's waits; a status of 400 to 599 is an error.
Result<Validators> fetch_validators(const HttpClient& client, const Url& url, const HlsTiming& timing,
                                    const CancellationToken* cancel);

// fetch_url of a segment's or a section's bytes, giving the body alone.
Result<std::string> fetch_bytes(const HttpClient& client, const Url& url, const std::optional<ByteRange>& range,
                                const HlsTiming& timing, const CancellationToken* cancel = nullptr);

struct CurlMultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};

// What every segment of both renditions of one job shares.
struct HlsShared {
  HlsShared(std::vector<HttpClient> clients, std::vector<std::string> labels, std::optional<std::uint64_t> speed_limit,
            std::uint32_t retries, HlsTiming timing = {});

  std::vector<HttpClient> clients;  // client 0 also serves keys and initialisation sections
  std::unique_ptr<std::atomic<std::uint64_t>[]> client_bytes;  // bytes received per client
  std::vector<std::string> labels;                              // per client: address text or "default"
  std::mutex keys_lock;  // held for one lookup or insertion, never across a fetch
  std::map<std::string, std::string> keys;  // key URL → key bytes, only keys of 16 bytes
  std::shared_ptr<Limiter> limiter;
  std::atomic<std::uint64_t> bytes_done{0};  // bytes stored in segment files this run
  std::atomic<std::uint64_t> parts_done{0};  // segments stored this run or found stored
  // The monthly allowance of each client's network, in client order (missing or null: no cap); a
  // segment's bytes are drawn from it as they arrive.
  std::vector<std::shared_ptr<ByteBudget>> budgets;
  std::atomic<bool> over_budget{false};  // an allowance is spent: the queue stops as a pause does
  std::uint32_t retries = 10;
  HlsTiming timing;
  // When set, told once per rendition of the first segment whose answer carried validators.
  std::function<void(const HlsSegment&, const Validators&)> on_validators;
  // The job's record: what stands at a name a file is made at afresh goes through it (fresh_file).
  OwnedFiles* files = nullptr;
  // The job's one multi handle: its connection cache keeps connections alive across segments.
  std::unique_ptr<CURLM, CurlMultiDeleter> multi;

  // (label, bytes) per client, in client order.
  std::vector<std::pair<std::string, std::uint64_t>> network_list() const;
};

// "{:06}.seg" of the position.
std::string segment_file_name(std::uint64_t position);

// Stores every segment not yet in the held `folder` (at most max(limit, 1) in flight; a retry moves
// to the next client), stopping at the first failure ("segment {} failed" over the last attempt's
// error) or with Cancelled when the token fires. Every file is made, renamed and read through the
// folder's descriptor, never following a link.
Status run_segment_queue(const std::vector<HlsSegment>& segments, const HeldFolder& folder, HlsShared& shared,
                         const CancellationToken& cancel, std::uint64_t limit);

// Makes the folder `folder_name` in the held work folder (or takes the one there, never a link),
// stores the segments there, then writes the file `output_name` of the work folder anew: each
// initialisation section (fetched on change, "init segment" on failure) followed by the segment
// files in order. Returns that file, open. A fired token ends the segments' and the sections'
// fetches alike with Cancelled.
Result<MadeHandle> download_rendition(const std::vector<HlsSegment>& segments, HlsShared& shared,
                                      const HeldFolder& work, const std::string& folder_name,
                                      const std::string& output_name, const CancellationToken& cancel,
                                      std::uint64_t connections);

}  // namespace kolv::core
