// The store's locks, re-entrant within one thread.
#include "dwx/locks.h"

#include <fstream>
#include <map>

#include "dwx/paths.h"

namespace dwx {
namespace fs = std::filesystem;

namespace {

// Locks this thread holds, by file, with how many holdings are open. flock and LockFileEx
// locks belong to an open file: a second open in the same process would wait for the first.
thread_local std::map<std::string, int> held_here;

fs::path lock_file(const std::string& name) {
  const fs::path dir = tracked_root() / "locks";
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  return dir / name;
}

}  // namespace

StoreLock::StoreLock(Status status, std::string key, std::optional<platform::FileLock> lock)
    : status_(status), key_(std::move(key)), lock_(std::move(lock)) {}

StoreLock::StoreLock(StoreLock&& other) noexcept
    : status_(other.status_), key_(std::move(other.key_)), lock_(std::move(other.lock_)) {
  other.key_.clear();
  other.lock_.reset();
}

StoreLock::~StoreLock() {
  if (key_.empty()) return;
  auto it = held_here.find(key_);
  if (it != held_here.end() && --it->second == 0) held_here.erase(it);
  // lock_ (present in the outermost holding only) releases the file lock after this.
}

StoreLock StoreLock::take(const fs::path& file, std::chrono::milliseconds wait, platform::FileLock::Mode mode) {
  std::string key = file.string();
  if (auto it = held_here.find(key); it != held_here.end()) {
    ++it->second;
    return StoreLock(Status::Held, std::move(key), std::nullopt);
  }
  auto lock = platform::FileLock::acquire(
      file, wait.count() > 0 ? platform::FileLock::Wait::Yes : platform::FileLock::Wait::No, wait, mode);
  if (!lock) {
    const bool busy = lock.error() == std::errc::resource_unavailable_try_again || lock.error() == std::errc::timed_out;
    return StoreLock(busy ? Status::Busy : Status::Unavailable, {}, std::nullopt);
  }
  held_here[key] = 1;
  return StoreLock(Status::Held, std::move(key), std::move(*lock));
}

StoreLock agent_lock(const std::string& branch, std::chrono::milliseconds wait) {
  return StoreLock::take(lock_file(branch + ".lock"), wait);
}

StoreLock remote_lock(const std::string& branch) {
  return StoreLock::take(lock_file(branch + ".remote.lock"), std::chrono::milliseconds(0));
}

fs::path push_wanted_note(const std::string& branch) { return lock_file(branch + ".push-wanted"); }

StoreLock stash_lock(std::chrono::milliseconds wait) { return StoreLock::take(lock_file("stash.lock"), wait); }

StoreLock projects_lock(std::chrono::milliseconds wait) { return StoreLock::take(lock_file("projects.lock"), wait); }

StoreLock hook_log_lock(std::chrono::milliseconds wait) { return StoreLock::take(lock_file("hook-log.lock"), wait); }

StoreLock bootstrap_lock(std::chrono::milliseconds wait) { return StoreLock::take(lock_file("bootstrap.lock"), wait); }

StoreLock worktrees_lock(platform::FileLock::Mode mode, std::chrono::milliseconds wait) {
  return StoreLock::take(lock_file("worktrees.lock"), wait, mode);
}

StoreLock background_round_lock(std::chrono::milliseconds wait) {
  return StoreLock::take(lock_file("round.lock"), wait);
}

StoreLock round_pass_lock(std::chrono::milliseconds wait) {
  return StoreLock::take(lock_file("round.pass.lock"), wait);
}

fs::path round_starting_note() { return lock_file("round.starting"); }

fs::path round_wanted_mark() { return lock_file("round.wanted"); }

bool mark_round_wanted() {
  const fs::path mark = round_wanted_mark();
  // Appending creates the file when it is missing and leaves one that another prompt made.
  if (std::ofstream(mark, std::ios::binary | std::ios::app).is_open()) return true;
  std::error_code ec;
  return fs::exists(mark, ec);
}

void take_round_wanted() {
  // A mark that cannot be removed (on Windows, a prompt may have it open for a moment) stays:
  // the round sees it after the pass and passes once more, which costs a pass and loses nothing.
  std::error_code ignored;
  fs::remove(round_wanted_mark(), ignored);
}

bool round_wanted() {
  std::error_code ec;  // a look that makes nothing: no folder of locks, no mark
  return fs::exists(tracked_root_path() / "locks" / "round.wanted", ec);
}

}  // namespace dwx
