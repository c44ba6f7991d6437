// zib log: the agent's recent commits with their stamp lines.
#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <string>

#include "cli.h"
#include <dwx/agents.h>
#include "output.h"
#include "report.h"

namespace dwx::zib {

namespace {

struct LogArgs {
  std::string agent;
  int count = 10;
};

// As git log prints a commit: its id (with a checkpoint's trigger word), its date, and its
// message indented by four.
std::string commit_text(const LogRecord& r) {
  std::string text =
      fmt::format("commit {}{}\nDate:   {}\n\n", r.commit, r.trigger ? " (" + *r.trigger + ")" : "", r.date);
  for (std::size_t pos = 0; pos <= r.message.size();) {
    auto end = r.message.find('\n', pos);
    if (end == std::string::npos) end = r.message.size();
    const std::string_view line = std::string_view(r.message).substr(pos, end - pos);
    text += line.empty() ? std::string("\n") : fmt::format("    {}\n", line);
    pos = end + 1;
  }
  return text;
}

int log(const LogArgs& a) {
  if (!check_agent(a.agent)) return kUsage;
  const auto records = read_agent_log(a.agent, static_cast<std::size_t>(a.count));
  if (!records) {
    error_line(with_worktree_hint(records.error(), a.agent));
    return kFailed;
  }
  std::string text;
  for (const auto& r : *records) text += (text.empty() ? "" : "\n") + commit_text(r);
  if (!text.empty()) std::fputs(text.c_str(), stdout);
  return kOk;
}

}  // namespace

void add_log_command(Cmd& root, int& code) {
  auto args = std::make_shared<LogArgs>();
  Cmd cmd = root.command("log", "Show the agent's recent commits with their stamp lines");
  cmd.option("--agent", args->agent, kAgentHelp).required();
  cmd.option("-n,--max-count", args->count, "How many commits").range(1, 100000).show_default();
  cmd.runs([args, &code] { code = log(*args); });
}

}  // namespace dwx::zib
