// The migration from the flat layout (files side by side in the tracked root) into worktrees.
#include "dwx/migrate.h"

#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "dwx/commit.h"
#include "dwx/seed.h"
#include "dwx/worktree.h"
#include "outside_json.h"
#include "dwx/error.h"
#include "dwx/ids.h"
#include "dwx/locks.h"
#include "dwx/paths.h"
#include "dwx/platform/files.h"
#include "dwx/stamp.h"
#include "dwx/store_files.h"
#include "dwx/text.h"
#include "dwx/timestamps.h"
#include "dwx/agent_info.h"

namespace dwx {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

struct LegacyFileMove {
  fs::path source;
  std::string target;
};

constexpr std::pair<const char*, const char*> kLegacyFiles[] = {
    {"{}.log", "daemon.log"}, {"{}.md", "live_context.md"}, {"{}-memformat.xml", "memformat.xml"}};

void warn(const std::string& line) { std::fputs((line + "\n").c_str(), stderr); }

// The agent identifier a flat file belongs to, if any.
std::optional<std::string> candidate_stem(const std::string& name) {
  for (const char* suffix : {"-memformat.xml", ".log", ".md"}) {
    if (name.size() > 0 && name.ends_with(suffix)) {
      std::string stem = name.substr(0, name.size() - std::string_view(suffix).size());
      if (stem == "seed" || stem == "agents" || stem == "projects" || !is_valid_id(stem)) return std::nullopt;
      return stem;
    }
  }
  return std::nullopt;
}

std::vector<LegacyFileMove> plan_for(const fs::path& root, const std::string& id) {
  std::vector<LegacyFileMove> plan;
  for (const auto& [pattern, target] : kLegacyFiles) {
    const fs::path src = root / fmt::format(fmt::runtime(pattern), id);
    if (!path_present(src)) continue;
    std::error_code ec;
    const auto st = fs::symlink_status(src, ec);
    if (ec) {
      warn(fmt::format("WARNING: cannot stat legacy file {}: {}", path_text(src), io_error_text(ec)));
    } else if (fs::is_symlink(st)) {
      warn(fmt::format("WARNING: skipping symlinked legacy file {}", path_text(src)));
    } else if (fs::is_regular_file(st)) {
      plan.push_back({src, target});
    } else {
      warn(fmt::format("WARNING: skipping non-regular legacy file {}", path_text(src)));
    }
  }
  return plan;
}

std::vector<std::string> move_files(const std::vector<LegacyFileMove>& plan, const fs::path& worktree) {
  std::vector<std::string> moved;
  for (const auto& move : plan) {
    const fs::path dst = worktree / move.target;
    std::error_code ec;
    fs::rename(move.source, dst, ec);
    if (!ec) {
      moved.push_back(move.target);
      continue;
    }
    fs::copy_file(move.source, dst, fs::copy_options::overwrite_existing, ec);
    if (ec) {
      warn(fmt::format("WARNING: cannot migrate {}: rename failed and copy failed ({})", path_text(move.source),
                       io_error_text(ec)));
      continue;
    }
    if (fs::remove(move.source, ec); ec) {
      warn(fmt::format("WARNING: copied {} to {} but could not remove legacy: {}", path_text(move.source),
                       path_text(dst), io_error_text(ec)));
    }
    moved.push_back(move.target);
  }
  return moved;
}

// A migration writes, before it moves anything, which names it will move into the agent's
// worktree and the message it will commit them with: <tracked root>/migrating/<id>.json,
// {"files":[...],"message":"..."}. A run killed between its moves and its commit is finished
// by the next one, which commits exactly those names.
fs::path marker_path(const std::string& id) { return tracked_root() / "migrating" / (id + ".json"); }

bool write_marker(const std::string& id, const std::vector<std::string>& names, const std::string& message) {
  std::error_code ec;
  fs::create_directories(marker_path(id).parent_path(), ec);
  nlohmann::ordered_json doc = {{"files", names}, {"message", message}};
  return write_atomic(marker_path(id), doc.dump()).has_value();
}

void remove_marker(const std::string& id) {
  std::error_code ignored;
  fs::remove(marker_path(id), ignored);
}

// The names a migration may move: a marker is a file on disk, and it must not be able to name
// anything else of the worktree.
bool migrated_name(const std::string& name) {
  if (name == "info.json") return true;
  return std::any_of(std::begin(kLegacyFiles), std::end(kLegacyFiles), [&](const auto& f) { return name == f.second; });
}

std::optional<std::string> modification_timestamp(const fs::path& p) {
  std::error_code ec;
  const auto when = fs::last_write_time(p, ec);
  if (ec) return std::nullopt;
  const auto sys = std::chrono::file_clock::to_sys(when);
  return utc_timestamp(std::chrono::floor<std::chrono::seconds>(sys).time_since_epoch().count());
}

using SeedOf = std::function<Outcome<fs::path>()>;

// Finishes migrations a killed run left between their moves and their commit.
void resume_cut_short(const SeedOf& seed_of, std::uint32_t& migrated, std::uint32_t& failed) {
  const fs::path dir = tracked_root() / "migrating";
  std::error_code ec;
  if (!fs::is_directory(dir, ec)) return;
  std::vector<std::string> ids;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    auto name = path_unicode(it->path().filename());
    if (!name || !name->ends_with(".json")) continue;
    const std::string id = name->substr(0, name->size() - 5);
    if (is_valid_id(id)) ids.push_back(id);
  }
  std::sort(ids.begin(), ids.end());
  for (const auto& id : ids) {
    // A process that holds the agent's lock is migrating it right now: its marker is its own.
    auto lock = agent_lock(agent_branch(id), std::chrono::milliseconds(0));
    if (lock.busy()) continue;
    auto bytes = platform::read_regular_file(marker_path(id), kMaxOutsideFileBytes);
    const std::string text = bytes ? *bytes : std::string();
    const auto doc = parse_outside_json_or_discarded(text);
    const bool usable = doc.is_object() && doc.contains("files") && doc["files"].is_array() &&
                        doc.contains("message") && doc["message"].is_string();
    std::vector<std::string> names;
    if (usable) {
      for (const auto& f : doc["files"]) {
        if (f.is_string() && migrated_name(f.get<std::string>())) names.push_back(f.get<std::string>());
      }
    }
    if (!usable) {
      warn(fmt::format("WARNING: unreadable migration marker {} (left in place)", display_path(marker_path(id))));
      ++failed;
      continue;
    }
    auto seed = seed_of();
    auto worktree =
        seed ? worktree_in(*seed, WorktreeKind::Agent, id) : Outcome<fs::path>(std::unexpected(seed.error()));
    if (!worktree) {
      warn(fmt::format("WARNING: cannot finish the migration of {}: {}", id,
                       one_line(store_failure_text(worktree.error()))));
      ++failed;
      continue;
    }
    // The run may have died before it wrote the agent's info from its legacy record.
    if (std::find(names.begin(), names.end(), "info.json") != names.end()) (void)seed_agent_info(id);
    std::vector<std::string> present;
    for (const auto& n : names) {
      if (path_present(*worktree / n)) present.push_back(n);
    }
    if (present.empty()) {
      remove_marker(id);
      continue;
    }
    auto committed = commit_agent_files_in(*worktree, id, present, doc["message"].get<std::string>(), kLocalLimit);
    // Nothing to commit: the killed run had committed them already, and only the marker was left.
    if (committed || (committed.error().kind == Failure::Kind::Git && committed.error().cause == "nothing to commit")) {
      remove_marker(id);
      if (committed) ++migrated;
    } else {
      warn(fmt::format("WARNING: cannot finish the migration of {}: {}", id,
                       one_line(store_failure_text(committed.error()))));
      ++failed;
    }
  }
  fs::remove(dir, ec);  // only once empty: no marker left, nothing to look at next time
}

}  // namespace

