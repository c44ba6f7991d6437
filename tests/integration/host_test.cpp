// Living with a host agent: zib's hooks in the host's settings file (installed, shown and taken
// out again), the host's memory folder, and the programs that the hooks run, wherever they were
// put. zib runs as a child process with a clean environment and a fresh home.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "helpers/cli_fixture.h"

namespace dwx {
namespace {

using namespace test_cli;
using test::wait_until;

// The host events zib serves, and the word its hook command takes for each, in install's order.
const std::vector<std::pair<std::string, std::string>> kEvents = {{"SessionStart", "session-start"},
                                                                  {"UserPromptSubmit", "prompt"},
                                                                  {"Stop", "stop"},
                                                                  {"PreCompact", "pre-compact"},
                                                                  {"SessionEnd", "session-end"}};

// The text of a host settings file in which `commands` are an event's hooks, one group each,
// rendered as zib writes it.
std::string hook_groups(const std::vector<std::string>& commands, const std::string& indent) {
  // Groups are joined with ",\n" and the last one ends in "\n" alone, so {"echo hi", ours} gives
  // two groups with one comma between them. Commands go in as they are, without JSON escaping, so
  // a command holding a double quote or a backslash would give text that no JSON writer produces.
  std::string out;
  for (std::size_t i = 0; i < commands.size(); ++i) {
    out += indent + "{\n" + indent + "  \"hooks\": [\n" + indent + "    {\n" + indent +
           "      \"type\": \"command\",\n" + indent + "      \"command\": \"" + commands[i] + "\"\n" + indent +
           "    }\n" + indent + "  ]\n" + indent + "}" + (i + 1 < commands.size() ? ",\n" : "\n");
  }
  return out;
}

using EventHooks = std::vector<std::pair<std::string, std::vector<std::string>>>;

// The members of "hooks" (at two-space depth inside it), each event with its groups.
std::string event_members(const EventHooks& events) {
  std::string out;
  for (std::size_t i = 0; i < events.size(); ++i) {
    out += "    \"" + events[i].first + "\": [\n" + hook_groups(events[i].second, "      ") + "    ]" +
           (i + 1 < events.size() ? ",\n" : "\n");
  }
  return out;
}

class Host : public Cli {
 protected:
  fs::path host_settings() { return user / ".claude" / "settings.json"; }
  // This build's zib: what an install writes, since it points at the zib that ran.
  std::string our_command(const std::string& word, const std::string& agent = {}) {
    return fs::path(ZIB_EXE_PATH).string() + " hook " + word + (agent.empty() ? "" : " --agent " + agent);
  }
  // Each event with this zib's one hook, in install's order, but for those given as they stand.
  EventHooks our_events(const std::string& agent = {}) {
    EventHooks out;
    for (const auto& [event, word] : kEvents) out.push_back({event, {our_command(word, agent)}});
    return out;
  }
  // The commands of each event in the user's settings file: event -> commands.
  std::vector<std::pair<std::string, std::vector<std::string>>> commands_in(const fs::path& file) {
    std::vector<std::pair<std::string, std::vector<std::string>>> out;
    const auto doc = json::parse(read_file(file));
    for (const auto& [event, groups] : doc["hooks"].items()) {
      std::vector<std::string> commands;
      for (const auto& group : groups) {
        for (const auto& hook : group["hooks"]) commands.push_back(hook["command"].get<std::string>());
      }
      out.push_back({event, commands});
    }
    return out;
  }
  std::string bytes(const fs::path& p) { return fs::exists(p) ? read_file(p) : std::string("<absent>"); }
  // This build's two programs, copied into `dir` (made first) as a package would put them.
  void copy_programs(const fs::path& dir) {
    fs::create_directories(dir);
    for (const char* name : {"zib", "zib-cli"}) {
      fs::copy_file(fs::path(ZIB_EXE_PATH).parent_path() / name, dir / name);
      fs::permissions(dir / name, fs::perms::owner_all);
    }
  }
};

// Each host settings file, through install, a second install, status and uninstall: exit codes,
// what is said, and the bytes that result.
TEST_F(Host, InstallStatusAndUninstallOnEachKindOfSettingsFile) {
  const std::string ours_prompt = our_command("prompt");
  const std::string absent = "<absent>";
  const std::string installed_alone = "{\n  \"hooks\": {\n" + event_members(our_events()) + "  }\n}\n";
  // Files with a line break are written with two-space indentation, whatever theirs was.
  const std::string other_hooks_before =
      R"({"model": "x", "hooks": {"UserPromptSubmit": [{"hooks": [{"type": "command", "command": "echo hi"}]}], )"
      "\n"
      R"("Stop": [{"hooks": [{"type": "command", "command": "true"}]}]}, "theme": "dark"})";
  const std::string other_hooks_rendered = "{\n  \"model\": \"x\",\n  \"hooks\": {\n" +
                                           event_members({{"UserPromptSubmit", {"echo hi"}}, {"Stop", {"true"}}}) +
                                           "  },\n  \"theme\": \"dark\"\n}\n";
  // zib's entries go after the user's in the events that exist; the other events follow them.
  const std::string other_hooks_installed = "{\n  \"model\": \"x\",\n  \"hooks\": {\n" +
                                            event_members({{"UserPromptSubmit", {"echo hi", ours_prompt}},
                                                           {"Stop", {"true", our_command("stop")}},
                                                           {"SessionStart", {our_command("session-start")}},
                                                           {"PreCompact", {our_command("pre-compact")}},
                                                           {"SessionEnd", {our_command("session-end")}}}) +
                                            "  },\n  \"theme\": \"dark\"\n}\n";
  // An older zib's entry, with a timeout of the user's, beside another hook in its group, and a
  // second, stale entry of zib in a group of its own.
  const std::string older_before =
      R"({"hooks": {"UserPromptSubmit": [{"hooks": [{"type": "command", "command": "echo a"}, )"
      R"({"type": "command", "command": "'/opt/old zib/zib' hook-prompt", "timeout": 5}]}, )"
      R"({"hooks": [{"type": "command", "command": "zib hook-prompt"}]}]}})"
      "\n";
  // A file without line breaks (as a tool writes it) stays so.
  std::string compact_hooks;
  for (const auto& [event, word] : kEvents) {
    compact_hooks += std::string(compact_hooks.empty() ? "" : ",") + "\"" + event +
                     R"(":[{"hooks":[{"type":"command","command":")" + our_command(word) + R"("}]}])";
  }
  const std::string compact_installed = R"({"model":"x","hooks":{)" + compact_hooks + "}}";
  const std::string older_installed =
      "{\n  \"hooks\": {\n    \"UserPromptSubmit\": [\n      {\n        \"hooks\": [\n          {\n"
      "            \"type\": \"command\",\n            \"command\": \"echo a\"\n          },\n          {\n"
      "            \"type\": \"command\",\n            \"command\": \"" +
      ours_prompt +
      "\",\n"
      "            \"timeout\": 5\n          }\n        ]\n      }\n    ],\n" +
      event_members({{"SessionStart", {our_command("session-start")}},
                     {"Stop", {our_command("stop")}},
                     {"PreCompact", {our_command("pre-compact")}},
                     {"SessionEnd", {our_command("session-end")}}}) +
      "  }\n}\n";
  const std::string older_uninstalled =
      "{\n  \"hooks\": {\n    \"UserPromptSubmit\": [\n" + hook_groups({"echo a"}, "      ") + "    ]\n  }\n}\n";
  const std::string not_json = "{\"hooks\": ";
  const std::string wrong_type = "{\"hooks\": []}";
  const std::string wrong_event = "{\"hooks\": {\"UserPromptSubmit\": {}}}";
  const std::string wrong_last_event = "{\"hooks\": {\"Stop\": [], \"SessionEnd\": \"x\"}}";

