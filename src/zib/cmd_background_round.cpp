// zib-cli background-round (hidden): the round a hook started, writing to the sync log.
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "cli.h"
#include <dwx/round.h>
#include "output.h"

namespace dwx::zib {

void add_background_round_command(Cmd& root, int& code) {
  // What the hooks start: a round with no one to answer (git never asks), writing to the shared
  // log (lines start with the time), backing off from failing fetches.
  auto agent = std::make_shared<std::optional<std::string>>();
  Cmd cmd = root.command("background-round", "").hidden();
  cmd.option("--agent", *agent, kAgentHelp);
  cmd.runs([agent, &code] {
    stamp_output_lines(true);
    if (!*agent || check_agent(**agent))
      serve_background_round(*agent, [](const std::string& line) {
        // One write a line: rounds and hooks append to the one log at once, and a buffer
        // written when full would cut their lines into each other's.
        out_line(line);
        std::fflush(stdout);
      });
    code = kOk;
  });
}

}  // namespace dwx::zib
