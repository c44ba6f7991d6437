// Remote wiring, pull, push, failure recording and back-off.
#include "common/sync.h"

#include <fmt/format.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <iterator>
#include <sstream>

#include "common/text.h"
#include "platform/file_lock.h"

namespace dwx {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

constexpr auto kBookkeepingLimit = 5s;
constexpr auto kTransferLimit = 30s;
// How long a payload commit waits for a sync of the same agent in another process.
constexpr auto kCommitLockWait = std::chrono::milliseconds(30000);

}  // namespace

std::string utc_timestamp(std::int64_t epoch_seconds) {
  using namespace std::chrono;
  const sys_seconds tp{seconds{epoch_seconds}};
  const auto day = floor<days>(tp);
  const year_month_day ymd{day};
  const hh_mm_ss hms{tp - day};
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", static_cast<int>(ymd.year()),
                     static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

namespace {

// Parses RFC 3339 date-time into seconds since the epoch (fractions dropped).
std::optional<std::int64_t> parse_rfc3339(std::string_view t) {
  auto digits = [&](std::size_t pos, std::size_t n) -> std::optional<int> {
    if (pos + n > t.size()) return std::nullopt;
    int v = 0;
    for (std::size_t i = pos; i < pos + n; ++i) {
      if (t[i] < '0' || t[i] > '9') return std::nullopt;
      v = v * 10 + (t[i] - '0');
    }
    return v;
  };
  if (t.size() < 20 || t[4] != '-' || t[7] != '-' || (t[10] != 'T' && t[10] != 't' && t[10] != ' ') ||
      t[13] != ':' || t[16] != ':') {
    return std::nullopt;
  }
  auto y = digits(0, 4), mo = digits(5, 2), d = digits(8, 2), h = digits(11, 2), mi = digits(14, 2),
       s = digits(17, 2);
  if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{*y}, month{static_cast<unsigned>(*mo)}, day{static_cast<unsigned>(*d)}};
  if (!ymd.ok() || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
  std::size_t pos = 19;
  if (pos < t.size() && t[pos] == '.') {
    ++pos;
    const std::size_t start = pos;
    while (pos < t.size() && t[pos] >= '0' && t[pos] <= '9') ++pos;
    if (pos == start) return std::nullopt;
  }
  std::int64_t offset = 0;
  if (pos < t.size() && (t[pos] == 'Z' || t[pos] == 'z')) {
    ++pos;
  } else if (pos < t.size() && (t[pos] == '+' || t[pos] == '-')) {
    auto oh = digits(pos + 1, 2), om = digits(pos + 4, 2);
    if (!oh || !om || pos + 3 >= t.size() || t[pos + 3] != ':' || *oh > 23 || *om > 59) return std::nullopt;
    offset = (t[pos] == '+' ? 1 : -1) * (*oh * 3600 + *om * 60);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != t.size()) return std::nullopt;
  const std::int64_t day_count = sys_days{ymd}.time_since_epoch().count();
  return day_count * 86400 + *h * 3600 + *mi * 60 + *s - offset;
}

std::vector<std::string> in_worktree(const fs::path& worktree, std::initializer_list<std::string> args) {
  std::vector<std::string> v{"-C", path_text(worktree)};
  v.insert(v.end(), args);
  return v;
}

// The rebase state entry ("rebase-merge" or "rebase-apply") in a git directory, if any.
std::optional<fs::path> rebase_state_in(const fs::path& git_dir) {
  std::error_code ec;
  for (const char* name : {"rebase-merge", "rebase-apply"}) {
    if (fs::symlink_status(git_dir / name, ec).type() != fs::file_type::not_found && !ec) return git_dir / name;
  }
  return std::nullopt;
}

bool has_rebase_state(const fs::path& git_dir) { return rebase_state_in(git_dir).has_value(); }

// The worktree's files (paths relative to it) with their contents, git's own entries left out.
using FileSnapshot = std::vector<std::pair<fs::path, std::string>>;

// Only files written after `since` (when the rebase stopped) are the agent's: older ones, such
// as files with conflict markers, are what the stopped rebase itself left.
FileSnapshot snapshot_files(const fs::path& worktree, std::optional<fs::file_time_type> since) {
  FileSnapshot files;
  std::error_code ec;
  fs::recursive_directory_iterator it(worktree, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    std::error_code e;
    if (it->path().filename() == ".git") {
      if (it->is_directory(e) && !it->is_symlink(e)) it.disable_recursion_pending();
      continue;
    }
    if (it->is_symlink(e) || !it->is_regular_file(e)) continue;
    if (since && !(it->last_write_time(e) > *since && !e)) continue;
    std::ifstream in(it->path(), std::ios::binary);
    if (!in) continue;
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) continue;
    files.emplace_back(it->path().lexically_relative(worktree), std::move(content));
  }
  return files;
}

// Puts back every snapshot file whose content the abort changed or removed.
void restore_files(const fs::path& worktree, const FileSnapshot& files) {
  for (const auto& [relative, content] : files) {
    const fs::path file = worktree / relative;
    std::error_code link_ec;
    if (fs::is_symlink(fs::symlink_status(file, link_ec))) continue;  // never write through a link
    std::ifstream in(file, std::ios::binary);
    if (in) {
      const std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (now == content) continue;
    }
    in.close();
    std::error_code ignored;
    fs::create_directories(file.parent_path(), ignored);
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(content.data(), static_cast<std::streamsize>(content.size()));
  }
}

// The per-agent lock that keeps two syncs (or a sync and a commit) of one worktree apart.
fs::path sync_lock_path(const std::string& branch) {
  const fs::path dir = tracked_root() / "locks";
  std::error_code ignored;
  fs::create_directories(dir, ignored);
  return dir / (branch + ".lock");
}

// A try for the lock: taken, busy (another process syncs this agent), or not to be had at all
// (a broken lock directory), in which case the round goes ahead unguarded rather than never.
struct SyncLockAttempt {
  std::optional<platform::FileLock> lock;
  bool busy = false;
};

SyncLockAttempt try_sync_lock(const std::string& branch) {
  auto lock = platform::FileLock::acquire(sync_lock_path(branch), platform::FileLock::Wait::No);
  if (lock) return {std::move(*lock), false};
  return {std::nullopt, lock.error() == std::errc::resource_unavailable_try_again};
}

// Whether an outcome came from a command that talked to the remote. Only such an outcome can
// tell that the remote is missing: a rebase is local, and its standard error quotes commit
// subjects and file names, where "404" means nothing about the remote.
enum class Contact { Remote, LocalOnly };
void record_outcome(const GitOutcome& outcome, Contact contact);

// The newest stash entry, or nothing when the stash is empty.
std::optional<std::string> stash_top(const fs::path& worktree) {
  auto top = run_git(in_worktree(worktree, {"rev-parse", "-q", "--verify", "refs/stash"}), std::nullopt,
                     kBookkeepingLimit);
  if (!top) return std::nullopt;
  return *top;
}

// The pull itself; the caller holds the lock.
std::expected<void, GitRunError> pull_locked(const std::string& branch, const fs::path& worktree) {
  recover_interrupted_rebase(worktree);
  // Fetch first: the agent's uncommitted files are stashed only for the rebase itself, not for
  // the whole time the network takes.
  auto fetched = run_git(in_worktree(worktree, {"fetch", "origin", branch}), std::nullopt, kTransferLimit);
  if (!fetched) return std::unexpected(fetched.error());
  const auto stash_before = stash_top(worktree);
  (void)run_git(in_worktree(worktree, {"stash", "--include-untracked"}), std::nullopt, kTransferLimit);
  // What the agent had not committed yet goes back into the worktree after the rebase, whatever
  // its outcome. A pop that conflicts keeps its entry in the stash list; the half-applied pop is
  // undone so that the worktree stays usable for the next commit and the next pull.
  const bool stashed = stash_top(worktree) != stash_before;
  auto unstash = [&] {
    if (!stashed) return;
    if (!run_git(in_worktree(worktree, {"stash", "pop"}), std::nullopt, kTransferLimit)) {
      (void)run_git(in_worktree(worktree, {"reset", "--merge"}), std::nullopt, kBookkeepingLimit);
      // The round itself went well, so nothing else would ever tell that the agent's files now
      // show the pulled text while its own edits wait in the stash.
      const std::string line = fmt::format(
          "WARNING: uncommitted changes in {} clash with the pulled commits; they are kept as the newest "
          "stash entry there ('git stash pop' puts them back)\n",
          display_path(worktree));
      std::fputs(line.c_str(), stderr);
    }
  };
  // The rebase rewrites commits: it commits like every other commit of the store, and so
  // works on a machine where git has no identity configured, or one that signs commits.
  const auto rebase = in_worktree(worktree, {"rebase", "-X", "theirs", fmt::format("origin/{}", branch)});
  auto rebased = run_git(with_git_options(rebase, store_commit_options()), std::nullopt, kTransferLimit);
  record_outcome(rebased, Contact::LocalOnly);
  if (!rebased) {
    // Never leave a stopped rebase behind: the next payload commit would land on its
    // detached head and a later abort would drop it.
    (void)run_git(in_worktree(worktree, {"rebase", "--abort"}), std::nullopt, kBookkeepingLimit);
    unstash();
    return std::unexpected(rebased.error());
  }
  unstash();
  return {};
}

std::expected<void, GitRunError> push_locked(const std::string& branch, const fs::path& worktree) {
  auto pushed = run_git(with_git_options(in_worktree(worktree, {"push", "origin", branch}), no_hooks_options()),
                        std::nullopt, kTransferLimit);
  record_sync_outcome(pushed);
  if (!pushed) return std::unexpected(pushed.error());
  return {};
}

bool ready_to_sync(const SyncSettings& s) { return s.state == SyncState::Enabled && !in_backoff(s, now_text()); }

}  // namespace

