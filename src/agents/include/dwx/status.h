// The store as a person looks at it: one record of the home, the agents, sync and its failures,
// the background rounds, kept work and the agents a pull holds back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "dwx/clash.h"
#include "dwx/kept.h"
#include "dwx/settings.h"

namespace dwx {

/// Kept work of one agent.
struct AgentKeptWork {
  std::string agent;
  KeptWork work;
};

/// An agent that a pull left behind origin because its own uncommitted files were in the way.
struct AgentHeldBack {
  std::string agent;
  PullClash clash;
};

/// An agent whose pushes the remote refused for its branch alone.
struct AgentRefused {
  AgentFailure failure;
  bool backing_off = false;  ///< its rounds wait until `failure.next_retry_after_ts`
};

/// One look at the whole store. Reading it makes nothing: a store not made yet has no agents
/// and no kept work.
struct StoreStatus {
  std::filesystem::path home;
  std::filesystem::path sync_log;
  /// The home and the settings file when users other than their owner can write them: another
  /// local user could point sync at a remote of theirs.
  std::vector<std::filesystem::path> writable_by_others;
  std::vector<std::string> agents;
  /// The settings file is there but cannot be read (`settings_fault_text`): sync is then off.
  std::optional<std::string> settings_fault;
  /// The sync record, with the remote address and the failure reason as they may be shown
  /// (credentials hidden).
  SyncSettings sync;
  bool backing_off = false;
  /// zib's record of failed background fetches, its reason shown likewise.
  BackgroundFetch background_fetch;
  bool fetch_backing_off = false;
  std::uint32_t pull_interval_s = kDefaultPullInterval;
  std::map<std::string, std::string> last_pulled;
  bool round_wanted = false;  ///< a prompt asked a running round for one more pass
  bool checkpoints = false;   ///< rounds commit the agents' changes as checkpoints first
  std::vector<AgentKeptWork> kept;
  std::optional<std::string> kept_unreadable;  ///< why the kept work could not be listed
  std::vector<AgentHeldBack> held_back;
  /// Per agent whose pushes the remote refused for its branch alone (its reason shown as the
  /// sync record's is): the other agents sync on.
  std::map<std::string, AgentRefused> refused;
  /// Per agent with any, origin's versions of files both sides changed, kept beside this side's
  /// in its worktree (`conflict_copies`).
  std::map<std::string, std::vector<std::string>> conflict_copies;
  /// Per agent, the commits of origin's last fetched copy that its branch lacks (sync on, and
  /// only where a copy was fetched and is ahead): what the next pull brings.
  std::map<std::string, std::uint32_t> behind;
};

/// The status record. Never fails: what cannot be read is said in it.
StoreStatus store_status();

}  // namespace dwx
