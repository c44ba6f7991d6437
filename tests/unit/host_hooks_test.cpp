// Which hook commands are zib's, how the command for a program is quoted for the host's shell,
// and what install and uninstall make of host settings files of every size, layout and nesting.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "helpers/sync_fixtures.h"
#include "dwx/host_hooks.h"
#include "dwx/paths.h"
#include "dwx/platform/files.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/store_files.h"

namespace dwx {
namespace {

namespace fs = std::filesystem;

// Checks zib's prompt hook from the single command up to the whole settings file. Command strings
// are first classified, then built from program paths and classified again, so that building and
// recognising agree. Generated settings files then go through install, listing and uninstall in
// that order, each step working on the file the one before it left. Files that are too deep or too
// large must be refused by all three and keep their bytes. The last test fixes the wording of the
// refusals.
TEST(HostHooks, ZibsPromptHookIsRecognisedByItsProgramAndEnding) {
  struct Case {
    const char* command;
    bool zib;
  };
  // Two things decide: the program's last path component, once quotes are taken off, is zib or
  // zib.exe, and hook-prompt is all that follows. Hence "/opt/zib/other" fails although a folder
  // is named zib, and "--verbose" after the word fails too, while trailing spaces and the capitals
  // of ZIB.EXE do no harm.
  const Case cases[] = {
      {"zib hook-prompt", true},
      {"/usr/local/bin/zib hook-prompt", true},
      {"'/opt/my tools/zib' hook-prompt", true},
      {"'/opt/it'\\''s/zib' hook-prompt", true},
      {"\"C:\\Program Files\\dwx\\zib.exe\" hook-prompt", true},
      {"C:\\dwx\\ZIB.EXE hook-prompt  ", true},
      {"/usr/bin/zib-cli hook-prompt", false},
      {"/usr/bin/notzib hook-prompt", false},
      {"/opt/zib/other hook-prompt", false},
      {"zib hook-prompt --verbose", false},
      {"zib sync-pull-async --agent a", false},
      {"echo zib hook-prompt", false},
      {"hook-prompt", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_zib_prompt_hook(c.command), c.zib) << c.command;
}

// Round trip: the exact text is compared first, then handed to is_zib_prompt_hook, because a
// quoting style that the recogniser cannot undo would make zib's own hook look foreign.
TEST(HostHooks, CommandQuotesWhatAShellWouldSplitAndIsRecognisedAgain) {
  struct Case {
    std::string program;
    std::string command;
  };
  std::vector<Case> cases;
  // Quoting follows the platform the test runs on, so only one of the two tables is used: double
  // quotes on Windows, single quotes elsewhere, and none at all for a path without special
  // characters.
  if (platform::kWindows) {
    cases = {{"C:\\dwx\\zib.exe", "C:\\dwx\\zib.exe hook-prompt"},
             {"C:\\Program Files\\dwx\\zib.exe", "\"C:\\Program Files\\dwx\\zib.exe\" hook-prompt"}};
  } else {
    // A single quote cannot be escaped inside single quotes, so it's becomes it'\''s: close, an
    // escaped quote, open again. In the last row the quotes keep the shell from expanding $HOME
    // and from ending the command at the semicolon.
    cases = {{"/usr/local/bin/zib", "/usr/local/bin/zib hook-prompt"},
             {"/opt/my tools/zib", "'/opt/my tools/zib' hook-prompt"},
             {"/opt/it's/zib", "'/opt/it'\\''s/zib' hook-prompt"},
             {"/opt/$HOME;rm/zib", "'/opt/$HOME;rm/zib' hook-prompt"}};
  }
  for (const auto& c : cases) {
    const std::string command = prompt_hook_command(path_from_text(c.program));
    EXPECT_EQ(command, c.command);
    EXPECT_TRUE(is_zib_prompt_hook(command)) << command;
  }
}

// A host settings file as the host writes it for a user who granted many permissions:
// `entries` of them, compact (no line break) or with two-space indentation.
std::string permissions_file(std::size_t entries, bool compact, const std::string& hook = {}) {
  const std::string nl = compact ? "" : "\n";
  auto pad = [&](int n) { return compact ? std::string() : std::string(2 * n, ' '); };
  const std::string colon = compact ? ":" : ": ";
  std::string out = "{" + nl + pad(1) + "\"permissions\"" + colon + "{" + nl + pad(2) + "\"allow\"" + colon + "[" + nl;
  for (std::size_t i = 0; i < entries; ++i) {
    out += pad(3) + "\"Bash(t" + std::to_string(i) + ":*)\"" + (i + 1 < entries ? "," : "") + nl;
  }
  out += pad(2) + "]" + nl + pad(1) + "}";
  if (!hook.empty()) {
    out += "," + nl + pad(1) + "\"hooks\"" + colon + "{" + nl + pad(2) + "\"UserPromptSubmit\"" + colon + "[" + nl +
           pad(3) + "{" + nl + pad(4) + "\"hooks\"" + colon + "[" + nl + pad(5) + "{" + nl + pad(6) + "\"type\"" +
           colon + "\"command\"," + nl + pad(6) + "\"command\"" + colon + "\"" + hook + "\"" + nl + pad(5) + "}" + nl +
           pad(4) + "]" + nl + pad(3) + "}" + nl + pad(2) + "]" + nl + pad(1) + "}";
  }
  return out + nl + "}" + nl;
}

// JSON nested `depth` levels deep below a member beside the hooks.
std::string nested(std::size_t depth) {
  // The outer object is one level and the brackets supply the rest: depth 3 gives
  // {"model":"x","deep":[[]]}. The depth must be at least 2, since 1 would leave "deep" without a
  // value and 0 would wrap around.
  return "{\"model\":\"x\",\"deep\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// Each host settings file through status, install and uninstall: the layout it keeps, the sizes
// it is read and written at, and nesting that must neither crash zib nor be rewritten.
TEST(HostHooks, InstallAndUninstallKeepTheLayoutAndRefuseWhatTheyCouldNotReadAgain) {
  platform::TempDir t;
  const fs::path file = t.path() / ".claude" / "settings.json";
  const std::string zib = "zib hook-prompt";
  struct Case {
    std::string name;
    std::string before;
    std::optional<std::string> refused;  // every step fails so (after the file's name), the file untouched
    std::function<void(const std::string&)> installed;  // what install wrote, when it may
    std::string uninstalled;                            // what uninstall left, when it may
  };
  const std::string compact = permissions_file(55000, true);
  const std::string indented = permissions_file(3, false);
  // Just under the bound with line breaks: zib's entry would push it over.
  std::string full = "{\n  \"model\": \"" + std::string(kMaxHostSettingsBytes - 40, 'x') + "\"\n}\n";
  const std::vector<Case> cases = {
      {"compact, as large as a real one (55 000 permissions)", compact, std::nullopt,
       [&](const std::string& after) {
         EXPECT_EQ(after, compact.substr(0, compact.size() - 1) +
                              ",\"hooks\":{\"UserPromptSubmit\":[{\"hooks\":[{\"type\":\"command\",\"command\":\"" +
                              zib + "\"}]}]}}");
       },
       compact},
      {"compact, larger than 1 MiB", permissions_file(70000, true), std::nullopt,
       [](const std::string& after) { EXPECT_EQ(after.find('\n'), std::string::npos); }, permissions_file(70000, true)},
      {"indented, larger than 1 MiB, with zib's hook (as an earlier zib left it)", permissions_file(55000, false, zib),
       std::nullopt, [&](const std::string& after) { EXPECT_EQ(after, permissions_file(55000, false, zib)); },
       permissions_file(55000, false)},
      {"indented by four, rewritten by two", "{\n    \"model\": \"x\"\n}", std::nullopt,
       [&](const std::string& after) {
         EXPECT_TRUE(after.starts_with("{\n  \"model\": \"x\",\n  \"hooks\": {\n    \"UserPromptSubmit\": [\n"))
             << after;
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
      auto listed = installed_prompt_hooks(file);
      ASSERT_FALSE(listed);
      EXPECT_TRUE(same(listed.error())) << listed.error().cause;
      auto install = install_prompt_hook(file, zib);
      ASSERT_FALSE(install);
      EXPECT_TRUE(same(install.error())) << install.error().cause;
      auto uninstall = uninstall_prompt_hook(file);
      ASSERT_FALSE(uninstall);
      EXPECT_TRUE(same(uninstall.error())) << uninstall.error().cause;
      EXPECT_TRUE(test::read_file(file) == c.before) << "a refused file was changed";
      continue;
    }
    auto install = install_prompt_hook(file, zib);
    ASSERT_TRUE(install) << install.error().cause;
    const std::string after = test::read_file(file);
    c.installed(after);
    EXPECT_LE(after.size(), c.before.size() + 200) << "install grew the file by more than its entry";
    auto listed = installed_prompt_hooks(file);
    ASSERT_TRUE(listed) << listed.error().cause;
    EXPECT_EQ(*listed, std::vector<std::string>{zib});
    auto uninstall = uninstall_prompt_hook(file);
    ASSERT_TRUE(uninstall) << uninstall.error().cause;
    EXPECT_TRUE(test::read_file(file) == c.uninstalled) << "uninstall did not leave the file as expected";
    listed = installed_prompt_hooks(file);
    ASSERT_TRUE(listed) << listed.error().cause;
    EXPECT_TRUE(listed->empty());
  }

  // A file that zib's entry would push past what zib reads is left as it is: zib could not
  // remove its own hook from it afterwards.
  fs::remove_all(file.parent_path());
  test::write_file(file, full);
  auto install = install_prompt_hook(file, zib);
  ASSERT_FALSE(install);
  EXPECT_EQ(install.error().kind, Failure::Kind::Refused);
  EXPECT_EQ(install.error().cause,
            display_path(file) + " would be larger than 16 MiB with zib's change; left as it is");
  EXPECT_TRUE(test::read_file(file) == full);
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
  };
  for (const auto& c : cases) {
    test::write_file(file, c.before);
    auto listed = installed_prompt_hooks(file);
    ASSERT_FALSE(listed) << c.before;
    EXPECT_EQ(listed.error().kind, Failure::Kind::Refused);
    EXPECT_EQ(listed.error().cause, c.line);
  }
}

}  // namespace
}  // namespace dwx
