// zib status and the settings file, run as a child process with a clean environment and a fresh
// home: what status shows of a fresh home, of agents and of sync (credentials hidden), that
// showing makes nothing, and what every command does with a settings file it cannot read.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include "helpers/cli_fixture.h"

namespace dwx {
namespace {

using namespace test_cli;

// Commands that only show things leave a fresh home as they found it: nothing below it (the
// home itself is made on first use by every command).
TEST_F(Cli, ShowingCommandsCreateNothingBelowAFreshHome) {
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"status"}, {"status", "--json"}, {"log", "--agent", "ghost"}}) {
    (void)zib(args);
    std::vector<std::string> made;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home, ec), end; !ec && it != end; it.increment(ec)) {
      made.push_back(fs::relative(it->path(), home).string());
    }
    EXPECT_EQ(made, std::vector<std::string>{}) << "zib " << args[0] << " made these";
  }
}

// A FIFO where the settings file belongs (made by mistake, or by someone else) must not hold up
// any command: the hooks return at once, readers see the defaults, and a change fails with a
// clear line and leaves it alone.
TEST_F(Cli, SettingsFileThatIsAFifoBlocksNoCommand) {
  fs::create_directories(home);
  ASSERT_EQ(::mkfifo(settings_file().c_str(), 0600), 0);
  write_file(user / ".claude" / "LIVE_AGENT_IDS.json", R"({"ids":["alice"]})");
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"hook-prompt"}, {"sync-pull-async", "--agent", "alice"}}) {
    auto r = zib(args, std::string("{}"), std::nullopt, 20s);
    EXPECT_EQ(r.status.code_or(-1), 0) << args[0] << ": " << r.err;
  }
  // Sync is off while no settings can be read: status says why, and fails.
  auto status = zib({"status"}, std::nullopt, std::nullopt, 20s);
  EXPECT_EQ(status.status.code_or(-1), 1);
  EXPECT_EQ(status.err, "zib: settings file " + settings_file().string() +
                            " cannot be read: it is not a regular file; sync stays off until it is repaired\n");
  auto enabled = zib({"sync", "enable", "--remote", make_remote().string()}, std::nullopt, std::nullopt, 20s);
  EXPECT_EQ(enabled.status.code_or(-1), 1);
  expect_one_error_line(
      enabled, "zib: cannot write " + settings_file().string() + ": it is not a regular file; nothing was written");
  EXPECT_EQ(fs::symlink_status(settings_file()).type(), fs::file_type::fifo);
}

TEST_F(Cli, StatusWarnsWhenOthersCanWriteTheHomeOrTheSettings) {
  enable_sync(make_remote());
  EXPECT_EQ(zib({"status"}).err, "") << "a home zib made is its owner's alone";
  fs::permissions(home, fs::perms::group_write | fs::perms::others_write, fs::perm_options::add);
  fs::permissions(settings_file(), fs::perms::others_write, fs::perm_options::add);
  auto r = zib({"status"});
  EXPECT_EQ(r.status.code_or(-1), 0);
  const auto lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 2u) << r.err;
  EXPECT_EQ(lines[0], "zib: warning: " + home.string() + " can be written by other users; 'chmod go-w " +
                          home.string() + "' makes it yours alone");
  EXPECT_TRUE(lines[1].starts_with("zib: warning: " + settings_file().string() + " can be written")) << lines[1];
}

