// Switching sync on and off, and how often the background pulls an agent: each a whole change of
// the settings and the store, as a person asks for it.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "dwx/error.h"

namespace dwx {

/// What a switch did: the address now kept, as it may be shown (credentials hidden), and what
/// a person should know although the switch was made (one line each).
struct SyncSwitch {
  std::string remote;
  std::vector<std::string> warnings;
};

/// Switches sync on with `given`: checks the address (`remote_to_keep` against the current
/// folder and the home: Invalid), asks the remote to answer within `limit` (Git: "remote <url>
/// does not answer: <why>"), keeps it with sync enabled and every recorded failure cleared (the
/// settings' failure), and points the store's origin at it, which every agent worktree, now and
/// later, reads (a failure there is a warning: the switch is made). A sync record that broke the
/// reading rules is replaced whole, and a warning says so.
Outcome<SyncSwitch> enable_sync(const std::string& given, std::chrono::seconds limit);

/// Switches sync off ("declined"), keeping the address; warns as `enable_sync` of a record it
/// replaces.
Outcome<SyncSwitch> disable_sync();

/// Sets the least time between two background pulls of one agent. Gives the warnings: a settings
/// file whose sync record cannot be read still keeps sync off.
Outcome<std::vector<std::string>> set_pull_interval(std::uint32_t seconds);

/// Switches checkpoints on prompts on or off (zib's member of the settings, off by default): with
/// them on, every background round first commits the changes of each due live agent as a "pulse"
/// checkpoint, then pulls. Gives the warnings, as `set_pull_interval`.
Outcome<std::vector<std::string>> set_prompt_checkpoints(bool on);

}  // namespace dwx
