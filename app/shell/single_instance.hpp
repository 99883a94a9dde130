#pragma once
// One running instance per user. The first process listens on a Unix socket in a private runtime
// folder; a later launch hands it its argument list and working folder and ends. This runs before
// any window toolkit starts, so a second launch needs no display.
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/error.hpp"

namespace kolv::app {

// What a second launch hands over.
struct SecondLaunch {
  std::vector<std::string> args;  // program path first
  std::string cwd;
};

// Forwarded messages larger than this are dropped unread.
inline constexpr std::size_t kMaxForwardBytes = 1 << 20;

// The private folder that holds the socket: under the runtime folder, named with the user id.
std::filesystem::path instance_dir();
// Makes the socket's folder: instance_dir() when it is (or can be made) the user's own private
// folder, else "instance" in the local application-data folder (another local user may have taken
// the name in a shared temporary folder). An instance listening in the latter keeps it chosen.
// Fails only when neither can be made private.
[[nodiscard]] Result<std::filesystem::path> prepare_instance_dir();

// Message bytes: the working folder, then each argument, each ended by a NUL byte.
std::string encode_second_launch(const SecondLaunch& launch);
[[nodiscard]] Result<SecondLaunch> decode_second_launch(std::string_view bytes);

class SingleInstance {
 public:
  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // Claims the instance socket in `dir` (created 0700 when missing). When another instance is
  // listening there, hands it `launch` and answers nullptr: the caller then ends. Otherwise answers
  // the guard of the first instance, not yet accepting.
  [[nodiscard]] static Result<std::unique_ptr<SingleInstance>> claim(const std::filesystem::path& dir,
                                                       const SecondLaunch& launch);

  // Starts accepting on a thread of its own. Only peers of this user are heard, each on a thread of
  // its own with one deadline for its whole message; each accepted launch is handed to `on_launch`
  // on that thread (the caller moves it to its main thread).
  void start(std::function<void(SecondLaunch)> on_launch);

  const std::filesystem::path& socket_path() const { return socket_path_; }

 private:
  SingleInstance(int fd, std::filesystem::path socket_path) : fd_(fd), socket_path_(std::move(socket_path)) {}
  void accept_loop();
  void serve(int client);

  int fd_ = -1;
  std::filesystem::path socket_path_;
  std::function<void(SecondLaunch)> on_launch_;
  std::thread thread_;
  std::atomic<bool> stopping_{false};
  std::mutex peers_mutex_;
  std::condition_variable peers_cv_;
  int peers_ = 0;  // peers being served
};

}  // namespace kolv::app
