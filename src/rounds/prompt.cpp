// What a prompt decides: whether a background round is worth a process, and whether this prompt
// starts it, leaves it to a round on its way or marks one more pass of the running one.
#include "dwx/prompt.h"

#include <charconv>
#include <fstream>
#include <utility>

#include "dwx/locks.h"
#include "dwx/paths.h"
#include "dwx/platform/env.h"
#include "dwx/platform/files.h"
#include "dwx/platform/process.h"
#include "dwx/sync.h"
#include "dwx/sync_gate.h"
#include "dwx/timestamps.h"

namespace dwx {
namespace fs = std::filesystem;

std::vector<std::string> due_agents(const ZibSettings& settings, const std::vector<std::string>& ids,
                                    std::string_view now) {
  std::vector<std::string> due;
  for (const auto& id : ids) {
    auto last = settings.last_pulled.find(id);
    if (last != settings.last_pulled.end() && now < add_seconds(last->second, settings.pull_interval_s)) continue;
    // Never pulled meanwhile, so never noted: counted due, it would have every prompt ask for a
    // round that leaves it alone.
    if (agent_in_backoff(settings, id, now)) continue;
    due.push_back(id);
  }
  return due;
}

bool background_sync_ready(const Settings& settings, std::string_view now) {
  return sync_gate(settings.sync, now) == SyncGate::Open && !in_backoff(settings.zib.background_fetch, now);
}

namespace {

// The round a prompt started, from the prompt's note until the round holds the lock itself.
// The note is no promise that outlives its round: it counts only while that process exists,
// and no longer than the round waits for the lock.
bool round_on_its_way() {
  const fs::path note = round_starting_note();
  const auto text = platform::read_regular_file(note, 32);
  if (!text) return false;
  std::uint32_t pid = 0;
  const auto [end, ec] = std::from_chars(text->data(), text->data() + text->size(), pid);
  if (ec != std::errc() || end != text->data() + text->size()) return false;
  std::error_code time_ec;
  const auto written = fs::last_write_time(note, time_ec);
  if (time_ec || fs::file_time_type::clock::now() - written > kRoundHandOverWait) return false;
  return platform::process_exists(pid);
}

// The round lock, free: this prompt is to start the round, unless a round that another prompt
// started a moment ago is on its way to the lock (its start is the slowest part of a round on a
// busy machine). That round passes after this prompt came: this one holds the lock now, and the
// round takes it only afterwards.
std::optional<StoreLock> unless_on_its_way(StoreLock round) {
  if (round_on_its_way()) return std::nullopt;
  return round;
}

}  // namespace

void note_round_starting(std::uint32_t pid) {
  std::ofstream(round_starting_note(), std::ios::binary | std::ios::trunc) << pid;
}

std::optional<StoreLock> claim_prompt_round() {
  if (auto round = background_round_lock(); !round.busy()) return unless_on_its_way(std::move(round));
  // Until its first pass the round has read neither the live agents nor the settings: it will
  // read them after this prompt came, so the prompt asks nothing of it. That is the common case
  // in a burst of prompts, whose first one starts the round, and it spares the burst a queue on
  // the settings lock. The probe takes the pass lock for a moment when it is free; the round
  // waits for it. A lock that cannot be used at all counts as a pass begun.
  const bool pass_begun = round_pass_lock().status() != StoreLock::Status::Held;
  if (pass_begun && !mark_round_wanted()) return std::nullopt;
  // A round that ended meanwhile may have let go after its last look at the mark: the round is
  // free now, and this prompt starts the next one (or leaves it to one on its way). A round that
  // lets go looks at the mark once more and takes the lock back for it, so one of the two passes
  // after this prompt, and only one.
  if (auto round = background_round_lock(); !round.busy()) return unless_on_its_way(std::move(round));
  return std::nullopt;
}

}  // namespace dwx
