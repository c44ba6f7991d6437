// The sync gate: whether a round may talk to the remote now, the failure record that shuts it,
// and the back-off between tries. The small hook program decides with this alone, so nothing
// here reaches the pull or the push.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "dwx/error.h"
#include "dwx/git.h"
#include "dwx/settings.h"

namespace dwx {

/// Whether a round may talk to the remote now, and if not, why.
enum class SyncGate {
  Open,        ///< sync is on and not backing off
  Off,         ///< switched off, declined, or never switched on
  Failing,     ///< switched off by a failure that needs the user (a missing remote)
  BackingOff,  ///< on, but failures ask to wait until `next_retry_after_ts`
};
/// The one rule every round follows: after a commit, from the command line (`forced` by the
/// user, which ignores a back-off) and in the background (which also waits out failing
/// background fetches: `background_sync_ready`).
SyncGate sync_gate(const SyncSettings& settings, std::string_view now, bool forced = false);

/// Why a shut gate keeps a round from starting, in a person's words ("sync is declined", "sync
/// is failing (<reason>)", "backing off after <n> failure(s) until <time>"); nothing while it is
/// open. The failure's kind says which: Off is Refused, Failing is Missing, BackingOff is Busy.
std::optional<Failure> shut_gate_failure(const SyncSettings& settings, SyncGate gate);
/// The step of a round that the gate kept from starting.
inline constexpr std::string_view kGateStep = "see whether sync may run";

/// The wait before the next try after failure `index` + 1 in a row: 60, 300, 900, 3600, 21600
/// seconds for index 0..4; 86400 beyond.
std::uint32_t backoff_delay(std::uint32_t index);

/// Both records of failures (`SyncSettings`, `BackgroundFetch`) keep the same four fields: a
/// success clears them.
template <class Record>
void clear_failures(Record& r) {
  r.consecutive_failures = 0;
  r.last_failure_ts.reset();
  r.last_failure_reason.reset();
  r.next_retry_after_ts.reset();
}
/// Whether the record holds no failure.
template <class Record>
bool holds_no_failure(const Record& r) {
  return r.consecutive_failures == 0 && !r.last_failure_ts && !r.last_failure_reason && !r.next_retry_after_ts;
}

/// True while `next_retry_after_ts` is present and `now` sorts before it.
bool in_backoff(const SyncSettings& settings, std::string_view now);
/// True while the record's retry instant lies after `now`.
bool in_backoff(const BackgroundFetch& record, std::string_view now);

/// Whether an outcome came from a command that talked to the remote. Only such an outcome can
/// tell that the remote is missing: a rebase is local, and its standard error quotes commit
/// subjects and file names, where "404" means nothing about the remote.
enum class Contact { Remote, LocalOnly };

/// Records one outcome of a round's replay or push: a success clears the record, a missing
/// remote switches sync to failing, any other failure is counted and backs off. Nothing is
/// recorded once the settings name another remote than `round_remote`, the one the round began
/// against (none when no remote was set): a user who switched remotes must not find the new one
/// failing for what the old one did.
void record_round_outcome(const GitOutcome& outcome, Contact contact, const std::optional<std::string>& round_remote);
/// Loads the settings, records one outcome of a rebase or push, and saves them.
void record_sync_outcome(const GitOutcome& outcome);

// ---- One agent's refused pushes ------------------------------------------------------

/// The agent's record of pushes the remote refused for its branch alone, when it holds one.
const AgentFailure* agent_failure(const ZibSettings& zib, std::string_view id);
/// True while that record's retry instant lies after `now`: the agent's rounds wait, the other
/// agents' go on.
bool agent_in_backoff(const ZibSettings& zib, std::string_view id, std::string_view now);
/// Why the agent's back-off keeps a round from starting (Busy, step `kGateStep`): "the remote
/// refused a-<id> <n> time(s) (<why>); its pushes back off until <time>". Nothing while the
/// agent is not backing off.
std::optional<Failure> agent_backoff_failure(const ZibSettings& zib, std::string_view id, std::string_view now);

/// Records a push the remote refused for the agent's branch alone (`branch_refused` gave `why`):
/// counted on the agent's own record, on the same back-off table, never in the sync record, so
/// every other agent goes on syncing. Nothing is recorded once the settings name another remote
/// than `round_remote`.
void record_agent_refusal(std::string_view id, const std::string& why, const std::optional<std::string>& round_remote);
/// After the agent's own success: its record, if it holds one, is cleared (one read of the
/// settings when it holds none).
void clear_agent_failure(std::string_view id);

/// Records the fetch of a background round: a failure is counted and backs off on the same
/// schedule as sync failures; a success clears the record. Gives the record saved (nothing when
/// the settings could not be changed).
std::optional<BackgroundFetch> record_background_fetch(const std::optional<GitRunError>& failure);

}  // namespace dwx
