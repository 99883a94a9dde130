/*
 * Runs a small HTTP server on a local port that answers by route and can misbehave on request:
 * wrong ranges, changed files, slow, cut or silent replies. One thread accepts connections and
 * starts a thread for each, which reads request heads, logs them and answers until the connection
 * ends. The mutex guards the routes, the log and the connection and thread lists; waits are short
 * polls so that threads notice stopping. Bodies are either stored text or a repeating pattern
 * computed from the offset, so large files need no storage.
 */
#include "tests/support/fault_server.hpp"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include <fmt/core.h>

namespace kolv::test {

namespace {

using Clock = std::chrono::steady_clock;

std::string lower(std::string s) {
  // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
  // give.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

std::string trim(const std::string& s) {
  auto b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return {};
  auto e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Repeats until everything is handed to the kernel, since send may take only part or be
// interrupted. MSG_NOSIGNAL turns a closed peer into a false result instead of a SIGPIPE that
// would end the test process.
bool send_all(int fd, const char* p, std::size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += w;
    n -= static_cast<std::size_t>(w);
  }
  return true;
}

const char* reason(int code) {
  switch (code) {
    case 200:
      return "OK";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 307:
      return "Temporary Redirect";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 416:
      return "Range Not Satisfiable";
    case 500:
      return "Internal Server Error";
    case 503:
      return "Service Unavailable";
    default:
      return "Whatever";
  }
}

// Parses "bytes=A-B" / "bytes=A-"; false for anything else (then the whole body is sent).
bool parse_range(const std::string& v, std::uint64_t size, std::uint64_t& a, std::uint64_t& b) {
  std::string s = trim(v);
  if (s.rfind("bytes=", 0) != 0) return false;
  s = s.substr(6);
  auto dash = s.find('-');
  // A dash in first place is the suffix form, such as "bytes=-500", which is not supported here.
  if (dash == std::string::npos || dash == 0) return false;
  auto r1 = std::from_chars(s.data(), s.data() + dash, a);
  if (r1.ec != std::errc() || r1.ptr != s.data() + dash) return false;
  if (dash + 1 == s.size()) {
    b = size == 0 ? 0 : size - 1;
  } else {
    auto r2 = std::from_chars(s.data() + dash + 1, s.data() + s.size(), b);
    // Stopping short of the end rejects lists too: in "bytes=0-1,5-6" the number ends at the
    // comma.
    if (r2.ec != std::errc() || r2.ptr != s.data() + s.size()) return false;
    // An end past the file is pulled back: for 100 bytes, "bytes=90-500" gives 90 to 99.
    if (size > 0) b = std::min(b, size - 1);
  }
  return true;
}

}  // namespace

namespace {
// A prime period, so a byte written at any shifted offset below it differs from the right one.
constexpr std::uint64_t kPeriod = 1'048'573;

// The table is built once, on first use; initialization of a local static is thread-safe, so
// connection threads can share it without a lock.
const std::vector<std::uint8_t>& pattern() {
  static const std::vector<std::uint8_t> table = [] {
    std::vector<std::uint8_t> t(kPeriod);
    std::uint64_t x = 0x9E3779B97F4A7C15ull;
    for (auto& b : t) {
      x ^= x << 13;
      x ^= x >> 7;
      x ^= x << 17;
      b = static_cast<std::uint8_t>(x >> 24);
    }
    return t;
  }();
  return table;
}

void fill_generated(char* out, std::uint64_t offset, std::uint64_t n) {
  const auto& t = pattern();
  while (n > 0) {
    std::uint64_t at = offset % kPeriod;
    // Copies at most up to the end of the table, then goes on from its start. For offset 1048570
    // and 10 bytes, the first pass copies 3 and the second 7.
    std::uint64_t k = std::min(n, kPeriod - at);
    std::memcpy(out, t.data() + at, k);
    out += k;
    offset += k;
    n -= k;
  }
}
}  // namespace

std::uint8_t generated_byte(std::uint64_t offset) {
  return pattern()[offset % kPeriod];
}

std::string generated_body(std::uint64_t size) {
  std::string s(size, '\0');
  fill_generated(s.data(), 0, size);
  return s;
}

namespace {
// XOR with a nonzero constant changes every byte, so old and new content differ at each offset and
// a mixed download can't pass for either.
void flip(char* p, std::uint64_t n) {
  for (std::uint64_t i = 0; i < n; ++i) p[i] = static_cast<char>(p[i] ^ 0x5A);
}
}  // namespace

// Equals what a generated route sends once it counts as replaced, so tests can compare a download
// with it.
std::string replaced_body(std::uint64_t size) {
  std::string s = generated_body(size);
  flip(s.data(), size);
  return s;
}

FaultRoute body_route(std::string body) {
  FaultRoute r;
  r.body = std::move(body);
  return r;
}

FaultRoute generated_route(std::uint64_t size) {
  FaultRoute r;
  r.generated_size = size;
  return r;
}

FaultRoute status_route(int status, std::optional<std::string> location) {
  FaultRoute r;
  r.status = status;
  r.location = std::move(location);
  return r;
}

// The port stays 0 in the address, so the kernel picks a free one and getsockname reads it back.
// The listening socket is stored before the acceptor thread starts, because that thread reads it.
FaultServer::FaultServer(const std::string& ip) : ip_(ip) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) throw std::runtime_error("fault server: socket");
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  if (::inet_pton(AF_INET, ip.c_str(), &a.sin_addr) != 1) throw std::runtime_error("fault server: address");
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 256) != 0) {
    ::close(fd);
    throw std::runtime_error("fault server: bind/listen");
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  listen_fd_ = fd;
  acceptor_ = std::thread([this] { accept_loop(); });
}

