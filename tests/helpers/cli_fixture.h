// The fixture of the command-line tests: zib run as a child process with a clean environment,
// a fresh user home, dwx home and project, and helpers for remotes and settings.
#pragma once

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "helpers/sync_fixtures.h"
#include "dwx/platform/env.h"
#include "dwx/platform/process.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/text.h"
#include "helpers/git_test_tools.h"

extern char** environ;

namespace dwx::test_cli {

namespace fs = std::filesystem;
using json = nlohmann::ordered_json;
using test::lines_of;
using test::read_file;
using test::write_file;
using namespace std::chrono_literals;

inline constexpr auto kLimit = 60s;

// A loopback port that nothing listens on: bound by us, then closed.
inline int closed_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    throw std::runtime_error("cannot bind a loopback socket");
  }
  ::close(fd);
  return ntohs(addr.sin_port);
}

inline std::string real_git() {
  for (const auto& dir : lines_of([] {
         std::string p = platform::get_env("PATH").value_or("/usr/bin:/bin");
         std::replace(p.begin(), p.end(), ':', '\n');
         return p;
       }())) {
    if (!dir.empty() && ::access((fs::path(dir) / "git").c_str(), X_OK) == 0) return (fs::path(dir) / "git").string();
  }
  throw std::runtime_error("git not found on PATH");
}

// A fresh user home, dwx home and project per test; zib runs with nothing of the test
// process's environment but PATH, in a small git project, so commits get a full stamp.
class Cli : public ::testing::Test {
 protected:
  platform::TempDir tmp{"dwx-cli-"};
  fs::path user = tmp.path() / "user";
  fs::path home = tmp.path() / "dwx";
  fs::path project = tmp.path() / "project";
  std::string path_env = platform::get_env("PATH").value_or("/usr/bin:/bin");
  /// What a test adds to the environment of every zib and git it runs (a server's ssh command).
  std::vector<platform::EnvChange> extra_env;

  void SetUp() override {
    fs::create_directories(user);
    fs::create_directories(project);
    git(project, {"init", "-q", "-b", "main"});
    write_file(project / "README", "project\n");
    git(project, {"add", "README"});
    git(project, {"commit", "-q", "-m", "project start"});
  }

  // PATH as the test has set it (a wrapper of git may come first).
  std::vector<platform::EnvChange> clean_env() const {
    std::vector<platform::EnvChange> env{{"PATH", path_env}};
    env.insert(env.end(), extra_env.begin(), extra_env.end());
    return test::clean_zib_environment(user, home, env);
  }

  // zib with `args` in the clean environment, from the project; a test may add to it.
  platform::Command zib_command(const std::vector<std::string>& args) const {
    platform::Command cmd;
    cmd.program = ZIB_EXE_PATH;
    cmd.args = args;
    cmd.env = clean_env();
    cmd.cwd = project;
    return cmd;
  }

  static platform::Captured run_zib(const platform::Command& cmd, std::chrono::seconds limit = kLimit) {
    auto ran = platform::run(cmd, limit);
    if (!ran) throw std::runtime_error("cannot run zib: " + ran.error().error.message());
    EXPECT_FALSE(ran->timed_out) << "zib did not finish in time";
    return std::move(*ran);
  }

  platform::Captured zib(const std::vector<std::string>& args, std::optional<std::string> input = std::nullopt,
                         std::optional<fs::path> cwd = std::nullopt, std::chrono::seconds limit = kLimit) {
    auto cmd = zib_command(args);
    if (cwd) cmd.cwd = *cwd;
    cmd.input = std::move(input);
    return run_zib(cmd, limit);
  }

  // git with the same clean environment and an identity for the test's own commits.
  std::string git(const fs::path& dir, std::vector<std::string> args) {
    platform::Command cmd;
    cmd.program = "git";
    cmd.args = {"-c", "user.name=tester", "-c", "user.email=tester@localhost", "-C", dir.string()};
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.env = clean_env();
    auto ran = platform::run(cmd, kLimit);
    if (!ran || !ran->status.success()) {
      throw std::runtime_error("git " + args.front() + " failed in " + dir.string() + ": " + (ran ? ran->err : ""));
    }
    return trim(platform::utf8_lossy(ran->out));
  }

