// Names of origin's copies: what a stamp's machine becomes in a file name, where the copy's
// words go around an extension, and which names are found again as copies.
#include "dwx/conflict_copy.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "helpers/sync_fixtures.h"
#include "dwx/platform/temp_dir.h"

namespace dwx {
namespace {

// Midnight UTC is the earliest second of that day, so a time just after it shows a conversion to
// local time west of UTC as the day before.
constexpr std::int64_t kNewYear = 1798761600;  // 2027-01-01T00:00:00Z

// Characters that Windows forbids in file names, and a tab, each become a dash; trailing dots and
// spaces go, and the word stops at 40 characters. A missing or blank stamp gives "origin", so the
// word is not empty in these rows.
TEST(ConflictCopy, TheMachineWordIsTheLastStampLineMadeFitForAFileName) {
  const struct {
    const char* message;
    const char* word;
  } rows[] = {
      {"plan\n\nMachine: vm\nProject: home\n", "vm"},
      {"Machine: old\nMachine: new\n", "new"},
      {"Machine: a<b>c:d\"e/f\\g|h?i*j\n", "a-b-c-d-e-f-g-h-i-j"},
      {"Machine: tab\there\n", "tab-here"},
      {"Machine: dots...  \n", "dots"},
      {"no stamp at all\n", "origin"},
      {"Machine:   \n", "origin"},
      {"Machine: 0123456789012345678901234567890123456789and more\n", "0123456789012345678901234567890123456789"},
  };
  for (const auto& r : rows) EXPECT_EQ(copy_machine_word(r.message), r.word) << r.message;
}

TEST(ConflictCopy, TheCopyKeepsItsFolderAndExtensionAndIsFoundAgain) {
  const struct {
    const char* path;
    // Which copy of that day it is: 1 adds no number to the name, 3 adds " 3" after the date.
    int n;
    const char* copy;
  } rows[] = {
      {"plan.md", 1, "plan (from vm 2027-01-01).md"},
      {"notes/deep/plan.md", 1, "notes/deep/plan (from vm 2027-01-01).md"},
      {"plan.md", 3, "plan (from vm 2027-01-01 3).md"},
      {".env", 1, ".env (from vm 2027-01-01)"},
      {"Makefile", 1, "Makefile (from vm 2027-01-01)"},
      {"a.tar.gz", 1, "a.tar (from vm 2027-01-01).gz"},
  };
  for (const auto& r : rows) {
    const std::string copy = conflict_copy_name(r.path, "vm", kNewYear + 3600, r.n);
    EXPECT_EQ(copy, r.copy);
    // The check takes a bare file name, so the folder is cut off first.
    EXPECT_TRUE(is_conflict_copy_name(std::filesystem::path(copy).filename().string())) << copy;
  }
  // Each near miss breaks one part of the pattern: no copy words, no date, no machine word, a
  // one-digit month, nothing before the bracket, text after it, or a count that is not a number.
  for (const char* name :
       {"plan.md", "plan (from vm).md", "plan (from 2027-01-01).md", "plan (from vm 2027-1-01).md",
        "(from vm 2027-01-01).md", "plan (from vm 2027-01-01) draft.md", "plan (from vm 2027-01-01 x).md"}) {
    EXPECT_FALSE(is_conflict_copy_name(name)) << name;
  }
}

TEST(ConflictCopy, CopiesAreListedFromEveryFolderButGitsAndNestedRepositories) {
  platform::TempDir tmp("dwx-copies-");
  const auto root = tmp.path();
  // nested/.git/HEAD is what marks nested as a repository of its own, so the copy beside it must
  // stay out of the list.
  for (const char* f : {"plan.md", "plan (from vm 2027-01-01).md", "notes/n (from b 2026-12-31 2).md",
                        ".git/x (from vm 2027-01-01)", "nested/.git/HEAD", "nested/y (from vm 2027-01-01).md"}) {
    test::write_file(root / f, "x");
  }
  // The comparison is exact: paths relative to the root, with forward slashes, and notes before
  // plan although plan was written first.
  EXPECT_EQ(conflict_copies(root),
            (std::vector<std::string>{"notes/n (from b 2026-12-31 2).md", "plan (from vm 2027-01-01).md"}));
  EXPECT_TRUE(conflict_copies(root / "missing").empty());
}

}  // namespace
}  // namespace dwx