TEST_F(Cli, StatusOfAFreshHomeAndAfterTwoAgents) {
  json s = status_json();
  EXPECT_EQ(s["home"], home.string());
  EXPECT_EQ(s["agents"], json::array());
  EXPECT_EQ(s["sync"]["state"], "unset");
  EXPECT_TRUE(s["sync"]["remote"].is_null());
  EXPECT_EQ(s["sync"]["consecutive_failures"], 0);
  EXPECT_EQ(s["sync"]["backing_off"], false);
  EXPECT_EQ(s["sync"]["log"], sync_log().string());
  EXPECT_FALSE(fs::exists(settings_file())) << "status must not write settings";

  ASSERT_EQ(zib({"worktree", "--agent", "bob"}).status.code_or(-1), 0);
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  EXPECT_EQ(status_json()["agents"], json::array({"alice", "bob"}));

  auto text = zib({"status"});
  EXPECT_EQ(text.status.code_or(-1), 0);
  EXPECT_NE(text.out.find("agents:               2\n  alice\n  bob\n"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("sync:                 unset\n"), std::string::npos) << text.out;
}

// What the next pull would bring: status counts, for each agent, the commits of origin's last
// fetched copy that its branch lacks, without talking to the remote; an agent at origin's copy,
// or ahead of it, is not listed.
TEST_F(Cli, StatusCountsTheCommitsEachAgentIsBehindOriginsFetchedCopy) {
  const fs::path remote = make_remote();
  enable_sync(remote);
  for (const char* id : {"alice", "bob"}) {
    ASSERT_EQ(zib({"worktree", "--agent", id}).status.code_or(-1), 0);
    commit_file(id, "notes.md", "notes\n");
  }
  commit_on_remote(remote, "alice", "elsewhere-1.md");
  const fs::path clone = tmp.path() / "clone-alice";
  write_file(clone / "elsewhere-2.md", "from elsewhere\n");
  git(clone, {"add", "elsewhere-2.md"});
  git(clone, {"commit", "-q", "-m", "elsewhere again"});
  git(clone, {"push", "-q", "origin", "a-alice"});
  EXPECT_EQ(status_json()["behind"], json::object()) << "nothing is fetched yet: status does not fetch";

  const fs::path seed = home / "psyches" / "tracked" / "seed";
  git(seed, {"--git-dir=.", "fetch", "-q", "origin", "+refs/heads/a-alice:refs/remotes/origin/a-alice"});
  commit_file("bob", "more.md", "ahead of origin\n");
  EXPECT_EQ(status_json()["behind"], json({{"alice", 2}}));
  auto text = zib({"status"});
  EXPECT_NE(text.out.find("held back:            0\n  alice is 2 commit(s) behind origin\n"), std::string::npos)
      << text.out;

  ASSERT_EQ(zib({"sync-pull", "--agent", "alice"}).status.code_or(-1), 0);
  EXPECT_EQ(status_json()["behind"], json::object());
}

// A settings file that is there but cannot be read gives the defaults, so sync is off: status
// says why in one line and fails, a commit (made all the same, but not pushed) and the
// foreground sync commands warn once, the hooks stay silent, and nothing rewrites the file. A
// missing file is the fresh state: nothing to say.
TEST_F(Cli, SettingsFileThatCannotBeReadIsSaidByStatusAndForegroundCommandsNotByHooks) {
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  write_file(user / ".claude" / "LIVE_AGENT_IDS.json", R"({"ids":["alice"]})");
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no settings file
    std::string what;                 // after "cannot be read: it "; empty for no fault
  };
  const std::vector<Case> cases = {
      {"missing", std::nullopt, ""},
      {"truncated", R"({"sync":{"state":"enabled","remote_url":"/r.g)", "is not JSON ("},
      {"garbage", "sync = on", "is not JSON ("},
      {"empty", "", "is empty"},
      {"an array", "[1,2]", "holds a JSON array, not an object"},
      {"NUL bytes", std::string(16, '\0'), "holds a NUL byte"},
      {"nested 100 000 deep", "{\"sync\":" + std::string(100000, '[') + std::string(100000, ']') + "}",
       "is nested deeper than 64 levels"},
      {"state in capitals", R"({"sync":{"state":"Enabled","remote_url":"/r.git"}})",
       "holds no valid value in \"sync\".\"state\""},
  };
  const std::string suffix = "; sync stays off until it is repaired";
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(settings_file());
    if (c.text) write_file(settings_file(), *c.text);
    const bool fault = !c.what.empty();
    const std::string said = "settings file " + settings_file().string() + " cannot be read: it " + c.what;
    auto expect_said = [&](const std::string& line, const std::string& prefix) {
      EXPECT_TRUE(line.starts_with(prefix + said)) << line;
      EXPECT_TRUE(line.ends_with(suffix)) << line;
    };

    auto status = zib({"status"});
    EXPECT_EQ(status.status.code_or(-1), fault ? 1 : 0) << status.err;
    EXPECT_NE(status.out.find(fault ? "sync:                 unset (the settings file cannot be read)\n"
                                    : "sync:                 unset\n"),
              std::string::npos)
        << status.out;
    auto json_status = zib({"status", "--json"});
    EXPECT_EQ(json_status.status.code_or(-1), fault ? 1 : 0) << json_status.err;
    EXPECT_EQ(json::parse(json_status.out)["sync"].contains("unreadable"), fault) << json_status.out;
    if (fault) {
      ASSERT_EQ(lines_of(status.err).size(), 1u) << status.err;
      expect_said(lines_of(status.err)[0], "zib: ");
      EXPECT_EQ(json::parse(json_status.out)["sync"]["unreadable"], lines_of(status.err)[0].substr(5));
    } else {
      EXPECT_EQ(status.err, "");
    }

    const std::string name = "note" + std::to_string(n++) + ".md";
    write_file(worktree("alice") / name, "note\n");
    auto commit = zib({"commit", "--agent", "alice", "-m", "note", name});
    EXPECT_EQ(commit.status.code_or(-1), 0) << commit.err;
    EXPECT_NE(commit.out.find("committed 1 file(s)"), std::string::npos) << commit.out;
    const auto commit_lines = lines_of(commit.err);
    ASSERT_EQ(commit_lines.size(), fault ? 1u : 0u) << commit.err;
    if (fault) expect_said(commit_lines[0], "zib: warning: ");

    for (const char* cmd : {"sync-pull", "sync-push"}) {
      auto r = zib({cmd, "--agent", "alice"});
      EXPECT_EQ(r.status.code_or(-1), 1) << cmd;
      const auto lines = lines_of(r.err);
      ASSERT_EQ(lines.size(), fault ? 2u : 1u) << r.err;
      if (fault) expect_said(lines[0], "zib: warning: ");
      EXPECT_EQ(lines.back(), "zib: sync is unset; switch it on with 'zib sync enable --remote URL'");
    }

    for (const std::vector<std::string>& hook :
         {std::vector<std::string>{"hook-prompt"}, std::vector<std::string>{"sync-pull-async", "--agent", "alice"}}) {
      auto r = zib(hook, std::string("{}"));
      EXPECT_EQ(r.status.code_or(-1), 0) << hook[0];
      EXPECT_EQ(r.out, "") << hook[0];
      EXPECT_EQ(r.err, "") << hook[0];
    }
    if (c.text) {
      EXPECT_TRUE(read_file(settings_file()) == *c.text) << "the settings file was changed";
    } else {
      EXPECT_FALSE(fs::exists(settings_file()));
    }
  }
  EXPECT_FALSE(fs::exists(sync_log())) << "no round may have been started";
}