bool seed_agent_info(std::string_view id) {
  const fs::path target = agent_info_path(id);
  if (path_present(target)) return false;
  const fs::path legacy = legacy_info_path(id);
  const std::string stamp = modification_timestamp(legacy).value_or(now_text());
  auto document = nlohmann::ordered_json::object();
  // Only a regular file of a sane size and nesting is read; any other reads as an empty record.
  if (auto text = platform::read_regular_file(legacy, kMaxOutsideFileBytes)) {
    if (auto parsed = parse_outside_json(*text)) document = std::move(*parsed);
  }
  TrackedAgentInfo info;
  info.agent_id = std::string(id);
  info.last_started = stamp;
  info.last_machine_name = machine_name();
  info.project_history = upgrade_project_history(document, stamp);
  if (!info.project_history.empty()) info.last_project_name = info.project_history.back().name;
  info.machine_history.push_back({info.last_machine_name, stamp, stamp});
  return write_atomic(target, agent_info_to_json(info)).has_value();
}

Tracked<std::uint32_t> migrate_legacy_layout(bool repo_existed, const MigrationProgress& progress) {
  auto report = migrate_legacy_layout_report(repo_existed, progress);
  if (!report) return std::unexpected(tracked_error(report.error()));
  return report->migrated;
}

Outcome<MigrationReport> migrate_legacy_layout_report(bool repo_existed, const MigrationProgress& progress) {
  std::optional<Outcome<fs::path>> seed;
  return run_migration(
      [&]() -> Outcome<fs::path> {
        if (!seed) {
          auto prepared = prepare_seed();
          seed = prepared ? Outcome<fs::path>(prepared->path) : Outcome<fs::path>(std::unexpected(prepared.error()));
        }
        return *seed;
      },
      repo_existed, progress);
}