FaultServer::~FaultServer() {
  stop();
}

std::string FaultServer::url(const std::string& path) const {
  return fmt::format("http://{}:{}{}", ip_, port_, path);
}

void FaultServer::route(const std::string& path, FaultRoute r) {
  std::lock_guard lock(m_);
  routes_[path] = std::move(r);
  // Setting a route again restarts its count, so rules that depend on the hit number begin anew.
  route_hits_[path] = 0;
}

// With 0 the listening socket closes at once and later connects are refused. Otherwise k more
// connections are accepted and the accept loop closes the socket after the last. Connections
// already open go on being served.
void FaultServer::refuse_after(std::size_t k) {
  std::lock_guard lock(m_);
  if (k == 0) {
    int fd = listen_fd_.exchange(-1);
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
    return;
  }
  accept_budget_ = k;
}

std::vector<LoggedRequest> FaultServer::requests() const {
  std::lock_guard lock(m_);
  return log_;
}

std::vector<LoggedRequest> FaultServer::requests_for(const std::string& path) const {
  std::vector<LoggedRequest> out;
  for (auto& r : requests()) {
    // The query is cut off, so "/a?x=1" counts as a request for "/a".
    if (r.target.substr(0, r.target.find('?')) == path) out.push_back(r);
  }
  return out;
}

// Takes the bytes still in the open sockets' send queues off the body bytes handed to the kernel,
// which leaves what the peers' side has acknowledged. The queues can also hold header bytes, which
// sent_ doesn't count, so the result is held at 0 instead of wrapping around.
std::uint64_t FaultServer::body_bytes_delivered() const {
  std::lock_guard lock(m_);
  std::uint64_t queued = 0;
  for (int c : conns_) {
    int n = 0;
    if (::ioctl(c, SIOCOUTQ, &n) == 0 && n > 0) queued += static_cast<std::uint64_t>(n);
  }
  std::uint64_t sent = sent_.load();
  return sent > queued ? sent - queued : 0;
}

void FaultServer::stop() {
  if (stopping_.exchange(true)) return;
  // The acceptor has to end first; after that nothing adds to the connection or thread lists.
  if (acceptor_.joinable()) acceptor_.join();
  int fd = listen_fd_.exchange(-1);
  if (fd >= 0) ::close(fd);
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(m_);
    // Wakes threads blocked in a send or recv. They are joined outside the lock, because each one
    // takes the mutex to remove its connection before it ends.
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    threads.swap(threads_);
  }
  for (auto& t : threads) t.join();
}

