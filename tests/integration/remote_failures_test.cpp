// What git really prints when talking to a remote fails, taken from real servers on loopback
// (lighttpd with git http-backend, sshd, git daemon, plain paths), and how the library reads each
// text. Only a missing repository may count as a missing remote ("remote-404", which puts sync
// into its failing state); every other failure stays an ordinary one, retried after a back-off,
// also when its text holds "404" in an address, port, path or branch name; and no recorded
// reason keeps ssh's '\r'.
//
// Each row runs once more without its fault where that is possible (the right key, the right
// password, an existing repository) and that run must succeed: so a row fails for the reason it
// names and not because a server is set up wrongly. The transcripts go to the test log and to
// remote_failures_transcripts.md in the tests' build directory.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "helpers/sync_fixtures.h"
#include "dwx/git.h"
#include "dwx/platform/process.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/sync.h"
#include "helpers/git_test_tools.h"
#include "helpers/real_servers.h"

#ifndef DWX_TEST_BINARY_DIR
#error "DWX_TEST_BINARY_DIR must name the tests' build directory"
#endif

namespace dwx {
namespace {
namespace fs = std::filesystem;

/// One git command: run in `dir`, with GIT_SSH_COMMAND set when given.
struct GitCall {
  GitCall(fs::path in, std::vector<std::string> arguments, std::optional<std::string> ssh = std::nullopt)
      : dir(std::move(in)), args(std::move(arguments)), ssh_command(std::move(ssh)) {}
  fs::path dir;
  std::vector<std::string> args;
  std::optional<std::string> ssh_command;
};

/// How a command is shown in the transcripts.
std::string shown(const GitCall& call) {
  // Appended piece by piece: GCC 12 at -O3 misreads "literal" + string as an overlapping copy.
  std::string out;
  if (call.ssh_command) out.append("GIT_SSH_COMMAND=").append(test::shell_word(*call.ssh_command)).append(" ");
  out.append("git");
  for (const auto& a : call.args) out.append(" ").append(test::shell_word(a));
  return out;
}

/// Runs git as sync meets it in the background: nothing can prompt (no terminal, no askpass
/// program, no agent), messages untranslated, and no system or user configuration (a user's
/// credential helper, ssh command or proxy would change what the servers are asked).
platform::Captured run(const GitCall& call) {
  platform::Command cmd;
  cmd.program = "git";
  cmd.args = {"-C", call.dir.string()};
  cmd.args.insert(cmd.args.end(), call.args.begin(), call.args.end());
  cmd.env = {{"GIT_TERMINAL_PROMPT", "0"},
             {"LC_ALL", "C"},
             {"LANGUAGE", std::nullopt},
             {"GIT_ASKPASS", std::nullopt},
             {"SSH_ASKPASS", std::nullopt},
             {"SSH_AUTH_SOCK", std::nullopt},
             {"GIT_SSH", std::nullopt},
             {"GIT_SSH_COMMAND", call.ssh_command},
             {"GIT_CONFIG_NOSYSTEM", "1"},
             {"GIT_CONFIG_GLOBAL", "/dev/null"},
             {"GIT_CONFIG_PARAMETERS", std::nullopt},
             {"GIT_CONFIG_COUNT", std::nullopt},
             {"GIT_DIR", std::nullopt},
             {"GIT_WORK_TREE", std::nullopt},
             {"http_proxy", std::nullopt},
             {"https_proxy", std::nullopt},
             {"HTTP_PROXY", std::nullopt},
             {"HTTPS_PROXY", std::nullopt},
             {"all_proxy", std::nullopt},
             {"ALL_PROXY", std::nullopt}};
  // A safety net for a git that hangs, never part of a result: such a run fails the row.
  auto ran = platform::run(cmd, std::chrono::minutes(2));
  if (!ran) throw std::runtime_error(shown(call) + " could not be run: " + ran.error().error.message());
  if (ran->timed_out) throw std::runtime_error(shown(call) + " did not finish: " + ran->err);
  return std::move(*ran);
}

/// Runs a step that must succeed; throws with git's output when it does not.
void must(const GitCall& call) {
  const auto ran = run(call);
  if (!ran.status.success()) throw std::runtime_error(shown(call) + " failed: " + ran.err + ran.out);
}

/// Everything the rows share: repositories in one temporary directory, and the servers, each
/// started by the first row that needs it and stopped after the last.
class World {
 public:
  World() : tmp_(test::temp_dir_without_404("dwx-remote-failures-")) {
    fs::create_directories(served_dir());
    must({dir(), {"init", "-q", "--bare", "--initial-branch=main", served("present.git").string()}});
    must({dir(), {"init", "-q", "--initial-branch=main", work().string()}});
    commit(work(), "first");
    must({work(), {"push", "-q", served("present.git").string(), "main"}});
    must({work(), {"branch", "a-x404y"}});
  }