std::string now_text() {
  return utc_timestamp(std::chrono::duration_cast<std::chrono::seconds>(
                        std::chrono::system_clock::now().time_since_epoch())
                        .count());
}

std::string add_seconds(std::string_view text, std::int64_t seconds) {
  auto parsed = parse_rfc3339(text);
  if (!parsed) return std::string(text);
  return utc_timestamp(*parsed + seconds);
}

std::uint32_t backoff_delay(std::uint32_t index) {
  static constexpr std::array<std::uint32_t, 5> kDelays = {60, 300, 900, 3600, 21600};
  return index < kDelays.size() ? kDelays[index] : 86400;
}

bool is_remote_404(std::string_view text) {
  return text.find("404") != std::string_view::npos ||
         text.find("Repository not found") != std::string_view::npos ||
         text.find("remote: Repository") != std::string_view::npos;
}

namespace {

std::string reason_text(const GitRunError& error, Contact contact) {
  switch (error.kind) {
    case GitRunError::Kind::SpawnFailed: return "spawn-failed";
    case GitRunError::Kind::Timeout: return "timeout";
    case GitRunError::Kind::NonZero:
      if (contact == Contact::Remote && is_remote_404(error.stderr_text)) return "remote-404";
      return fmt::format("nonzero: {}", trim(error.stderr_text));
    case GitRunError::Kind::Io: return fmt::format("io: {}", io_error_text(error.io));
  }
  return "unknown";
}

void record_outcome(const GitOutcome& outcome, Contact contact) {
  SyncSettings s = load_sync_settings();
  const std::string now = now_text();
  if (outcome) {
    s.consecutive_failures = 0;
    s.last_failure_reason.reset();
    s.last_failure_ts.reset();
    s.next_retry_after_ts.reset();
  } else if (contact == Contact::Remote && outcome.error().kind == GitRunError::Kind::NonZero &&
             is_remote_404(outcome.error().stderr_text)) {
    s.state = SyncState::Failing;
    s.last_failure_reason = "remote-404";
    s.last_failure_ts = now;
  } else {
    if (s.consecutive_failures != UINT32_MAX) ++s.consecutive_failures;
    s.last_failure_ts = now;
    s.last_failure_reason = reason_text(outcome.error(), contact);
    const std::uint32_t index = s.consecutive_failures > 0 ? s.consecutive_failures - 1 : 0;
    s.next_retry_after_ts = add_seconds(now, backoff_delay(index));
  }
  (void)save_sync_settings(s);
}

}  // namespace

