// Switching sync on and off, and the pull interval.
#include "dwx/sync_control.h"

#include <fmt/format.h>

#include <filesystem>
#include <optional>

#include "dwx/clash.h"
#include "dwx/paths.h"
#include "dwx/remote.h"
#include "dwx/settings.h"
#include "dwx/sync.h"
#include "dwx/timestamps.h"

namespace dwx {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A sync record that breaks the reading rules is replaced whole by a change of the state: what it
// held (a remote address, say) is lost, so the person is told. A file that cannot be read at all
// is the save's to speak of: it keeps a copy, or refuses.
void note_record_replaced(std::vector<std::string>& warnings) {
  const auto stored = read_sync_settings();
  if (!stored && stored.error().step == kReadSyncRecordStep) {
    warnings.push_back(stored.error().cause + "; its sync record is replaced");
  }
}

}  // namespace

Outcome<SyncSwitch> enable_sync(const std::string& given, std::chrono::seconds limit) {
  std::error_code ec;
  const fs::path cwd = fs::current_path(ec);
  auto kept = remote_to_keep(given, ec ? std::nullopt : std::optional<fs::path>(cwd), home_dir());
  if (!kept) return std::unexpected(std::move(kept.error()));
  const std::string& remote = *kept;
  SyncSwitch done{redact_remote(remote), {}};
  if (auto answered = remote_answers(remote, limit); !answered) {
    Failure f = std::move(answered.error());
    f.cause = fmt::format("remote {} does not answer: {}", done.remote, f.cause);  // git_failure_text hid credentials
    return std::unexpected(std::move(f));
  }
  if (auto taken = remote_takes_pushes(remote, limit); !taken) {
    Failure f = std::move(taken.error());
    f.cause = fmt::format("remote {} answers but takes no pushes: {}", done.remote, f.cause);
    return std::unexpected(std::move(f));
  }
  note_record_replaced(done.warnings);
  auto saved = update_sync_settings([&](SyncSettings& s) {
    s.state = SyncState::Enabled;
    s.remote_url = remote;
    s.acked_ts = now_text();
    // A fresh start: what failed against the old setting is no reason to wait now.
    clear_failures(s);
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  // The agents' refusals too: rights are the remote's, and a new start asks again.
  if (!load_zib_settings().agent_failures.empty()) {
    (void)update_zib_settings([](ZibSettings& z) { z.agent_failures.clear(); });
  }
  clear_all_pull_clashes();
  if (auto rewired = set_store_remote(remote); !rewired) {
    done.warnings.push_back("the agents' worktrees still have their old remote: " +
                            redact_remote(rewired.error().cause));
  }
  return done;
}

Outcome<SyncSwitch> disable_sync() {
  SyncSwitch done;
  note_record_replaced(done.warnings);
  auto saved = update_sync_settings([](SyncSettings& s) {
    s.state = SyncState::Declined;
    s.acked_ts = now_text();
  });
  if (!saved) return std::unexpected(std::move(saved.error()));
  if (saved->remote_url) done.remote = redact_remote(*saved->remote_url);
  return done;
}

namespace {

// A change of zib's member, and what a person should know after it: the sync record is left as it
// was, and a broken one still keeps sync off.
Outcome<std::vector<std::string>> change_zib(const ZibSettingsChange& change) {
  auto saved = update_zib_settings(change);
  if (!saved) return std::unexpected(std::move(saved.error()));
  std::vector<std::string> warnings;
  if (auto fault = settings_fault_text()) warnings.push_back(std::move(*fault));
  return warnings;
}

}  // namespace

Outcome<std::vector<std::string>> set_pull_interval(std::uint32_t seconds) {
  return change_zib([&](ZibSettings& z) { z.pull_interval_s = seconds; });
}

Outcome<std::vector<std::string>> set_prompt_checkpoints(bool on) {
  return change_zib([&](ZibSettings& z) { z.checkpoints = on; });
}

}  // namespace dwx