  struct Case {
    std::string name;
    std::optional<std::string> before;  // nothing: no file
    bool read_only;
    int install_code;
    std::string after_install;
    int status_code;
    std::vector<std::string> status_says;  // lines of its output; one starting "zib: ": its error line
    int uninstall_code;
    std::string after_uninstall;
  };
  const std::string kept = "<kept>";
  const std::string file = host_settings().string();
  std::vector<std::string> all_ours{"user: installed (" + file + ")"};
  for (const auto& [event, word] : kEvents) all_ours.push_back("  " + event + ": " + our_command(word));
  const std::vector<Case> cases = {
      {"absent", std::nullopt, false, 0, installed_alone, 0, all_ours, 0, absent},
      {"an empty object", "{}\n", false, 0, installed_alone, 0, all_ours, 0, "{}\n"},
      {"an empty object without a line break", "{}", false, 0, "{\"hooks\":{" + compact_hooks + "}}", 0, all_ours, 0,
       "{}"},
      {"compact", R"({"model": "x"})", false, 0, compact_installed, 0, all_ours, 0, R"({"model":"x"})"},
      {"other hooks present", other_hooks_before, false, 0, other_hooks_installed, 0, all_ours, 0,
       other_hooks_rendered},
      {"our hook present, from an older zib", older_before, false, 0, older_installed, 0, all_ours, 0,
       older_uninstalled},
      {"not JSON", not_json, false, 1, kept, 1, {"zib: " + file + " is not a JSON object"}, 1, kept},
      {"hooks of the wrong type",
       wrong_type,
       false,
       1,
       kept,
       1,
       {"zib: " + file + " is not laid out as the host reads it (\"hooks\" is no object)"},
       1,
       kept},
      {"the prompt event of the wrong type",
       wrong_event,
       false,
       1,
       kept,
       1,
       {"zib: " + file + " is not laid out as the host reads it (\"hooks\".\"UserPromptSubmit\" is no array)"},
       1,
       kept},
      {"the last event of the wrong type",
       wrong_last_event,
       false,
       1,
       kept,
       1,
       {"zib: " + file + " is not laid out as the host reads it (\"hooks\".\"SessionEnd\" is no array)"},
       1,
       kept},
      // The older zib's programs are gone: status says so, once for each, and fails.
      {"no write permission",
       older_before,
       true,
       1,
       kept,
       1,
       {"user: partly installed (1 of 5 host events) (" + file + ")", "  SessionStart: not installed",
        "  UserPromptSubmit: '/opt/old zib/zib' hook-prompt (the older hook-prompt; zib hooks install replaces it)",
        "  UserPromptSubmit: zib hook-prompt (the older hook-prompt; zib hooks install replaces it)",
        "  Stop: not installed", "  broken: /opt/old zib/zib is missing; run zib hooks install again"},
       1,
       kept},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(user / ".claude");
    if (c.before) write_file(host_settings(), *c.before);
    if (c.read_only) fs::permissions(host_settings(), fs::perms::owner_read | fs::perms::group_read);
    const std::string start = bytes(host_settings());

    auto install = zib({"hooks", "install"});
    EXPECT_EQ(install.status.code_or(-1), c.install_code) << install.err;
    const std::string installed = c.after_install == kept ? start : c.after_install;
    EXPECT_EQ(bytes(host_settings()), installed);
    if (c.install_code == 0) {
      EXPECT_EQ(install.err, "");
      struct stat first {};
      ::stat(host_settings().c_str(), &first);
      auto again = zib({"hooks", "install"});
      EXPECT_EQ(again.status.code_or(-1), 0) << again.err;
      EXPECT_EQ(bytes(host_settings()), installed) << "a second install changed the file";
      struct stat second {};
      ::stat(host_settings().c_str(), &second);
      EXPECT_EQ(first.st_ino, second.st_ino) << "a second install replaced the file";
      EXPECT_NE(again.out.find("already installed"), std::string::npos) << again.out;
    } else {
      expect_one_error_line(install, "zib: ");
    }

    auto status = zib({"hooks", "status"});
    EXPECT_EQ(status.status.code_or(-1), c.status_code) << status.err;
    const auto said = lines_of(status.out);
    for (const auto& line : c.status_says) {
      if (line.starts_with("zib: ")) {
        EXPECT_EQ(status.err.rfind(line, 0), 0u) << status.err;
      } else {
        EXPECT_NE(std::find(said.begin(), said.end(), line), said.end()) << line << "\nin:\n" << status.out;
      }
    }
    if (c.status_code == 0) {
      EXPECT_EQ(status.err, "");
      EXPECT_EQ(status.out.find("broken"), std::string::npos) << status.out;
    }
    EXPECT_NE(status.out.find("project: not installed"), std::string::npos) << status.out;

    auto uninstall = zib({"hooks", "uninstall"});
    EXPECT_EQ(uninstall.status.code_or(-1), c.uninstall_code) << uninstall.err;
    EXPECT_EQ(bytes(host_settings()), c.after_uninstall == kept ? start : c.after_uninstall);
    if (c.uninstall_code != 0) expect_one_error_line(uninstall, "zib: ");
    if (c.after_uninstall == absent) {
      EXPECT_FALSE(fs::exists(user / ".claude")) << "the folder zib made for the file stayed";
      EXPECT_NE(uninstall.out.find("and the file zib had made"), std::string::npos) << uninstall.out;
    }
    if (c.read_only) {
      EXPECT_NE(install.err.find("read-only"), std::string::npos) << install.err;
      EXPECT_NE(uninstall.err.find("read-only"), std::string::npos) << uninstall.err;
    }
  }
}

// Host settings files as they come: a real one of 55 000 permissions written compact by the
// host, and one nested so deep that building, comparing or writing its tree would overflow the
// stack. The first keeps its layout and size through install and uninstall; the second is
// refused by every hooks command in one line and left as it is.
TEST_F(Host, HooksCommandsOnAFileOfRealSizeAndOnOneNestedTooDeep) {
  std::string compact = "{\"permissions\":{\"allow\":[";
  for (int i = 0; i < 55000; ++i) compact += (i ? ",\"Bash(t" : "\"Bash(t") + std::to_string(i) + ":*)\"";
  compact += "]}}";
  write_file(host_settings(), compact);
  auto install = zib({"hooks", "install"});
  ASSERT_EQ(install.status.code_or(-1), 0) << install.err;
  const std::string installed = read_file(host_settings());
  EXPECT_EQ(installed.find('\n'), std::string::npos) << "a compact file was re-indented";
  EXPECT_LE(installed.size(), compact.size() + 5 * (100 + std::string(ZIB_EXE_PATH).size()))
      << "install grew the file by more than its entries";
  auto status = zib({"hooks", "status"});
  EXPECT_EQ(status.status.code_or(-1), 0) << status.err;
  EXPECT_NE(status.out.find("user: installed"), std::string::npos) << status.out;
  auto uninstall = zib({"hooks", "uninstall"});
  EXPECT_EQ(uninstall.status.code_or(-1), 0) << uninstall.err;
  EXPECT_TRUE(read_file(host_settings()) == compact) << "uninstall did not give the file back as it was";

  const std::string deep = "{\"model\":\"x\",\"deep\":" + std::string(100000, '[') + std::string(100000, ']') + "}";
  write_file(host_settings(), deep);
  const std::string line = "zib: " + host_settings().string() + " is nested deeper than 64 levels; left as it is";
  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"hooks", "install"}, {"hooks", "status"}, {"hooks", "uninstall"}}) {
    SCOPED_TRACE(args[1]);
    auto r = zib(args);
    EXPECT_EQ(r.status.code_or(-1), 1) << r.err;
    ASSERT_EQ(lines_of(r.err).size(), 1u) << r.err;
    EXPECT_EQ(lines_of(r.err)[0], line);
    EXPECT_TRUE(read_file(host_settings()) == deep) << "the file was changed";
  }
}

