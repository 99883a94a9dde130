#include "native-host/framing.hpp"

#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <vector>

#include <fmt/format.h>

namespace kolv::host {

namespace {

enum class ReadEnd { Full, Eof, Error };

// Reads until `size` bytes are in or the input ends; `got` says how many came.
ReadEnd read_exact(int fd, char* buf, size_t size, size_t& got, int& err) {
  got = 0;
  while (got < size) {
    ssize_t n = ::read(fd, buf + got, size - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return ReadEnd::Error;
    }
    if (n == 0) return ReadEnd::Eof;
    got += static_cast<size_t>(n);
  }
  return ReadEnd::Full;
}

Status write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    ssize_t n = ::write(fd, data, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(last_os_error());
    }
    data += n;
    size -= static_cast<size_t>(n);
  }
  return {};
}

// nlohmann's messages start with "[json.exception.parse_error.101] "; the browser gets the rest, up
// to where the reader quotes the text it read last: that is the message's own text, up to 4 MiB of it,
// and a reply to the browser must stay far below its 1 MiB limit.
std::string reader_text(const std::exception& e) {
  std::string_view what = e.what();
  if (what.starts_with("[json.exception.")) {
    if (auto close = what.find("] "); close != std::string_view::npos) what.remove_prefix(close + 2);
  }
  what = what.substr(0, what.find("; last read: "));
  return std::string(what);
}

// nlohmann builds nested values without a depth limit; a hostile body of four million '[' must be
// refused before it is parsed. Counts the nesting outside strings and names the place it overflows.
Status check_depth(std::string_view body) {
  int depth = 0;
  bool in_string = false;
  bool escaped = false;
  size_t line = 1;
  size_t column = 0;
  for (char c : body) {
    ++column;
    if (c == '\n') {
      ++line;
      column = 0;
    }
    if (in_string) {
      if (escaped)
        escaped = false;
      else if (c == '\\')
        escaped = true;
      else if (c == '"')
        in_string = false;
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '[':
      case '{':
        if (++depth > kMaxNestingDepth)
          return fail(fmt::format("recursion limit exceeded at line {} column {}", line, column));
        break;
      case ']':
      case '}':
        if (depth > 0) --depth;
        break;
      default:
        break;
    }
  }
  return {};
}

}  // namespace

Result<json> parse_message(std::string_view body) {
  if (body.starts_with(kUtf8ByteOrderMark)) return fail("expected value at line 1 column 1");
  if (auto d = check_depth(body); !d) return fail(d.error());
  try {
    return json::parse(body.begin(), body.end());
  } catch (const std::exception& e) {
    return fail(reader_text(e));
  }
}

Incoming read_message(int fd) {
  unsigned char head[4];
  size_t got = 0;
  int err = 0;
  switch (read_exact(fd, reinterpret_cast<char*>(head), sizeof head, got, err)) {
    case ReadEnd::Eof:
      return EndOfInput{};
    case ReadEnd::Error:
      return InputFault{os_error_text(err)};
    case ReadEnd::Full:
      break;
  }
  const std::uint32_t length =
      static_cast<std::uint32_t>(head[0]) | static_cast<std::uint32_t>(head[1]) << 8 |
      static_cast<std::uint32_t>(head[2]) << 16 | static_cast<std::uint32_t>(head[3]) << 24;
  if (length == 0 || length > kMaxMessageBytes) return InputFault{"bad message length"};
  std::string body(length, '\0');
  switch (read_exact(fd, body.data(), body.size(), got, err)) {
    case ReadEnd::Eof:
      return InputFault{"failed to fill whole buffer"};
    case ReadEnd::Error:
      return InputFault{os_error_text(err)};
    case ReadEnd::Full:
      break;
  }
  auto parsed = parse_message(body);
  if (!parsed) return InputFault{outer_text(parsed.error())};
  return std::move(*parsed);
}

Status write_message(int fd, const json& value) {
  const std::string body = dump_json(value);
  const auto n = static_cast<std::uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  for (int shift = 0; shift < 32; shift += 8) frame.push_back(static_cast<char>((n >> shift) & 0xff));
  frame += body;
  // One frame is one write sequence: nothing else may come between its length and its body.
  static std::mutex out_lock;
  std::lock_guard lock(out_lock);
  return write_all(fd, frame.data(), frame.size());
}

}  // namespace kolv::host
