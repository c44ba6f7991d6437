// Commits that origin dropped (a force-push, a branch deleted and made again) and that this
// machine had: a pull keeps them under refs of the seed that are never pushed, for a while.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dwx {

/// How long a pull keeps the commits origin dropped: a later pull of the branch removes a ref
/// made more than this many days before.
inline constexpr int kDroppedKeptDays = 30;

/// The folder of refs that keep dropped commits: `refs/dwx/dropped/<branch>/<YYYYMMDDTHHMMSSZ>`
/// (git refuses a colon in a ref's name, so the time is written without them).
inline constexpr std::string_view kDroppedRefsPrefix = "refs/dwx/dropped/";

/// One ref that keeps commits origin dropped.
struct DroppedCommits {
  std::string ref;     ///< its full name
  std::string commit;  ///< the commit it names: the branch's fork point before the rewrite
  std::string time;    ///< when the pull kept them, "YYYY-MM-DDTHH:MM:SSZ"
};

/// The time of a kept ref's last part ("20240501T100000Z" gives "2024-05-01T10:00:00Z"), or
/// nothing when it is not of that form.
std::optional<std::string> dropped_ref_time(std::string_view leaf);

/// The kept refs of every branch, oldest first, by branch: one git for all. Nothing when the
/// seed cannot be read.
std::map<std::string, std::vector<DroppedCommits>> list_dropped_commits();

}  // namespace dwx