void FaultServer::accept_loop() {
  while (!stopping_) {
    int lfd = listen_fd_.load();
    // After a refusal the loop idles here until the server stops.
    if (lfd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
      continue;
    }
    pollfd p{lfd, POLLIN, 0};
    if (::poll(&p, 1, 50) <= 0) continue;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int c = ::accept4(lfd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (c < 0) continue;
    int one = 1;
    ::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    char buf[INET_ADDRSTRLEN] = {};
    ::inet_ntop(AF_INET, &peer.sin_addr, buf, sizeof buf);
    std::lock_guard lock(m_);
    std::size_t index = accepted_++;
    conns_.push_back(c);
    threads_.emplace_back([this, c, ip = std::string(buf), index] { serve(c, ip, index); });
    // SIZE_MAX means no limit. With a budget of 2, the second connection brings it to 0 and closes
    // the listening socket.
    if (accept_budget_ != SIZE_MAX && --accept_budget_ == 0) {
      int fd = listen_fd_.exchange(-1);
      if (fd >= 0) {
        ::shutdown(fd, SHUT_RDWR);
        ::close(fd);
      }
    }
  }
}

// Handles one connection from its first request to its close. Bytes that arrive after a request
// head stay in the buffer and are read as the next request, so pipelined requests work, while
// request bodies are not expected.
void FaultServer::serve(int fd, std::string peer, std::size_t index) {
  std::string buf;
  char tmp[8192];
  bool keep = true;
  while (keep && !stopping_) {
    std::size_t end;
    while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
      pollfd p{fd, POLLIN, 0};
      int pr = ::poll(&p, 1, 50);
      if (stopping_) goto done;
      if (pr <= 0) continue;
      ssize_t n = ::recv(fd, tmp, sizeof tmp, 0);
      if (n <= 0) goto done;
      buf.append(tmp, static_cast<std::size_t>(n));
    }
    {
      std::string head = buf.substr(0, end);
      buf.erase(0, end + 4);
      LoggedRequest req;
      req.peer = peer;
      req.connection = index;
      std::size_t pos = head.find("\r\n");
      std::string line = head.substr(0, pos);
      auto sp1 = line.find(' ');
      auto sp2 = line.find(' ', sp1 + 1);
      req.method = line.substr(0, sp1);
      req.target = line.substr(sp1 + 1, sp2 - sp1 - 1);
      while (pos != std::string::npos) {
        std::size_t next = head.find("\r\n", pos + 2);
        std::string h = head.substr(pos + 2, next == std::string::npos ? std::string::npos : next - pos - 2);
        pos = next;
        auto colon = h.find(':');
        if (colon == std::string::npos) continue;
        // Names are stored in lower case, so lookups don't depend on the client's spelling; of
        // repeated headers the last one wins.
        req.headers[lower(h.substr(0, colon))] = trim(h.substr(colon + 1));
      }
      if (auto it = req.headers.find("range"); it != req.headers.end()) req.range = it->second;
      if (auto it = req.headers.find("connection"); it != req.headers.end() && lower(it->second) == "close")
        keep = false;
      {
        std::lock_guard lock(m_);
        // Logged before the answer goes out, so a client that has its reply can already find the
        // request in the log.
        log_.push_back(req);
      }
      bool keep_alive = keep;
      if (!answer(fd, req, keep_alive)) break;
      keep = keep_alive;
    }
  }
done : {
  // The descriptor leaves the list before it is closed. Otherwise stop() or the queue count could
  // act on a number that the system has already given to another socket.
  std::lock_guard lock(m_);
  conns_.erase(std::remove(conns_.begin(), conns_.end(), fd), conns_.end());
}
  ::close(fd);
}