std::string failure_reason(const GitRunError& error) { return reason_text(error, Contact::Remote); }

void record_sync_outcome(const GitOutcome& outcome) { record_outcome(outcome, Contact::Remote); }

bool in_backoff(const SyncSettings& settings, std::string_view now) {
  return settings.next_retry_after_ts && now < std::string_view(*settings.next_retry_after_ts);
}

void wire_origin(const fs::path& worktree) {
  const SyncSettings s = load_sync_settings();
  if (s.state != SyncState::Enabled || !s.remote_url) return;
  if (auto listed = run_git(in_worktree(worktree, {"remote"}), std::nullopt, kBookkeepingLimit)) {
    std::istringstream lines(*listed);
    for (std::string line; std::getline(lines, line);) {
      if (trim(line) == "origin") return;
    }
  }
  // "--" ends the options: an address from the settings can never be read as one.
  (void)run_git(in_worktree(worktree, {"remote", "add", "--", "origin", *s.remote_url}), std::nullopt,
                kBookkeepingLimit);
}

void post_commit_sync(const std::string& branch, const fs::path& worktree) {
  if (!ready_to_sync(load_sync_settings())) return;
  auto lock = try_sync_lock(branch);
  if (lock.busy) return;
  (void)pull_locked(branch, worktree);
  (void)push_locked(branch, worktree);
}

