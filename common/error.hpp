#pragma once
// Error values carried up the call chain: a chain of short messages, outermost first, plus a kind
// tag so callers can recognise an error by type (a cancelled job) without comparing texts.
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kolv {

enum class ErrorKind {
  Other,
  Cancelled,
  // A stored database the program cannot use; it was left as it was.
  DatabaseUnusable,
  // A folder a download recorded is not there (its drive is away); the download's record stays.
  FolderGone,
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Other);

  // Adds an outer layer of context; the kind tag is kept.
  Error& context(std::string outer) &;
  Error&& context(std::string outer) &&;

  const std::vector<std::string>& chain() const { return chain_; }
  ErrorKind kind() const { return kind_; }

 private:
  std::vector<std::string> chain_;  // outermost first
  ErrorKind kind_ = ErrorKind::Other;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(std::string message) { return std::unexpected(Error(std::move(message))); }
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// The messages joined by ": ", outermost first.
std::string chain_text(const Error& e);
// The outermost message only.
std::string outer_text(const Error& e);

// "strerror(errnum) (os error N)".
std::string os_error_text(int errnum);
Error os_error(int errnum);
// An error for the current errno.
Error last_os_error();

// Adds context to the error of a failed result; a success passes through unchanged.
template <class T>
[[nodiscard]] Result<T> with_context(Result<T> r, std::string outer) {
  if (!r) r.error().context(std::move(outer));
  return r;
}

}  // namespace kolv
