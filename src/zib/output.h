// zib's exit codes and the output helpers every command shares: the hooks' fast program
// uses them too, so they pull in nothing of the command-line parser.
#pragma once

#include <string>
#include <string_view>

namespace dwx::zib {

inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

/// Set once at start by a background round: every line then begins with the time, so the
/// shared log file tells when each round ran.
void stamp_output_lines(bool on);

/// Prints "zib: <text>" as one line on standard error.
void error_line(std::string_view text);
/// Prints one line on standard output.
void out_line(std::string_view text);

/// True for a valid agent identifier; otherwise prints the identifier error line and gives false.
bool check_agent(const std::string& agent);

/// The commands host agents run on every prompt: they exit 0 whatever happens, because a
/// failing hook must never get in the person's way.
bool is_hook_command(std::string_view name);

}  // namespace dwx::zib
