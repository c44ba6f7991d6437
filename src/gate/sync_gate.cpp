// The sync gate, the failure record that shuts it, and the back-off between tries.
#include "dwx/sync_gate.h"

#include <fmt/format.h>

#include <array>

#include "dwx/git_failure.h"
#include "dwx/paths.h"
#include "dwx/remote.h"
#include "dwx/timestamps.h"

namespace dwx {

std::uint32_t backoff_delay(std::uint32_t index) {
  static constexpr std::array<std::uint32_t, 5> kDelays = {60, 300, 900, 3600, 21600};
  return index < kDelays.size() ? kDelays[index] : 86400;
}

SyncGate sync_gate(const SyncSettings& settings, std::string_view now, bool forced) {
  if (settings.state == SyncState::Failing) return SyncGate::Failing;
  if (settings.state != SyncState::Enabled) return SyncGate::Off;
  if (!forced && in_backoff(settings, now)) return SyncGate::BackingOff;
  return SyncGate::Open;
}

namespace {

// One more failure in a row: counted (never wrapping), stamped, and given its retry instant.
template <class Record>  // SyncSettings or BackgroundFetch: the same four fields
void count_failure(Record& r, const std::string& now, std::string why) {
  if (r.consecutive_failures != UINT32_MAX) ++r.consecutive_failures;
  r.last_failure_ts = now;
  r.last_failure_reason = std::move(why);
  r.next_retry_after_ts = add_seconds(now, backoff_delay(r.consecutive_failures - 1));
}

bool before_retry(const std::optional<std::string>& retry, std::string_view now) {
  return retry && now < std::string_view(*retry);
}

// `round`: the remote the round began against (itself possibly none), or null for an outcome
// that belongs to whatever remote the settings name.
void record_outcome(const GitOutcome& outcome, Contact contact, const std::optional<std::string>* round) {
  // A success has nothing to clear in the common case: a round pulls every live agent, and each
  // would otherwise queue on the settings lock only to find the record clean. A failure that
  // another process records after this read counts as coming after this success.
  if (outcome) {
    const SyncSettings seen = load_sync_settings();
    if ((round && seen.remote_url != *round) || holds_no_failure(seen)) return;
  }
  const std::string now = now_text();
  (void)update_sync_settings([&](SyncSettings& s) {
    if (round && s.remote_url != *round) return;
    if (outcome) {
      clear_failures(s);
    } else if (contact == Contact::Remote && outcome.error().exited() && is_remote_404(outcome.error().stderr_text)) {
      // Only sync that is on can start failing: a user who switched it off while this round
      // ran keeps that decision.
      if (s.state == SyncState::Enabled) s.state = SyncState::Failing;
      s.last_failure_reason = "remote-404";
      s.last_failure_ts = now;
    } else {
      count_failure(
          s, now, contact == Contact::Remote ? failure_reason(outcome.error()) : local_failure_reason(outcome.error()));
    }
  });
}

}  // namespace

void record_round_outcome(const GitOutcome& outcome, Contact contact, const std::optional<std::string>& round_remote) {
  record_outcome(outcome, contact, &round_remote);
}

void record_sync_outcome(const GitOutcome& outcome) { record_outcome(outcome, Contact::Remote, nullptr); }

bool in_backoff(const SyncSettings& settings, std::string_view now) {
  return before_retry(settings.next_retry_after_ts, now);
}

bool in_backoff(const BackgroundFetch& record, std::string_view now) {
  return before_retry(record.next_retry_after_ts, now);
}

const AgentFailure* agent_failure(const ZibSettings& zib, std::string_view id) {
  const auto it = zib.agent_failures.find(std::string(id));
  return it == zib.agent_failures.end() ? nullptr : &it->second;
}

bool agent_in_backoff(const ZibSettings& zib, std::string_view id, std::string_view now) {
  const AgentFailure* f = agent_failure(zib, id);
  return f && before_retry(f->next_retry_after_ts, now);
}

std::optional<Failure> agent_backoff_failure(const ZibSettings& zib, std::string_view id, std::string_view now) {
  if (!agent_in_backoff(zib, id, now)) return std::nullopt;
  const AgentFailure& f = *agent_failure(zib, id);
  return Failure{Failure::Kind::Busy,
                 fmt::format("the remote refused {} {} time(s) ({}); its pushes back off until {}", agent_branch(id),
                             f.consecutive_failures, f.last_failure_reason.value_or("no reason recorded"),
                             f.next_retry_after_ts.value_or("")),
                 std::string(kGateStep),
                 {}};
}

void record_agent_refusal(std::string_view id, const std::string& why, const std::optional<std::string>& round_remote) {
  const std::string now = now_text();
  (void)update_zib_settings_seeing_sync([&](ZibSettings& z, const SyncSettings& sync) {
    if (sync.remote_url != round_remote) return;
    count_failure(z.agent_failures[std::string(id)], now, redact_remote(why));
  });
}

void clear_agent_failure(std::string_view id) {
  // Every success of every agent passes here: only one that holds a record takes the lock.
  if (!agent_failure(load_zib_settings(), id)) return;
  (void)update_zib_settings([&](ZibSettings& z) { z.agent_failures.erase(std::string(id)); });
}

std::optional<BackgroundFetch> record_background_fetch(const std::optional<GitRunError>& failure) {
  const std::string now = now_text();
  auto saved = update_background_fetch([&](BackgroundFetch& r) {
    if (!failure) {
      r = BackgroundFetch{};
      return;
    }
    count_failure(r, now, failure_reason(*failure));
  });
  if (!saved) return std::nullopt;
  return *saved;
}

std::optional<Failure> shut_gate_failure(const SyncSettings& s, SyncGate gate) {
  switch (gate) {
    case SyncGate::Open: return std::nullopt;
    case SyncGate::Failing:
      return Failure{
          Failure::Kind::Missing,
          fmt::format("sync is failing ({})",
                      redact_remote(reason_text_for_people(s.last_failure_reason.value_or("no reason recorded")))),
          std::string(kGateStep),
          {}};
    case SyncGate::Off:
      return Failure{
          Failure::Kind::Refused, fmt::format("sync is {}", sync_state_word(s.state)), std::string(kGateStep), {}};
    case SyncGate::BackingOff:
      return Failure{Failure::Kind::Busy,
                     fmt::format("backing off after {} failure(s) until {}", s.consecutive_failures,
                                 s.next_retry_after_ts.value_or("")),
                     std::string(kGateStep),
                     {}};
  }
  return std::nullopt;
}

}  // namespace dwx
