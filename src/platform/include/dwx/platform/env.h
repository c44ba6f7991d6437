// Environment variables as Unicode text: present, absent, or present but not Unicode.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace dwx::platform {

/// Why a variable gave no text.
struct EnvError {
  enum class Kind { NotPresent, NotUnicode };
  Kind kind = Kind::NotPresent;
  std::string raw;  ///< the variable's bytes when Kind::NotUnicode (lossily decoded for display)

  /// "NotPresent" or "NotUnicode(\"...\")", the form used in fatal causes.
  std::string describe() const;
};

/// Reads a variable. Returns its text when it is set and valid UTF-8 (UTF-16 on Windows),
/// otherwise the reason. An empty value is text, not an error.
std::expected<std::string, EnvError> get_env(const std::string& name);

/// A lookup of the same shape, so path rules can be written as pure functions and tested
/// with a fake environment.
using EnvLookup = std::function<std::expected<std::string, EnvError>(const std::string&)>;

/// Sets a variable in the process environment. Not thread-safe against concurrent readers
/// of the environment; callers serialise (tests hold their serial lock).
std::expected<void, std::error_code> set_env(const std::string& name, const std::string& value);

/// Removes a variable. Removing an absent variable succeeds.
std::expected<void, std::error_code> unset_env(const std::string& name);

/// True when the bytes are well-formed UTF-8 (no overlongs, no surrogates, at most U+10FFFF).
bool is_valid_utf8(std::string_view bytes);

/// Decodes UTF-8, replacing every invalid sequence by U+FFFD (as the WHATWG decoder does).
std::string utf8_lossy(std::string_view bytes);

/// The computer's name from the operating system, or nothing when the system gives none.
std::optional<std::string> system_host_name();

}  // namespace dwx::platform

namespace dwx::platform {

/// The program's arguments as UTF-8: `argv` itself on POSIX; on Windows the wide command line
/// (argv there is in the ANSI code page and loses what it cannot show). Call it first thing in
/// `main`: where the system does not tell a process its own executable, current_executable()
/// finds it from the program name given here, as the shell found it.
std::vector<std::string> command_line_args(int argc, char** argv);

/// This process's identifier.
std::uint32_t current_process_id();

/// The path of the running executable, or nothing when the system does not tell (and, where
/// it is learnt from the program name, when command_line_args() was not called or the name
/// no longer leads to a program).
std::optional<std::filesystem::path> current_executable();
/// The program `name` in this executable's own folder, named as the system names programs
/// (".exe" on Windows); nothing when this executable's path is unknown.
std::optional<std::filesystem::path> sibling_program(std::string_view name);

/// Which standard stream.
enum class StdStream { In, Out, Err };
/// True when the stream is a terminal (console on Windows).
bool is_terminal(StdStream stream);

/// Reads standard input to its end, keeping at most `max_bytes` (the rest is read and dropped,
/// so the writer never meets a closed pipe) and giving up after `deadline` in all. Sets
/// `truncated` when input was dropped.
std::string read_stdin(std::size_t max_bytes, std::chrono::milliseconds deadline, bool& truncated);

}  // namespace dwx::platform
