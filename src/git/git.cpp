// The git runner: every git command of the library goes through here.
#include "dwx/git.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdint>

#include "dwx/error.h"
#include "dwx/paths.h"
#include "dwx/platform/env.h"
#include "dwx/platform/files.h"
#include "dwx/platform/process.h"
#include "dwx/text.h"

namespace dwx {
namespace {

// What points git at a repository, a work tree, an index or objects of its own choosing. A
// caller started from a git hook, or a script inside the user's repository, carries these for
// that repository; a store command that followed them would commit agents' files onto the
// user's branch or stage them in the user's index. With them go the global pathspec modes
// (the store passes --literal-pathspecs, which git refuses to combine with another mode) and
// the quarantine of a receiving repository (a pre-receive hook's, where no ref may change).
// Configuration given through the environment stays: it does not say where things are
// written, and the store's own `-c` options come later and win.
constexpr const char* kRepositoryVariables[] = {"GIT_DIR",
                                                "GIT_WORK_TREE",
                                                "GIT_INDEX_FILE",
                                                "GIT_COMMON_DIR",
                                                "GIT_OBJECT_DIRECTORY",
                                                "GIT_ALTERNATE_OBJECT_DIRECTORIES",
                                                "GIT_SHALLOW_FILE",
                                                "GIT_GRAFT_FILE",
                                                "GIT_NO_REPLACE_OBJECTS",
                                                "GIT_REPLACE_REF_BASE",
                                                "GIT_IMPLICIT_WORK_TREE",
                                                "GIT_PREFIX",
                                                "GIT_INTERNAL_SUPER_PREFIX",
                                                "GIT_CONFIG",
                                                "GIT_LITERAL_PATHSPECS",
                                                "GIT_GLOB_PATHSPECS",
                                                "GIT_NOGLOB_PATHSPECS",
                                                "GIT_ICASE_PATHSPECS",
                                                "GIT_QUARANTINE_PATH"};

// Unsets those of them that are set, and asks for git's own English messages: the store reads
// some of them (a missing remote, a worktree that is already there), and a translation would
// hide what they say.
std::atomic<bool> background_git{false};

std::vector<platform::EnvChange> store_environment() {
  std::vector<platform::EnvChange> changes{{"LC_ALL", "C"}, {"LANGUAGE", std::nullopt}};
  if (background_git.load(std::memory_order_relaxed)) {
    // A prompt in a background round would wait for ever, or open a dialog on the user's screen.
    changes.insert(changes.end(), {{"GIT_TERMINAL_PROMPT", "0"},
                                   {"SSH_ASKPASS_REQUIRE", "never"},
                                   {"GIT_ASKPASS", std::nullopt},
                                   {"SSH_ASKPASS", std::nullopt}});
  }
  for (const char* name : kRepositoryVariables) {
    auto value = platform::get_env(name);
    if (value || value.error().kind == platform::EnvError::Kind::NotUnicode) changes.push_back({name, std::nullopt});
  }
  return changes;
}

}  // namespace

std::vector<std::string> store_config_options() {
  // Below the null device there is nothing, so no hook is ever found.
  return {"-c", std::string("core.hooksPath=") + platform::null_device(), "-c", "core.excludesFile=", "-c",
          "core.fsmonitor=false", "-c", "commit.gpgSign=false", "-c", "push.gpgSign=false",
          // No housekeeping that git would start by itself after a commit, fetch or rebase: it
          // detaches and outlives the command that started it, holding the store's gc lock. The
          // store runs it itself, when it is due (`maintain_seed`).
          "-c", "maintenance.auto=false", "-c", "gc.auto=0"};
}

GitRunError git_ended(std::optional<int> exit_code, std::optional<int> signal, std::string stderr_text, bool windows) {
  if (signal) return GitRunError::killed_by(*signal, std::move(stderr_text));
  // Windows has no signals: a process the system ends for an exception exits with the
  // exception's status, whose two top bits say "error". No program exits so on its own.
  if (windows && exit_code && static_cast<std::uint32_t>(*exit_code) >= 0xC0000000u) {
    return GitRunError::killed_by(*exit_code, std::move(stderr_text));
  }
  return GitRunError::non_zero(std::move(stderr_text), exit_code);
}

std::string signal_text(int signal) {
  if (signal < 0) return fmt::format("0x{:08X}", static_cast<std::uint32_t>(signal));
  return std::to_string(signal);
}

void set_background_git(bool on) { background_git.store(on, std::memory_order_relaxed); }

namespace {

// Runs `cmd` under `limit`: git's standard output byte for byte, or how git failed to give it.
GitOutcome run_watched(const platform::Command& cmd, std::chrono::nanoseconds limit) {
  std::expected<platform::Captured, platform::RunError> ran;
  try {
    ran = platform::run(cmd, limit);
  } catch (const std::system_error& e) {
    throw FatalError("failed to spawn thread", io_error_text(e.code()));
  }
  if (!ran) {
    if (ran.error().kind == platform::RunError::Kind::Spawn) return std::unexpected(GitRunError::spawn_failed());
    return std::unexpected(GitRunError::io_error(ran.error().error));
  }
  if (ran->timed_out) return std::unexpected(GitRunError::timeout());
  if (ran->status.success()) return std::move(ran->out);
  GitRunError failed =
      git_ended(ran->status.code, ran->status.signal, platform::utf8_lossy(ran->err), platform::kWindows);
  failed.stdout_text = platform::utf8_lossy(ran->out);
  return std::unexpected(std::move(failed));
}

struct RunShape {
  std::filesystem::path index;  // empty: the worktree's own
  bool exact_output = false;
};

GitOutcome run_shaped(const std::vector<std::string>& args, const std::optional<std::string>& input,
                      std::chrono::nanoseconds limit, const RunShape& shape) {
  platform::Command cmd;
  cmd.program = "git";
  static const std::vector<std::string> kStoreOptions = store_config_options();
  cmd.args = kStoreOptions;
  if (background_git.load(std::memory_order_relaxed)) {
    // git runs a configured askpass program even without the variables.
    cmd.args.insert(cmd.args.end(), {"-c", "core.askPass="});
  }
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.env = store_environment();
  // After the caller's GIT_INDEX_FILE was dropped: this one is the store's own.
  if (!shape.index.empty()) cmd.env.push_back({"GIT_INDEX_FILE", path_text(shape.index)});
  cmd.input = input;
  cmd.stdin_mode = platform::StreamMode::Null;
  auto out = run_watched(cmd, limit);
  if (!out || shape.exact_output) return out;
  return trim(platform::utf8_lossy(*out));
}

}  // namespace

GitOutcome run_git(const std::vector<std::string>& args, const std::optional<std::string>& input,
                   std::chrono::nanoseconds limit) {
  return run_shaped(args, input, limit, {});
}

GitOutcome run_git(const GitCommand& command, const std::optional<std::string>& input, std::chrono::nanoseconds limit) {
  return run_shaped(command.argv(), input, limit, {command.index(), command.wants_exact_output()});
}

GitOutcome git_probe_outcome(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  platform::Command cmd;
  cmd.program = "git";
  cmd.args = GitCommand::in(dir).args(args).argv();
  cmd.stderr_mode = platform::StreamMode::Null;
  auto out = run_watched(cmd, kProbeLimit);
  if (!out) return out;
  if (!platform::is_valid_utf8(*out)) {
    return std::unexpected(GitRunError::io_error(std::make_error_code(std::errc::illegal_byte_sequence)));
  }
  return trim(*out);
}

namespace {

// Removes the index locks that our own git, cut off at its time limit or ended by a signal,
// left in the worktree's git dir (an ended git has no chance to clean up): `index.lock`, and the
// temporary index `next-index-<pid>.lock` that a commit of named files builds. Without this
// every later add or commit fails on "index.lock: File exists". Only locks written since `since`
// are ours; the caller holds the agent's lock, so no other git of the store's runs there.
void remove_own_index_locks(const std::filesystem::path& worktree, std::filesystem::file_time_type since) {
  namespace fs = std::filesystem;
  const auto git_dir = worktree_git_dir(worktree);
  if (!git_dir) return;
  std::error_code ec;
  for (fs::directory_iterator it(*git_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_unicode(it->path().filename()).value_or("");
    if (name != "index.lock" && !(name.starts_with("next-index-") && name.ends_with(".lock"))) continue;
    std::error_code one;
    const auto modified = fs::last_write_time(it->path(), one);
    if (!one && modified >= since) fs::remove(it->path(), one);
  }
}

}  // namespace

GitOutcome run_index_git(const std::filesystem::path& worktree, const GitCommand& command,
                         const std::optional<std::string>& input, std::chrono::nanoseconds limit) {
  // A second back: file times may be coarser than the clock.
  const auto started = std::filesystem::file_time_type::clock::now() - std::chrono::seconds(1);
  auto r = run_git(command, input, limit);
  if (!r && (r.error().kind == GitRunError::Kind::Timeout || r.error().killed())) {
    if (command.index().empty()) {
      remove_own_index_locks(worktree, started);
    } else {
      std::error_code ignored;  // a scratch index is the caller's alone
      std::filesystem::path lock = command.index();
      std::filesystem::remove(lock += ".lock", ignored);
    }
  }
  return r;
}

std::optional<std::string> git_probe(const std::filesystem::path& dir, const std::vector<std::string>& args) {
  auto probed = git_probe_outcome(dir, args);
  if (!probed) return std::nullopt;
  return std::move(*probed);
}

std::optional<std::string> gitdir_of_file_text(std::string_view text) {
  for (std::size_t pos = 0; pos < text.size();) {
    auto end = text.find('\n', pos);
    if (end == std::string_view::npos) end = text.size();
    const std::string line = trim(text.substr(pos, end - pos));
    pos = end + 1;
    if (!line.starts_with("gitdir:")) continue;
    std::string dir = trim(std::string_view(line).substr(7));
    if (!dir.empty()) return dir;
  }
  return std::nullopt;
}

std::optional<std::filesystem::path> worktree_git_dir(const std::filesystem::path& worktree) {
  const auto text = platform::read_regular_file(worktree / ".git", 64 * 1024);
  if (!text) return std::nullopt;
  const auto dir = gitdir_of_file_text(platform::utf8_lossy(*text));
  if (!dir) return std::nullopt;
  // Text from the file is UTF-8: a path made from it in the ANSI code page would name another
  // folder under a non-ASCII home.
  std::filesystem::path git_dir = platform::path_from_text(*dir);
  if (git_dir.is_relative()) git_dir = worktree / git_dir;
  return git_dir;
}

namespace {

bool object_name(std::string_view text) {
  return (text.size() == 40 || text.size() == 64) &&
         text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

}  // namespace

std::optional<std::string> ref_from_files(const std::filesystem::path& git_dir, const std::string& ref) {
  // A packed-refs file of many thousand refs is still small; a ref file is one line.
  constexpr std::size_t kMostRefsBytes = 64u << 20;
  if (auto loose = platform::read_regular_file(git_dir / path_from_text(ref), 4096)) {
    // A loose ref holds the branch whatever packed-refs says; one that names no object is
    // git's to read.
    const std::string oid = trim(platform::utf8_lossy(*loose));
    if (object_name(oid)) return oid;
    return std::nullopt;
  }
  auto packed = platform::read_regular_file(git_dir / "packed-refs", kMostRefsBytes);
  if (!packed) return std::nullopt;
  const std::string text = platform::utf8_lossy(*packed);
  for (auto line : split(text, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.size() > ref.size() + 1 && line.ends_with(ref) && line[line.size() - ref.size() - 1] == ' ') {
      const std::string_view oid = line.substr(0, line.size() - ref.size() - 1);
      if (object_name(oid)) return std::string(oid);
    }
  }
  return std::nullopt;
}

}  // namespace dwx