TEST_F(Host, ProjectScopeWritesBesideTheProjectAndUninstallOfNothingChangesNothing) {
  auto r = zib({"hooks", "install", "--scope", "project"});
  ASSERT_EQ(r.status.code_or(-1), 0) << r.err;
  EXPECT_TRUE(fs::exists(project / ".claude" / "settings.json"));
  EXPECT_FALSE(fs::exists(host_settings()));
  auto status = zib({"hooks", "status"});
  EXPECT_NE(status.out.find("user: not installed"), std::string::npos) << status.out;
  EXPECT_NE(status.out.find("project: installed"), std::string::npos) << status.out;
  auto none = zib({"hooks", "uninstall"});
  EXPECT_EQ(none.status.code_or(-1), 0) << none.err;
  EXPECT_NE(none.out.find("no hook of zib"), std::string::npos) << none.out;
  EXPECT_FALSE(fs::exists(host_settings())) << "uninstall made a file";
  EXPECT_EQ(zib({"hooks", "install", "--scope", "team"}).status.code_or(-1), 2);
  // The project's file and folder were zib's: they go, and the project holds what it held.
  auto gone = zib({"hooks", "uninstall", "--scope", "project"});
  EXPECT_EQ(gone.status.code_or(-1), 0) << gone.err;
  EXPECT_FALSE(fs::exists(project / ".claude"));
  EXPECT_EQ(git(project, {"status", "--porcelain", "--ignored"}), "");
}

