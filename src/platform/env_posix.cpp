// POSIX environment variables and host name.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <algorithm>
#include <cstdlib>

#include "dwx/platform/env.h"

namespace dwx::platform {

// A variable set to the empty text comes back as an empty string, not as NotPresent. Bytes that
// are not valid UTF-8 travel unchanged in the error, so the caller can still show them.
std::expected<std::string, EnvError> get_env(const std::string& name) {
  const char* value = std::getenv(name.c_str());
  if (!value) return std::unexpected(EnvError{EnvError::Kind::NotPresent, {}});
  std::string text(value);
  if (!is_valid_utf8(text)) return std::unexpected(EnvError{EnvError::Kind::NotUnicode, text});
  return text;
}

std::expected<void, std::error_code> set_env(const std::string& name, const std::string& value) {
  // The last argument makes setenv replace a value that is already there; with 0 it would keep the
  // old one and still report success.
  if (::setenv(name.c_str(), value.c_str(), 1) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return {};
}

std::expected<void, std::error_code> unset_env(const std::string& name) {
  if (::unsetenv(name.c_str()) != 0) {
    return std::unexpected(std::error_code(errno, std::system_category()));
  }
  return {};
}

std::optional<std::string> system_host_name() {
  char buf[HOST_NAME_MAX + 1] = {};
  // One byte less than the zeroed buffer is offered, because gethostname need not write a
  // terminator when it cuts a long name. The last byte stays zero and ends the text.
  if (::gethostname(buf, sizeof buf - 1) != 0) return std::nullopt;
  std::string name = utf8_lossy(buf);
  if (name.empty()) return std::nullopt;
  return name;
}

}  // namespace dwx::platform

namespace dwx::platform {

std::vector<std::string> command_line_args(int argc, char** argv) { return {argv, argv + argc}; }

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

std::optional<std::filesystem::path> current_executable() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::nullopt;
  return p;
}

std::optional<std::filesystem::path> sibling_program(std::string_view name) {
  auto self = current_executable();
  if (!self) return std::nullopt;
  return self->parent_path() / std::filesystem::path(std::string(name) + "");
}

bool is_terminal(StdStream stream) {
  const int fd = stream == StdStream::In ? 0 : stream == StdStream::Out ? 1 : 2;
  return ::isatty(fd) == 1;
}

// One deadline covers the whole input, not each read. The end of input, an error and a passed
// deadline all return what has been gathered so far; `truncated` reports only bytes dropped over
// `max_bytes`.
std::string read_stdin(std::size_t max_bytes, std::chrono::milliseconds deadline, bool& truncated) {
  std::string data;
  truncated = false;
  const auto until = std::chrono::steady_clock::now() + deadline;
  char buf[65536];
  for (;;) {
    // Rounding up keeps the last fraction: 0.4 ms left becomes a wait of 1 ms, where rounding down
    // would give 0 and return early. Recomputing it each time round keeps signals and small reads
    // from extending the deadline.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return data;
    pollfd pfd{0, POLLIN, 0};
    const int ready = ::poll(&pfd, 1, static_cast<int>(left.count()));
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) return data;
    const ssize_t n = ::read(0, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return data;
    }
    if (n == 0) return data;
    // With `max_bytes` 100 and 90 bytes held, a read of 30 leaves room for 10: 10 are kept, 20
    // dropped and `truncated` set. Reading goes on with no room left, so the writer can finish.
    const std::size_t room = max_bytes - std::min(max_bytes, data.size());
    const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
    data.append(buf, keep);
    if (keep < static_cast<std::size_t>(n)) truncated = true;
  }
}

}  // namespace dwx::platform
