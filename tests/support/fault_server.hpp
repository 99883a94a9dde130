#pragma once
// A raw-socket HTTP/1.1 server on loopback for byte-exact misbehaviour: per-path routes that honour
// or ignore ranges, lie in Content-Range, cut or reset bodies, stall, pace, redirect, fail with a
// status, and a log of every request with the peer address and its Range header.
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kolv::test {

// The byte at `offset` of a generated body: a pattern whose every 4 KiB block differs, so a byte
// written at a wrong offset changes the file's hash.
std::uint8_t generated_byte(std::uint64_t offset);
std::string generated_body(std::uint64_t size);
// The other version of a generated file, as a route serves it once it was replaced: same size,
// every byte different.
std::string replaced_body(std::uint64_t size);

struct FaultRoute {
  // The resource: `body` when `generated_size` is absent, else `generated_byte` over that size.
  std::string body;
  std::optional<std::uint64_t> generated_size;
  std::function<std::string()> body_fn;  // when set, the body is made afresh for each request

  int status = 0;                 // non-zero: always answer this status with `body` as the text
  bool ranges = true;             // false: a Range header is ignored and the whole body comes with 200
  std::int64_t range_shift = 0;   // added to the start written in Content-Range (the bytes stay right)
  std::int64_t total_shift = 0;   // added to the total written in Content-Range
  std::int64_t length_shift = 0;  // added to the Content-Length of a 206 (the bytes stay right)
  bool send_length = true;        // false: no Content-Length, the end of the body closes the connection
  // When set, a request without Range gets 206 with these bytes (first, last) and their Content-Range.
  std::optional<std::pair<std::uint64_t, std::uint64_t>> unasked_range;
  // A 206 names this many bytes fewer at its end than it sends; the bytes it sends past the range it
  // names are not the file's.
  std::uint64_t range_overrun = 0;
  std::optional<std::uint64_t> cut_after;  // close after this many body bytes of each answer
  bool reset = false;                      // with cut_after: an RST instead of a clean close
  bool stall_after_headers = false;        // send the head, then nothing until the server stops
  bool silent = false;                     // read the request, then send nothing at all
  std::uint64_t pace = 0;                  // bytes per second per connection, 0 = as fast as possible
  // When set, the pace of the n-th accepted connection (from 0) of the whole server.
  std::function<std::uint64_t(std::size_t connection)> pace_for;
  std::optional<std::string> location;  // with status 3xx: the Location header
  std::optional<std::string> etag;
  std::optional<std::string> last_modified;
  std::optional<std::string> content_type;
  std::vector<std::pair<std::string, std::string>> headers;  // extra answer headers
  // A whole interim answer sent before the real one ("HTTP/1.1 103 Early Hints\r\n...\r\n\r\n").
  std::optional<std::string> interim;
  // When set, decides per request (the request's index on this route, from 0) to answer as `status`
  // would: lets a test fail the first K requests, then behave.
  std::function<int(std::size_t request)> status_for;
  // From this request of the route on (its index, from 0), the file is another version: the bytes
  // of replaced_body and `replaced_etag` as its ETag.
  std::optional<std::size_t> replaced_after;
  std::optional<std::string> replaced_etag;
  std::optional<std::string> replaced_last_modified;  // when set, the new version's Last-Modified
  // When set, the ETag of each answer (the request's index on this route, from 0), the bytes staying
  // the same: a server that names every answer anew.
  std::function<std::string(std::size_t request)> etag_for;
  // When set, a HEAD request gets this status, without the answer's validators (a server that
  // answers HEAD with 405 while its GETs carry them).
  std::optional<int> head_status;
  // An If-Range that does not match the current ETag (or Last-Modified) gets the whole file (200),
  // as the HTTP standard asks; false: the ranges are served regardless.
  bool honour_if_range = true;

  std::uint64_t size() const { return generated_size ? *generated_size : body.size(); }
};

// Route makers, so tests change only the fields that matter to them.
FaultRoute body_route(std::string body);
FaultRoute generated_route(std::uint64_t size);
FaultRoute status_route(int status, std::optional<std::string> location = std::nullopt);

struct LoggedRequest {
  std::string peer;  // the client's IP address
  std::string method;
  std::string target;
  std::optional<std::string> range;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::size_t connection = 0;                  // index of the accepted connection
};

class FaultServer {
 public:
  // Listens on `ip`, port chosen by the system.
  explicit FaultServer(const std::string& ip = "127.0.0.1");
  ~FaultServer();
  FaultServer(const FaultServer&) = delete;
  FaultServer& operator=(const FaultServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url(const std::string& path) const;

  void route(const std::string& path, FaultRoute r);
  // Stops listening after `k` more accepted connections: later connects are refused.
  void refuse_after(std::size_t k);
  std::vector<LoggedRequest> requests() const;
  std::vector<LoggedRequest> requests_for(const std::string& path) const;
  std::uint64_t body_bytes_sent() const { return sent_.load(); }
  // Body bytes that reached the client's side: sent, less what still waits in this server's
  // socket send queues (bytes the client's kernel has not acknowledged).
  std::uint64_t body_bytes_delivered() const;
  void stop();

 private:
  void accept_loop();
  void serve(int fd, std::string peer, std::size_t index);
  bool answer(int fd, const LoggedRequest& req, bool& keep_alive);

  std::string ip_;
  std::uint16_t port_ = 0;
  std::atomic<int> listen_fd_{-1};
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> sent_{0};
  std::atomic<std::size_t> accept_budget_{SIZE_MAX};
  mutable std::mutex m_;
  std::map<std::string, FaultRoute> routes_;
  std::map<std::string, std::size_t> route_hits_;
  std::vector<LoggedRequest> log_;
  std::vector<int> conns_;
  std::vector<std::thread> threads_;
  std::size_t accepted_ = 0;
  std::thread acceptor_;
};

}  // namespace kolv::test