// --agent written into every event's command, changed in place by a second install, dropped by
// one without it; an id that is no identifier refused before anything is read or written.
TEST_F(Host, AgentGivenChangedAndRefusedWhenNoIdentifier) {
  for (const std::string bad : {"a b", "x;touch pwned", "ü"}) {
    SCOPED_TRACE(bad);
    auto refused = zib({"hooks", "install", "--scope", "project", "--agent", bad});
    EXPECT_EQ(refused.status.code_or(-1), 2);
    expect_one_error_line(refused, "zib: invalid id: " + bad + " (must match [A-Za-z0-9_-]+)");
    EXPECT_FALSE(fs::exists(project / ".claude")) << "a refused install wrote";
    EXPECT_FALSE(fs::exists(home)) << "a refused install made the home";
  }
  const fs::path file = project / ".claude" / "settings.json";
  for (const std::string agent : {"alice", "bob-2", ""}) {
    SCOPED_TRACE(agent);
    std::vector<std::string> args{"hooks", "install", "--scope", "project"};
    if (!agent.empty()) args.insert(args.end(), {"--agent", agent});
    auto r = zib(args);
    ASSERT_EQ(r.status.code_or(-1), 0) << r.err;
    EXPECT_EQ(commands_in(file), our_events(agent));
    EXPECT_NE(r.out.find("  Stop: " + our_command("stop", agent) + "\n"), std::string::npos) << r.out;
  }
  const std::string before = read_file(file);
  auto refused = zib({"hooks", "install", "--scope", "project", "--agent", "a/b"});
  EXPECT_EQ(refused.status.code_or(-1), 2);
  expect_one_error_line(refused, "zib: invalid id: a/b (must match [A-Za-z0-9_-]+)");
  EXPECT_TRUE(read_file(file) == before) << "a refused install changed the file";
}