std::expected<SyncRound, GitRunError> sync_pull(const std::string& branch, const fs::path& worktree) {
  auto lock = try_sync_lock(branch);
  if (lock.busy) return SyncRound::Skipped;
  if (auto pulled = pull_locked(branch, worktree); !pulled) return std::unexpected(pulled.error());
  return SyncRound::Done;
}

std::expected<SyncRound, GitRunError> sync_push(const std::string& branch, const fs::path& worktree) {
  auto lock = try_sync_lock(branch);
  if (lock.busy) return SyncRound::Skipped;
  if (auto pushed = push_locked(branch, worktree); !pushed) return std::unexpected(pushed.error());
  return SyncRound::Done;
}

bool rebase_pending_via_gitdir(const fs::path& worktree) { return rebase_state_via_gitdir(worktree).has_value(); }

std::optional<fs::path> rebase_state_via_gitdir(const fs::path& worktree) {
  const fs::path marker = worktree / ".git";
  std::error_code ec;
  if (!fs::is_regular_file(marker, ec)) return std::nullopt;
  std::ifstream in(marker, std::ios::binary);
  if (!in) return std::nullopt;
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream lines(platform::utf8_lossy(text));
  for (std::string line; std::getline(lines, line);) {
    const std::string trimmed = trim(line);
    if (!trimmed.starts_with("gitdir:")) continue;
    fs::path git_dir(trim(std::string_view(trimmed).substr(7)));
    if (git_dir.is_relative()) git_dir = worktree / git_dir;
    if (auto state = rebase_state_in(git_dir)) return state;
  }
  return std::nullopt;
}

bool recover_interrupted_rebase(const fs::path& worktree) {
  const bool own = has_rebase_state(worktree / ".git");
  const auto state = rebase_state_via_gitdir(worktree);
  if (!own && !state) return false;
  // The abort resets the worktree hard to the branch. Files written since the rebase stopped
  // (an agent's next payload, say) would be gone, so they are put back afterwards: the next
  // commit takes them, or the pull's stash keeps them.
  std::optional<fs::file_time_type> stopped_at;
  if (const auto dir = own ? rebase_state_in(worktree / ".git") : state) {
    std::error_code ec;
    if (auto t = fs::last_write_time(*dir, ec); !ec) stopped_at = t;
  }
  const FileSnapshot files = snapshot_files(worktree, stopped_at);
  (void)run_git(in_worktree(worktree, {"rebase", "--abort"}), std::nullopt, kBookkeepingLimit);
  restore_files(worktree, files);
  count_aborted_rebase();
  return true;
}

void count_aborted_rebase() {
  SyncSettings s = load_sync_settings();
  if (s.recovered_aborts != UINT32_MAX) ++s.recovered_aborts;
  (void)save_sync_settings(s);
}

struct SyncCommitGuard::State {
  platform::FileLock lock;
};

SyncCommitGuard::SyncCommitGuard(SyncCommitGuard&&) noexcept = default;
SyncCommitGuard::~SyncCommitGuard() = default;

SyncCommitGuard SyncCommitGuard::prepare(const std::string& branch, const fs::path& worktree) {
  SyncCommitGuard guard;
  if (load_sync_settings().state != SyncState::Enabled) return guard;
  auto lock = platform::FileLock::acquire(sync_lock_path(branch), platform::FileLock::Wait::Yes, kCommitLockWait);
  if (!lock && lock.error() == std::errc::timed_out) {
    guard.ok_ = false;
    return guard;
  }
  // A lock that cannot be had at all (a broken lock directory) does not stop the commit.
  if (lock) guard.state_ = std::make_unique<State>(State{std::move(*lock)});
  if (path_present(worktree / ".git")) recover_interrupted_rebase(worktree);
  return guard;
}

void SyncCommitGuard::post_commit_sync(const std::string& branch, const fs::path& worktree) {
  if (!state_) {
    dwx::post_commit_sync(branch, worktree);
    return;
  }
  if (!ready_to_sync(load_sync_settings())) return;
  (void)pull_locked(branch, worktree);
  (void)push_locked(branch, worktree);
}

}  // namespace dwx
