#include "dwx/agents.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>

#include "worktree_status.h"
#include "dwx/conflict_copy.h"
#include "dwx/error.h"
#include "dwx/git.h"
#include "dwx/git_failure.h"
#include "dwx/locks.h"
#include "dwx/paths.h"
#include "dwx/platform/env.h"
#include "dwx/platform/files.h"
#include "dwx/live_agents.h"
#include "dwx/settings.h"
#include "dwx/text.h"

namespace dwx {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// The tracked root's folder of worktrees, as a path only: made by nobody here.
fs::path agents_folder() { return tracked_root_path() / "agents"; }

fs::path worktree_of(std::string_view id) { return agents_folder() / fs::path(std::string(id)); }

bool is_commit_id(std::string_view id) {
  return (id.size() == 40 || id.size() == 64) && id.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

constexpr auto kLookLimit = 10s;

std::optional<std::uint32_t> count_of(std::string_view text) {
  std::uint32_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return n;
}

// "<left>\t<right>", as `rev-list --left-right --count` says it.
std::optional<std::pair<std::uint32_t, std::uint32_t>> left_right_counts(std::string_view counted) {
  const auto tab = counted.find('\t');
  if (tab == std::string_view::npos) return std::nullopt;
  auto ahead = count_of(counted.substr(0, tab));
  auto behind = count_of(counted.substr(tab + 1));
  if (!ahead || !behind) return std::nullopt;
  return std::pair{*ahead, *behind};
}

// Commits of `branch` that origin's fetched copy lacks, and the other way round; nothing without
// a fetched copy.
std::optional<std::pair<std::uint32_t, std::uint32_t>> against_origin(const fs::path& wt, const std::string& branch) {
  const std::string tracking = "refs/remotes/origin/" + branch;
  if (!run_git(GitCommand::in(wt).run("rev-parse", {"-q", "--verify", tracking}), std::nullopt, kLookLimit)) {
    return std::nullopt;
  }
  auto counted = run_git(GitCommand::in(wt).run("rev-list", {"--left-right", "--count",
                                                             fmt::format("refs/heads/{}...{}", branch, tracking)}),
                         std::nullopt, kLookLimit);
  if (!counted) return std::nullopt;
  return left_right_counts(*counted);
}

// Commits of the branch that no fetched copy of origin's holds (all of its own when there is
// none); nothing when git cannot tell.
std::optional<std::uint32_t> commits_only_here(const fs::path& wt, const std::string& branch) {
  if (auto counts = against_origin(wt, branch)) return counts->first;
  auto counted = run_git(GitCommand::in(wt).run("rev-list", {"--count", "refs/heads/" + branch, "^refs/heads/main"}),
                         std::nullopt, kLookLimit);
  if (!counted) return std::nullopt;
  return count_of(*counted);
}

// One look at every file the head lacks. Ignored files too: no commit holds them either, and
// git's own removal of a worktree deletes them without a word. "traditional" lists each file
// of an ignored folder (-uall), not the folder as one entry, so that they can be counted; a
// repository of its own is listed as its folder, whose files git does not look into.
std::expected<UncommittedFiles, GitRunError> uncommitted_files(const fs::path& wt) {
  auto status =
      run_git(GitCommand::in(wt).no_optional_locks().run(
                  "status", {"--porcelain=v2", "-z", "--no-renames", "--untracked-files=all", "--ignored=traditional"}),
              std::nullopt, kLookLimit);
  if (!status) return std::unexpected(status.error());
  UncommittedFiles files;
  for (auto& e : parse_status(*status).entries) {
    if (auto folder = nested_repository(e)) {
      files.repositories.push_back(std::move(*folder));
    } else {
      (e.kind == '!' ? files.ignored : files.changed).push_back(std::move(e.path));
    }
  }
  return files;
}

// Why git cannot open the agent's worktree, if it cannot.
std::optional<Failure> unopenable(const fs::path& wt) {
  auto fault = worktree_fault(wt);
  if (!fault) return std::nullopt;
  return Failure{Failure::Kind::Refused,
                 fmt::format("cannot open the worktree {}: {}", display_path(wt), *fault),
                 std::string(kOpenWorktreeStep),
                 {}};
}

}  // namespace

std::vector<std::string> list_agents() {
  std::vector<std::string> ids;
  std::error_code ec;
  for (fs::directory_iterator it(agents_folder(), ec), end; !ec && it != end; it.increment(ec)) {
    auto name = path_unicode(it->path().filename());
    if (name && is_valid_id(*name) && path_present(it->path() / ".git")) ids.push_back(*name);
  }
  std::sort(ids.begin(), ids.end());
  return ids;
}

std::optional<std::string> agent_head(std::string_view id, std::chrono::milliseconds limit) {
  if (!is_valid_id(id) || !path_present(worktree_of(id) / ".git")) return std::nullopt;
  // Through run_git, not git_probe: the store's head, whatever repository the caller's
  // environment points at.
  auto head = run_git(GitCommand::in(worktree_of(id)).run("rev-parse", {"--short", "HEAD"}), std::nullopt, limit);
  if (!head) return std::nullopt;
  return *head;
}

std::optional<std::string> message_trigger(std::string_view message) {
  message = std::string_view(message).substr(0, message.find_last_not_of("\n") + 1);
  const auto start = message.rfind('\n');
  const std::string_view last = start == std::string_view::npos ? message : message.substr(start + 1);
  if (!last.starts_with("Trigger: ")) return std::nullopt;
  const std::string_view word = last.substr(9);
  for (Trigger t : {Trigger::Boot, Trigger::Pulse, Trigger::Commune, Trigger::Signoff}) {
    if (trigger_word(t) == word) return std::string(word);
  }
  return std::nullopt;
}

std::optional<std::vector<LogRecord>> parse_log_records(std::string_view output) {
  // Every field ends with NUL, which git never puts into a message (a message can hold any other
  // byte, including the separators a message could forge a commit with).
  std::vector<std::string_view> fields;
  if (output.ends_with('\0')) output.remove_suffix(1);
  for (std::string_view rest = output; !output.empty();) {
    const auto end = rest.find('\0');
    fields.push_back(rest.substr(0, end));
    if (end == std::string_view::npos) break;
    rest = rest.substr(end + 1);
  }
  if (fields.size() % 3 != 0) return std::nullopt;
  std::vector<LogRecord> records;
  for (std::size_t i = 0; i < fields.size(); i += 3) {
    if (!is_commit_id(fields[i])) return std::nullopt;
    std::string message = trim_end(fields[i + 2]);
    auto trigger = message_trigger(message);
    records.push_back({std::string(fields[i]), std::string(fields[i + 1]), std::move(message), std::move(trigger)});
  }
  return records;
}

Outcome<std::vector<LogRecord>> read_agent_log(std::string_view id, std::size_t count) {
  if (!is_valid_id(id)) return std::unexpected(invalid_id_failure(id));
  const fs::path wt = worktree_of(id);
  if (!path_present(wt / ".git")) {
    return std::unexpected(Failure{
        Failure::Kind::Missing, fmt::format("agent {} has no worktree yet", id), std::string(kOpenWorktreeStep), {}});
  }
  auto out =
      run_git(GitCommand::in(wt).run("log", {"-z", fmt::format("--max-count={}", count), "--format=%H%x00%aI%x00%B"}),
              std::nullopt, 10s);
  if (!out) return std::unexpected(git_failure(out.error(), "read the log"));
  auto records = parse_log_records(*out);
  if (!records) {
    return std::unexpected(
        Failure{Failure::Kind::Git, "git log gave output that is not a list of commits", "read the log", {}});
  }
  return std::move(*records);
}

namespace {

// What a look at the last commit gives, read from `git log` or from a listing of the refs.
void set_last_commit(AgentOverview& o, std::string time, std::string_view subject, std::string_view message) {
  o.last_commit_time = std::move(time);
  o.last_commit_subject = trim_end(subject);
  o.last_commit_trigger = message_trigger(trim_end(message));
}

// The head's last commit as `git log` tells it, in the worktree itself.
std::optional<Failure> read_last_commit(const fs::path& wt, AgentOverview& o) {
  auto last = run_git(GitCommand::in(wt).run("log", {"-1", "--format=%aI%x00%s%x00%B"}), std::nullopt, kLookLimit);
  if (!last) return git_failure(last.error(), "read the last commit");
  if (const auto nul = last->find('\0'); nul != std::string::npos) {
    o.last_commit_time = last->substr(0, nul);
    const std::string_view rest = std::string_view(*last).substr(nul + 1);
    const auto body = rest.find('\0');
    o.last_commit_subject = trim_end(rest.substr(0, body));
    if (body != std::string_view::npos) o.last_commit_trigger = message_trigger(trim_end(rest.substr(body + 1)));
  }
  return std::nullopt;
}

// The checks before anything is read: the id, the worktree there and openable.
std::optional<Failure> overview_refusal(std::string_view id, const fs::path& wt) {
  if (!is_valid_id(id)) return invalid_id_failure(id);
  if (!path_present(wt / ".git")) {
    return Failure{
        Failure::Kind::Missing, fmt::format("agent {} has no worktree", id), std::string(kOpenWorktreeStep), {}};
  }
  return unopenable(wt);
}

// What only the worktree and the store's files can say: its files, kept work (`kept`: the
// branch's, already read), the clash record, conflict copies and dropped commits.
std::optional<Failure> read_worktree_side(const fs::path& wt, const Outcome<std::vector<KeptWork>>& kept,
                                          const DroppedByBranch& dropped, AgentOverview& o) {
  auto files = uncommitted_files(wt);
  if (!files) return git_failure(files.error(), "look at the uncommitted files");
  o.uncommitted_files = files->changed.size();
  o.ignored_files = files->ignored.size();
  o.not_stored = std::move(files->repositories);
  if (!kept) return kept.error();
  o.kept = *kept;
  o.clash = read_pull_clash(o.branch);
  o.conflict_copies = conflict_copies(wt);
  if (auto it = dropped.find(o.branch); it != dropped.end()) o.dropped = it->second;
  return std::nullopt;
}

}  // namespace

Outcome<AgentOverview> agent_overview(std::string_view id, bool compare_with_origin, const DroppedByBranch* dropped) {
  const fs::path wt = is_valid_id(id) ? worktree_of(id) : fs::path();
  if (auto refused = overview_refusal(id, wt)) return std::unexpected(std::move(*refused));
  AgentOverview o;
  o.id = std::string(id);
  o.branch = agent_branch(id);
  if (auto failed = read_last_commit(wt, o)) return std::unexpected(std::move(*failed));
  if (compare_with_origin) {
    if (auto counts = against_origin(wt, o.branch)) {
      o.ahead = counts->first;
      o.behind = counts->second;
    }
  }
  const DroppedByBranch read = dropped ? DroppedByBranch{} : list_dropped_commits();
  if (auto failed = read_worktree_side(wt, list_kept_work(o.branch), dropped ? *dropped : read, o)) {
    return std::unexpected(std::move(*failed));
  }
  return o;
}

namespace {

// One ref of the seed as the listing read it: views into the listing's output.
struct RefSeen {
  std::string_view commit, author_date, message;
};
using RefsSeen = std::map<std::string_view, RefSeen, std::less<>>;

// The branches and origin's fetched copies, each with its commit's author date and message, in
// one process for every agent. Every field ends with NUL (no message holds one), every ref with
// a line end after it.
constexpr std::string_view kRefsFormat =
    "--format=%(refname)%00%(objectname)%00%(authordate:iso-strict)%00%(contents)%00";

std::optional<RefsSeen> parse_refs(std::string_view out) {
  RefsSeen refs;
  while (!out.empty()) {
    std::array<std::string_view, 4> f;
    for (auto& field : f) {
      const auto nul = out.find('\0');
      if (nul == std::string_view::npos) return std::nullopt;
      field = out.substr(0, nul);
      out.remove_prefix(nul + 1);
    }
    if (!out.starts_with('\n')) return std::nullopt;
    out.remove_prefix(1);
    refs.emplace(f[0], RefSeen{f[1], f[2], f[3]});
  }
  return refs;
}

bool is_git_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view trim_git_space(std::string_view line) {
  while (!line.empty() && is_git_space(line.back())) line.remove_suffix(1);
  return line;
}

// The subject as `git log` gives it (%s): past the blank lines at the start, the first
// paragraph's lines, each without its trailing white space, joined by a space.
std::string log_subject(std::string_view message) {
  std::string subject;
  bool started = false;
  while (!message.empty()) {
    const auto end = message.find('\n');
    const std::string_view line = trim_git_space(message.substr(0, end));
    message.remove_prefix(end == std::string_view::npos ? message.size() : end + 1);
    if (line.empty()) {
      if (started) break;
      continue;
    }
    if (started) subject += ' ';
    subject += line;
    started = true;
  }
  return subject;
}

bool valid_utf8(std::string_view text) { return platform::utf8_lossy(text) == text; }

// The ref the worktree's HEAD names, read from git's record of the worktree; nothing when HEAD
// is detached or not a plain symbolic ref, which a look in the worktree itself tells.
std::optional<std::string> head_ref(const fs::path& wt) {
  const auto dir = worktree_git_dir(wt);
  if (!dir) return std::nullopt;
  auto text = platform::read_regular_file(*dir / "HEAD", 4096);
  if (!text) return std::nullopt;
  std::string_view head = *text;
  if (!head.starts_with("ref: refs/heads/")) return std::nullopt;
  head.remove_prefix(5);
  while (head.ends_with('\n') || head.ends_with('\r')) head.remove_suffix(1);
  if (head.empty() || head.find_first_of("\n\r") != std::string_view::npos) return std::nullopt;
  return std::string(head);
}

// The last commit from the listing, where it holds the head's branch and git would show its
// message as it is stored (a message that is not UTF-8 may be one git re-encodes).
bool last_commit_from(const RefsSeen& refs, const fs::path& wt, AgentOverview& o) {
  const auto head = head_ref(wt);
  if (!head) return false;
  const auto it = refs.find(*head);
  if (it == refs.end()) return false;
  const RefSeen& r = it->second;
  if (!valid_utf8(r.message) || !valid_utf8(r.author_date)) return false;
  set_last_commit(o, std::string(r.author_date), log_subject(r.message), r.message);
  return true;
}

// Ahead and behind from the listing: no git where the branch and origin's copy are the same
// commit, one count where they differ.
std::optional<std::pair<std::uint32_t, std::uint32_t>> against_origin_from(const RefsSeen& refs, const fs::path& wt,
                                                                           const std::string& branch) {
  const auto ours = refs.find("refs/heads/" + branch);
  const auto theirs = refs.find("refs/remotes/origin/" + branch);
  if (theirs == refs.end() || ours == refs.end()) return std::nullopt;
  if (ours->second.commit == theirs->second.commit) return std::pair<std::uint32_t, std::uint32_t>{0, 0};
  auto counted = run_git(
      GitCommand::in(wt).run(
          "rev-list", {"--left-right", "--count", fmt::format("{}...{}", ours->second.commit, theirs->second.commit)}),
      std::nullopt, kLookLimit);
  if (!counted) return std::nullopt;
  return left_right_counts(*counted);
}

// Runs `work(i)` for every i below `count`, on up to as many threads as the machine has cores;
// the first exception is thrown again once all are done.
void in_parallel(std::size_t count, const std::function<void(std::size_t)>& work) {
  const std::size_t threads = std::min<std::size_t>(count, std::max(1u, std::thread::hardware_concurrency()));
  std::atomic<std::size_t> next{0};
  std::exception_ptr thrown;
  std::mutex thrown_lock;
  {
    std::vector<std::thread> pool;
    // A thread the system will not start leaves the work to those it did.
    const auto start = [&](auto&& body) {
      try {
        pool.emplace_back(body);
      } catch (const std::system_error&) {
        if (pool.empty()) body();
      }
    };
    for (std::size_t t = 0; t < threads; ++t) {
      start([&] {
        for (std::size_t i; (i = next++) < count;) {
          try {
            work(i);
          } catch (...) {
            const std::lock_guard hold(thrown_lock);
            if (!thrown) thrown = std::current_exception();
          }
        }
      });
    }
    for (auto& t : pool) t.join();
  }
  if (thrown) std::rethrow_exception(thrown);
}

}  // namespace

std::vector<Outcome<AgentOverview>> agent_overviews(const std::vector<std::string>& ids, bool compare_with_origin,
                                                    const DroppedByBranch* dropped) {
  std::vector<Outcome<AgentOverview>> all(ids.size(), std::unexpected(Failure{}));
  if (ids.empty()) return all;
  const fs::path seed = seed_repo_path();
  std::optional<std::string> listing;
  if (path_present(seed / "HEAD")) {
    auto out = run_git(GitCommand::on_git_dir(seed).exact_output().run(
                           "for-each-ref", {std::string(kRefsFormat), "refs/heads/", "refs/remotes/origin/"}),
                       std::nullopt, kLookLimit);
    if (out) listing = std::move(*out);
  }
  // Without a listing each agent is looked at as alone, which says what fails.
  const std::optional<RefsSeen> refs = listing ? parse_refs(*listing) : std::nullopt;

  const auto kept_all = list_kept_work();
  std::map<std::string, std::vector<KeptWork>, std::less<>> kept_by_branch;
  if (kept_all) {
    for (const auto& w : *kept_all) kept_by_branch[w.branch].push_back(w);
  }
  const DroppedByBranch read = dropped ? DroppedByBranch{} : list_dropped_commits();
  const DroppedByBranch& dropped_all = dropped ? *dropped : read;

  in_parallel(ids.size(), [&](std::size_t i) {
    const std::string& id = ids[i];
    const fs::path wt = is_valid_id(id) ? worktree_of(id) : fs::path();
    if (auto refused = overview_refusal(id, wt)) {
      all[i] = std::unexpected(std::move(*refused));
      return;
    }
    AgentOverview o;
    o.id = id;
    o.branch = agent_branch(id);
    if (!refs || !last_commit_from(*refs, wt, o)) {
      if (auto failed = read_last_commit(wt, o)) {
        all[i] = std::unexpected(std::move(*failed));
        return;
      }
    }
    if (compare_with_origin) {
      if (auto counts = refs ? against_origin_from(*refs, wt, o.branch) : against_origin(wt, o.branch)) {
        o.ahead = counts->first;
        o.behind = counts->second;
      }
    }
    Outcome<std::vector<KeptWork>> kept = std::vector<KeptWork>{};
    if (!kept_all) {
      kept = std::unexpected(kept_all.error());
    } else if (auto it = kept_by_branch.find(o.branch); it != kept_by_branch.end()) {
      kept = it->second;
    }
    if (auto failed = read_worktree_side(wt, kept, dropped_all, o)) {
      all[i] = std::unexpected(std::move(*failed));
      return;
    }
    all[i] = std::move(o);
  });
  return all;
}

std::string_view removal_refusal_text(RemovalRefusal refusal) {
  switch (refusal) {
    case RemovalRefusal::Uncommitted: return "its worktree holds uncommitted work";
    case RemovalRefusal::Repository: return "its worktree holds a git repository of its own, which no commit stores";
    case RemovalRefusal::Unopenable: return "git cannot open its worktree";
    case RemovalRefusal::Kept: return "it has kept work";
    case RemovalRefusal::Unpushed: return "its branch has commits that the remote's copy lacks";
    case RemovalRefusal::Live: return "the host lists it as live, so the next prompt would bring it back";
    case RemovalRefusal::BranchOnlyHere: return "its branch, to be deleted, holds commits that no remote copy has";
  }
  return "";
}

std::string removal_refusal_line(RemovalRefusal refusal, const RemovalOutcome& outcome) {
  if (refusal == RemovalRefusal::Unopenable && !outcome.unopenable.empty()) return outcome.unopenable;
  std::string line(removal_refusal_text(refusal));
  std::vector<std::string> names;
  if (refusal == RemovalRefusal::Uncommitted) {
    for (const auto& p : outcome.uncommitted.changed) names.push_back(p);
    for (const auto& p : outcome.uncommitted.ignored) names.push_back(p + " (ignored)");
  } else if (refusal == RemovalRefusal::Repository) {
    for (const auto& p : outcome.uncommitted.repositories) names.push_back(p + "/");
  }
  if (names.empty()) return line;
  // A few names say what to look at; the rest are counted.
  constexpr std::size_t kNamed = 5;
  line += ": ";
  for (std::size_t i = 0; i < names.size() && i < kNamed; ++i) line += (i ? ", " : "") + names[i];
  if (names.size() > kNamed) line += fmt::format(" and {} more", names.size() - kNamed);
  return line;
}

namespace {

// Deletes a worktree that git cannot open, then the record git keeps of it, which the prune
// takes once the worktree's .git is gone. The caller holds the agent's and the worktree-list
// locks.
std::string delete_unopenable(const fs::path& seed, const fs::path& wt) {
  std::error_code ec;
  fs::remove_all(wt, ec);
  if (ec) return fmt::format("cannot delete the worktree {}: {}", display_path(wt), io_error_text(ec));
  auto pruned = run_git(GitCommand::in_seed(seed).run("worktree", {"prune"}), std::nullopt, kLookLimit);
  if (!pruned)
    return fmt::format("the worktree {} is deleted, but git's record of it is not: {}", display_path(wt),
                       git_failure_text(pruned.error()));
  return {};
}

// The refusals that what the worktree holds gives: its files, and its repositories of their own
// (whose files nobody can list).
void refuse_for(UncommittedFiles& files, RemovalOutcome& out) {
  if (!files.changed.empty() || !files.ignored.empty()) out.refused.push_back(RemovalRefusal::Uncommitted);
  if (!files.repositories.empty()) out.refused.push_back(RemovalRefusal::Repository);
  out.uncommitted = std::move(files);
}

}  // namespace

RemovalOutcome remove_agent(std::string_view id, const RemovalRequest& request) {
  RemovalOutcome out;
  if (!is_valid_id(id)) {
    out.error = invalid_id_text(id);
    return out;
  }
  const fs::path wt = worktree_of(id);
  const std::string branch = agent_branch(id);
  if (!path_present(wt / ".git")) {
    out.error = fmt::format("agent {} has no worktree", id);
    return out;
  }
  // A worktree git cannot open is mended first, before the agent's lock (the store's set-up may
  // migrate, which takes agents' locks). One that stays so cannot be looked at.
  std::string unopenable;
  if (worktree_fault(wt)) {
    if (auto mended = open_worktree(WorktreeKind::Agent, id); !mended) {
      unopenable =
          mended.error().kind == Failure::Kind::Git ? mended.error().cause : store_failure_text(mended.error());
    }
  }
  // Nobody commits, pulls or restores in the worktree while it goes.
  auto working = agent_lock(branch, kAgentLockWait);
  if (working.busy()) {
    out.error = fmt::format("another process kept agent {}'s worktree busy", id);
    return out;
  }
  if (!request.force) {
    if (!unopenable.empty()) {
      out.refused.push_back(RemovalRefusal::Unopenable);
      out.unopenable = std::move(unopenable);
      return out;
    }
    auto files = uncommitted_files(wt);
    if (!files) {
      out.error = git_failure_text(files.error());
      return out;
    }
    refuse_for(*files, out);
    auto kept = list_kept_work(branch);
    if (!kept) {
      out.error = kept.error().cause;
      return out;
    }
    if (!kept->empty()) out.refused.push_back(RemovalRefusal::Kept);
    const bool sync_on = load_sync_settings().state == SyncState::Enabled;
    std::optional<std::uint32_t> only_here;
    if (sync_on || request.delete_branch) only_here = commits_only_here(wt, branch);
    if ((sync_on || request.delete_branch) && !only_here) {
      out.error = fmt::format("cannot tell whether agent {}'s branch holds commits only this machine has", id);
      return out;
    }
    if (sync_on && *only_here > 0) out.refused.push_back(RemovalRefusal::Unpushed);
    const auto live = read_live_agents();
    if (std::find(live.begin(), live.end(), id) != live.end()) out.refused.push_back(RemovalRefusal::Live);
    if (request.delete_branch && !sync_on && *only_here > 0) out.refused.push_back(RemovalRefusal::BranchOnlyHere);
    if (!out.refused.empty()) return out;
  }
  auto listing = worktrees_lock(platform::FileLock::Mode::Exclusive, kWorktreeAddWait);
  if (listing.busy()) {
    out.error = "other processes kept the store's worktree list busy";
    return out;
  }
  const fs::path seed = seed_repo_path();
  if (!unopenable.empty()) {
    if (auto failed = delete_unopenable(seed, wt); !failed.empty()) {
      out.error = fmt::format("agent {}: {}", id, failed);
      return out;
    }
  } else {
    // Unforced, git looks at the worktree once more as it removes it: a file the agent wrote
    // after the look above (writing takes no lock) stops the removal instead of going with it.
    // An ignored one it does not look for.
    auto remove = GitCommand::in_seed(seed).run("worktree", {"remove"});
    if (request.force) remove.arg("--force");
    auto removed = run_git(remove.arg(fmt::format("../agents/{}", id)), std::nullopt, 30s);
    if (!removed && !request.force) {
      if (auto files = uncommitted_files(wt); files && !files->empty()) {
        refuse_for(*files, out);
        return out;
      }
    }
    if (!removed) {
      out.error = fmt::format("git could not remove agent {}'s worktree: {}", id, git_failure_text(removed.error()));
      return out;
    }
  }
  out.removed = true;
  if (request.delete_branch) {
    auto deleted = run_git(GitCommand::in_seed(seed).run("branch", {"-D", branch}), std::nullopt, kLookLimit);
    if (!deleted) {
      out.error = fmt::format("agent {}'s worktree is removed, but its branch {} is not: {}", id, branch,
                              git_failure_text(deleted.error()));
    } else {
      // The refusals were of that branch: an agent made again under the id starts clean.
      clear_agent_failure(id);
    }
  }
  return out;
}

}  // namespace dwx