// Sends one reply and returns false when the connection must end at once. On true, keep_alive
// tells whether another request may follow, and the caller takes it over.
bool FaultServer::answer(int fd, const LoggedRequest& req, bool& keep_alive) {
  FaultRoute r;
  std::size_t hit = 0;
  bool req_range_ignored = false;
  std::string path = req.target.substr(0, req.target.find('?'));
  {
    std::lock_guard lock(m_);
    auto it = routes_.find(path);
    if (it == routes_.end()) {
      r.status = 404;
      r.body = "not found";
    } else {
      // Works on a copy, so the slow sending runs without the lock and the changes below don't
      // reach the stored route.
      r = it->second;
      // Counts the requests before this one: the first sees 0, and with replaced_after at 2 the
      // third is the first to get the new file.
      hit = route_hits_[path]++;
    }
  }
  if (r.silent) {
    char tmp[256];
    // Never answers, but keeps reading so that the client's close is noticed.
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(fd, tmp, sizeof tmp, 0) <= 0) break;
    }
    return false;
  }
  if (r.body_fn) r.body = r.body_fn();
  bool replaced = r.replaced_after && hit >= *r.replaced_after;
  if (replaced) r.etag = r.replaced_etag;
  if (replaced && r.replaced_last_modified) r.last_modified = r.replaced_last_modified;
  // Comes after the replacement rules, so a tag computed per request overrides them.
  if (r.etag_for) r.etag = r.etag_for(hit);
  int status = r.status_for ? r.status_for(hit) : r.status;
  if (req.method == "HEAD" && r.head_status) {
    status = *r.head_status;
    r.body = reason(status);
    r.etag.reset();
    r.last_modified.reset();
  }
  if (r.honour_if_range && req.range) {
    // A validator that no longer matches: the whole current file, not a piece of it.
    if (auto it = req.headers.find("if-range"); it != req.headers.end() &&
                                                it->second != r.etag.value_or("") &&
                                                it->second != r.last_modified.value_or(""))
      req_range_ignored = true;
  }
  std::uint64_t size = r.size();
  std::uint64_t from = 0, to = size == 0 ? 0 : size - 1;
  std::string head;
  std::uint64_t count = size;
  std::uint64_t named_end = UINT64_MAX;  // the end (exclusive) of the range a 206 names
  // Status 0 leaves the code to be worked out from the range. A fixed status sends the stored body
  // alone, even when a generated size is set.
  if (status != 0) {
    count = r.body.size();
    from = 0;
    r.generated_size.reset();
  } else if (r.ranges && !req_range_ignored && req.range && parse_range(*req.range, size, from, to)) {
    if (from >= size) {
      status = 416;
      count = 0;
      r.headers.emplace_back("Content-Range", fmt::format("bytes */{}", size));
    } else {
      status = 206;
      count = to - from + 1;
      // For bytes 100 to 199 with an overrun of 10, named_end is 190: the header says 100-189
      // while 100 bytes are sent. The minimum keeps at least one byte named.
      named_end = to + 1 - std::min(r.range_overrun, to - from);
      r.headers.emplace_back("Content-Range",
                             fmt::format("bytes {}-{}/{}", static_cast<std::int64_t>(from) + r.range_shift,
                                         named_end - 1, static_cast<std::int64_t>(size) + r.total_shift));
    }
  } else if (r.unasked_range && !req.range) {
    from = r.unasked_range->first;
    to = r.unasked_range->second;
    status = 206;
    count = to - from + 1;
    r.headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", from, to, size));
  } else {
    status = 200;
  }
  head = r.interim.value_or("") + fmt::format("HTTP/1.1 {} {}\r\n", status, reason(status));
  if (r.location) head += fmt::format("Location: {}\r\n", *r.location);
  if (r.etag) head += fmt::format("ETag: {}\r\n", *r.etag);
  if (r.last_modified) head += fmt::format("Last-Modified: {}\r\n", *r.last_modified);
  if (r.content_type) head += fmt::format("Content-Type: {}\r\n", *r.content_type);
  if (r.ranges && status != 0) head += "Accept-Ranges: bytes\r\n";
  for (auto& [k, v] : r.headers) head += fmt::format("{}: {}\r\n", k, v);
  if (r.send_length) {
    // Only the announced length of a partial reply is shifted; the number of bytes sent stays the
    // same.
    std::int64_t announced = static_cast<std::int64_t>(count) + (status == 206 ? r.length_shift : 0);
    head += fmt::format("Content-Length: {}\r\n", announced);
  } else {
    // Without a length the client knows the end of the body only by the close of the connection.
    keep_alive = false;
  }
  if (!keep_alive) head += "Connection: close\r\n";
  head += "\r\n";
  if (!send_all(fd, head.data(), head.size())) return false;
  // A HEAD reply has the headers, including the length, but no body may follow or it would be read
  // as the next reply.
  if (req.method == "HEAD") return true;

  if (r.stall_after_headers) {
    char tmp[256];
    while (!stopping_) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0 && ::recv(fd, tmp, sizeof tmp, 0) <= 0) break;
    }
    return false;
  }

  std::uint64_t pace = r.pace_for ? r.pace_for(req.connection) : r.pace;
  std::uint64_t limit = r.cut_after ? std::min(count, *r.cut_after) : count;
  std::vector<char> chunk(256 * 1024);
  std::uint64_t done = 0;
  auto start = Clock::now();
  while (done < limit && !stopping_) {
    std::uint64_t n = std::min<std::uint64_t>(limit - done, chunk.size());
    if (pace > 0) {
      // Pieces hold a fiftieth of a second's worth, at least 1 byte: at 100000 bytes per second
      // that is 2000. Each is due at a time counted from the start, so after 50000 bytes the next
      // waits for 500 ms, and a late piece doesn't slow the rest.
      n = std::min<std::uint64_t>(n, std::max<std::uint64_t>(pace / 50, 1));
      auto due =
          start + std::chrono::nanoseconds(static_cast<std::int64_t>(done * 1e9 / static_cast<double>(pace)));
      std::this_thread::sleep_until(due);
    }
    if (r.generated_size) {
      fill_generated(chunk.data(), from + done, n);
      // Only generated bodies change their bytes when replaced; a stored body changes its
      // validators alone.
      if (replaced) flip(chunk.data(), n);
    } else {
      std::memcpy(chunk.data(), r.body.data() + from + done, n);
    }
    // Past the range the answer names, bytes that are not the file's.
    for (std::uint64_t at = std::max(from + done, named_end); at < from + done + n; ++at) {
      chunk[at - from - done] = static_cast<char>(~chunk[at - from - done]);
    }
    if (!send_all(fd, chunk.data(), n)) return false;
    done += n;
    sent_ += n;
  }
  if (limit < count) {
    // A zero linger time makes the close that follows send a reset instead of a normal end, so the
    // client sees an error and not just a short body.
    if (r.reset) {
      linger l{1, 0};
      ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    }
    return false;
  }
  return keep_alive;
}

}  // namespace kolv::test
