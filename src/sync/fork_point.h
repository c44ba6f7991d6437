// Where a branch last met origin, and what origin dropped since: the fork point a pull replays
// from, so that commits a person (or another machine) took out of origin are not brought back.
// Private to the library.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "dwx/git.h"

namespace dwx::steps {

/// `refs/dwx/synced/<branch>`: origin's commit that the branch was last reconciled with (by a
/// replay and move, a move, a pull that found nothing new, or a push). A fetch never sets it.
std::string synced_ref(const std::string& branch);

/// `refs/dwx/dropped/<branch>/`: the folder of the refs that keep what a rewrite dropped.
std::string dropped_folder(const std::string& branch);

/// Makes `refs/dwx/synced/<branch>` name `origin`; nothing runs when `known` (what the pull read
/// of it) names it already. A failure is left to the next pull, which sets it again.
void note_synced(const std::string& branch, const std::optional<std::string>& known, const std::string& origin);
/// `note_synced` for many branches at once, each `{branch, origin}`: one git whatever their
/// number. Only where no ref is yet: a fork point that another process noted meanwhile stays.
/// Whether git took them all.
bool note_first_synced(const std::vector<std::pair<std::string, std::string>>& branches);

/// How many commits that `synced` reaches origin's copy `origin` lacks: none unless origin was
/// rewritten since the branch last met it (a force-push, a branch deleted and made again).
std::expected<std::uint32_t, GitRunError> commits_dropped(const std::string& synced, const std::string& origin);

/// How many commits `head` holds that `since` lacks.
std::expected<std::uint32_t, GitRunError> commits_since(const std::string& since, const std::string& head);

/// Keeps the commits origin dropped under `refs/dwx/dropped/<branch>/<YYYYMMDDTHHMMSSZ>`,
/// pointing at `synced`, and gives the ref's name. A ref of `kept` (the branch's, as the pull
/// read them) that names `synced` already is given instead (a pull cut off before it noted the
/// fork point made it).
std::expected<std::string, GitRunError> keep_dropped(const std::string& branch, const std::string& synced,
                                                     const std::vector<std::pair<std::string, std::string>>& kept);

/// Removes the refs of `kept` made more than `kDroppedKeptDays` before `now`. Runs no git while
/// none is that old.
void prune_dropped(const std::vector<std::pair<std::string, std::string>>& kept, const std::string& now);

}  // namespace dwx::steps