  fs::path worktree(const std::string& id) { return home / "psyches" / "tracked" / "agents" / id; }

  // zib with the dwx home `at`: another machine's, or a case's own.
  platform::Captured zib_at(const fs::path& at, const std::vector<std::string>& args) {
    auto cmd = zib_command(args);
    cmd.env.push_back({"DWX_HOME", at.string()});
    return run_zib(cmd);
  }
  static fs::path worktree_at(const fs::path& at, const std::string& id) {
    return at / "psyches" / "tracked" / "agents" / id;
  }
  fs::path settings_file() { return home / "settings.json"; }
  fs::path sync_log() { return home / "logs" / "sync.log"; }
  json settings() { return json::parse(read_file(settings_file())); }

  json status_json() {
    auto r = zib({"status", "--json"});
    EXPECT_EQ(r.status.code_or(-1), 0) << r.err;
    return json::parse(r.out);
  }

  // A bare repository to sync with.
  fs::path make_remote(const std::string& name = "remote.git") {
    const fs::path r = tmp.path() / name;
    fs::create_directories(r);
    git(r, {"init", "-q", "--bare", "-b", "main"});
    return r;
  }

  void enable_sync(const fs::path& remote) {
    auto r = zib({"sync", "enable", "--remote", remote.string()});
    ASSERT_EQ(r.status.code_or(-1), 0) << r.err;
  }

  // Sync on with `remote` in the settings, as 'zib sync enable' leaves them, without its sync of
  // the agents that exist already: for a test that needs commits the remote lacks, or whose own
  // round is to be the first to meet what changed.
  void resume_sync(const fs::path& remote) {
    json doc = fs::exists(settings_file()) ? settings() : json::object();
    doc["sync"] = sync_member("enabled", remote.string(), 0, {}, {});
    write_settings(doc);
  }

  // Writes the agent's file and commits it through zib.
  void commit_file(const std::string& id, const std::string& name, const std::string& text) {
    write_file(worktree(id) / name, text);
    auto r = zib({"commit", "--agent", id, "-m", "add " + name, name});
    ASSERT_EQ(r.status.code_or(-1), 0) << r.err;
  }

  // Adds a commit to the agent's branch of the remote from a clone of its own, as another
  // machine would.
  void commit_on_remote(const fs::path& remote, const std::string& id, const std::string& name) {
    const fs::path clone = tmp.path() / ("clone-" + id);
    git(tmp.path(), {"clone", "-q", "-b", "a-" + id, remote.string(), clone.string()});
    write_file(clone / name, "from elsewhere\n");
    git(clone, {"add", name});
    git(clone, {"commit", "-q", "-m", "elsewhere"});
    git(clone, {"push", "-q", "origin", "a-" + id});
  }

  void write_settings(const json& doc) {
    fs::create_directories(home);
    write_file(settings_file(), doc.dump(2));
  }

  static json sync_member(const std::string& state, std::optional<std::string> remote, unsigned failures,
                          std::optional<std::string> reason, std::optional<std::string> retry) {
    auto opt = [](const std::optional<std::string>& v) { return v ? json(*v) : json(nullptr); };
    return json{{"state", state},
                {"remote_url", opt(remote)},
                {"last_prompted_ts", nullptr},
                {"remind_after_ts", nullptr},
                {"acked_ts", nullptr},
                {"consecutive_failures", failures},
                {"recovered_aborts", 0},
                {"last_failure_ts", reason ? json("2024-05-01T10:00:00Z") : json(nullptr)},
                {"last_failure_reason", opt(reason)},
                {"next_retry_after_ts", opt(retry)}};
  }
};

inline void expect_one_error_line(const platform::Captured& r, const std::string& starts_with) {
  const auto lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 1u) << "stderr: " << r.err;
  EXPECT_EQ(lines[0].rfind(starts_with, 0), 0u) << lines[0];
  EXPECT_EQ(r.out, "");
}

}  // namespace dwx::test_cli
