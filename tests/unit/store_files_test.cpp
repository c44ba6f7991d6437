// Replacing a file whole through a temporary sibling, alone and from several processes at once.
#include <gtest/gtest.h>
#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>

#include "helpers/sync_fixtures.h"
#include "dwx/paths.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/store_files.h"

namespace dwx {
namespace {

namespace fs = std::filesystem;

using test::tree;

TEST(WriteAtomic, ReplacesTheWholeFileThroughATemporarySibling) {
  platform::TempDir t;
  const fs::path target = t.path() / "info.json";
  test::write_file(target, "an old and much longer content");
  // The temporary's default name comes from the target's, so this leftover sits where the write
  // puts its own text. Being longer than the new content, it would leave a tail behind if the
  // write did not truncate it first.
  test::write_file(t.path() / "info.json.tmp", "stale temporary from a crash, longer than the new text");
  ASSERT_TRUE(write_atomic(target, "{\"new\":1}"));
  EXPECT_EQ(test::read_file(target), "{\"new\":1}");
  EXPECT_EQ(tree(t.path()), (std::vector<std::string>{"info.json"}));

  // A target that does not exist yet is created, and empty content still gives a file, of zero
  // bytes.
  ASSERT_TRUE(write_atomic(t.path() / "fresh", ""));
  EXPECT_EQ(test::read_file(t.path() / "fresh"), "");
  EXPECT_EQ(tree(t.path()), (std::vector<std::string>{"fresh", "info.json"}));
}

// The byte 0xFF never occurs in valid UTF-8. The last check counts the directory's entries and
// does not compare names, so it holds without turning this name into text.
TEST(WriteAtomic, NonUnicodeNameGoesThroughEpochTmp) {
  platform::TempDir t;
  const fs::path target = t.path() / "bad\xFF.json";
  ASSERT_TRUE(write_atomic(target, "x"));
  EXPECT_EQ(test::read_file(target), "x");
  EXPECT_FALSE(fs::exists(t.path() / "epoch.tmp"));
  EXPECT_EQ(tree(t.path()).size(), 1u);
}

// The failure comes back as a value that carries the system's error code, and the missing parent
// directory is not created on the way.
TEST(WriteAtomic, MissingDirectoryReturnsTheErrorAndCreatesNothing) {
  platform::TempDir t;
  auto written = write_atomic(t.path() / "missing" / "info.json", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(written.error().io, std::errc::no_such_file_or_directory);
  EXPECT_TRUE(fs::is_empty(t.path()));
}

// A regular file cannot be renamed over a directory, so the directory and what it holds stay as
// they were.
TEST(WriteAtomic, TargetThatIsADirectoryFailsAtTheRename) {
  platform::TempDir t;
  fs::create_directory(t.path() / "info.json");
  test::write_file(t.path() / "info.json" / "inside", "kept");
  auto written = write_atomic(t.path() / "info.json", "x");
  ASSERT_FALSE(written);
  EXPECT_EQ(test::read_file(t.path() / "info.json" / "inside"), "kept");
}

TEST(WriteAtomic, UniqueTemporaryNamesLetTwoProcessesEachReplaceTheFileWhole) {
#if defined(_WIN32)
  GTEST_SKIP() << "needs fork";
#else
  platform::TempDir t;
  const fs::path target = t.path() / "settings.json";
  // The two contents differ in letter and in length, 1048576 bytes against 1000, so a mixture
  // equals neither of them.
  const std::string mine(1 << 20, 'a');
  const std::string theirs(1000, 'b');
  for (int round = 0; round < 100; ++round) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    // The child leaves through _exit, which runs no destructors. A normal return would let its
    // copy of the TempDir remove the directory the parent still uses.
    if (child == 0) {
      (void)write_atomic(target, theirs, TempName::Unique);
      ::_exit(0);
    }
    (void)write_atomic(target, mine, TempName::Unique);
    int status = 0;
    // Once the child is reaped both writes are over, so the read below sees the final state of
    // this round; either writer may have renamed last.
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    const std::string now = test::read_file(target);
    ASSERT_TRUE(now == mine || now == theirs)
        << "round " << round << ": a mix of two writes, " << now.size() << " bytes";
  }
  std::vector<std::string> left;
  for (const auto& e : fs::directory_iterator(t.path())) left.push_back(e.path().filename().string());
  EXPECT_EQ(left, std::vector<std::string>{"settings.json"}) << "a temporary file was left";
#endif
}

// The depth is read from the text alone, before any parser builds a tree: brackets inside
// strings (escaped quotes included) do not count, malformed text counts as far as it goes, and
// the count stops soon after the bound however deep the text goes on.
TEST(JsonNestingDepth, CountsBracketsOutsideStringsOnly) {
  struct Case {
    const char* name;
    std::string text;
    std::size_t depth;
  };
  // The result is the deepest level reached, not the number of brackets: the siblings row opens
  // five and gives 3. Closing brackets never take the level below zero, so "]]]}[" still gives 1.
  // In the escaped backslash row the second quote really ends the string, and the two brackets
  // after it count on top of the first.
  const Case cases[] = {
      {"empty", "", 0},
      {"scalar", "12", 0},
      {"object", "{}", 1},
      {"array in object", R"({"a":[1,{"b":[]}]})", 4},
      {"siblings do not add up", "[[],[],[[]]]", 3},
      {"brackets in a string", R"({"a":"[[[{{{"})", 1},
      {"escaped quote keeps the string open", R"({"a":"\"[[[["})", 1},
      {"escaped backslash ends before the quote", R"(["\\",[[]]])", 3},
      {"unclosed", "[[[[", 4},
      {"closing more than opened", "]]]}[", 1},
      {"unterminated string hides the rest", R"(["[[[[)", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(json_nesting_depth(c.text), c.depth) << c.name;
  // Past the bound the answer is the bound plus one, so a bound of 3 gives 4 here and not a
  // million. A caller can tell "too deep" by comparing with the bound.
  const std::string deep(1000000, '[');
  EXPECT_EQ(json_nesting_depth(deep), kMaxJsonDepth + 1);
  EXPECT_EQ(json_nesting_depth(deep, 3), 4u);
}

}  // namespace
}  // namespace dwx
