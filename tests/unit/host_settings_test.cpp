// Which hook commands are zib's, how the command for a program is quoted for the host's shell,
// what install and uninstall make of host settings files of every size, layout and nesting, and
// the record that lets uninstall remove only the files zib itself made.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <nlohmann/json.hpp>
#include <optional>

#include "helpers/sync_fixtures.h"
#include "dwx/host_settings.h"
#include "dwx/paths.h"
#include "dwx/platform/files.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/store_files.h"

namespace dwx {
namespace {

namespace fs = std::filesystem;

TEST(HostHooks, ZibsHooksAreRecognisedByTheirProgramAndWords) {
  using E = HookEvent;
  struct Case {
    const char* command;
    std::optional<ZibHookCommand> parsed;  // nothing: not zib's
  };
  auto older = [](std::string program) { return ZibHookCommand{std::move(program), E::Prompt, true, std::nullopt}; };
  auto hook = [](std::string program, E event, std::optional<std::string> agent = std::nullopt) {
    return ZibHookCommand{std::move(program), event, false, std::move(agent)};
  };
  const Case cases[] = {
      {"zib hook-prompt", older("zib")},
      {"/usr/local/bin/zib hook-prompt", older("/usr/local/bin/zib")},
      {"'/opt/my tools/zib' hook-prompt", older("/opt/my tools/zib")},
      {"'/opt/it'\\''s/zib' hook-prompt", older("/opt/it's/zib")},
      {"\"C:\\Program Files\\dwx\\zib.exe\" hook-prompt", older("C:\\Program Files\\dwx\\zib.exe")},
      {"C:\\dwx\\ZIB.EXE hook-prompt  ", older("C:\\dwx\\ZIB.EXE")},
      {"zib hook session-start", hook("zib", E::SessionStart)},
      {"zib hook prompt", hook("zib", E::Prompt)},
      {"/usr/local/bin/zib hook stop --agent alice", hook("/usr/local/bin/zib", E::Stop, "alice")},
      {"'/opt/my tools/zib' hook pre-compact", hook("/opt/my tools/zib", E::PreCompact)},
      {"\"C:\\Program Files\\dwx\\zib.exe\" hook session-end --agent a_1-b",
       hook("C:\\Program Files\\dwx\\zib.exe", E::SessionEnd, "a_1-b")},
      {"  zib  hook\tprompt   --agent  bob ", hook("zib", E::Prompt, "bob")},
      {"/usr/bin/zib-cli hook-prompt", std::nullopt},
      {"/usr/bin/notzib hook-prompt", std::nullopt},
      {"/opt/zib/other hook-prompt", std::nullopt},
      {"zib hook-prompt --verbose", std::nullopt},
      {"zib sync-pull-async --agent a", std::nullopt},
      {"echo zib hook-prompt", std::nullopt},
      {"echo zib hook prompt", std::nullopt},
      {"hook-prompt", std::nullopt},
      {"hook prompt", std::nullopt},
      {"zib hook", std::nullopt},
      {"zib hook UserPromptSubmit", std::nullopt},
      {"zib hook bogus --agent a", std::nullopt},
      {"zib hook prompt --agent", std::nullopt},
      {"zib hook prompt --agent a b", std::nullopt},
      {"zib hook --agent a prompt", std::nullopt},
      {"zib hook prompt --verbose", std::nullopt},
      {"/usr/bin/notzib hook stop", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(parse_zib_hook(c.command), c.parsed) << c.command;
}

TEST(HostHooks, CommandQuotesWhatAShellWouldSplitAndIsRecognisedAgain) {
  struct Case {
    std::string program;
    std::string quoted;
  };
  std::vector<Case> cases;
  if (platform::kWindows) {
    cases = {{"C:\\dwx\\zib.exe", "C:\\dwx\\zib.exe"},
             {"C:\\Program Files\\dwx\\zib.exe", "\"C:\\Program Files\\dwx\\zib.exe\""}};
  } else {
    cases = {{"/usr/local/bin/zib", "/usr/local/bin/zib"},
             {"/opt/my tools/zib", "'/opt/my tools/zib'"},
             {"/opt/it's/zib", "'/opt/it'\\''s/zib'"},
             {"/opt/$HOME;rm/zib", "'/opt/$HOME;rm/zib'"}};
  }
  const std::string words[] = {"session-start", "prompt", "stop", "pre-compact", "session-end"};
  for (const auto& c : cases) {
    for (std::size_t i = 0; i < std::size(kHookEvents); ++i) {
      const HookEvent event = kHookEvents[i];
      const std::string& word = words[i];
      for (const std::optional<std::string>& agent :
           {std::optional<std::string>(), std::optional<std::string>("a-1")}) {
        const std::string command = zib_hook_command(path_from_text(c.program), event, agent);
        EXPECT_EQ(command, c.quoted + " hook " + word + (agent ? " --agent " + *agent : ""));
        EXPECT_EQ(hook_event_of_word(word), event) << word;
        EXPECT_EQ(parse_zib_hook(command), (ZibHookCommand{c.program, event, false, agent})) << command;
      }
    }
  }
}

// A hook standing under a host event, one group each.
struct EventHook {
  std::string event;
  std::string command;
};

// zib's hooks as the program `zib` gets them, in the order install writes them.
std::vector<EventHook> zib_hooks(const std::string& agent = {}) {
  std::vector<EventHook> out;
  for (HookEvent e : kHookEvents) {
    out.push_back({std::string(host_event_name(e)),
                   "zib hook " + std::string(hook_event_word(e)) + (agent.empty() ? "" : " --agent " + agent)});
  }
  return out;
}

// A host settings file as the host writes it for a user who granted many permissions:
// `entries` of them, compact (no line break) or with two-space indentation, and `hooks` under
// their events (an event named twice holds both hooks, in groups of their own).
std::string permissions_file(std::size_t entries, bool compact, const std::vector<EventHook>& hooks = {}) {
  const std::string nl = compact ? "" : "\n";
  auto pad = [&](int n) { return compact ? std::string() : std::string(2 * n, ' '); };
  const std::string colon = compact ? ":" : ": ";
  std::string out = "{" + nl + pad(1) + "\"permissions\"" + colon + "{" + nl + pad(2) + "\"allow\"" + colon + "[" + nl;
  for (std::size_t i = 0; i < entries; ++i) {
    out += pad(3) + "\"Bash(t" + std::to_string(i) + ":*)\"" + (i + 1 < entries ? "," : "") + nl;
  }
  out += pad(2) + "]" + nl + pad(1) + "}";
  if (!hooks.empty()) {
    std::vector<std::string> events;
    for (const auto& h : hooks) {
      if (std::find(events.begin(), events.end(), h.event) == events.end()) events.push_back(h.event);
    }
    out += "," + nl + pad(1) + "\"hooks\"" + colon + "{" + nl;
    for (std::size_t e = 0; e < events.size(); ++e) {
      out += pad(2) + "\"" + events[e] + "\"" + colon + "[" + nl;
      bool first = true;
      for (const auto& h : hooks) {
        if (h.event != events[e]) continue;
        out += std::string(first ? "" : "," + nl) + pad(3) + "{" + nl + pad(4) + "\"hooks\"" + colon + "[" + nl +
               pad(5) + "{" + nl + pad(6) + "\"type\"" + colon + "\"command\"," + nl + pad(6) + "\"command\"" + colon +
               "\"" + h.command + "\"" + nl + pad(5) + "}" + nl + pad(4) + "]" + nl + pad(3) + "}";
        first = false;
      }
      out += nl + pad(2) + "]" + (e + 1 < events.size() ? "," : "") + nl;
    }
    out += pad(1) + "}";
  }
  return out + nl + "}" + nl;
}

// JSON nested `depth` levels deep below a member beside the hooks.
std::string nested(std::size_t depth) {
  return "{\"model\":\"x\",\"deep\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// Each host settings file through status, install and uninstall: the layout it keeps, the sizes
// it is read and written at, and nesting that must neither crash zib nor be rewritten.
TEST(HostHooks, InstallAndUninstallKeepTheLayoutAndRefuseWhatTheyCouldNotReadAgain) {
  platform::TempDir t;
  const fs::path file = t.path() / ".claude" / "settings.json";
  const fs::path record = t.path() / "home" / "host-files.json";
  const fs::path zib = "zib";
  std::vector<std::string> ours;
  for (const auto& h : zib_hooks()) ours.push_back(h.command);
  struct Case {
    std::string name;
    std::string before;
    std::optional<std::string> refused;  // every step fails so (after the file's name), the file untouched
    std::function<void(const std::string&)> installed;  // what install wrote, when it may
    std::string uninstalled;                            // what uninstall left, when it may
  };
  const std::string compact = permissions_file(55000, true);
  // The older hook-prompt keeps its place, first among the events; the others follow it.
  std::vector<EventHook> upgraded = zib_hooks();
  std::rotate(upgraded.begin(), upgraded.begin() + 1, upgraded.begin() + 2);
  // Just under the bound with line breaks: zib's entries would push it over.
  std::string full = "{\n  \"model\": \"" + std::string(kMaxHostSettingsBytes - 40, 'x') + "\"\n}\n";
  const std::vector<Case> cases = {
      {"compact, as large as a real one (55 000 permissions)", compact, std::nullopt,
       [&](const std::string& after) { EXPECT_TRUE(after == permissions_file(55000, true, zib_hooks())); }, compact},
      {"compact, larger than 1 MiB", permissions_file(70000, true), std::nullopt,
       [](const std::string& after) { EXPECT_EQ(after.find('\n'), std::string::npos); }, permissions_file(70000, true)},
      {"indented, larger than 1 MiB, with zib's hooks (as this zib left them)",
       permissions_file(55000, false, zib_hooks()), std::nullopt,
       [&](const std::string& after) { EXPECT_TRUE(after == permissions_file(55000, false, zib_hooks())); },
       permissions_file(55000, false)},
      {"indented, with the older prompt hook (as an earlier zib left it)",
       permissions_file(55000, false, {{"UserPromptSubmit", "zib hook-prompt"}}), std::nullopt,
       [&](const std::string& after) { EXPECT_TRUE(after == permissions_file(55000, false, upgraded)); },
       permissions_file(55000, false)},
      {"indented by four, rewritten by two", "{\n    \"model\": \"x\"\n}", std::nullopt,
       [&](const std::string& after) {
         EXPECT_TRUE(after.starts_with("{\n  \"model\": \"x\",\n  \"hooks\": {\n    \"SessionStart\": [\n")) << after;
         EXPECT_TRUE(after.ends_with("\n}\n")) << after;
       },
       "{\n  \"model\": \"x\"\n}\n"},
      {"nested as deep as zib reads", nested(kMaxJsonDepth), std::nullopt,
       [&](const std::string& after) { EXPECT_EQ(json_nesting_depth(after), kMaxJsonDepth); }, nested(kMaxJsonDepth)},
      {"nested one level too deep",
       nested(kMaxJsonDepth + 1),
       " is nested deeper than 64 levels; left as it is",
       {},
       {}},
      {"nested 100 000 deep", nested(100000), " is nested deeper than 64 levels; left as it is", {}, {}},
      {"larger than 16 MiB",
       "{\"model\":\"" + std::string(kMaxHostSettingsBytes, 'x') + "\"}",
       " is larger than 16 MiB; left as it is",
       {},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file.parent_path());
    test::write_file(file, c.before);
    if (c.refused) {
      const Failure refused{Failure::Kind::Refused, display_path(file) + *c.refused, "", {}};
      auto same = [&](Failure got) {
        got.step.clear();
        return got == refused;
      };
      auto listed = installed_zib_hooks(file);
      ASSERT_FALSE(listed);
      EXPECT_TRUE(same(listed.error())) << listed.error().cause;
      auto install = install_zib_hooks(file, zib, std::nullopt, record);
      ASSERT_FALSE(install);
      EXPECT_TRUE(same(install.error())) << install.error().cause;
      auto uninstall = uninstall_zib_hooks(file, record);
      ASSERT_FALSE(uninstall);
      EXPECT_TRUE(same(uninstall.error())) << uninstall.error().cause;
      EXPECT_TRUE(test::read_file(file) == c.before) << "a refused file was changed";
      continue;
    }
    auto install = install_zib_hooks(file, zib, std::nullopt, record);
    ASSERT_TRUE(install) << install.error().cause;
    const std::string after = test::read_file(file);
    c.installed(after);
    EXPECT_LE(after.size(), c.before.size() + 1200) << "install grew the file by more than its entries";
    auto again = install_zib_hooks(file, zib, std::nullopt, record);
    ASSERT_TRUE(again) << again.error().cause;
    EXPECT_EQ(again->change, HookFileChange::Unchanged);
    EXPECT_TRUE(test::read_file(file) == after) << "a second install changed the file";
    auto listed = installed_zib_hooks(file);
    ASSERT_TRUE(listed) << listed.error().cause;
    std::vector<std::string> commands;
    for (const auto& h : *listed) commands.push_back(h.command);
    EXPECT_EQ(commands, ours);
    auto uninstall = uninstall_zib_hooks(file, record);
    ASSERT_TRUE(uninstall) << uninstall.error().cause;
    EXPECT_EQ(uninstall->change, HookFileChange::Written);
    EXPECT_TRUE(test::read_file(file) == c.uninstalled) << "uninstall did not leave the file as expected";
    listed = installed_zib_hooks(file);
    ASSERT_TRUE(listed) << listed.error().cause;
    EXPECT_TRUE(listed->empty());
    EXPECT_FALSE(fs::exists(record)) << "a file that was there was noted as zib's";
  }

  // A file that zib's entries would push past what zib reads is left as it is: zib could not
  // remove its own hooks from it afterwards.
  fs::remove_all(file.parent_path());
  test::write_file(file, full);
  auto install = install_zib_hooks(file, zib, std::nullopt, record);
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().kind, Failure::Kind::Refused);
  EXPECT_EQ(install.error().cause,
            display_path(file) + " would be larger than 16 MiB with zib's change; left as it is");
  EXPECT_TRUE(test::read_file(file) == full);
}

// Where zib's entries stand among the user's: the first of an event replaced in place with what
// the user gave it, further ones dropped (with a group they leave empty), whatever program or
// agent they named; nothing else moves.
TEST(HostHooks, InstallReplacesZibsEntriesWhereTheyStandAndUninstallTakesEveryForm) {
  platform::TempDir t;
  const fs::path file = t.path() / "settings.json";
  const fs::path record = t.path() / "host-files.json";
  using json = nlohmann::ordered_json;
  auto cmd = [](const std::string& command) { return json{{"type", "command"}, {"command", command}}; };
  const json before = {
      {"model", "x"},
      {"hooks",
       {{"Stop",
         {{{"hooks",
            {cmd("echo a"),
             {{"type", "command"}, {"command", "'/old zib/zib' hook stop --agent bob"}, {"timeout", 5}}}}},
          {{"matcher", "*"}, {"hooks", {cmd("/usr/bin/zib hook stop")}}},
          {{"hooks", {cmd("zib hook-prompt"), cmd("echo b")}}}}},
        {"UserPromptSubmit", {{{"hooks", {cmd("echo c")}}}, {{"hooks", {cmd("/opt/zib hook-prompt")}}}}},
        {"Notification", {{{"hooks", {cmd("zib hook stop")}}}}}}},
      {"theme", "dark"}};
  test::write_file(file, before.dump(2) + "\n");

  for (const std::string agent : {"alice", "carol", ""}) {
    SCOPED_TRACE(agent);
    const std::optional<std::string> id = agent.empty() ? std::nullopt : std::optional<std::string>(agent);
    const std::string tail = agent.empty() ? "" : " --agent " + agent;
    auto install = install_zib_hooks(file, "/new/zib", id, record);
    ASSERT_TRUE(install) << install.error().cause;
    EXPECT_EQ(install->change, HookFileChange::Written);
    json expected = before;
    auto& hooks = expected["hooks"];
    hooks["Stop"] = json{
        {{"hooks", {cmd("echo a"), {{"type", "command"}, {"command", "/new/zib hook stop" + tail}, {"timeout", 5}}}}},
        {{"hooks", {cmd("echo b")}}}};
    hooks["UserPromptSubmit"] = json{{{"hooks", {cmd("echo c")}}}, {{"hooks", {cmd("/new/zib hook prompt" + tail)}}}};
    for (HookEvent e : {HookEvent::SessionStart, HookEvent::PreCompact, HookEvent::SessionEnd}) {
      hooks[std::string(host_event_name(e))] =
          json{{{"hooks", {cmd("/new/zib hook " + std::string(hook_event_word(e)) + tail)}}}};
    }
    EXPECT_EQ(json::parse(test::read_file(file)), expected);
  }

  // Every form goes, from every event zib serves; an event zib does not serve is not looked at.
  auto uninstall = uninstall_zib_hooks(file, record);
  ASSERT_TRUE(uninstall) << uninstall.error().cause;
  json expected = before;
  expected["hooks"]["Stop"] = json{{{"hooks", {cmd("echo a")}}}, {{"hooks", {cmd("echo b")}}}};
  expected["hooks"]["UserPromptSubmit"] = json{{{"hooks", {cmd("echo c")}}}};
  EXPECT_EQ(json::parse(test::read_file(file)), expected);

  // An id goes into a shell command as it is: one that is no identifier is refused, and nothing
  // is written.
  const std::string kept = test::read_file(file);
  for (const std::string bad : {"a b", "x;rm -rf ~", "", "é"}) {
    auto refused = install_zib_hooks(file, "/new/zib", bad, record);
    ASSERT_FALSE(refused) << bad;
    EXPECT_EQ(refused.error().kind, Failure::Kind::Invalid);
    EXPECT_EQ(refused.error().cause, "invalid id: " + bad + " (must match [A-Za-z0-9_-]+)");
    EXPECT_TRUE(test::read_file(file) == kept);
    auto fresh = install_zib_hooks(t.path() / "new" / "settings.json", "/new/zib", bad, record);
    ASSERT_FALSE(fresh);
    EXPECT_FALSE(fs::exists(t.path() / "new")) << "a refused install made the file";
  }
  EXPECT_FALSE(fs::exists(record));
}

// A settings file that install made goes again with uninstall while it holds nothing else, with
// the folders made for it; a file the user made never goes, nor one that a record no longer
// readable names.
TEST(HostHooks, UninstallRemovesOnlyTheFilesZibMadeThatHoldNothingElse) {
  platform::TempDir t;
  const fs::path user = t.path() / "user";
  const fs::path file = user / ".claude" / "settings.json";
  const fs::path record = t.path() / "home" / "host-files.json";
  fs::create_directories(user);
  fs::create_directories(record.parent_path());
  struct Case {
    std::string name;
    std::optional<std::string> before;  // nothing: no file
    std::function<void()> between;      // after install, before uninstall
    HookFileChange uninstalled;
    std::optional<std::string> left;  // nothing: the file gone
    bool folder_left;
  };
  const std::vector<Case> cases = {
      {"made by zib", std::nullopt, [] {}, HookFileChange::Removed, std::nullopt, false},
      {"made by zib, beside a file the user put in its folder", std::nullopt,
       [&] { test::write_file(file.parent_path() / "keybindings.json", "[]"); }, HookFileChange::Removed, std::nullopt,
       true},
      {"made by zib, then given a setting", std::nullopt,
       [&] {
         auto doc = nlohmann::ordered_json::parse(test::read_file(file));
         doc["model"] = "x";
         test::write_file(file, doc.dump(2) + "\n");
       },
       HookFileChange::Written, "{\n  \"model\": \"x\"\n}\n", true},
      {"made by zib, with the record spoiled since", std::nullopt, [&] { test::write_file(record, "{\"created\":"); },
       HookFileChange::Written, "{}\n", true},
      {"the user's, empty", "{}\n", [] {}, HookFileChange::Written, "{}\n", true},
      {"the user's, empty and compact", "{}", [] {}, HookFileChange::Written, "{}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(user / ".claude");
    fs::remove(record);
    if (c.before) test::write_file(file, *c.before);
    auto install = install_zib_hooks(file, "/bin/zib", std::nullopt, record);
    ASSERT_TRUE(install) << install.error().cause;
    EXPECT_FALSE(install->warning) << *install->warning;
    EXPECT_EQ(fs::exists(record), !c.before) << "only a file zib made is noted";
    c.between();
    auto uninstall = uninstall_zib_hooks(file, record);
    ASSERT_TRUE(uninstall) << uninstall.error().cause;
    EXPECT_EQ(uninstall->change, c.uninstalled);
    if (c.left) {
      ASSERT_TRUE(fs::exists(file));
      EXPECT_EQ(test::read_file(file), *c.left);
    } else {
      EXPECT_FALSE(fs::exists(file));
      EXPECT_FALSE(fs::exists(record)) << "the record still names a removed file";
    }
    EXPECT_EQ(fs::exists(user / ".claude"), c.folder_left);
    EXPECT_TRUE(fs::exists(user)) << "a folder zib did not make was removed";
    // A second uninstall finds nothing to do.
    auto again = uninstall_zib_hooks(file, record);
    ASSERT_TRUE(again) << again.error().cause;
    EXPECT_EQ(again->change, HookFileChange::Unchanged);
  }

  // The record cannot be written: the install stands, and says that uninstall will leave the file.
  fs::remove_all(user / ".claude");
  fs::remove(record);
  fs::create_directories(record);  // a folder where the record goes
  auto install = install_zib_hooks(file, "/bin/zib", std::nullopt, record);
  ASSERT_TRUE(install) << install.error().cause;
  ASSERT_TRUE(install->warning);
  EXPECT_TRUE(install->warning->starts_with("zib made " + display_path(file) + " but could not note so in " +
                                            display_path(record)))
      << *install->warning;
  auto uninstall = uninstall_zib_hooks(file, record);
  ASSERT_TRUE(uninstall) << uninstall.error().cause;
  EXPECT_EQ(test::read_file(file), "{}\n");
}

// The host's memory folder beside zib's hooks, in one write: set where the file names none,
// kept when it names the same folder however spelled, and never moved from a folder that zib
// did not write; status tells zib's from the user's.
TEST(HostHooks, HostMemoryIsSetWhereTheFileNamesNoneAndAnotherMemoryIsNeverMoved) {
  platform::TempDir t;
  const fs::path file = t.path() / ".claude" / "settings.json";
  const fs::path record = t.path() / "home" / "host-files.json";
  const fs::path home = t.path() / "host-home";
  test::ScopedEnv host_home_env("HOME", path_text(home));
  const fs::path dir = home / "agents" / "alice" / "host-memory";
  const std::string dir_text = path_text(dir);
  fs::create_directories(record.parent_path());
  using json = nlohmann::ordered_json;
  struct Case {
    std::string name;
    std::string before;
    MemoryChange change;                 // what install did to the member (None: refused)
    std::optional<std::string> refused;  // the value named in the refusal
    bool zibs;                           // what status says of the member afterwards
  };
  const std::string indented = "{\n  \"model\": \"x\"\n}\n";
  const Case cases[] = {
      {"none, indented", indented, MemoryChange::Set, std::nullopt, true},
      {"none, compact", "{\"model\":\"x\"}", MemoryChange::Set, std::nullopt, true},
      {"the same folder", json{{kHostMemoryKey, dir_text}}.dump(2) + "\n", MemoryChange::Unchanged, std::nullopt,
       false},
      {"the same folder with a final slash", json{{kHostMemoryKey, dir_text + "/"}}.dump(), MemoryChange::Unchanged,
       std::nullopt, false},
      {"the same folder below ~/", json{{kHostMemoryKey, "~/agents/./alice/host-memory"}}.dump(),
       MemoryChange::Unchanged, std::nullopt, false},
      {"another folder", json{{kHostMemoryKey, "/home/me/notes"}}.dump(), MemoryChange::None, "/home/me/notes", false},
      {"a folder below this one", json{{kHostMemoryKey, dir_text + "/old"}}.dump(), MemoryChange::None,
       dir_text + "/old", false},
      {"a relative folder (which the host ignores)", json{{kHostMemoryKey, "memory"}}.dump(), MemoryChange::None,
       "memory", false},
      {"no string", json{{kHostMemoryKey, 5}}.dump(), MemoryChange::None, "5", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file.parent_path());
    fs::remove(record);
    test::write_file(file, c.before);
    auto install = install_zib_hooks(file, "zib", std::nullopt, record, dir);
    if (c.refused) {
      ASSERT_FALSE(install);
      EXPECT_EQ(install.error().kind, Failure::Kind::Refused);
      EXPECT_EQ(install.error().cause,
                display_path(file) + " already sets autoMemoryDirectory to " + *c.refused +
                    ", which zib did not write; left as it is (the host keeps its memory there). To keep it with the "
                    "agent instead, move its files into " +
                    dir_text +
                    ", remove autoMemoryDirectory from the file and run zib hooks install --host-memory again");
      EXPECT_TRUE(test::read_file(file) == c.before) << "a refused install changed the file";
      EXPECT_FALSE(fs::exists(record));
    } else {
      ASSERT_TRUE(install) << install.error().cause;
      EXPECT_FALSE(install->warning) << *install->warning;
      EXPECT_EQ(install->memory, c.change);
      const std::string after = test::read_file(file);
      EXPECT_EQ(after.find('\n') == std::string::npos, c.before.find('\n') == std::string::npos) << "layout changed";
      const json doc = json::parse(after);
      EXPECT_EQ(doc.at("hooks").size(), std::size(kHookEvents));
      if (c.change == MemoryChange::Set) {
        EXPECT_EQ(doc.at(std::string(kHostMemoryKey)), dir_text);
      } else {
        EXPECT_EQ(doc.at(std::string(kHostMemoryKey)), json::parse(c.before).at(std::string(kHostMemoryKey)));
      }
      auto again = install_zib_hooks(file, "zib", std::nullopt, record, dir);
      ASSERT_TRUE(again) << again.error().cause;
      EXPECT_EQ(again->change, HookFileChange::Unchanged);
      EXPECT_EQ(again->memory, MemoryChange::Unchanged);
      EXPECT_TRUE(test::read_file(file) == after) << "a second install changed the file";
    }
    auto shown = installed_host_memory(file, record);
    ASSERT_TRUE(shown) << shown.error().cause;
    ASSERT_TRUE(shown->has_value());
    EXPECT_EQ((*shown)->zibs, c.zibs);
  }

  // The folder itself must be one the host takes: absolute, and spelled as it is.
  for (const fs::path& bad : {fs::path("agents/alice"), fs::path()}) {
    auto refused = install_zib_hooks(file, "zib", std::nullopt, record, bad);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().kind, Failure::Kind::Invalid);
  }
}

// Uninstall takes out the memory folder that zib wrote, and only while the file still names it;
// another agent's folder that zib wrote is replaced, saying which it was.
TEST(HostHooks, UninstallRemovesOnlyTheMemoryFolderZibWrote) {
  platform::TempDir t;
  const fs::path file = t.path() / "user" / ".claude" / "settings.json";
  const fs::path record = t.path() / "home" / "host-files.json";
  const fs::path alice = t.path() / "agents" / "alice" / "host-memory";
  const fs::path bob = t.path() / "agents" / "bob" / "host-memory";
  using json = nlohmann::ordered_json;
  const std::string key(kHostMemoryKey);
  const std::string before = "{\n  \"model\": \"x\"\n}\n";
  fs::create_directories(record.parent_path());

  // The user's file: back as it was, byte for byte.
  test::write_file(file, before);
  ASSERT_TRUE(install_zib_hooks(file, "zib", "alice", record, alice));
  auto replaced = install_zib_hooks(file, "zib", "bob", record, bob);
  ASSERT_TRUE(replaced) << replaced.error().cause;
  EXPECT_EQ(replaced->memory, MemoryChange::Replaced);
  EXPECT_EQ(replaced->previous_memory, path_text(alice));
  EXPECT_EQ(json::parse(test::read_file(file)).at(key), path_text(bob));
  auto uninstall = uninstall_zib_hooks(file, record);
  ASSERT_TRUE(uninstall) << uninstall.error().cause;
  EXPECT_EQ(uninstall->memory, MemoryChange::Removed);
  EXPECT_TRUE(test::read_file(file) == before) << test::read_file(file);
  EXPECT_FALSE(fs::exists(record));

  // Changed by the user since: theirs now, kept by uninstall and never replaced by install.
  ASSERT_TRUE(install_zib_hooks(file, "zib", "alice", record, alice));
  auto doc = json::parse(test::read_file(file));
  doc[key] = "/home/me/notes";
  test::write_file(file, doc.dump(2) + "\n");
  uninstall = uninstall_zib_hooks(file, record);
  ASSERT_TRUE(uninstall) << uninstall.error().cause;
  EXPECT_EQ(uninstall->memory, MemoryChange::None);
  EXPECT_EQ(test::read_file(file), "{\n  \"model\": \"x\",\n  \"autoMemoryDirectory\": \"/home/me/notes\"\n}\n");
  EXPECT_FALSE(fs::exists(record)) << "the record still speaks for a value that is the user's";
  auto refused = install_zib_hooks(file, "zib", "alice", record, alice);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind, Failure::Kind::Refused);

  // A file that zib made for its hooks and memory goes whole.
  fs::remove_all(file.parent_path());
  ASSERT_TRUE(install_zib_hooks(file, "zib", "alice", record, alice));
  // Status speaks of the folder zib wrote, and an install without the memory leaves it be.
  auto plain = install_zib_hooks(file, "zib", "alice", record);
  ASSERT_TRUE(plain) << plain.error().cause;
  EXPECT_EQ(plain->change, HookFileChange::Unchanged);
  auto shown = installed_host_memory(file, record);
  ASSERT_TRUE(shown && shown->has_value());
  EXPECT_EQ((*shown)->value, path_text(alice));
  EXPECT_TRUE((*shown)->zibs);
  uninstall = uninstall_zib_hooks(file, record);
  ASSERT_TRUE(uninstall) << uninstall.error().cause;
  EXPECT_EQ(uninstall->change, HookFileChange::Removed);
  EXPECT_FALSE(fs::exists(file.parent_path()));
  EXPECT_FALSE(fs::exists(record));
}

// What status checks of a hook's program: a file this user can run, found as the shell would.
TEST(HostHooks, HookProgramRunsOnlyWhenTheShellWouldFindAFileItCanRun) {
  if (platform::kWindows) GTEST_SKIP() << "Windows has no execute permission to check; there a file that exists runs";
  platform::TempDir t;
  const fs::path bin = t.path() / "bin";
  fs::create_directories(bin / "folder");
  test::write_file(bin / "zib", "#!/bin/sh\n");
  fs::permissions(bin / "zib", fs::perms::owner_all);
  test::write_file(bin / "plain", "data\n");
  fs::permissions(bin / "plain", fs::perms::owner_read | fs::perms::owner_write);
  fs::create_symlink(bin / "zib", bin / "link");
  fs::create_symlink(bin / "gone", bin / "dangling");
  test::ScopedEnv path("PATH", "/nonexistent:" + bin.string());
  struct Case {
    std::string program;
    bool runs;
  };
  const Case cases[] = {
      {(bin / "zib").string(), true},
      {(bin / "link").string(), true},
      {(bin / "plain").string(), false},
      {(bin / "folder").string(), false},
      {(bin / "gone").string(), false},
      {(bin / "dangling").string(), false},
      {"zib", true},
      {"plain", false},
      {"nowhere", false},
      {"bin/zib", true},
      {"./bin/zib", true},
      {"bin/plain", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(hook_program_runs(c.program, t.path()), c.runs) << c.program;
}

// What a person is told of a file that is no JSON object, as the parser found it.
TEST(HostHooks, ErrorsNameTheFileAndWhatIsWrong) {
  platform::TempDir t;
  const fs::path file = t.path() / ".claude" / "settings.json";
  const std::string where = display_path(file);
  struct Case {
    std::string before;
    std::string line;
  };
  const Case cases[] = {
      {"[1]", where + " is not a JSON object; left as it is"},
      {"{\"hooks\":", where + " is not a JSON object (unexpected end of input; expected '[', '{', or a literal at line "
                              "1, column 10); left as it is"},
      {"{\"hooks\":[]}", where + " is not laid out as the host reads it (\"hooks\" is no object); left as it is"},
      {"{\"hooks\":{\"Stop\":[],\"PreCompact\":{}}}",
       where + " is not laid out as the host reads it (\"hooks\".\"PreCompact\" is no array); left as it is"},
  };
  for (const auto& c : cases) {
    test::write_file(file, c.before);
    auto listed = installed_zib_hooks(file);
    ASSERT_FALSE(listed) << c.before;
    EXPECT_EQ(listed.error().kind, Failure::Kind::Refused);
    EXPECT_EQ(listed.error().cause, c.line);
  }
}

}  // namespace
}  // namespace dwx
