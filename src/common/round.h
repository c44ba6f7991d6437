// Background rounds: the pulls that prompts start. One process at a time pulls every live agent
// that is due, with one listing and one fetch for all of them, so a prompt costs the remote two
// connections however many agents are live, and a failing remote fails once.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/locks.h"
#include "common/vardle.h"

namespace dwx {

/// The host agent's list of live agents: `<user home>/.claude/LIVE_AGENT_IDS.json`, holding
/// {"ids": [...]} or a bare array. Valid identifiers only, sorted, each once, at most
/// `kMaxLiveAgents` (a damaged file must not turn one prompt into a storm). An unreadable file
/// gives none.
std::vector<std::string> read_live_agents();
inline constexpr std::size_t kMaxLiveAgents = 32;
/// Where that file is: below HOME (or USERPROFILE); nothing when neither is set.
std::optional<std::filesystem::path> live_agents_file();

/// Sync is on and neither sync failures nor failing background fetches are backing off.
bool background_sync_ready(const Settings& settings, std::string_view now);

/// The agents among `ids` that are due for a background pull: not pulled successfully within
/// the pull interval before `now`.
std::vector<std::string> due_agents(const ZibSettings& settings, const std::vector<std::string>& ids,
                                    std::string_view now);

/// For a prompt, with sync ready: the round lock, held, when this prompt is to start the
/// background round; the prompt keeps it while it starts the round, which waits for it
/// (`kRoundHandOverWait`). Nothing while another process holds the round: one more round is then
/// marked wanted ("round_wanted"), and the lock is given after all only when that round ended
/// meanwhile, so a mark is never left with no round to see it.
std::optional<StoreLock> claim_prompt_round();
/// For the prompt that holds the lock from `claim_prompt_round`: notes the round it started (its
/// process id). Until that round holds the lock itself, prompts that find the lock free leave
/// the work to it instead of starting rounds of their own.
void note_round_starting(std::uint32_t pid);

/// Receives what a round has to tell, one line at a time (for the sync log).
using RoundLog = std::function<void(const std::string& line)>;

/// The round a prompt starts. Under the background round lock (tried only: when it is held,
/// one more round is marked wanted instead), it pulls the live agents (`live_agents`, asked again
/// for every pass) that are due, that is not pulled successfully within the pull interval:
/// missing worktrees are made first; one listing of origin tells which branches it has and one
/// fetch brings them all; then each agent is rebased under its own lock and pushed when ahead.
/// Passes again while prompts mark rounds wanted (at most `kMaxRoundPasses` in all).
void run_background_round(const std::function<std::vector<std::string>()>& live_agents, const RoundLog& log);
inline constexpr int kMaxRoundPasses = 10;

/// The same round for one agent, without the store-wide lock (a hook's pull of one agent): one
/// fetch, nothing when the agent was pulled within the interval.
void run_agent_round(const std::string& id, const RoundLog& log);

}  // namespace dwx
