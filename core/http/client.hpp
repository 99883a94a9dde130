#pragma once
// The HTTP clients of one job, on libcurl: one per local address the job may use (or one unbound),
// each carrying the job's user agent, headers, redirect rule, connect time-out and proxy, and
// speaking only http and https. A client is a recipe for easy handles; the engine that drives the
// transfers owns the handles and the multi handle they run in.
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <curl/curl.h>

#include "common/error.hpp"
#include "core/http/response_head.hpp"
#include "core/job.hpp"

namespace kolv::core {

// Every wait of the HTTP engine, with the real values as defaults; tests shrink them.
struct HttpTiming {
  std::chrono::milliseconds chunk_timeout{30'000};   // longest wait for the next piece of a body
  std::chrono::milliseconds backoff_base{500};       // a range worker waits base * 2^min(a, 5) ...
  std::chrono::milliseconds backoff_cap{15'000};     // ... but never longer than this
  std::chrono::milliseconds progress_interval{500};  // progress tick; every second tick saves state
  std::chrono::milliseconds site_retry_step{3'000};  // video-site runs wait step * attempt
};

// Redirects a download's requests follow; the 16th fails the request.
inline constexpr long kDownloadMaxRedirects = 15;
// Redirects the program's own requests (tool installs, the update check) follow.
inline constexpr long kOwnMaxRedirects = 10;

// The user agent of the program's own requests: "KOLV/{version}", and " ({platform})" after it
// when a platform is given.
std::string own_user_agent(std::string_view platform = {});

// The settings every easy handle of ours starts with: `errbuf` for libcurl's detailed message, the
// address, no signals, http and https only (also on redirects), the user agent, and redirects
// followed up to `max_redirects`. Stops at the first option libcurl refuses and gives its code.
CURLcode set_common_options(CURL* handle, const char* url, char* errbuf, const char* user_agent,
                            long max_redirects);

// Header names compare without letter case; at most one value per name, the last one given wins.
using HeaderMap = std::vector<std::pair<std::string, std::string>>;

struct CurlEasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using CurlEasy = std::unique_ptr<CURL, CurlEasyDeleter>;

class HttpClient {
 public:
  // The local address this client binds to; none for the unbound client.
  const std::optional<std::string>& local_address() const { return local_address_; }

  // Also ties the client's sockets to this adapter (SO_BINDTODEVICE), so its traffic leaves
  // through it whatever the routes say; without the privilege for that the address alone binds.
  void set_interface(std::string name);

  // A fresh easy handle for `url` with every setting of this client applied. `url` must be an
  // absolute address (the parser's error otherwise) and is requested in its normal form, blanks
  // percent-encoded. `errbuf` (at least CURL_ERROR_SIZE bytes) receives libcurl's detailed message;
  // it must outlive the handle.
  Result<CurlEasy> make_handle(const std::string& url, char* errbuf,
                               long buffer_size = kDefaultBufferSize) const;

  // Applies this client's settings to a handle that is fresh or was reset with curl_easy_reset,
  // so a worker can keep one handle (and its receive buffer) across all of its requests.
  Status configure(CURL* handle, const std::string& url, char* errbuf,
                   long buffer_size = kDefaultBufferSize) const;

  // This client's header lines followed by `extra` (name, value), for a request that needs a header
  // of its own; a header of the same name in the client's list gives way. The list must outlive
  // every handle it is set on (CURLOPT_HTTPHEADER keeps a pointer).
  Result<std::shared_ptr<curl_slist>> header_list_with(
      const std::vector<std::pair<std::string, std::string>>& extra) const;

  // libcurl's receive buffer per transfer: large buffers mean fewer callbacks per GiB.
  static constexpr long kDefaultBufferSize = 512L * 1024L;

 private:
  friend Result<HttpClient> build_http_client(const EngineOptions&, const HeaderMap&,
                                              std::optional<std::string>);
  std::string user_agent_;
  std::shared_ptr<curl_slist> headers_;
  std::optional<std::string> local_address_;
  std::optional<std::string> proxy_;
  std::shared_ptr<const std::string> interface_;  // on the heap: handles keep its address across moves
  std::chrono::milliseconds connect_timeout_{20'000};
};

// Validates and collects the job's extra headers. Names must be HTTP tokens ("invalid header
// name: {}"), values free of control characters other than tab ("invalid header value for {}").
// A "Range" entry is dropped: the engine's own ranges must not be replaced.
Result<HeaderMap> build_header_map(const EngineOptions& options);

// One client with the options' user agent, the headers, redirects (at most 15), a 20 s connect
// time-out, the local address (none: the system chooses) and the proxy ("invalid proxy").
Result<HttpClient> build_http_client(const EngineOptions& options, const HeaderMap& headers,
                                     std::optional<std::string> local_address);

// One client per local address in order, or exactly one unbound client; the first error ends it.
Result<std::vector<HttpClient>> build_http_clients(const EngineOptions& options);

// (label, bytes) per counter: the text form of local address i, or "default" past the list.
std::vector<std::pair<std::string, std::uint64_t>> network_usage_list(
    const EngineOptions& options, const std::vector<std::uint64_t>& counters);

// The text form of an IP address ("10.0.0.7", compressed IPv6); the input unchanged when it is none.
std::string network_label(const std::string& address);

// "404 Not Found"; "599 <unknown status code>" for a code without a standard phrase.
std::string status_text(long code);

// libcurl's failure as an error value: the detailed message (a link in it without user info) when
// there is one, else the code's text.
Error curl_error(CURLcode code, const char* errbuf);

// A transfer's failure as an error value: curl_error, except that answers libcurl cannot read at
// all get a text that says what the server did ("server sent a header line too long to read",
// "server sent a NUL byte in a header").
Error transfer_error(CURLcode code, const char* errbuf);

// A failure that came of following redirects, not of reaching the server: a redirect loop, or a
// redirect to an address of another scheme than http or https, which libcurl refuses to follow
// ("redirect to a refused address: {}" with the Location). None for any other failure; `head` is
// what the transfer's header lines gave.
std::optional<Error> redirect_failure(CURLcode code, const char* errbuf, const ResponseHead& head);

// Whether a libcurl failure means the connection never stood (name resolution, refused or failed
// TCP connect, failed TLS set-up), as opposed to a failure after it existed.
bool is_connect_failure_code(CURLcode code);

// curl_global_init once per process; idempotent.
void ensure_curl_global();

}  // namespace kolv::core