// --host-memory: the host's own memory goes to the agent's worktree, in the file the hooks go
// into; the agent is --agent's or the project's (recorded as the hooks record it); the user
// scope without --agent is refused, and a memory folder the user named is never moved.
TEST_F(Host, HostMemoryGoesToTheAgentsWorktreeAndAUsersFolderIsNeverMoved) {
  const std::string key = "autoMemoryDirectory";
  auto memory_of = [&](const fs::path& file) { return json::parse(read_file(file)).value(key, std::string()); };
  auto memory_dir = [&](const std::string& id) { return (worktree(id) / "host-memory").string(); };

  // One folder for every project would mix their agents: refused before anything is made.
  auto refused = zib({"hooks", "install", "--host-memory"});
  EXPECT_EQ(refused.status.code_or(-1), 2);
  expect_one_error_line(refused, "zib: --host-memory with the user scope needs --agent ID: ");
  EXPECT_NE(refused.err.find("give --agent ID, or run it in the project with --scope project"), std::string::npos)
      << refused.err;
  EXPECT_FALSE(fs::exists(host_settings()));
  EXPECT_FALSE(fs::exists(home)) << "a refused install made the home";

  // The user scope with --agent: the user's file keeps what it held, and comes back whole.
  const std::string before = "{\n  \"model\": \"x\"\n}\n";
  write_file(host_settings(), before);
  auto install = zib({"hooks", "install", "--host-memory", "--agent", "alice"});
  ASSERT_EQ(install.status.code_or(-1), 0) << install.err;
  EXPECT_EQ(install.err, "");
  EXPECT_EQ(memory_of(host_settings()), memory_dir("alice"));
  EXPECT_EQ(commands_in(host_settings()), our_events("alice"));
  EXPECT_TRUE(fs::is_regular_file(worktree("alice") / ".git")) << "the worktree was not made at install";
  EXPECT_NE(install.out.find("  autoMemoryDirectory: " + memory_dir("alice") + " (agent alice's worktree)\n"),
            std::string::npos)
      << install.out;
  const std::string installed = read_file(host_settings());
  auto again = zib({"hooks", "install", "--host-memory", "--agent", "alice"});
  ASSERT_EQ(again.status.code_or(-1), 0) << again.err;
  EXPECT_TRUE(read_file(host_settings()) == installed) << "a second install changed the file";
  EXPECT_NE(again.out.find("already installed"), std::string::npos) << again.out;
  auto status = zib({"hooks", "status"});
  EXPECT_EQ(status.status.code_or(-1), 0) << status.err;
  EXPECT_NE(status.out.find("  autoMemoryDirectory: " + memory_dir("alice") +
                            " (written by zib hooks install --host-memory)\n"),
            std::string::npos)
      << status.out;
  auto uninstall = zib({"hooks", "uninstall"});
  ASSERT_EQ(uninstall.status.code_or(-1), 0) << uninstall.err;
  EXPECT_NE(uninstall.out.find("removed the autoMemoryDirectory that zib had written"), std::string::npos)
      << uninstall.out;
  EXPECT_TRUE(read_file(host_settings()) == before) << read_file(host_settings());

  // The project scope without --agent: the project's agent, by its origin, recorded for its sessions.
  git(project, {"remote", "add", "origin", "git@git.example.invalid:acme/app.git"});
  const fs::path project_file = project / ".claude" / "settings.json";
  auto in_project = zib({"hooks", "install", "--scope", "project", "--host-memory"});
  ASSERT_EQ(in_project.status.code_or(-1), 0) << in_project.err;
  EXPECT_EQ(memory_of(project_file), memory_dir("acme-app"));
  EXPECT_EQ(commands_in(project_file), our_events());
  EXPECT_TRUE(fs::is_regular_file(worktree("acme-app") / ".git"));
  EXPECT_EQ(json::parse(read_file(home / "projects.json")).value(fs::canonical(project).string(), std::string()),
            "acme-app");
  EXPECT_EQ(zib({"hooks", "uninstall", "--scope", "project"}).status.code_or(-1), 0);
  EXPECT_FALSE(fs::exists(project / ".claude")) << "the file zib made for its hooks and memory stayed";

  // The user's own memory folder: install refuses, naming it, and nothing changes it.
  const std::string mine = "{\n  \"autoMemoryDirectory\": \"~/notes\",\n  \"model\": \"x\"\n}\n";
  write_file(host_settings(), mine);
  auto kept = zib({"hooks", "install", "--host-memory", "--agent", "alice"});
  EXPECT_EQ(kept.status.code_or(-1), 1);
  expect_one_error_line(kept, "zib: " + host_settings().string() +
                                  " already sets autoMemoryDirectory to ~/notes, "
                                  "which zib did not write; left as it is");
  EXPECT_TRUE(read_file(host_settings()) == mine) << "a refused install changed the file";
  status = zib({"hooks", "status"});
  EXPECT_NE(status.out.find("  autoMemoryDirectory: ~/notes (not zib's)\n"), std::string::npos) << status.out;
  ASSERT_EQ(zib({"hooks", "install", "--agent", "alice"}).status.code_or(-1), 0) << "hooks alone still install";
  ASSERT_EQ(zib({"hooks", "uninstall"}).status.code_or(-1), 0);
  EXPECT_TRUE(read_file(host_settings()) == mine) << "uninstall took the user's memory folder";
}

