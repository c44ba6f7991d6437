// zib-cli background-round (hidden): the round a hook started, writing to the sync log.
#include <memory>
#include <optional>
#include <string>

#include "cli.h"
#include <dwx/background.h>
#include "output.h"

namespace dwx::zib {

void add_background_round_command(CLI::App& app, int& code) {
  // What the hooks start: a round with no one to answer (git never asks), writing to the shared
  // log (lines start with the time), backing off from failing fetches.
  auto agent = std::make_shared<std::optional<std::string>>();
  auto* cmd = app.add_subcommand("background-round")->group("");
  cmd->add_option("--agent", *agent, kAgentHelp);
  cmd->callback([agent, &code] {
    stamp_output_lines(true);
    if (!*agent || check_agent(**agent)) serve_background_round(*agent, [](const std::string& line) { out_line(line); });
    code = kOk;
  });
}

}  // namespace dwx::zib
