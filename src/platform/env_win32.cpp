// Windows environment variables (the process environment block, read as UTF-16), host name,
// executable path, console detection and bounded reading of standard input.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>
// after windows.h
#include <shellapi.h>

#include <algorithm>
#include <thread>

#include "dwx/platform/env.h"
#include "wide_win32.h"

namespace dwx::platform {
namespace {

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

// A name Windows can hold: not empty and without "=" (which separates name and value).
std::optional<std::wstring> variable_name(const std::string& name) {
  auto wide = win32::to_wide(name);
  if (!wide || wide->empty() || wide->find(L'=') != std::wstring::npos) return std::nullopt;
  return wide;
}

}  // namespace

std::expected<std::string, EnvError> get_env(const std::string& name) {
  const auto wname = variable_name(name);
  if (!wname) return std::unexpected(EnvError{EnvError::Kind::NotPresent, {}});
  std::wstring value(128, L'\0');
  for (;;) {
    ::SetLastError(ERROR_SUCCESS);
    const DWORD n = ::GetEnvironmentVariableW(wname->c_str(), value.data(), static_cast<DWORD>(value.size()));
    if (n == 0) {
      // Zero is both "absent" and "set to the empty text"; only the error tells them apart.
      if (::GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::unexpected(EnvError{EnvError::Kind::NotPresent, {}});
      value.clear();
      break;
    }
    if (n < value.size()) {
      value.resize(n);
      break;
    }
    value.resize(n);  // too small: n is the size needed, terminator included
  }
  auto text = win32::from_wide(value);
  if (!text) return std::unexpected(EnvError{EnvError::Kind::NotUnicode, win32::from_wide_lossy(value)});
  return std::move(*text);
}

// The process environment block is the one that children inherit, so it is the one changed;
// the C runtime's copy is not used anywhere in this system.
std::expected<void, std::error_code> set_env(const std::string& name, const std::string& value) {
  const auto wname = variable_name(name);
  if (!wname) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  const auto wvalue = win32::to_wide(value);
  if (!wvalue) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  if (!::SetEnvironmentVariableW(wname->c_str(), wvalue->c_str())) return std::unexpected(last_error());
  return {};
}

std::expected<void, std::error_code> unset_env(const std::string& name) {
  const auto wname = variable_name(name);
  if (!wname) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
  if (!::SetEnvironmentVariableW(wname->c_str(), nullptr) && ::GetLastError() != ERROR_ENVVAR_NOT_FOUND) {
    return std::unexpected(last_error());
  }
  return {};
}

std::optional<std::string> system_host_name() {
  for (const auto format : {ComputerNameDnsHostname, ComputerNameNetBIOS}) {
    DWORD size = 0;
    ::GetComputerNameExW(format, nullptr, &size);
    if (size == 0) continue;
    std::wstring name(size, L'\0');
    if (!::GetComputerNameExW(format, name.data(), &size)) continue;
    name.resize(size);
    std::string text = win32::from_wide_lossy(name);
    if (!text.empty()) return text;
  }
  return std::nullopt;
}

std::vector<std::string> command_line_args(int argc, char** argv) {
  int count = 0;
  LPWSTR* wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
  if (!wide) return {argv, argv + argc};
  std::vector<std::string> args;
  for (int i = 0; i < count; ++i) args.push_back(win32::from_wide_lossy(wide[i]));
  ::LocalFree(wide);
  return args;
}

std::uint32_t current_process_id() { return static_cast<std::uint32_t>(::GetCurrentProcessId()); }

std::optional<std::filesystem::path> current_executable() {
  std::wstring buf(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = ::GetModuleFileNameW(nullptr, buf.data(), static_cast<DWORD>(buf.size()));
    if (n == 0) return std::nullopt;
    if (n < buf.size()) {
      buf.resize(n);
      return std::filesystem::path(buf);
    }
    if (buf.size() >= 32768) return std::nullopt;  // longer than any Windows path
    buf.resize(buf.size() * 2);
  }
}

namespace {

HANDLE std_handle(StdStream stream) {
  const DWORD which = stream == StdStream::In    ? STD_INPUT_HANDLE
                      : stream == StdStream::Out ? STD_OUTPUT_HANDLE
                                                 : STD_ERROR_HANDLE;
  return ::GetStdHandle(which);
}

}  // namespace

std::optional<std::filesystem::path> sibling_program(std::string_view name) {
  auto self = current_executable();
  if (!self) return std::nullopt;
  return self->parent_path() / std::filesystem::path(std::string(name) + ".exe");
}

bool is_terminal(StdStream stream) {
  HANDLE h = std_handle(stream);
  DWORD mode = 0;
  return h && h != INVALID_HANDLE_VALUE && ::GetConsoleMode(h, &mode);
}

std::string read_stdin(std::size_t max_bytes, std::chrono::milliseconds deadline, bool& truncated) {
  std::string data;
  truncated = false;
  HANDLE h = std_handle(StdStream::In);
  if (!h || h == INVALID_HANDLE_VALUE) return data;
  DWORD mode = 0;
  if (::GetConsoleMode(h, &mode)) return data;  // a person at a console sends no hook input
  const auto until = std::chrono::steady_clock::now() + deadline;
  const bool pipe = ::GetFileType(h) == FILE_TYPE_PIPE;
  char buf[65536];
  while (std::chrono::steady_clock::now() < until) {
    DWORD want = sizeof buf;
    if (pipe) {
      // Anonymous and named pipes have no readiness wait that honours a deadline: peek, and
      // read only what is there, so the read never blocks past the deadline.
      DWORD available = 0;
      if (!::PeekNamedPipe(h, nullptr, 0, nullptr, &available, nullptr)) return data;  // closed: the end
      if (available == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      want = std::min<DWORD>(want, available);
    }
    DWORD got = 0;
    if (!::ReadFile(h, buf, want, &got, nullptr) || got == 0) return data;
    const std::size_t room = max_bytes - std::min(max_bytes, data.size());
    const std::size_t keep = std::min<std::size_t>(room, got);
    data.append(buf, keep);
    if (keep < got) truncated = true;
  }
  return data;
}

}  // namespace dwx::platform