// The programs the hooks run are moved away: status names each missing one, shows what is
// installed event by event (a partial install too), and fails until install runs again.
TEST_F(Host, StatusOnAMovedZibSaysBrokenAndExitsOne) {
  const fs::path bin = tmp.path() / "moved away";
  copy_programs(bin);
  auto cmd = zib_command({"hooks", "install"});
  cmd.program = (bin / "zib").string();
  ASSERT_EQ(run_zib(cmd).status.code_or(-1), 0);
  const std::string moved = (bin / "zib").string();
  const std::string broken = "  broken: " + moved + " is missing; run zib hooks install again";

  auto status = zib({"hooks", "status"});
  EXPECT_EQ(status.status.code_or(-1), 0) << status.out << status.err;
  EXPECT_EQ(status.out.find("broken"), std::string::npos) << status.out;

  // A program that can no longer be run is as good as gone.
  fs::permissions(bin / "zib", fs::perms::owner_read | fs::perms::owner_write);
  status = zib({"hooks", "status"});
  EXPECT_EQ(status.status.code_or(-1), 1);
  EXPECT_NE(status.out.find(broken + "\n"), std::string::npos) << status.out;

  fs::remove_all(bin);
  // One event taken out by hand: the install is partial, and that shows.
  auto doc = json::parse(read_file(host_settings()));
  doc["hooks"].erase("Stop");
  write_file(host_settings(), doc.dump(2) + "\n");
  status = zib({"hooks", "status"});
  EXPECT_EQ(status.status.code_or(-1), 1);
  const auto lines = lines_of(status.out);
  std::vector<std::string> expected{"user: partly installed (4 of 5 host events) (" + host_settings().string() + ")"};
  for (const auto& [event, word] : kEvents) {
    expected.push_back("  " + event + ": " +
                       (event == "Stop" ? std::string("not installed") : "'" + moved + "' hook " + word));
  }
  expected.push_back(broken);
  ASSERT_GE(lines.size(), expected.size()) << status.out;
  EXPECT_EQ(std::vector<std::string>(lines.begin(), lines.begin() + static_cast<long>(expected.size())), expected);
  EXPECT_EQ(status.err, "");

  ASSERT_EQ(zib({"hooks", "install"}).status.code_or(-1), 0);
  status = zib({"hooks", "status"});
  EXPECT_EQ(status.status.code_or(-1), 0) << status.out;
  EXPECT_NE(status.out.find("user: installed"), std::string::npos) << status.out;
}

