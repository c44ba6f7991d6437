// A worktree's ".git" file, which anything in the worktree can overwrite: the input is the whole
// file. The git dir read from it must come from a "gitdir:" line of the file, and a relative
// one is taken from the worktree.
#include <filesystem>
#include <optional>
#include <string>

#include "dwx/git.h"
#include "dwx/paths.h"
#include "dwx/platform/env.h"
#include "dwx/text.h"
#include "fuzz_support.h"

namespace {
namespace fs = std::filesystem;
using dwx::fuzz::require;

constexpr std::size_t kMaxGitFileBytes = 64 * 1024;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fs::create_directories(dwx::fuzz::scratch_dir() / "worktree");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dwx;
  const std::string_view text = fuzz::as_text(data, size);

  // The text reader: a trimmed, non-empty piece of one line of the text, and only when there is
  // a "gitdir:" line at all.
  const std::optional<std::string> dir = gitdir_of_file_text(text);
  if (text.find("gitdir:") == std::string_view::npos) {
    require(!dir.has_value(), "no git dir without a \"gitdir:\" line");
  }
  if (dir) {
    require(!dir->empty(), "a git dir read from the text is not empty");
    require(dir->find('\n') == std::string::npos && text.find(*dir) != std::string_view::npos,
            "the git dir is a piece of one line of the text", *dir);
    if (platform::is_valid_utf8(text)) require(trim(*dir) == *dir, "the git dir is trimmed", *dir);
  }

  // The file reader: the text reader's answer on the file's text, taken from the worktree when
  // relative; nothing for a file over 64 KiB.
  static const fs::path worktree = fuzz::scratch_dir() / "worktree";
  static const fs::path git_file = worktree / ".git";
  std::string contents(text);
  // One input in eight is also tried grown past the size limit.
  const bool oversized = size > 0 && data[0] % 8 == 0;
  if (oversized) {
    while (contents.size() <= kMaxGitFileBytes) contents += contents.empty() ? std::string(1, '\n') : contents;
  }
  fuzz::write_file(git_file, contents);
  const std::optional<fs::path> git_dir = worktree_git_dir(worktree);
  if (oversized) {
    require(!git_dir.has_value(), "a .git file over 64 KiB names no git dir");
    return 0;
  }
  const std::optional<std::string> from_text = gitdir_of_file_text(platform::utf8_lossy(text));
  require(git_dir.has_value() == from_text.has_value(), "worktree_git_dir names a git dir exactly when its text does");
  if (git_dir) {
    const fs::path named = path_from_text(*from_text);
    require(*git_dir == (named.is_relative() ? worktree / named : named),
            "the git dir is the text's path, taken from the worktree when relative", git_dir->string());
  }
  return 0;
}
