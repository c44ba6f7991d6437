// The tracked store's entries that also sync: an agent's worktree wired to the remote, and the
// payload commit followed by its round. Includes every header of the tracked store.
#pragma once

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dwx/commit.h"
#include "dwx/git.h"
#include "dwx/ids.h"
#include "dwx/seed.h"
#include "dwx/store_open.h"
#include "dwx/tracked_error.h"
#include "dwx/worktree.h"

namespace dwx {

/// `ensure_worktree` for an agent, then the remote wiring of sync (which never fails it).
Tracked<std::filesystem::path> ensure_agent_worktree(std::string_view id);

/// The public payload commit: `commit_agent_files` with `kLocalLimit` per git call, then, with the
/// lock released, the post-commit sync (whose outcome never changes the result) and the seed's
/// housekeeping when it is due.
Tracked<void> commit_agent_payload(std::string_view id, const std::vector<std::string>& files,
                                   const std::string& message);

/// A checkpoint of the agent's worktree (`checkpoint_in_worktree`: everything git shows, no file
/// named), under the agent's lock as a payload commit is, with `kLocalLimit` per git call; when
/// it made a commit, the post-commit sync and the seed's housekeeping follow as after a payload
/// commit. Works whether sync is on or off.
Tracked<Checkpoint> checkpoint_agent(std::string_view id, Trigger trigger, const std::string& message);

}  // namespace dwx
