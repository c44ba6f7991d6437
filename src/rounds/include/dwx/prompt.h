// What a prompt decides: which live agents are due, whether sync is ready for a background
// round, and whether this prompt starts the round.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dwx/live_agents.h"
#include "dwx/locks.h"
#include "dwx/settings.h"

namespace dwx {

/// The sync gate is open (`sync_gate`) and failing background fetches are not backing off.
bool background_sync_ready(const Settings& settings, std::string_view now);

/// The agents among `ids` that are due for a background pull: not pulled successfully within
/// the pull interval before `now`, and not waiting out a back-off of their own (a refused
/// branch, `agent_in_backoff`), which rounds leave alone.
std::vector<std::string> due_agents(const ZibSettings& settings, const std::vector<std::string>& ids,
                                    std::string_view now);

/// For a prompt, with sync ready: the round lock, held, when this prompt is to start the
/// background round; the prompt keeps it while it starts the round, which waits for it
/// (`kRoundHandOverWait`). Nothing when a round will pass after this prompt anyway: one on its
/// way (`note_round_starting`), or one that has not begun its first pass. While a pass runs, one
/// more is marked wanted (`mark_round_wanted`), and the lock is given after all only when that round
/// ended meanwhile, so a mark is never left with no round to see it.
std::optional<StoreLock> claim_prompt_round();
/// For the prompt that holds the lock from `claim_prompt_round`: notes the round it started (its
/// process id). Until that round holds the lock itself, prompts that find the lock free leave
/// the work to it instead of starting rounds of their own.
void note_round_starting(std::uint32_t pid);

}  // namespace dwx
