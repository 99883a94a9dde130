/*
 * Builds errors whose messages gather at the front as callers add context, and renders them, or a
 * system error number, as text.
 */
#include "common/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace kolv {

Error::Error(std::string message, ErrorKind kind) : chain_{std::move(message)}, kind_(kind) {}

Error& Error::context(std::string outer) & {
  chain_.insert(chain_.begin(), std::move(outer));
  return *this;
}

Error&& Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

std::string chain_text(const Error& e) {
  std::string out;
  for (const auto& m : e.chain()) {
    // Tests the text so far, not the position: an empty outermost message leaves no leading ": ".
    if (!out.empty()) out += ": ";
    out += m;
  }
  return out;
}

// A default-constructed Error has an empty chain, on which front() would be undefined.
std::string outer_text(const Error& e) { return e.chain().empty() ? std::string() : e.chain().front(); }

std::string os_error_text(int errnum) {
  char buf[256];
  // GNU strerror_r may return a static string rather than filling buf.
  const char* text = strerror_r(errnum, buf, sizeof buf);
  return fmt::format("{} (os error {})", text, errnum);
}

Error os_error(int errnum) { return Error(os_error_text(errnum)); }

// Call it before any cleanup, such as close(), that may overwrite errno.
Error last_os_error() { return os_error(errno); }

}  // namespace kolv
