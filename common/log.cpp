#include "common/log.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <mutex>
#include <string>

#include <fmt/format.h>

namespace kolv {

void write_log(const std::filesystem::path& folder, std::string_view message) {
  try {
    // Lines from several threads must not interleave inside one line.
    static std::mutex m;
    std::lock_guard lock(m);
    const auto log = folder / "kolv.log";
    struct stat st {};
    if (::stat(log.c_str(), &st) == 0 && st.st_size > 1'000'000) {
      ::rename(log.c_str(), (folder / "kolv.old.log").c_str());
    }
    int fd = ::open(log.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) return;
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                    std::chrono::system_clock::now().time_since_epoch())
                    .count();
    if (secs < 0) secs = 0;
    std::string line = fmt::format("{} {}\n", secs, message);
    // One write keeps the line whole against other processes appending too.
    ssize_t n = ::write(fd, line.data(), line.size());
    (void)n;
    ::close(fd);
  } catch (...) {
    // Logging never fails an operation.
  }
}

}  // namespace kolv
