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

// As git log prints a commit: its id, its date, and its message indented by four.
std::string commit_text(const LogRecord& r) {
  std::string text = fmt::format("commit {}\nDate:   {}\n\n", r.commit, r.date);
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

void add_log_command(CLI::App& app, int& code) {
  auto args = std::make_shared<LogArgs>();
  auto* cmd = app.add_subcommand("log", "Show the agent's recent commits with their stamp lines");
  cmd->add_option("--agent", args->agent, kAgentHelp)->required();
  cmd->add_option("-n,--max-count", args->count, "How many commits")->check(CLI::Range(1, 100000))->capture_default_str();
  cmd->callback([args, &code] { code = log(*args); });
}

}  // namespace dwx::zib