  const fs::path& dir() const { return tmp_->path(); }
  /// The repositories every server serves; only present.git exists.
  fs::path served_dir() const { return dir() / "served"; }
  fs::path served(const std::string& repo) const { return served_dir() / repo; }
  /// A repository with a commit on main and a branch a-x404y, to fetch into and push from.
  fs::path work() const { return dir() / "work"; }

  static void commit(const fs::path& repo, const std::string& message) {
    must({repo,
          {"-c", "user.name=tester", "-c", "user.email=tester@example.invalid", "commit", "-q", "--allow-empty", "-m",
           message}});
  }

  test::LighttpdGitServer& http() {
    if (!http_) http_ = std::make_unique<test::LighttpdGitServer>(served_dir(), dir() / "lighttpd");
    return *http_;
  }

  test::SshdGitServer& ssh() {
    if (!ssh_) ssh_ = std::make_unique<test::SshdGitServer>(dir() / "sshd");
    return *ssh_;
  }

  /// git daemon serving hooked.git, whose pre-receive hook refuses every push, and open.git,
  /// which takes them.
  test::GitDaemon& daemon() {
    if (!daemon_) {
      const fs::path base = dir() / "daemon";
      fs::create_directories(base);
      must({base, {"init", "-q", "--bare", "hooked.git"}});
      must({base, {"init", "-q", "--bare", "open.git"}});
      const fs::path hook = base / "hooked.git" / "hooks" / "pre-receive";
      test::write_file(hook, "#!/bin/sh\nexit 1\n");
      fs::permissions(hook, fs::perms::owner_all);
      daemon_ = std::make_unique<test::GitDaemon>(base, dir() / "daemon.log");
    }
    return *daemon_;
  }

