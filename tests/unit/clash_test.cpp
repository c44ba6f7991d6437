// The clash record: what a pull that could not move a worktree leaves, read back as written,
// and never written in a form its own reader refuses.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "helpers/sync_fixtures.h"
#include "dwx/clash.h"
#include "dwx/paths.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/store_files.h"

namespace dwx {
namespace {

namespace fs = std::filesystem;

class ClashTest : public ::testing::Test {
 protected:
  platform::TempDir t;
  test::HomeEnvGuard guard{t.path() / "home"};
  fs::path file = tracked_root_path() / "clashes" / "a-alice.json";

  static PullClash clash_with(std::size_t paths, std::size_t length) {
    PullClash c{"1111111", "2222222", {}, "2026-01-01T00:00:00Z", false};
    for (std::size_t i = 0; i < paths; ++i) {
      std::string p = std::to_string(i) + "/";
      c.paths.push_back(p + std::string(length - p.size(), 'n'));
    }
    return c;
  }
};

// However many files are in the way, the record stays one its reader takes: with more than fit
// in the size the store reads, the first ones are kept.
TEST_F(ClashTest, RecordReadsBackAndNeverOutgrowsItsReader) {
  struct Case {
    const char* name;
    PullClash clash;
    bool all_paths;
  };
  const Case cases[] = {
      {"a few files", clash_with(3, 20), true},
      {"more files than fit in 1 MiB", clash_with(12000, 200), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    clear_pull_clash("a-alice");
    EXPECT_TRUE(note_pull_clash("a-alice", c.clash));
    EXPECT_LE(fs::file_size(file), kMaxOutsideFileBytes);
    const auto back = read_pull_clash("a-alice");
    ASSERT_TRUE(back.has_value()) << "the record written cannot be read";
    EXPECT_EQ(back->head, c.clash.head);
    EXPECT_EQ(back->origin, c.clash.origin);
    if (c.all_paths) {
      EXPECT_EQ(*back, c.clash);
    } else {
      ASSERT_FALSE(back->paths.empty());
      ASSERT_LT(back->paths.size(), c.clash.paths.size());
      EXPECT_TRUE(std::equal(back->paths.begin(), back->paths.end(), c.clash.paths.begin()))
          << "the paths kept are not the first ones";
    }
    EXPECT_FALSE(note_pull_clash("a-alice", c.clash)) << "the same clash noted again is not new";
  }
}

// A record nested deeper than the store reads (written by no zib) reads as none, without a crash.
TEST_F(ClashTest, RecordNestedTooDeepReadsAsNone) {
  fs::create_directories(file.parent_path());
  test::write_file(file,
                   R"({"head":"1","origin":"2","paths":)" + std::string(100000, '[') + std::string(100000, ']') + "}");
  EXPECT_FALSE(read_pull_clash("a-alice").has_value());
}

}  // namespace
}  // namespace dwx
