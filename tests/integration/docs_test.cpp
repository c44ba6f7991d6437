// The manual page and the shell completions that the build makes from the command-line
// definition: they name exactly the commands that --help names, render, and complete.
#include <gtest/gtest.h>

#include <set>
#include <sstream>

#include "helpers/cli_fixture.h"

namespace dwx {
namespace {

using namespace test_cli;

// Checks the generated files in this folder against the zib program and against real shells. The
// manual page must hold the command paths found by walking zib's --help output, and the bash and
// fish scripts are sourced and asked for completions, whose results are compared with fixed lists.
// A shell script that fails throws out of its helper and so fails the test that ran it. Tools that
// may not be installed are looked up first, and the checks that need them are skipped.
const fs::path kDocs = DWX_DOCS_DIR;

// The commands --help lists under "Subcommands:".
std::vector<std::string> help_commands(const std::string& help) {
  // Two spaces of indent mark a command and deeper indent a continued description, so "  sync
  // Text" gives "sync": the next space is at 6, and 6 - 2 is the length. A name with nothing after
  // it is taken to the line's end. A line without the indent, a blank one included, closes the
  // list.
  std::vector<std::string> names;
  bool in_list = false;
  for (const auto& line : lines_of(help)) {
    if (line == "Subcommands:") {
      in_list = true;
    } else if (in_list && line.starts_with("  ") && line.size() > 2 && line[2] != ' ') {
      names.push_back(line.substr(2, line.find(' ', 2) - 2));
    } else if (in_list && !line.starts_with("  ")) {
      in_list = false;
    }
  }
  return names;
}

// Runs `script` in `shell` and gives its standard output.
std::string shell_output(const std::string& shell, const std::string& script) {
  platform::Command cmd;
  cmd.program = shell;
  cmd.args = {"-c", script};
  auto ran = platform::run(cmd, 30s);
  if (!ran || !ran->status.success()) throw std::runtime_error(shell + " failed: " + (ran ? ran->err : ""));
  return ran->out;
}

// `command -v` is built into the shell, hence the run through sh. The name goes into the script
// unquoted, so it must be a plain word.
bool have(const std::string& program) {
  platform::Command cmd;
  cmd.program = "sh";
  cmd.args = {"-c", "command -v " + program};
  auto ran = platform::run(cmd, 10s);
  return ran && ran->status.success();
}

// Text as the manual page's source holds it: each hyphen escaped.
std::string roff_hyphens(std::string text) {
  // The search resumes two characters on, past the backslash and the hyphen just written; one
  // character on, it would find the same hyphen forever.
  for (auto at = text.find('-'); at != std::string::npos; at = text.find('-', at + 2)) text.replace(at, 1, "\\-");
  return text;
}

TEST_F(Cli, ManualPageHasExactlyTheCommandsOfHelpAndRenders) {
  // Every command path, from --help of zib and of each command that has commands of its own.
  std::set<std::string> from_help;
  // The empty path stands for zib itself. Each command found is queued for its own --help, and one
  // that lists no subcommands ends its branch.
  std::vector<std::string> todo = {""};
  while (!todo.empty()) {
    const std::string path = todo.back();
    todo.pop_back();
    std::vector<std::string> args;
    std::istringstream words(path);
    for (std::string w; words >> w;) args.push_back(w);
    args.push_back("--help");
    for (const auto& name : help_commands(zib(args).out)) {
      const std::string child = path.empty() ? name : path + " " + name;
      from_help.insert(child);
      todo.push_back(child);
    }
  }
  std::set<std::string> from_man;
  for (const auto& line : lines_of(read_file(kDocs / "zib.1"))) {
    if (!line.starts_with(".SS \"zib ")) continue;
    // The prefix `.SS "zib ` is 9 characters and the closing quote one more, so `.SS "zib hooks
    // install"`, 23 long, gives the 13 of "hooks install".
    std::string name = line.substr(9, line.size() - 10);
    for (auto at = name.find("\\-"); at != std::string::npos; at = name.find("\\-")) name.replace(at, 2, "-");
    from_man.insert(name);
  }
  // Two empty sets would compare equal, so this floor catches a change of format that leaves both
  // parsers finding nothing.
  EXPECT_GE(from_help.size(), 20u);
  EXPECT_EQ(from_man, from_help);
  EXPECT_FALSE(from_man.contains("background-round")) << "an internal command is documented";

  // What install writes for which host event, and whose agent a session is without --agent:
  // in its --help, and in the manual page as --help lays it out.
  const std::string help = zib({"hooks", "install", "--help"}).out;
  const std::string man = read_file(kDocs / "zib.1");
  for (const std::string event : {"SessionStart      <zib> hook session-start", "UserPromptSubmit  <zib> hook prompt",
                                  "Stop              <zib> hook stop", "PreCompact        <zib> hook pre-compact",
                                  "SessionEnd        <zib> hook session-end"}) {
    EXPECT_NE(help.find("\n  " + event + "\n"), std::string::npos) << help;
    EXPECT_NE(man.find("\n  " + roff_hyphens(event) + "\n"), std::string::npos) << event;
  }
  for (const std::string rule : {"The agent of a session is, without --agent, the one of its project: the path of the",
                                 "(git@host:acme/app.git and https://host/acme/app both give acme-app)",
                                 "project path -> agent in <home>/projects.json", "gets -2, -3 ..."}) {
    EXPECT_NE(help.find(rule), std::string::npos) << rule;
    EXPECT_NE(man.find(roff_hyphens(rule)), std::string::npos) << rule;
  }

  // The skip leaves the test, so it stands after the comparisons that need no man.
  if (!have("man")) GTEST_SKIP() << "man is not installed";
  // Standard error is folded in so that the search for "warning" below sees man's complaints too.
  auto shown = shell_output("sh", "MANPAGER=cat MANWIDTH=100 man -l '" + (kDocs / "zib.1").string() + "' 2>&1");
  EXPECT_NE(shown.find("ZIB(1)"), std::string::npos) << shown;
  EXPECT_NE(shown.find("zib hooks install"), std::string::npos) << shown;
  EXPECT_EQ(shown.find("warning"), std::string::npos) << shown;
}

TEST(Completions, BashCompletesCommandsOptionsAndChoices) {
  struct Case {
    std::string line;  // words before the one being completed, then what is typed of it
    std::vector<std::string> expected;
  };
  const std::vector<Case> cases = {
      {"zib sync ", {"checkpoints", "disable", "enable", "interval", "--help"}},
      {"zib checkpoint --", {"--agent", "--help", "--message", "--trigger"}},
      {"zib hooks install --scope ", {"project", "user"}},
      {"zib agent remove --", {"--agent", "--delete-branch", "--force", "--help"}},
      {"zib ho", {"hook", "hook-prompt", "hooks"}},
      {"zib hook ", {"--agent", "--help"}},
      {"zib log --agent a -", {"--agent", "--help", "--max-count", "-n"}},
  };
  for (const auto& c : cases) {
    // A trailing space means that a new, empty word is being completed: "zib sync " becomes (zib
    // sync '') with COMP_CWORD 2, while "zib ho" has COMP_CWORD 1.
    const std::string script =
        "source '" + (kDocs / "zib").string() + "'; COMP_WORDS=(" + c.line + (c.line.ends_with(' ') ? "''" : "") +
        "); COMP_CWORD=$((${#COMP_WORDS[@]} - 1)); _zib; " + "printf '%s\\n' \"${COMPREPLY[@]}\" | sort";
    auto got = lines_of(shell_output("bash", script));
    auto expected = c.expected;
    // Both sides are sorted here because the shell's sort follows the locale and the table is in
    // reading order.
    std::sort(expected.begin(), expected.end());
    std::sort(got.begin(), got.end());
    EXPECT_EQ(got, expected) << c.line;
  }
}

TEST(Completions, FishAndZshScriptsParseAndFishCompletes) {
  // Without zsh only this block is passed over, while a missing fish skips the rest of the test,
  // so zsh goes first.
  if (have("zsh")) {
    EXPECT_NO_THROW(shell_output("zsh", "zsh -n '" + (kDocs / "_zib").string() + "'"));
  }
  if (!have("fish")) GTEST_SKIP() << "fish is not installed";
  auto got = lines_of(shell_output("fish", "source '" + (kDocs / "zib.fish").string() + "'; complete -C 'zib hooks '"));
  std::vector<std::string> names;
  // fish prints a candidate, a tab and its description; a line without a tab is kept whole.
  for (const auto& l : got) names.push_back(l.substr(0, l.find('\t')));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"checkpoints", "context", "install", "pull-wait", "status", "uninstall"}));
  auto scope = lines_of(
      shell_output("fish", "source '" + (kDocs / "zib.fish").string() + "'; complete -C 'zib hooks install --scope '"));
  std::vector<std::string> values;
  for (const auto& l : scope) values.push_back(l.substr(0, l.find('\t')));
  std::sort(values.begin(), values.end());
  EXPECT_EQ(values, (std::vector<std::string>{"project", "user"})) << "files offered where a scope belongs";
}

}  // namespace
}  // namespace dwx
