// Lines on zib's standard streams.
#include "output.h"

#include <atomic>
#include <cstdio>
#include <string>

#include <dwx/ids.h>
#include <dwx/text.h>
#include <dwx/timestamps.h>
#include <dwx/tracked_error.h>

namespace dwx::zib {
namespace {

// Builds each line in full, with the time in front when stamping is on, and hands it to the stream
// in a single fputs. Errors are folded to one line and go to stderr; out_line passes its text on
// as it is.
std::atomic<bool> stamp_lines{false};

std::string line_prefix() { return stamp_lines.load(std::memory_order_relaxed) ? now_text() + " " : std::string(); }

}  // namespace

void stamp_output_lines(bool on) { stamp_lines.store(on, std::memory_order_relaxed); }

void error_line(std::string_view text) {
  std::string line = line_prefix();
  line.append("zib: ").append(one_line(text)).append("\n");
  std::fputs(line.c_str(), stderr);
}

void out_line(std::string_view text) {
  std::string line = line_prefix();
  line.append(text).append("\n");
  std::fputs(line.c_str(), stdout);
}

bool check_agent(const std::string& agent) {
  if (is_valid_id(agent)) return true;
  error_line(invalid_id_text(agent));
  return false;
}

// The space in "hook " lets a path such as "hook EVENT" match while "hooks" does not.
bool is_hook_command(std::string_view name) {
  return name == "sync-pull-async" || name == "hook-prompt" || name == "hook" || name.starts_with("hook ");
}

}  // namespace dwx::zib