// A settings file nested deeper than the store reads is refused by every command that changes
// the settings, in one line, and left as it was: neither crashed on nor re-indented into a file
// many times its size, nor replaced.
TEST_F(Cli, SettingsChangesRefuseAFileNestedTooDeepAndLeaveItAsItWas) {
  const fs::path remote = make_remote();
  for (const std::size_t depth : {std::size_t{3000}, std::size_t{100000}}) {
    SCOPED_TRACE(depth);
    const std::string deep = "{\"theme\":\"dark\",\"x\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    fs::create_directories(home);
    write_file(settings_file(), deep);
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"sync", "disable"}, {"sync", "enable", "--remote", remote.string()}, {"sync", "interval", "60"}}) {
      SCOPED_TRACE(args[1]);
      auto r = zib(args);
      EXPECT_EQ(r.status.code_or(-1), 1);
      expect_one_error_line(r, "zib: cannot write " + settings_file().string() +
                                   ": it is nested deeper than 64 levels; nothing was written");
      EXPECT_TRUE(read_file(settings_file()) == deep) << "the file was changed";
      EXPECT_FALSE(fs::exists(home / "settings.json.bak"));
    }
  }
}

// The commands that change the settings say in one line what they do with a file they cannot
// read: a broken sync record is replaced (the remote address it held is lost), a file that is no
// JSON object is kept as settings.json.bak first, and a change that leaves a broken record in
// place says that sync stays off.
TEST_F(Cli, SettingsChangesSayWhatTheyDoWithAFileTheyCannotRead) {
  const std::string file = settings_file().string();
  struct Case {
    const char* name;
    std::string before;
    std::vector<std::string> args;
    std::string line;  // the one line on standard error
    bool backup;
  };
  const std::vector<Case> cases = {
      {"disable over a broken record",
       R"({"sync":{"state":"Enabled","remote_url":"/r.git"}})",
       {"sync", "disable"},
       "zib: warning: settings file " + file +
           " cannot be read: it holds no valid value in \"sync\".\"state\"; its sync record is replaced",
       false},
      {"disable over garbage",
       "sync = on",
       {"sync", "disable"},
       "WARNING: settings file " + file + " is not JSON (",
       true},
      {"interval beside a broken record",
       R"({"sync":{"state":"enabled","consecutive_failures":-1}})",
       {"sync", "interval", "60"},
       "zib: warning: settings file " + file +
           " cannot be read: it holds no valid value in \"sync\".\"consecutive_failures\"; sync stays off until it "
           "is repaired",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::create_directories(home);
    write_file(settings_file(), c.before);
    auto r = zib(c.args);
    EXPECT_EQ(r.status.code_or(-1), 0) << r.err;
    const auto lines = lines_of(r.err);
    ASSERT_EQ(lines.size(), 1u) << r.err;
    EXPECT_TRUE(lines[0].starts_with(c.line)) << lines[0];
    EXPECT_EQ(fs::exists(home / "settings.json.bak"), c.backup);
    if (c.backup) {
      EXPECT_TRUE(lines[0].ends_with("; kept a copy at " + file + ".bak and wrote a new one")) << lines[0];
    }
  }
}

TEST_F(Cli, StatusHidesCredentialsWrittenByHand) {
  const std::string url = "https://robot:s3cret-token@example.com/memory.git?access_token=s3cret";
  write_settings(json{{"sync", sync_member("failing", url, 2,
                                           "nonzero: fatal: unable to access '" + url + "/': could not resolve\nhost",
                                           "2999-01-01T00:00:00Z")}});
  json s = status_json();
  EXPECT_EQ(s["sync"]["remote"], "https://***@example.com/memory.git?***");
  EXPECT_EQ(s["sync"]["state"], "failing");
  EXPECT_EQ(s["sync"]["consecutive_failures"], 2);
  EXPECT_EQ(s["sync"]["backing_off"], true);
  EXPECT_EQ(s["sync"]["next_retry_after_ts"], "2999-01-01T00:00:00Z");
  EXPECT_EQ(s["sync"]["last_failure_reason"],
            "nonzero: fatal: unable to access 'https://***@example.com/memory.git?***': could not resolve\nhost");

  auto text = zib({"status"});
  EXPECT_EQ(text.out.find("s3cret"), std::string::npos) << text.out;
  EXPECT_EQ(text.out.find("robot"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find("last failure reason:  fatal: unable to access "
                          "'https://***@example.com/memory.git?***': could not resolve host\n"),
            std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("next retry:           2999-01-01T00:00:00Z (backing off)\n"), std::string::npos);
}

}  // namespace
}  // namespace dwx
