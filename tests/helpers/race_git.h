// A fake `git` first on PATH that holds chosen git commands back or makes them fail, so a
// test can stop a zib process at the exact step where another one should overtake it (POSIX).
//
// Rules live in a file that the wrapper reads on every call, so a test adds and clears them
// between its steps. A rule matches with a shell `case` glob against " $* ": all arguments
// joined by single spaces, with one space in front and one at the end, for example
// "*/agents/aa *read-tree -m -u *" or "*/scratch/* rebase --onto *". The first live rule that matches acts; a
// call no rule matches runs the real git at once. Every call ends in the real git with the
// exact arguments, except a failing one.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include "helpers/sync_fixtures.h"
#include "helpers/git_test_tools.h"

namespace dwx::test {

/// The fake git described at the top of this file; rules, markers and once-claims live under
/// the directory it is given.
class DelayingGit {
  // The wrapper's head. The rules file is sourced: each line calls
  // `rule GLOB fail|sleep SECONDS MARKER CLAIM MESSAGE`, and the first live rule that matches
  // acts (a failing one waits its SECONDS too, then prints MESSAGE). A
  // once-rule claims its directory CLAIM with mkdir, which exactly one of several concurrent
  // callers wins. The sleep runs in the background with no standard streams, so a sleep left
  // behind by a killed wrapper holds none of zib's pipes open.
  static constexpr const char* kRuleFunction = R"(#!/bin/sh
args=" $* "
acted=
rule() {
  [ -n "$acted" ] && return 0
  case "$args" in
    $1) ;;
    *) return 0 ;;
  esac
  if [ -n "$5" ]; then mkdir "$5" 2>/dev/null || return 0; fi
  acted=1
  sleep "$3" </dev/null >/dev/null 2>&1 &
  if [ -n "$4" ]; then echo "$$ $!" >> "$4"; fi
  wait "$!"
  if [ "$2" = fail ]; then
    printf '%s\n' "$6" >&2
    exit 1
  fi
}
)";

 public:
  /// What a matching call does. Build one with `sleep` or `fail`, then optionally `mark` and
  /// `once`: DelayingGit::Action::sleep(2).mark(marker).once().
  struct Action {
    /// Waits `seconds` (fractions allowed), then runs the real git.
    static Action sleep(double seconds) { return Action(false, seconds); }
    /// Prints `message` to standard error and exits 1; git never runs.
    static Action fail(std::string message = "fatal: injected failure") {
      Action a(true, 0);
      a.message_ = std::move(message);
      return a;
    }
    /// A failure that comes only after `seconds`, as from a slow server.
    Action& after(double seconds) {
      seconds_ = seconds;
      return *this;
    }
    /// Before acting, appends a line to `marker`: the wrapper's own process id, and for a
    /// sleep also the id of its `sleep` child.
    Action& mark(std::filesystem::path marker) {
      marker_ = std::move(marker);
      return *this;
    }
    /// Only the first matching call acts; later ones run the real git at once.
    Action& once() {
      once_ = true;
      return *this;
    }

   private:
    friend class DelayingGit;
    Action(bool failing, double wait_seconds) : fail_(failing), seconds_(wait_seconds) {}
    bool fail_;
    double seconds_;
    std::optional<std::filesystem::path> marker_;
    bool once_ = false;
    std::string message_;
  };

  /// Writes the wrapper under `dir` and puts it first on PATH until destroyed.
  explicit DelayingGit(const std::filesystem::path& dir)
      : bin_(dir / "delaying-git-bin"),
        rules_(dir / "delaying-git-rules.sh"),
        claims_(dir / "delaying-git-once"),
        real_(real_git_path()),
        path_("PATH", bin_.string() + ":" + platform::get_env("PATH").value_or("/usr/bin:/bin")) {
    std::filesystem::create_directories(bin_);
    std::filesystem::create_directories(claims_);
    const std::string rules = sh_quote(rules_.string());
    write_file(bin_ / "git", std::string(kRuleFunction) + "if [ -f " + rules + " ]; then . " + rules + "; fi\nexec " +
                                 sh_quote(real_.string()) + " \"$@\"\n");
    std::filesystem::permissions(bin_ / "git", std::filesystem::perms::owner_all);
  }
  DelayingGit(const DelayingGit&) = delete;
  DelayingGit& operator=(const DelayingGit&) = delete;

  /// Kills whatever is still waiting at a marker, so no test leaves sleeping wrappers behind.
  ~DelayingGit() {
    for (const auto& marker : markers_) kill_reached(marker);
  }

  /// The real git, for a test's own commands that no rule should touch.
  const std::filesystem::path& real_git() const { return real_; }

  /// Adds a rule after those already there; calls from now on see it.
  void add_rule(const std::string& glob, const Action& action) {
    std::string claim;
    if (action.once_) claim = (claims_ / std::to_string(claim_serial_++)).string();
    if (action.marker_) markers_.push_back(*action.marker_);
    lines_.push_back("rule " + sh_quote(glob) + (action.fail_ ? " fail " : " sleep ") +
                     std::to_string(action.seconds_) + " " +
                     sh_quote(action.marker_ ? action.marker_->string() : std::string()) + " " + sh_quote(claim) + " " +
                     sh_quote(action.message_) + "\n");
    save();
  }

  /// Removes every rule; calls from now on run the real git at once. Wrappers already waiting
  /// go on waiting.
  void clear_rules() {
    lines_.clear();
    save();
  }

  /// Whether some call has reached the rule that marks `marker`.
  static bool reached(const std::filesystem::path& marker) { return !marked_ids(marker).empty(); }

  /// Polls until a call has reached the rule that marks `marker` (true), `limit` has passed,
  /// or `give_up` says nothing will reach it any more (false).
  static bool wait_reached(const std::filesystem::path& marker, std::chrono::milliseconds limit,
                           const std::function<bool()>& give_up = {}) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!reached(marker)) {
      if (std::chrono::steady_clock::now() > until || (give_up && give_up())) return reached(marker);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
  }

  /// SIGKILLs every wrapper (and its sleep) listed in `marker` that is still waiting there.
  void kill_reached(const std::filesystem::path& marker) const {
    for (const pid_t pid : marked_ids(marker)) {
      if (still_ours(pid)) (void)::kill(pid, SIGKILL);
    }
  }

 private:
  // Replaced whole, so a wrapper starting meanwhile reads the old rules or the new ones.
  void save() const {
    const auto temp = std::filesystem::path(rules_).concat(".new");
    std::string text;
    for (const auto& line : lines_) text += line;
    write_file(temp, text);
    std::filesystem::rename(temp, rules_);
  }

  static std::vector<pid_t> marked_ids(const std::filesystem::path& marker) {
    std::vector<pid_t> ids;
    std::ifstream in(marker);
    std::string line;
    // Only whole lines: a wrapper may be half-way through writing one.
    while (std::getline(in, line) && !in.eof()) {
      std::istringstream fields(line);
      long id = 0;
      while (fields >> id) ids.push_back(static_cast<pid_t>(id));
    }
    return ids;
  }

  // A marked process may have ended (a sleep that ran out, a wrapper that went on to the real
  // git) and its id been given to another process since. Where /proc tells, only a process
  // that is still this wrapper or a sleep is killed.
  bool still_ours(pid_t pid) const {
    std::error_code ec;
    if (!std::filesystem::exists("/proc/self/cmdline", ec)) return true;
    std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline", std::ios::binary);
    if (!in) return false;
    const std::string cmdline((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::string argv0 = cmdline.substr(0, cmdline.find('\0'));
    return cmdline.find((bin_ / "git").string()) != std::string::npos || argv0 == "sleep" || argv0.ends_with("/sleep");
  }

  std::filesystem::path bin_;
  std::filesystem::path rules_;
  std::filesystem::path claims_;
  std::filesystem::path real_;  // looked up before PATH points at the wrapper
  ScopedEnv path_;
  std::vector<std::string> lines_;
  std::vector<std::filesystem::path> markers_;
  std::size_t claim_serial_ = 0;
};

}  // namespace dwx::test