// The whole way a host goes: the hooks installed from a zib whose path holds a space and a
// quote, the host's shell handing each program exactly its words, and a background round
// bringing a live agent's change from another machine.
TEST_F(Host, InstalledCommandRunThroughAShellPullsTheLiveAgent) {
  const fs::path bin = tmp.path() / "tools dir" / "it's here";
  copy_programs(bin);
  auto cmd = zib_command({"hooks", "install"});
  cmd.program = (bin / "zib").string();
  auto r = run_zib(cmd);
  ASSERT_EQ(r.status.code_or(-1), 0) << r.err;
  const auto doc = json::parse(read_file(host_settings()));
  const std::string quoted = "'" + tmp.path().string() + "/tools dir/it'\\''s here/zib'";
  const std::string command = doc["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"].get<std::string>();
  EXPECT_EQ(command, quoted + " hook prompt");

  // The prompt's command, exactly as written, pulls through the program as the shell finds it.
  const fs::path remote = make_remote();
  enable_sync(remote);
  ASSERT_EQ(zib({"worktree", "--agent", "alice"}).status.code_or(-1), 0);
  commit_file("alice", "mine.md", "mine\n");
  commit_on_remote(remote, "alice", "theirs.md");
  write_file(user / ".claude" / "LIVE_AGENT_IDS.json", R"({"ids":["alice"]})");

  platform::Command host;
  host.program = "/bin/sh";
  host.args = {"-c", command};
  host.env = clean_env();
  host.cwd = project;
  host.input = R"({"hook_event_name":"UserPromptSubmit","prompt":"go","cwd":"."})";
  auto ran = run_zib(host);
  EXPECT_EQ(ran.status.code_or(-1), 0) << ran.err;
  EXPECT_EQ(ran.out, "");
  EXPECT_EQ(ran.err, "");
  EXPECT_TRUE(wait_until([&] { return fs::exists(worktree("alice") / "theirs.md"); }, 60s))
      << (fs::exists(sync_log()) ? read_file(sync_log()) : "no sync log");

  // Every event's command, as written, reaches that program with exactly its two words.
  const fs::path words = tmp.path() / "words";
  fs::remove(bin / "zib");
  write_file(bin / "zib",
             "#!/bin/sh\nprintf '%s|' \"$@\" >> '" + words.string() + "'\necho >> '" + words.string() + "'\n");
  fs::permissions(bin / "zib", fs::perms::owner_all);
  std::string expected;
  for (const auto& [event, word] : kEvents) {
    const std::string written = doc["hooks"][event][0]["hooks"][0]["command"].get<std::string>();
    EXPECT_EQ(written, quoted + " hook " + word);
    host.args = {"-c", written};
    host.input.reset();
    EXPECT_EQ(run_zib(host).status.code_or(-1), 0) << written;
    expected += "hook|" + word + "|\n";
  }
  EXPECT_EQ(read_file(words), expected);
}

