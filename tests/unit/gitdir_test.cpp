// The git dir a worktree's `.git` file names. The file's text is UTF-8 whatever the system: on
// Windows a path made from it through the ANSI code page names another folder under a
// non-ASCII home, and the rebase state there goes unseen.
#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "dwx/git.h"
#include "dwx/platform/files.h"
#include "dwx/platform/temp_dir.h"

namespace dwx {
namespace {
namespace fs = std::filesystem;

void write_bytes(const fs::path& file, const std::string& bytes) { std::ofstream(file, std::ios::binary) << bytes; }

TEST(GitdirFile, TheFirstGitdirLineAsAPathFromUtf8) {
  platform::TempDir tmp;
  // A home with letters outside every ANSI code page.
  const fs::path home = tmp.path() / platform::path_from_text("家-über");
  const fs::path git_dir = home / "seed" / "worktrees" / "a";
  const fs::path worktree = home / "agents" / "a";
  fs::create_directories(git_dir);
  fs::create_directories(worktree);
  const std::string git_dir_text = platform::path_text(git_dir);

  struct Case {
    const char* what;
    std::string text;
    std::optional<fs::path> named;
  };
  const std::vector<Case> cases = {
      {"absolute", "gitdir: " + git_dir_text + "\n", git_dir},
      {"with a carriage return and spaces", "  gitdir:   " + git_dir_text + " \r\n", git_dir},
      {"relative to the worktree", "gitdir: ../../seed/worktrees/a\n", worktree / "../../seed/worktrees/a"},
      {"after other lines", "# note\ngitdir: " + git_dir_text, git_dir},
      {"no gitdir line", "core: x\n", std::nullopt},
      {"an empty gitdir", "gitdir:   \n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const auto& c : cases) {
    write_bytes(worktree / ".git", c.text);
    const auto got = worktree_git_dir(worktree);
    EXPECT_EQ(got, c.named) << c.what;
    if (got) {
      EXPECT_TRUE(fs::is_directory(*got)) << c.what << ": " << platform::path_text(*got);
    }
  }

  fs::remove(worktree / ".git");
  EXPECT_EQ(worktree_git_dir(worktree), std::nullopt) << "no .git at all";
  fs::create_directory(worktree / ".git");
  EXPECT_EQ(worktree_git_dir(worktree), std::nullopt) << ".git as a directory";
#ifndef _WIN32
  fs::remove(worktree / ".git");
  ASSERT_EQ(::mkfifo((worktree / ".git").c_str(), 0600), 0);
  EXPECT_EQ(worktree_git_dir(worktree), std::nullopt) << ".git as a FIFO, which must not be waited on";
#endif
}

}  // namespace
}  // namespace dwx
