// Home resolution on Windows with the real process environment: LOCALAPPDATA, then
// USERPROFILE, names outside ASCII, and paths joined with backslashes.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <gtest/gtest.h>
#include <windows.h>

#include <fstream>
#include <functional>

#include "helpers/sync_fixtures.h"
#include "dwx/error.h"
#include "dwx/paths.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/recovery.h"
#include "dwx/sync.h"

namespace dwx {
namespace {

namespace fs = std::filesystem;
using test::ScopedEnv;

std::string utf8(const fs::path& p) {
  const auto s = p.u8string();
  return std::string(s.begin(), s.end());
}

// A directory named outside ASCII and outside the ANSI code page, so that a path built from
// UTF-8 text through the code page shows as a wrong name on disk.
const fs::path kName = fs::path(u8"Zoë ✓ 𝄞");

struct HomeWin32Test : testing::Test {
  platform::TempDir t;
  ScopedEnv dwx_home{"DWX_HOME", std::nullopt};
  ScopedEnv local{"LOCALAPPDATA", std::nullopt};
  ScopedEnv profile{"USERPROFILE", std::nullopt};
};

TEST_F(HomeWin32Test, LocalAppDataComesFirst) {
  const fs::path local_dir = t.path() / kName;
  ScopedEnv l("LOCALAPPDATA", utf8(local_dir));
  ScopedEnv p("USERPROFILE", utf8(t.path() / "profile"));
  EXPECT_EQ(home_dir(), local_dir / "dwx");
  EXPECT_TRUE(fs::is_directory(local_dir / "dwx"));
  EXPECT_FALSE(fs::exists(t.path() / "profile"));
}

TEST_F(HomeWin32Test, UserProfileWhenLocalAppDataIsEmptyOrUnset) {
  for (const std::optional<std::string>& local_value : {std::optional<std::string>(""), std::optional<std::string>()}) {
    ScopedEnv l("LOCALAPPDATA", local_value);
    ScopedEnv p("USERPROFILE", utf8(t.path() / kName));
    const fs::path expected = t.path() / kName / "AppData" / "Local" / "dwx";
    EXPECT_EQ(home_dir(), expected);
    EXPECT_TRUE(fs::is_directory(expected));
  }
}

TEST_F(HomeWin32Test, DwxHomeOutsideAsciiIsUsedAsItIs) {
  const fs::path home = t.path() / kName / "home";
  ScopedEnv h("DWX_HOME", utf8(home));
  EXPECT_EQ(home_dir(), home);
  EXPECT_TRUE(fs::is_directory(home));
  const auto generic = home.generic_u8string();
  EXPECT_EQ(display_path(home), std::string(generic.begin(), generic.end()));
}

// Under a home outside the ANSI code page, set by the tests' own home guard, the rebase state
// that a worktree's .git file points to (UTF-8 text) is found where git left it.
TEST_F(HomeWin32Test, RebaseStateIsFoundUnderAHomeOutsideAscii) {
  test::HomeEnvGuard guard(t.path() / kName / "home");
  ASSERT_EQ(home_dir(), t.path() / kName / "home");
  const fs::path worktree = agent_dir("a");
  const fs::path git_dir = seed_repo_dir() / "worktrees" / "a";
  fs::create_directories(worktree);
  fs::create_directories(git_dir / "rebase-merge");
  std::ofstream(worktree / ".git", std::ios::binary) << "gitdir: " << utf8(git_dir) << "\n";
  EXPECT_EQ(rebase_state_via_gitdir(worktree), git_dir / "rebase-merge");
}

// A DWX_HOME written with forward slashes keeps them; only the store's own components are
// joined with backslashes.
TEST_F(HomeWin32Test, StoreComponentsAreJoinedWithBackslashes) {
  const std::string home = t.path().generic_string();
  ScopedEnv h("DWX_HOME", home);
  EXPECT_EQ(utf8(agent_dir("vosky")), home + "\\psyches\\tracked\\agents\\vosky");
  EXPECT_EQ(utf8(settings_path()), home + "\\settings.json");
  EXPECT_EQ(display_path(agent_dir("vosky")), home + "/psyches/tracked/agents/vosky");
}

TEST_F(HomeWin32Test, NoUsableVariableIsFatal) {
  struct Case {
    const char* name;
    std::optional<std::wstring> local;
    std::optional<std::wstring> profile;
    std::string what;
  };
  const Case cases[] = {
      {"both unset", std::nullopt, std::nullopt, "LOCALAPPDATA or USERPROFILE must be set on Windows: NotPresent"},
      {"empty and unset", L"", std::nullopt, "LOCALAPPDATA or USERPROFILE must be set on Windows: NotPresent"},
      {"profile not Unicode", std::nullopt, std::wstring{L'C', static_cast<wchar_t>(0xDC00)},
       "LOCALAPPDATA or USERPROFILE must be set on Windows: NotUnicode(\"C\xEF\xBF\xBD\")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::SetEnvironmentVariableW(L"LOCALAPPDATA", c.local ? c.local->c_str() : nullptr);
    ::SetEnvironmentVariableW(L"USERPROFILE", c.profile ? c.profile->c_str() : nullptr);
    try {
      (void)agent_dir("vosky");
      ADD_FAILURE() << "no FatalError thrown";
    } catch (const FatalError& e) {
      EXPECT_EQ(std::string(e.what()), c.what);
    }
  }
}

TEST_F(HomeWin32Test, DirectoriesThatCannotBeCreatedAreFatal) {
  const fs::path file = t.path() / "file";
  test::write_file(file, "x");
  struct Case {
    const char* name;
    fs::path home;
    std::function<void()> call;
    std::string message;
  };
  const Case cases[] = {
      {"home below a file", file / "home", [] { home_dir(); }, "Failed to create DWX_HOME directory"},
      {"vardle below a file", file, [] { vardle_dir(); }, "Failed to create vardle directory"},
      {"tracked root below a file", file, [] { agent_dir("vosky"); }, "Failed to create psyche directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv h("DWX_HOME", utf8(c.home));
    try {
      c.call();
      ADD_FAILURE() << "no FatalError thrown";
    } catch (const FatalError& e) {
      EXPECT_EQ(e.message(), c.message);
      EXPECT_FALSE(e.cause().empty());
    }
  }
  EXPECT_EQ(test::read_file(file), "x") << "the file in the way was changed";
}

// An empty USERPROFILE is not rejected: the home becomes relative to the current directory.
TEST_F(HomeWin32Test, EmptyUserProfileGivesARelativeHome) {
  const fs::path before = fs::current_path();
  fs::current_path(t.path());
  ScopedEnv p("USERPROFILE", "");
  const fs::path got = home_dir();
  const bool created = fs::is_directory(t.path() / "AppData" / "Local" / "dwx");
  fs::current_path(before);
  EXPECT_EQ(got, fs::path("AppData") / "Local" / "dwx");
  EXPECT_TRUE(created);
}

}  // namespace
}  // namespace dwx