// A package manager links only the programs into its bin folder; the installed hook and the
// full program must still be the files themselves, however the shell found the small one.
TEST_F(Host, ProgramStartedThroughALinkFindsItsOwnFilesByPathOrByRelativeName) {
  const fs::path cellar = tmp.path() / "cellar" / "zib" / "bin";
  const fs::path bin = tmp.path() / "bin";
  copy_programs(cellar);
  fs::create_directories(bin);
  fs::create_symlink(fs::relative(cellar / "zib", bin), bin / "zib");
  // The shell searches the PATH it hands on.
  path_env = bin.string() + ":" + path_env;
  test::ScopedEnv path("PATH", path_env);
  struct Case {
    const char* how;
    std::string program;
  };
  for (const Case& c : {Case{"through PATH", "zib"}, Case{"by a relative name", "./bin/zib"}}) {
    SCOPED_TRACE(c.how);
    auto cmd = zib_command({"hooks", "install"});
    cmd.program = c.program;
    cmd.cwd = tmp.path();
    auto r = run_zib(cmd);
    ASSERT_EQ(r.status.code_or(-1), 0) << r.err;
    const auto doc = json::parse(read_file(host_settings()));
    EXPECT_EQ(doc["hooks"]["UserPromptSubmit"][0]["hooks"][0]["command"].get<std::string>(),
              (fs::canonical(cellar) / "zib").string() + " hook prompt");
    ASSERT_EQ(zib({"hooks", "uninstall"}).status.code_or(-1), 0);
  }
}

}  // namespace
}  // namespace dwx