Outcome<MigrationReport> run_migration(const SeedOf& seed_of, bool repo_existed, const MigrationProgress& progress) {
  const fs::path root = tracked_root();

  const fs::path ghost = root / ".git";
  if (path_present(ghost)) {
    std::error_code ec;
    fs::remove_all(ghost, ec);
    if (ec) {
      warn(fmt::format("WARNING: failed to remove ghost tracked/.git/ at {}: {} (continuing)", display_path(ghost),
                       io_error_text(ec)));
    } else {
      warn(fmt::format("tracked: removed Phase 23-era ghost .git/ at {}", display_path(ghost)));
    }
  }

  std::uint32_t migrated = 0;
  std::uint32_t failed = 0;
  resume_cut_short(seed_of, migrated, failed);

  std::error_code ec;
  fs::directory_iterator it(root, ec);
  if (ec) return std::unexpected(io_failure({}, ec));
  std::set<std::string> candidates;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::error_code type_ec;
    const auto st = it->symlink_status(type_ec);
    if (type_ec || !(fs::is_regular_file(st) || fs::is_symlink(st))) continue;
    auto name = path_unicode(it->path().filename());
    if (!name) continue;
    if (auto stem = candidate_stem(*name)) candidates.insert(std::move(*stem));
  }
  if (candidates.empty()) return MigrationReport{migrated, failed};

  std::size_t done = 0;
  for (const auto& id : candidates) {
    if (progress) progress(done, candidates.size(), id);
    ++done;
    const auto plan = plan_for(root, id);
    if (plan.empty()) continue;
    auto seed = seed_of();
    auto worktree =
        seed ? worktree_in(*seed, WorktreeKind::Agent, id) : Outcome<fs::path>(std::unexpected(seed.error()));
    if (!worktree) {
      warn(fmt::format("WARNING: cannot create worktree for {}: {} (skipping migration for this agent)", id,
                       one_line(store_failure_text(worktree.error()))));
      ++failed;
      continue;
    }
    const std::string message = repo_existed
                                    ? fmt::format("migrate: {} — import legacy flat layout (orphan recovery)", id)
                                    : fmt::format("migrate: {} — import legacy flat layout", id);
    std::vector<std::string> names;
    for (const auto& move : plan) names.push_back(move.target);
    names.push_back("info.json");
    // Held from the marker to the commit: another process's migration must not take this
    // marker for one a killed run left (the commit below takes the same lock again, nested).
    auto lock = agent_lock(agent_branch(id), kAgentLockWait);
    if (lock.busy()) {
      warn(fmt::format("WARNING: agent {} is busy in another process (skipping its migration this time)", id));
      ++failed;
      continue;
    }
    if (!write_marker(id, names, message)) {
      warn(fmt::format("WARNING: cannot write the migration marker {} (skipping migration for this agent)",
                       display_path(marker_path(id))));
      ++failed;
      continue;
    }
    auto moved = move_files(plan, *worktree);
    // An agent counts once as failed: a file left behind (each has had its warning) or a
    // commit that failed.
    const bool all_moved = moved.size() == plan.size();
    if (!all_moved) ++failed;
    if (moved.empty()) {
      remove_marker(id);
      continue;
    }
    if (seed_agent_info(id) || path_present(agent_info_path(id))) moved.push_back("info.json");
    if (auto committed = commit_agent_files_in(*worktree, id, moved, message, kLocalLimit); committed) {
      remove_marker(id);
      ++migrated;
    } else {
      warn(
          fmt::format("WARNING: migration commit failed for {}: {} (files moved on disk but not committed; the "
                      "next run commits them)",
                      id, one_line(store_failure_text(committed.error()))));
      if (all_moved) ++failed;
    }
  }
  if (progress) progress(done, candidates.size(), {});
  if (migrated > 0) warn(fmt::format("migrated {} agents to forked layout", migrated));
  return MigrationReport{migrated, failed};
}

}  // namespace dwx
