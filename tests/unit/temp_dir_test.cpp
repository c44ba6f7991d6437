// Temporary directories: each one fresh, and gone with everything in it at scope end, files that
// git made read-only too (Windows refuses to delete those until their attribute is cleared).
#include <gtest/gtest.h>

#include <filesystem>

#include "helpers/sync_fixtures.h"
#include "dwx/platform/temp_dir.h"

namespace dwx::platform {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, RemovedWithReadOnlyContents) {
  fs::path kept;
  {
    TempDir dir;
    kept = dir.path();
    ASSERT_TRUE(fs::is_directory(kept));
    test::write_file(kept / "sub" / "object", "git writes its objects read-only");
    fs::permissions(kept / "sub" / "object", fs::perms::owner_write | fs::perms::group_write | fs::perms::others_write,
                    fs::perm_options::remove);
    TempDir other;
    EXPECT_NE(other.path(), kept);
  }
  EXPECT_FALSE(fs::exists(kept));
}

}  // namespace
}  // namespace dwx::platform
