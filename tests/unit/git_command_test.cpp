// Command lines in git's reading order, whatever the order in which a caller builds them.
#include <gtest/gtest.h>

#include <functional>

#include "dwx/git_command.h"
#include "dwx/paths.h"

namespace dwx {
namespace {

namespace fs = std::filesystem;

// Compares the complete argument list of each GitCommand chain with the expected one, so a
// missing, extra or misplaced argument fails its case. The expected order is the repository's
// location, options for git itself, the subcommand, its arguments, and last "--" with the
// operands.
TEST(GitCommand, EachPartGoesToItsPlace) {
  // The space in "a b" shows that a path stays one argument and gets no quoting.
  const fs::path wt = fs::path("store") / "agents" / "a b";
  const std::string wt_text = path_text(wt);
  struct Case {
    const char* what;
    // The lambdas hold wt by reference and run only in the loop below, so wt must outlive the
    // table.
    std::function<GitCommand()> build;
    std::vector<std::string> argv;
  };
  // "--" appears exactly where operands() was called, even with an empty list. After it git reads
  // "-u" or "--upload-pack=x" as a plain operand, not as an option.
  const std::vector<Case> cases = {
      {"an option after the subcommand still comes before it",
       [&] {
         return GitCommand::in(wt).run("commit", {"-m", "x"}).literal_pathspecs().store_identity();
       },
       {"-C", wt_text, "--literal-pathspecs", "-c", "user.name=dwx-bootstrap", "-c",
        "user.email=dwx-bootstrap@localhost", "commit", "-m", "x"}},
      {"operands end the options, and arguments added later still go before them",
       [&] {
         return GitCommand::in(wt).run("commit").operands({"-A", ":x"}).arg("--only");
       },
       {"-C", wt_text, "commit", "--only", "--", "-A", ":x"}},
      {"an empty list of operands still ends the options",
       [&] { return GitCommand::in(wt).run("log", {"refs/stash"}).operands({}); },
       {"-C", wt_text, "log", "refs/stash", "--"}},
      {"the seed is addressed as itself",
       [&] { return GitCommand::in_seed(wt).config("core.eol", "lf").run("worktree", {"prune"}); },
       {"-C", wt_text, "--git-dir=.", "-c", "core.eol=lf", "worktree", "prune"}},
      {"a git directory alone",
       [&] {
         return GitCommand::on_git_dir(wt).run("remote", {"add"}).operands({"origin", "--upload-pack=x"});
       },
       {"--git-dir=" + wt_text, "remote", "add", "--", "origin", "--upload-pack=x"}},
      {"no repository",
       [&] { return GitCommand::anywhere().run("ls-remote").operands({"-u"}); },
       {"ls-remote", "--", "-u"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.build().argv(), c.argv) << c.what;
}

}  // namespace
}  // namespace dwx