 private:
  std::unique_ptr<platform::TempDir> tmp_;  // first: removed after every server has stopped
  std::unique_ptr<test::LighttpdGitServer> http_;
  std::unique_ptr<test::SshdGitServer> ssh_;
  std::unique_ptr<test::GitDaemon> daemon_;
};

enum class Class { MissingRepository, Ordinary };

/// What else a row's text must show for the row to test what it names.
enum Trait : unsigned {
  kNothingElse = 0,
  kFalse404 = 1,        // "404" in the text, not meaning a missing repository
  kCarriageReturn = 2,  // ssh ends its own lines with "\r\n"
};

/// What a row runs: the failing command, and the same request without the fault (absent where
/// there is none), which must succeed. `skip` says why the row cannot run on this machine.
struct Plan {
  GitCall failing;
  std::optional<GitCall> control;
  std::optional<std::string> skip;
};

struct Row {
  const char* name;
  Class expected;
  const char* cause;  // a piece of git's standard error that shows the failure is the intended one
  unsigned traits;
  Plan (*plan)(World&);
};

void PrintTo(const Row& row, std::ostream* os) { *os << row.name; }

std::string right_credentials() { return test::LighttpdGitServer::credentials(); }

std::string closed_port_url(unsigned port) { return "http://127.0.0.1:" + std::to_string(port) + "/git/present.git"; }

const Row kRows[] = {
    {"http_backend_missing_repository", Class::MissingRepository, "not found", kNothingElse,
     [](World& w) {
       return Plan{{w.work(), {"push", w.http().git_url("missing.git"), "main"}},
                   GitCall{w.work(), {"push", w.http().git_url("present.git"), "main"}},
                   {}};
     }},
    {"web_server_own_404", Class::MissingRepository, "not found", kNothingElse,
     [](World& w) {
       return Plan{{w.work(), {"fetch", w.http().url("elsewhere/present.git"), "main"}},
                   GitCall{w.work(), {"fetch", w.http().git_url("present.git"), "main"}},
                   {}};
     }},
    {"http_401_without_credentials", Class::Ordinary, "could not read Username", kNothingElse,
     [](World& w) {
       return Plan{{w.dir(), {"ls-remote", w.http().auth_url("present.git")}},
                   GitCall{w.dir(), {"ls-remote", w.http().auth_url("present.git", right_credentials())}},
                   {}};
     }},
    {"http_401_wrong_password", Class::Ordinary, "Authentication failed", kNothingElse,
     [](World& w) {
       const std::string wrong = std::string(test::LighttpdGitServer::kUser) + ":wrong-secret";
       return Plan{{w.dir(), {"ls-remote", w.http().auth_url("present.git", wrong)}},
                   GitCall{w.dir(), {"ls-remote", w.http().auth_url("present.git", right_credentials())}},
                   {}};
     }},
    {"http_403_forbidden", Class::Ordinary, "returned error: 403", kNothingElse,
     [](World& w) {
       return Plan{{w.dir(), {"ls-remote", w.http().forbidden_url("present.git")}},
                   GitCall{w.dir(), {"ls-remote", w.http().git_url("present.git")}},
                   {}};
     }},
    {"connection_refused", Class::Ordinary, "Failed to connect", kNothingElse,
     [](World& w) {
       // A port the system just reported free: nothing listens there.
       return Plan{{w.work(), {"fetch", closed_port_url(test::free_loopback_port()), "main"}}, std::nullopt, {}};
     }},
    {"ssh_unknown_host_key", Class::Ordinary, "Host key verification failed.", kCarriageReturn,
     [](World& w) {
       auto& s = w.ssh();
       const std::string url = s.url(w.served("present.git"));
       return Plan{{w.dir(), {"ls-remote", url}, s.ssh_command(s.plain_key(), s.unknown_hosts())},
                   GitCall{w.dir(), {"ls-remote", url}, s.ssh_command(s.plain_key(), s.known_hosts())},
                   {}};
     }},
    {"ssh_key_with_passphrase_and_no_agent", Class::Ordinary, "Permission denied (publickey)", kCarriageReturn,
     [](World& w) {
       auto& s = w.ssh();
       const std::string url = s.url(w.served("present.git"));
       return Plan{{w.dir(), {"ls-remote", url}, s.ssh_command(s.passphrase_key(), s.known_hosts())},
                   GitCall{w.dir(), {"ls-remote", url}, s.ssh_command(s.plain_key(), s.known_hosts())},
                   {}};
     }},
    {"ssh_missing_repository", Class::Ordinary, "does not appear to be a git repository", kNothingElse,
     [](World& w) {
       auto& s = w.ssh();
       const std::string key = s.ssh_command(s.plain_key(), s.known_hosts());
       return Plan{{w.work(), {"fetch", s.url(w.served("missing.git")), "main"}, key},
                   GitCall{w.work(), {"fetch", s.url(w.served("present.git")), "main"}, key},
                   {}};
     }},
    {"local_missing_path", Class::Ordinary, "does not appear to be a git repository", kNothingElse,
     [](World& w) {
       return Plan{{w.dir(), {"ls-remote", (w.dir() / "nothing.git").string()}},
                   GitCall{w.dir(), {"ls-remote", w.served("present.git").string()}},
                   {}};
     }},
    {"hook_rejects_branch_with_404_in_its_name", Class::Ordinary, "pre-receive hook declined", kFalse404,
     [](World& w) {
       auto& d = w.daemon();
       return Plan{{w.work(), {"push", d.url("hooked.git"), "a-x404y"}},
                   GitCall{w.work(), {"push", d.url("open.git"), "a-x404y"}},
                   {}};
     }},
    {"connection_refused_on_port_40400", Class::Ordinary, "Failed to connect", kFalse404,
     [](World& w) {
       Plan plan{{w.work(), {"fetch", closed_port_url(40400), "main"}}, std::nullopt, {}};
       if (test::wait_for_port(40400, std::chrono::milliseconds(1))) {
         plan.skip = "something listens on 127.0.0.1:40400, so the connection is not refused";
       }
       return plan;
     }},
    {"non_fast_forward_to_path_with_404", Class::Ordinary, "(non-fast-forward)", kFalse404,
     [](World& w) {
       // Someone else pushed first; ours has fetched their commit and committed on its own.
       const fs::path bare = w.dir() / "remote-404" / "agents.git";
       const fs::path ours = w.dir() / "ours";
       const fs::path theirs = w.dir() / "theirs";
       must({w.dir(), {"init", "-q", "--bare", "--initial-branch=main", bare.string()}});
       must({w.dir(), {"clone", "-q", w.served("present.git").string(), ours.string()}});
       must({ours, {"push", "-q", bare.string(), "main"}});
       must({w.dir(), {"clone", "-q", "--branch", "main", bare.string(), theirs.string()}});
       World::commit(theirs, "theirs");
       must({theirs, {"push", "-q", "origin", "main"}});
       World::commit(ours, "ours");
       must({ours, {"fetch", "-q", bare.string(), "main"}});
       return Plan{{ours, {"push", bare.string(), "main"}}, std::nullopt, {}};
     }},
};

const char* class_text(Class c) { return c == Class::MissingRepository ? "remote-404" : "nonzero"; }

/// The text on one line: line breaks, tabs and other control characters written as escapes.
std::string escaped(const std::string& text) {
  std::string out;
  for (unsigned char c : text) {
    switch (c) {
      case '\r': out += "\\r"; break;
      case '\n': out += "\\n"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          char hex[8];
          std::snprintf(hex, sizeof hex, "\\x%02x", c);
          out += hex;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out;
}

/// A markdown code span for a table cell.
std::string cell(const std::string& text) {
  std::string out;
  for (char c : escaped(text)) out += c == '|' ? std::string("\\|") : std::string(1, c);
  return "`` " + out + " ``";
}

/// Puts the row's line into the shared transcript table. CTest runs each row in a process of
/// its own, possibly several at once: each rewrites the file under a lock, keeping the lines of
/// the other rows and the table's order.
void record_transcript(const Row& row, const std::string& line) {
  const fs::path file = fs::path(DWX_TEST_BINARY_DIR) / "remote_failures_transcripts.md";
  const fs::path lock = file.string() + ".lock";
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0 || ::flock(fd, LOCK_EX) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot lock " + lock.string());
  }
  std::map<std::string, std::string> lines;
  std::error_code ec;
  if (fs::exists(file, ec)) {
    std::istringstream in(test::read_file(file));
    for (std::string l; std::getline(in, l);) {
      if (!l.starts_with("| ")) continue;
      const auto end = l.find(" |", 2);
      if (end != std::string::npos) lines[l.substr(2, end - 2)] = l;
    }
  }
  lines[row.name] = line;
  std::string text =
      "# git's failures against real servers\n\n"
      "Written by remote_failures_test: each row's command, what git printed on standard error "
      "(line breaks shown as \\r and \\n), and how the library classified it.\n\n"
      "| row | command | git's standard error | class |\n|---|---|---|---|\n";
  for (const auto& r : kRows) {
    if (auto it = lines.find(r.name); it != lines.end()) text += it->second + "\n";
  }
  const fs::path partial = file.string() + ".partial";
  test::write_file(partial, text);
  fs::rename(partial, file);
  ::close(fd);
}

class RemoteFailure : public ::testing::TestWithParam<Row> {
 protected:
  static void TearDownTestSuite() { world_.reset(); }

  static World& world() {
    if (!world_) world_ = std::make_unique<World>();
    return *world_;
  }

  static std::unique_ptr<World> world_;
};

std::unique_ptr<World> RemoteFailure::world_;

TEST_P(RemoteFailure, GitFailsAndOnlyAMissingRepositoryReadsAsMissing) {
  const Row& row = GetParam();
  const Plan plan = row.plan(world());
  if (plan.skip) {
    record_transcript(
        row, "| " + std::string(row.name) + " | " + cell(shown(plan.failing)) + " | (skipped: " + *plan.skip + ") | |");
    GTEST_SKIP() << *plan.skip;
  }
  if (plan.control) {
    const auto control = run(*plan.control);
    ASSERT_TRUE(control.status.success())
        << "the same request without the fault failed, so the row cannot show its own fault\n"
        << shown(*plan.control) << "\n"
        << control.err;
  }

  const auto ran = run(plan.failing);
  const std::string& err = ran.err;
  std::cout << "transcript " << row.name << ": " << escaped(err) << "\n";
  ASSERT_FALSE(ran.status.success()) << shown(plan.failing) << " succeeded:\n" << ran.out << err;

  const std::string reason = failure_reason(GitRunError::non_zero(err));
  const bool missing = is_remote_404(err);
  const std::string got = reason == "remote-404" ? "remote-404" : reason.starts_with("nonzero: ") ? "nonzero" : reason;
  std::string shown_class = class_text(row.expected);
  if (got != shown_class) shown_class = "expected " + shown_class + ", got " + got;
  record_transcript(row, "| " + std::string(row.name) + " | " + cell(shown(plan.failing)) + " | " + cell(err) + " | " +
                             shown_class + " |");

  EXPECT_NE(err.find(row.cause), std::string::npos) << "git failed for another reason than \"" << row.cause << "\":\n"
                                                    << err;
  if ((row.traits & kFalse404) != 0) {
    EXPECT_NE(err.find("404"), std::string::npos) << "the text holds no \"404\" to be mistaken:\n" << err;
  }
  if ((row.traits & kCarriageReturn) != 0) {
    EXPECT_NE(err.find('\r'), std::string::npos) << "ssh's \"\\r\" is missing from the text:\n" << escaped(err);
  }

  EXPECT_EQ(reason.find('\r'), std::string::npos) << escaped(reason);
  if (row.expected == Class::MissingRepository) {
    EXPECT_EQ(reason, "remote-404") << "git said:\n" << err;
    EXPECT_TRUE(missing) << "git said:\n" << err;
  } else {
    EXPECT_TRUE(reason.starts_with("nonzero: ")) << reason;
    EXPECT_GT(reason.size(), std::string("nonzero: ").size()) << "the reason lost git's words";
    EXPECT_FALSE(missing) << "git said:\n" << err;
  }
}

INSTANTIATE_TEST_SUITE_P(RealTranscripts, RemoteFailure, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<Row>& param) { return std::string(param.param.name); });

}  // namespace
}  // namespace dwx
