// One instance per user: a real second kolv-app process hands its arguments over (needing no
// display) and ends; peers of another user and oversized messages are not heard.
#include "app/shell/single_instance.hpp"

#include <gtest/gtest.h>

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fstream>

#include "app/shell/external.hpp"
#include "tests/app/shell_fixture.hpp"
#include "tests/support/wait.hpp"

namespace kolv::test {
namespace {

// Collects what the first instance hears.
class Heard {
 public:
  void add(app::SecondLaunch l) {
    std::lock_guard lock(m_);
    launches_.push_back(std::move(l));
    cv_.notify_all();
  }
  std::optional<app::SecondLaunch> next() {
    std::unique_lock lock(m_);
    if (!cv_.wait_for(lock, 20s, [&] { return !launches_.empty(); })) return std::nullopt;
    auto l = std::move(launches_.front());
    launches_.pop_front();
    return l;
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  std::deque<app::SecondLaunch> launches_;
};

// Runs the real program as a second launch, in `cwd`, without a display; its exit status.
int run_second_launch(const std::vector<std::string>& extra, const fs::path& cwd) {
  pid_t pid = ::fork();
  if (pid == 0) {
    ::unsetenv("DISPLAY");
    ::unsetenv("WAYLAND_DISPLAY");
    if (::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<std::string> args{KOLV_APP_PATH};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Sends raw bytes to the socket as this process; for the peer and size checks. False when the
// connection could not be made at all.
bool send_raw(const fs::path& socket_path, const std::string& bytes) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strcpy(addr.sun_path, socket_path.c_str());
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  if (connected) {
    size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::shutdown(fd, SHUT_WR);
    char c;
    (void)!::recv(fd, &c, 1, 0);
  }
  ::close(fd);
  return connected;
}

class SingleInstanceTest : public ShellTest {};

TEST_F(SingleInstanceTest, ASecondProcessHandsItsArgumentsToTheFirst) {
  auto first = app::SingleInstance::claim(app::instance_dir(), {{"kolv-app"}, "/"});
  ASSERT_TRUE(first.has_value()) << chain_text(first.error());
  ASSERT_TRUE(*first);
  Heard heard;
  (*first)->start([&](app::SecondLaunch l) { heard.add(std::move(l)); });

  open();
  auto s = app_->manager()->settings_snapshot();
  s.browser_confirm = true;
  s.torrent_dht = false;  // the real program reads this file too
  ASSERT_TRUE(app_->manager()->save_settings(s).has_value());

  TempDir cwd("kolv-cwd");
  ASSERT_EQ(run_second_launch({"--kolv-open", "magnet:?xt=urn:btih:0123&dn=a b"}, cwd.path()), 0);
  auto launch = heard.next();
  ASSERT_TRUE(launch.has_value());
  EXPECT_EQ(launch->args, (std::vector<std::string>{KOLV_APP_PATH, "--kolv-open", "magnet:?xt=urn:btih:0123&dn=a b"}));
  EXPECT_EQ(fs::path(launch->cwd), fs::canonical(cwd.path()));
  app::handle_second_instance(*app_, launch->args, launch->cwd);

  fs::create_directories(app_dir() / "inbox");
  std::ofstream(app_dir() / "inbox" / "77-1.json") << R"({"url":"https://127.0.0.1/from-browser","source":"browser"})";
  ASSERT_EQ(run_second_launch({"--kolv-inbox", (app_dir() / "inbox" / "77-1.json").string()}, cwd.path()), 0);
  launch = heard.next();
  ASSERT_TRUE(launch.has_value());
  app::handle_second_instance(*app_, launch->args, launch->cwd);
  EXPECT_FALSE(fs::exists(app_dir() / "inbox" / "77-1.json"));

  std::lock_guard lock(app_->pending.lock);
  ASSERT_EQ(app_->pending.list.size(), 2u);
  EXPECT_EQ(app_->pending.list[0].url, "magnet:?xt=urn:btih:0123&dn=a b");
  EXPECT_EQ(app_->pending.list[0].source, "torrent");
  EXPECT_EQ(app_->pending.list[1].url, "https://127.0.0.1/from-browser");
  EXPECT_EQ(frontend_.count("external-add"), 2u);
}

TEST_F(SingleInstanceTest, OnlyPeersOfThisUserAndMessagesWithinTheCapAreHeard) {
  // Under /tmp, so that another user can reach the socket file at all.
  const fs::path dir = fs::path("/tmp") / ("kolv-instance-test-" + std::to_string(::getpid()));
  struct Cleanup {
    fs::path p;
    ~Cleanup() { fs::remove_all(p); }
  } cleanup{dir};
  auto first = app::SingleInstance::claim(dir, {{"kolv-app"}, "/"});
  ASSERT_TRUE(first.has_value() && *first);
  Heard heard;
  (*first)->start([&](app::SecondLaunch l) { heard.add(std::move(l)); });
  const fs::path sock = (*first)->socket_path();

  // Another user: open the folder for the attempt, as a careless setup would.
  ::chmod(sock.parent_path().c_str(), 0755);
  ::chmod(sock.c_str(), 0777);
  pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const bool connected =
        send_raw(sock, app::encode_second_launch({{"kolv-app", "--kolv-open", "magnet:?from-other-user"}, "/"}));
    ::_exit(connected ? 0 : 3);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other user could not connect: " << status;

  send_raw(sock, std::string(app::kMaxForwardBytes + 10, 'x'));
  send_raw(sock, "not terminated");
  send_raw(sock, app::encode_second_launch({{"kolv-app", "--kolv-open", "magnet:?mine"}, "/home"}));

  auto launch = heard.next();
  ASSERT_TRUE(launch.has_value());
  EXPECT_EQ(launch->args, (std::vector<std::string>{"kolv-app", "--kolv-open", "magnet:?mine"}));
  EXPECT_EQ(launch->cwd, "/home");
}

TEST_F(SingleInstanceTest, AStaleSocketDoesNotBlockTheNextStart) {
  TempDir dir("kolv-instance");
  {
    auto first = app::SingleInstance::claim(dir.path(), {{"kolv-app"}, "/"});
    ASSERT_TRUE(first.has_value() && *first);
  }  // gone without removing its socket file, like a crashed instance
  ASSERT_TRUE(fs::exists(dir.path() / "instance.sock"));
  auto again = app::SingleInstance::claim(dir.path(), {{"kolv-app"}, "/"});
  ASSERT_TRUE(again.has_value());
  EXPECT_TRUE(*again);
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A peer that dribbles its message never holds up the next launch, and is cut off at its deadline
// however steadily it sends.
TEST_F(SingleInstanceTest, ASlowPeerDoesNotHoldUpTheNext) {
  TempDir dir("kolv-instance");
  auto first = app::SingleInstance::claim(dir.path(), {{"kolv-app"}, "/"});
  ASSERT_TRUE(first.has_value() && *first);
  Heard heard;
  (*first)->start([&](app::SecondLaunch l) { heard.add(std::move(l)); });
  const fs::path sock = (*first)->socket_path();

  std::atomic<bool> started{false}, cut_off{false}, done{false};
  std::thread slow([&] {
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::strcpy(addr.sun_path, sock.c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      // One byte every 300 ms for 12 s: each read on the other side gets something in time.
      for (int i = 0; i < 40 && !cut_off; ++i) {
        if (::send(fd, "a", 1, MSG_NOSIGNAL) != 1) cut_off = true;
        started = true;
        pollfd p{fd, POLLIN, 0};
        char c;
        if (::poll(&p, 1, 300) > 0 && ::recv(fd, &c, 1, 0) <= 0) cut_off = true;
      }
    }
    ::close(fd);
    done = true;
  });
  ASSERT_TRUE(eventually([&] { return started.load(); }));
  ASSERT_TRUE(send_raw(sock, app::encode_second_launch({{"kolv-app", "--kolv-open", "magnet:?next"}, "/"})));
  auto launch = heard.next();
  const bool slow_still_sending = !done;
  ASSERT_TRUE(launch.has_value());
  EXPECT_EQ(launch->args, (std::vector<std::string>{"kolv-app", "--kolv-open", "magnet:?next"}));
  EXPECT_TRUE(slow_still_sending) << "the launch waited for the slow peer";
  slow.join();
  EXPECT_TRUE(cut_off) << "the slow peer was heard for as long as it kept sending";
}

// Another local user who takes the instance folder's name in the shared temporary folder does not
// keep the program from starting: the folder moves into the user's own application data.
TEST_F(SingleInstanceTest, AForeignInstanceFolderFallsBackToAPrivateOne) {
  TempDir runtime("kolv-runtime");
  const char* old_runtime = std::getenv("XDG_RUNTIME_DIR");
  const std::string saved = old_runtime ? old_runtime : "";
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  const fs::path taken = app::instance_dir();
  fs::create_directory(taken);
  ASSERT_EQ(::chown(taken.c_str(), 65534, 65534), 0);

  auto dir = app::prepare_instance_dir();
  ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  ASSERT_TRUE(dir.has_value()) << chain_text(dir.error());
  EXPECT_EQ(*dir, *local_app_dir() / "instance");
  struct stat st {};
  ASSERT_EQ(::stat(dir->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, ::geteuid());
  auto first = app::SingleInstance::claim(*dir, {{"kolv-app"}, "/"});
  ASSERT_TRUE(first.has_value() && *first);

  // The other user frees the name again: while the first instance runs in the private folder, a
  // later launch still finds it there instead of starting a second instance in the freed name.
  ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
  ASSERT_EQ(::chown(taken.c_str(), ::geteuid(), ::getegid()), 0);
  auto again = app::prepare_instance_dir();
  ASSERT_TRUE(again.has_value());
  EXPECT_EQ(*again, *dir);
  auto second = app::SingleInstance::claim(*again, {{"kolv-app", "--second"}, "/"});
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second) << "a second instance started beside the running one";

  // Once that instance has ended, the folder in the runtime folder is used again.
  first->reset();
  auto later = app::prepare_instance_dir();
  ::setenv("XDG_RUNTIME_DIR", saved.c_str(), 1);
  ASSERT_TRUE(later.has_value());
  EXPECT_EQ(*later, taken);
}

TEST(SecondLaunchMessage, KeepsEveryByteOfEveryArgument) {
  const app::SecondLaunch launch{{"kolv-app", "", "--kolv-open", std::string("a\xff\xfe b\n", 6)}, "/tmp/\xc3\xa9"};
  auto back = app::decode_second_launch(app::encode_second_launch(launch));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->args, launch.args);
  EXPECT_EQ(back->cwd, launch.cwd);
  EXPECT_FALSE(app::decode_second_launch("").has_value());
  EXPECT_FALSE(app::decode_second_launch(std::string("cwd\0arg", 7)).has_value());
}

}  // namespace
}  // namespace kolv::test
