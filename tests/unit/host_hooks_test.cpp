// Which hook commands are zib's, and how the command for a program is quoted for the host's shell.
#include <gtest/gtest.h>

#include "dwx/host_hooks.h"
#include "dwx/paths.h"
#include "dwx/platform/files.h"

namespace dwx {
namespace {

namespace fs = std::filesystem;

TEST(HostHooks, ZibsPromptHookIsRecognisedByItsProgramAndEnding) {
  struct Case {
    const char* command;
    bool zib;
  };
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

TEST(HostHooks, CommandQuotesWhatAShellWouldSplitAndIsRecognisedAgain) {
  struct Case {
    std::string program;
    std::string command;
  };
  std::vector<Case> cases;
  if (platform::kWindows) {
    cases = {{"C:\\dwx\\zib.exe", "C:\\dwx\\zib.exe hook-prompt"},
             {"C:\\Program Files\\dwx\\zib.exe", "\"C:\\Program Files\\dwx\\zib.exe\" hook-prompt"}};
  } else {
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

}  // namespace
}  // namespace dwx
