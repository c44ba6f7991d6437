// The home of a race row: a fresh user home, dwx home, project and bare remote, with the
// delaying git (helpers/race_git.h) first on PATH, and zib processes run in the foreground or
// in the background with a clean environment (POSIX).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "helpers/sync_fixtures.h"
#include "dwx/platform/process.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/text.h"
#include "helpers/race_git.h"

namespace dwx::test {

using namespace std::chrono_literals;

inline constexpr std::chrono::milliseconds kLimit = 60s;

inline std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// A zib process in the background. A thread of its own reads its output, so a row can poll
// whether it has ended while it runs.
class BackgroundZib {
 public:
  explicit BackgroundZib(const platform::Command& cmd) : what_(joined(cmd.args)) {
    auto started = platform::Process::start(cmd);
    if (!started) throw std::runtime_error("cannot start zib " + what_ + ": " + started.error().message());
    proc_.emplace(std::move(*started));
    reader_ = std::thread([this] {
      io_ = proc_->communicate();
      ended_ = true;
    });
  }
  BackgroundZib(const BackgroundZib&) = delete;
  BackgroundZib& operator=(const BackgroundZib&) = delete;
  ~BackgroundZib() { (void)finish(0ms); }

  bool ended() const { return ended_; }

  // SIGKILL to zib and its group. The git commands zib runs are in sessions of their own and
  // live on: a test kills the ones waiting at a marker itself, after zib.
  void kill() { proc_->terminate(); }

  // The outcome, waiting at most `limit`; a zib still running then is killed and the result
  // marked as timed out.
  const platform::Captured& finish(std::chrono::milliseconds limit = kLimit) {
    if (result_) return *result_;
    const bool in_time = wait_until([this] { return ended(); }, limit);
    if (!in_time) kill();
    reader_.join();
    auto waited = proc_->wait();
    if (!io_ || !waited) {
      result_.emplace();
      result_->err = "cannot collect zib " + what_;
    } else {
      result_ = std::move(*waited);
    }
    result_->timed_out = !in_time;
    return *result_;
  }

  // What a failed expectation shows: how zib ended and what it wrote.
  std::string report() {
    if (!ended()) return "zib " + what_ + " is still running";
    const auto& r = finish();
    const std::string end = r.status.signal ? "was killed by signal " + std::to_string(*r.status.signal)
                                            : "exited " + std::to_string(r.status.code_or(-1));
    return "zib " + what_ + " " + end + "; stdout: " + r.out + "; stderr: " + r.err;
  }

 private:
  std::string what_;
  std::optional<platform::Process> proc_;
  std::expected<void, std::error_code> io_;
  std::atomic<bool> ended_{false};
  std::thread reader_;
  std::optional<platform::Captured> result_;
};

// A fresh user home, dwx home, project and bare remote, with the delaying git first on PATH.
// zib runs with nothing of this process's environment but PATH, HOME and DWX_HOME.
struct RaceHome {
  platform::TempDir tmp{"dwx-race-"};
  std::filesystem::path user = tmp.path() / "user";
  std::filesystem::path home = tmp.path() / "dwx";
  std::filesystem::path project = tmp.path() / "project";
  std::filesystem::path remote = tmp.path() / "remote.git";
  DelayingGit fake_git{tmp.path()};

  // Commits are stamped from the project, so it is a git project with a commit: no warning
  // about a missing one ends up on zib's standard error.
  void prepare() {
    std::filesystem::create_directories(user);
    std::filesystem::create_directories(project);
    std::filesystem::create_directories(remote);
    git(project, {"init", "-q", "-b", "main"});
    git(project, {"commit", "-q", "--allow-empty", "-m", "project start"});
    git(remote, {"init", "-q", "--bare", "-b", "main"});
  }

  std::filesystem::path seed() const { return home / "psyches" / "tracked" / "seed"; }
  std::filesystem::path worktree(const std::string& id) const { return home / "psyches" / "tracked" / "agents" / id; }
  std::filesystem::path marker(const std::string& name) const { return tmp.path() / ("reached-" + name); }

  std::vector<platform::EnvChange> clean_env() const { return test::clean_zib_environment(user, home); }

  platform::Command zib_command(const std::vector<std::string>& args) const {
    platform::Command cmd;
    cmd.program = ZIB_EXE_PATH;
    cmd.args = args;
    cmd.env = clean_env();
    cmd.cwd = project;
    return cmd;
  }

