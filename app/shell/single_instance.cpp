#include "app/shell/single_instance.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "common/files.hpp"
#include "common/paths.hpp"

namespace kolv::app {

namespace fs = std::filesystem;

namespace {

// The whole time one peer may take to hand its message over.
constexpr int kPeerTimeoutMs = 2000;
// Peers served at once; a further one waits for a slot (at most kPeerTimeoutMs).
constexpr int kMaxPeers = 16;
constexpr const char* kSocketName = "instance.sock";

Result<sockaddr_un> socket_address(const fs::path& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  const std::string p = path.string();
  if (p.size() >= sizeof(addr.sun_path)) return fail(fmt::format("socket path too long: {}", p));
  std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
  return addr;
}

void set_timeouts(int fd) {
  timeval tv{kPeerTimeoutMs / 1000, (kPeerTimeoutMs % 1000) * 1000};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

bool write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Whether an instance accepts connections on the socket at `path` (one that ended leaves a file
// nobody listens on).
bool someone_listens(const fs::path& path) {
  auto addr = socket_address(path);
  if (!addr) return false;
  UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (probe.get() < 0) return false;
  set_timeouts(probe.get());
  if (::connect(probe.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) return true;
  // A full backlog makes the connect wait and time out: someone listens, busy with other launches.
  return errno == EAGAIN || errno == EINTR;
}

}  // namespace

fs::path instance_dir() { return temp_dir() / fmt::format("kolv-{}", ::geteuid()); }

Result<fs::path> prepare_instance_dir() {
  const fs::path shared = instance_dir();
  auto local = local_app_dir();
  const std::optional<fs::path> own = local ? std::optional(*local / "instance") : std::nullopt;
  // An instance that had to move into its own folder stays there for its life; the shared name may
  // be free again meanwhile, and a launch that took it would start a second instance.
  if (own && someone_listens(*own / kSocketName)) return *own;
  auto made = ensure_private_dir(shared);
  if (made) return shared;
  // Another user may have taken the name in a shared temporary folder first; a folder inside the
  // user's own application data cannot be taken that way.
  if (!own) return fail(std::move(made.error()));
  if (auto own_made = ensure_private_dir(*own); !own_made) return fail(std::move(made.error()));
  return *own;
}

std::string encode_second_launch(const SecondLaunch& launch) {
  std::string out = launch.cwd;
  out.push_back('\0');
  for (const auto& a : launch.args) {
    out += a;
    out.push_back('\0');
  }
  return out;
}

Result<SecondLaunch> decode_second_launch(std::string_view bytes) {
  if (bytes.empty() || bytes.back() != '\0') return fail("truncated launch message");
  SecondLaunch launch;
  bool first = true;
  while (!bytes.empty()) {
    size_t end = bytes.find('\0');
    std::string field(bytes.substr(0, end));
    bytes.remove_prefix(end + 1);
    if (first) {
      launch.cwd = std::move(field);
      first = false;
    } else {
      launch.args.push_back(std::move(field));
    }
  }
  return launch;
}

Result<std::unique_ptr<SingleInstance>> SingleInstance::claim(const fs::path& dir, const SecondLaunch& launch) {
  if (auto s = ensure_private_dir(dir); !s) return fail(std::move(s.error()).context("could not prepare the instance folder"));
  const fs::path sock_path = dir / kSocketName;
  auto addr = socket_address(sock_path);
  if (!addr) return fail(addr.error());

  // Two launches at the same moment must not both decide to be the first one.
  UniqueFd lock(::open((dir / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (lock.get() < 0) return fail(last_os_error().context("could not open the instance lock"));
  while (::flock(lock.get(), LOCK_EX) != 0) {
    if (errno != EINTR) return fail(last_os_error().context("could not take the instance lock"));
  }

  {
    UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (client.get() < 0) return fail(last_os_error());
    set_timeouts(client.get());
    if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) == 0) {
      // Someone listens: hand over and wait for the receipt, so the message is not cut off early.
      if (write_all(client.get(), encode_second_launch(launch))) {
        ::shutdown(client.get(), SHUT_WR);
        char ack = 0;
        (void)!::recv(client.get(), &ack, 1, 0);
      }
      return std::unique_ptr<SingleInstance>();
    }
  }

  // Nobody listens: a socket file left by a crashed instance is stale.
  ::unlink(sock_path.c_str());
  UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (server.get() < 0) return fail(last_os_error());
  if (::bind(server.get(), reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0)
    return fail(last_os_error().context("could not bind the instance socket"));
  ::chmod(sock_path.c_str(), 0600);
  if (::listen(server.get(), 16) != 0)
    return fail(last_os_error().context("could not listen on the instance socket"));
  return std::unique_ptr<SingleInstance>(new SingleInstance(server.release(), sock_path));
}

SingleInstance::~SingleInstance() {
  stopping_ = true;
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
  if (thread_.joinable()) thread_.join();
  {
    // Every peer ends within its deadline.
    std::unique_lock lock(peers_mutex_);
    peers_cv_.wait(lock, [this] { return peers_ == 0; });
  }
  if (fd_ >= 0) ::close(fd_);
}

void SingleInstance::start(std::function<void(SecondLaunch)> on_launch) {
  on_launch_ = std::move(on_launch);
  thread_ = std::thread([this] { accept_loop(); });
}

void SingleInstance::accept_loop() {
  while (!stopping_) {
    pollfd p{fd_, POLLIN, 0};
    int r = ::poll(&p, 1, 200);
    if (r < 0 && errno != EINTR) return;
    if (r <= 0) continue;
    {
      std::unique_lock lock(peers_mutex_);
      peers_cv_.wait(lock, [this] { return peers_ < kMaxPeers; });
    }
    int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    // Each peer on a thread of its own: a slow one never holds up the next launch.
    {
      std::lock_guard lock(peers_mutex_);
      ++peers_;
    }
    auto peer = [this, client] {
      try {
        serve(client);
      } catch (...) {
        // A failing handler must not end the listener.
      }
      ::close(client);
      std::lock_guard lock(peers_mutex_);
      --peers_;
      peers_cv_.notify_all();
    };
    try {
      std::thread(std::move(peer)).detach();
    } catch (const std::system_error&) {
      ::close(client);
      std::lock_guard lock(peers_mutex_);
      --peers_;
    }
  }
}

void SingleInstance::serve(int client) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(client, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) return;
  set_timeouts(client);
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kPeerTimeoutMs);
  std::string data;
  char buf[8192];
  for (;;) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    if (left <= 0) return;  // too slow: nothing is handed on
    pollfd p{client, POLLIN, 0};
    const int ready = ::poll(&p, 1, static_cast<int>(left));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return;
    ssize_t n = ::recv(client, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;  // broken: nothing is handed on
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxForwardBytes) return;
  }
  auto launch = decode_second_launch(data);
  if (!launch) return;
  (void)!::send(client, "1", 1, MSG_NOSIGNAL);
  if (on_launch_) on_launch_(std::move(*launch));
}

}  // namespace kolv::app
