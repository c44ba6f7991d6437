// The world of the soak: two machines (each a user home, a dwx home and a project) that share
// one remote served by git daemon on loopback, and the tools to run zib and git in it, to find
// the processes it started and to read what it left. POSIX only.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dwx/platform/process.h"

namespace dwx::soak {

namespace fs = std::filesystem;

/// How a child ended, as the soak needs it.
struct Ran {
  std::optional<int> code;  ///< exit code; none when killed by a signal
  bool killed = false;      ///< ended by SIGKILL (the soak's own kill)
  bool timed_out = false;
  std::string out;
  std::string err;
  bool ok() const { return code && *code == 0; }
  /// One line for the step log: "ok", "exit N: <first error line>", "killed", "timed out".
  std::string summary() const;
};

struct Machine {
  std::string name;  ///< "A", "B"
  fs::path user;     ///< HOME: the host agent's files (the live-agents list)
  fs::path home;     ///< DWX_HOME
  fs::path project;  ///< a small git project zib runs from
  std::vector<std::string> agents;
  std::vector<platform::EnvChange> env;  ///< nothing of the soak's environment but PATH

  fs::path tracked() const { return home / "psyches" / "tracked"; }
  fs::path seed() const { return tracked() / "seed"; }
  fs::path worktree(const std::string& agent) const { return tracked() / "agents" / agent; }
  /// Where a pull that could not move the agent's worktree keeps what stood in its way.
  fs::path clash_file(const std::string& agent) const { return tracked() / "clashes" / ("a-" + agent + ".json"); }
  fs::path settings_file() const { return home / "settings.json"; }
  /// Every lock file of the store: the locks folder and the settings lock.
  std::vector<fs::path> lock_files() const;
};

/// Runs `program` with `args` in `env` from `cwd`, `input` on standard input, within `limit`.
Ran run_child(const std::string& program, const std::vector<std::string>& args,
              const std::vector<platform::EnvChange>& env, const fs::path& cwd,
              std::optional<std::string> input = std::nullopt, std::chrono::seconds limit = std::chrono::seconds(180));

/// zib on `m`, from its project.
Ran zib(const Machine& m, const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt);
/// git -C `dir` with `args` in `m`'s environment.
Ran git(const Machine& m, const fs::path& dir, const std::vector<std::string>& args,
        std::optional<std::string> input = std::nullopt);
/// Like `git`, but throws with git's words when it fails; returns standard output.
std::string git_ok(const Machine& m, const fs::path& dir, const std::vector<std::string>& args,
                   std::optional<std::string> input = std::nullopt);

/// A live process that zib started for one of `homes` (it carries DWX_HOME=<home>): zib itself,
/// a background round, or a git command one of them runs.
struct StoreProcess {
  int pid;
  int parent;
  std::string exe;      ///< the executable's file name ("zib-cli", "git", …)
  std::string cmdline;  ///< arguments joined by spaces
};
std::vector<StoreProcess> store_processes(const std::vector<fs::path>& homes);

/// Processes on their way out that still hold open files, of any home or none (those whose
/// files this user may list): the kernel lets go of a dying process's memory, and with it the
/// environment that `store_processes` reads, before its files, and so before the locks those
/// files hold. Pids.
std::vector<int> exiting_with_files();
/// Whether process `pid` is on its way out and still holds open files (false once it is gone).
bool exiting_with_files(int pid);

/// Waits until no process of `homes` is left, up to `limit`: none carries a home's DWX_HOME,
/// and every process that was on its way out once none did has let go of its files (a zib
/// killed with SIGKILL holds its locks until then). Gives the processes still left at the limit.
std::vector<StoreProcess> wait_for_store_processes(const std::vector<fs::path>& homes, std::chrono::seconds limit);

/// Who holds a lock on `file`, as /proc/locks tells: "pid N (name), state S, …" for each
/// holder; empty when no process holds one.
std::string lock_holders(const fs::path& file);

/// The whole file, or nothing when it cannot be read.
std::optional<std::string> read_text(const fs::path& path);
/// Writes the whole file (parents made); throws on failure.
void write_text(const fs::path& path, const std::string& text);

/// Whether `file` is a copy that a conflicting replay keeps of `path`, beside it: in the same
/// folder, named "<stem> (from <machine> <YYYY-MM-DD>)<ext>", or with " <n>" before ")" when that
/// name was taken.
bool is_conflict_copy(const std::string& file, const std::string& path);

/// The contents of `object`s ("<rev>:<path>") read with one git cat-file --batch; an object
/// that is missing gives nothing.
std::vector<std::optional<std::string>> read_objects(const Machine& m, const fs::path& repo,
                                                     const std::vector<std::string>& objects);

}  // namespace dwx::soak