  platform::Captured zib(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
                         std::chrono::milliseconds limit = kLimit) const {
    auto cmd = zib_command(args);
    cmd.input = std::move(input);
    auto ran = platform::run(cmd, limit);
    if (!ran) throw std::runtime_error("cannot run zib: " + ran.error().error.message());
    EXPECT_FALSE(ran->timed_out) << "zib " << joined(args) << " did not finish in time";
    return std::move(*ran);
  }

  // A setup step through zib that has to succeed.
  void zib_ok(const std::vector<std::string>& args) const {
    const auto r = zib(args);
    if (!r.status.success()) throw std::runtime_error("zib " + joined(args) + " failed: " + r.err);
  }

  std::unique_ptr<BackgroundZib> start(const std::vector<std::string>& args) const {
    return std::make_unique<BackgroundZib>(zib_command(args));
  }

  // The test's own git: the real one, past the rules, with an identity for its commits.
  platform::Captured git_run(const std::filesystem::path& dir, const std::vector<std::string>& args) const {
    platform::Command cmd;
    cmd.program = fake_git.real_git().string();
    cmd.args = {"-c", "user.name=tester", "-c", "user.email=tester@localhost", "-C", dir.string()};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = clean_env();
    auto ran = platform::run(cmd, kLimit);
    if (!ran) throw std::runtime_error("cannot run git: " + ran.error().error.message());
    return std::move(*ran);
  }

  std::string git(const std::filesystem::path& dir, const std::vector<std::string>& args) const {
    const auto r = git_run(dir, args);
    if (!r.status.success()) {
      throw std::runtime_error("git " + joined(args) + " failed in " + dir.string() + ": " + r.err);
    }
    return trim(platform::utf8_lossy(r.out));
  }

  void enable_sync() const { zib_ok({"sync", "enable", "--remote", remote.string()}); }

  // The agent's worktree, with its branch on the remote, so a pull has something to fetch.
  void add_agent(const std::string& id) const {
    zib_ok({"worktree", "--agent", id});
    zib_ok({"sync-push", "--agent", id});
  }

  // Another machine's commit on the agent's branch of the remote: remote-<id>.md. A pull then
  // has a commit to rebase onto, so it goes through all its steps.
  void advance_remote(const std::string& id) const {
    const std::filesystem::path clone = tmp.path() / ("clone-" + id);
    git(tmp.path(), {"clone", "-q", "-b", "a-" + id, remote.string(), clone.string()});
    write_file(clone / ("remote-" + id + ".md"), "from elsewhere\n");
    git(clone, {"add", "remote-" + id + ".md"});
    git(clone, {"commit", "-q", "-m", "elsewhere"});
    git(clone, {"push", "-q", "origin", "a-" + id});
  }

  void put(const std::string& id, const std::string& name, const std::string& text) const {
    write_file(worktree(id) / name, text);
  }

  // A file's content in the worktree, or nothing when it is not there.
  std::optional<std::string> in_worktree(const std::string& id, const std::string& name) const {
    std::error_code ec;
    if (!std::filesystem::is_regular_file(worktree(id) / name, ec)) return std::nullopt;
    return read_file(worktree(id) / name);
  }

  // A file's content on a branch of a repository, or nothing when it is not there.
  std::optional<std::string> on_branch(const std::filesystem::path& repo, const std::string& branch,
                                       const std::string& name) const {
    const auto r = git_run(repo, {"cat-file", "-p", branch + ":" + name});
    if (!r.status.success()) return std::nullopt;
    return r.out;
  }

  // The stash entries every worktree of the seed shares. A bare repository has no
  // `git stash list`: the stash is refs/stash with its reflog.
  std::string stash_entries() const {
    const std::string ref = git(seed(), {"for-each-ref", "--format=%(refname)", "refs/stash"});
    if (ref.empty()) return "";
    return ref + ": " + git(seed(), {"log", "-g", "--format=%gd %gs", "refs/stash"});
  }

  std::string kept_refs() const { return git(seed(), {"for-each-ref", "refs/dwx/kept/"}); }

  // Until a git call has reached the rule marking `marker`; false once `zib` ended without.
  bool reached(const std::filesystem::path& marker_file, const BackgroundZib& zib_process,
               std::chrono::milliseconds limit) const {
    return DelayingGit::wait_reached(marker_file, limit, [&] { return zib_process.ended(); });
  }

  nlohmann::json settings() const { return nlohmann::json::parse(read_file(home / "settings.json")); }

  std::int64_t consecutive_failures() const {
    return nlohmann::json::parse(read_file(home / "settings.json"))
        .at("sync")
        .at("consecutive_failures")
        .get<std::int64_t>();
  }
};

}  // namespace dwx::test
