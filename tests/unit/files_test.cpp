// Files the store reads from outside, and who else may change its own: a bounded reader that
// takes a regular file whole and nothing else (never waiting on a FIFO), whether a program can be
// run, and the modes that keep the store's files its owner's alone.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include <filesystem>
#include <string>
#include <system_error>

#include "helpers/sync_fixtures.h"
#include "dwx/platform/files.h"
#include "dwx/platform/temp_dir.h"

namespace dwx::platform {
namespace {

namespace fs = std::filesystem;

TEST(ReadRegularFile, TheWholeOfARegularFileUpToItsLimitAndNothingElse) {
  TempDir t;
  const fs::path file = t.path() / "settings.json";
  test::write_file(file, "0123456789");
  EXPECT_EQ(read_regular_file(file, 10).value_or("?"), "0123456789") << "a file of exactly the limit";
  const auto large = read_regular_file(file, 9);
  ASSERT_FALSE(large.has_value());
  EXPECT_EQ(large.error(), std::errc::file_too_large);
  test::write_file(t.path() / "empty.json", "");
  EXPECT_EQ(read_regular_file(t.path() / "empty.json", 10).value_or("?"), "");

  const auto folder = read_regular_file(t.path(), 10);
  ASSERT_FALSE(folder.has_value());
  EXPECT_EQ(folder.error(), std::errc::invalid_argument);
  EXPECT_FALSE(read_regular_file(t.path() / "missing.json", 10).has_value());
  EXPECT_FALSE(fs::exists(t.path() / "missing.json")) << "the reader made the file";
#ifndef _WIN32
  const fs::path fifo = t.path() / "fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const auto pipe = read_regular_file(fifo, 10);  // with no writer: returns at once, or hangs here
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error(), std::errc::invalid_argument);
  fs::create_symlink(file, t.path() / "link.json");
  EXPECT_EQ(read_regular_file(t.path() / "link.json", 10).value_or("?"), "0123456789") << "a link to a file counts";
#endif
}

TEST(FileModes, ARunnableProgramAndWhatOthersMayWrite) {
  TempDir t;
  const fs::path program = t.path() / "zib";
  test::write_file(program, "#!/bin/sh\n");
  EXPECT_FALSE(runnable_file(t.path() / "missing")) << "a program that is gone";
  EXPECT_FALSE(runnable_file(t.path())) << "a folder";
  EXPECT_FALSE(writable_by_others(t.path() / "missing"));
#ifdef _WIN32
  // Access lists are not looked at: any regular file can be started, and a profile is private.
  EXPECT_TRUE(runnable_file(program));
  EXPECT_FALSE(writable_by_others(program));
  EXPECT_FALSE(make_private(program));
#else
  fs::permissions(program, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_FALSE(runnable_file(program)) << "no execute permission";
  fs::permissions(program, fs::perms::owner_all);
  EXPECT_TRUE(runnable_file(program));
  fs::create_symlink(program, t.path() / "link");
  EXPECT_TRUE(runnable_file(t.path() / "link")) << "through a link";

  EXPECT_FALSE(writable_by_others(program));
  for (const fs::perms other : {fs::perms::group_write, fs::perms::others_write}) {
    fs::permissions(program, other, fs::perm_options::add);
    EXPECT_TRUE(writable_by_others(program));
    EXPECT_FALSE(make_private(program));
    EXPECT_EQ(fs::status(program).permissions(), fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_FALSE(writable_by_others(program));
  }
  const fs::path home = t.path() / "home";
  fs::create_directory(home);
  fs::permissions(home, fs::perms::all);
  EXPECT_TRUE(writable_by_others(home));
  EXPECT_FALSE(make_private(home));
  EXPECT_EQ(fs::status(home).permissions(), fs::perms::owner_all) << "a folder stays one its owner can enter";
  EXPECT_TRUE(make_private(t.path() / "missing")) << "no error for a path that is not there";
#endif
}

}  // namespace
}  // namespace dwx::platform
