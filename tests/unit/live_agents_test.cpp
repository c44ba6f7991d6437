// The host agent's list of live agents, read as outside input: where it is, and what a damaged
// or hostile file gives, which is fewer agents (never an invalid one, never more than a prompt
// may pull) and never a failure.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "helpers/sync_fixtures.h"
#include "dwx/live_agents.h"
#include "dwx/platform/files.h"
#include "dwx/platform/temp_dir.h"

namespace dwx {
namespace {

namespace fs = std::filesystem;
using Ids = std::vector<std::string>;

// A user home of the test's own: HOME names it, USERPROFILE is unset.
class LiveAgents : public ::testing::Test {
 protected:
  platform::TempDir t;
  test::ScopedEnv home{"HOME", platform::path_text(t.path())};
  test::ScopedEnv profile{"USERPROFILE", std::nullopt};

  fs::path file() const { return t.path() / ".claude" / "LIVE_AGENT_IDS.json"; }
};

TEST_F(LiveAgents, TheFileIsBelowHomeOrElseUserProfile) {
  EXPECT_EQ(live_agents_file(), file());
  test::ScopedEnv no_home{"HOME", ""};
  EXPECT_EQ(live_agents_file(), std::nullopt) << "an empty HOME counts as unset";
  EXPECT_EQ(read_live_agents(), Ids{});
  const fs::path other = t.path() / "profile";
  test::ScopedEnv user_profile{"USERPROFILE", platform::path_text(other)};
  EXPECT_EQ(live_agents_file(), other / ".claude" / "LIVE_AGENT_IDS.json");
}

TEST_F(LiveAgents, ValidIdsOnlySortedOnceEachAndEveryOneKept) {
  std::string many = "[";
  Ids every_one;
  for (int i = 499; i >= 0; --i) {  // far more than one prompt's round pulled before
    const std::string id = "a" + std::string(i < 10 ? "00" : i < 100 ? "0" : "") + std::to_string(i);
    many += "\"" + id + "\"" + (i > 0 ? "," : "]");
    every_one.insert(every_one.begin(), id);
  }
  struct Case {
    const char* name;
    std::optional<std::string> text;  // nothing: no file
    Ids ids;
  };
  const Case cases[] = {
      {"no file", std::nullopt, {}},
      {"the host's object", R"({"ids":["bob","alice"],"last_used":"bob"})", {"alice", "bob"}},
      {"a bare array", R"(["carol"])", {"carol"}},
      {"each id once", R"({"ids":["bob","alice","bob"]})", {"alice", "bob"}},
      {"what is no id left out", R"({"ids":["ok","bad id","../escape","a/b","",7,null,["x"],"\u00e4"]})", {"ok"}},
      {"an object without ids", R"({"last_used":"bob"})", {}},
      {"ids that are no list", R"({"ids":"bob"})", {}},
      {"no JSON", R"({"ids":["bob")", {}},
      {"JSON of another kind", "\"bob\"", {}},
      {"nested past the limit", "[" + std::string(100000, '[') + std::string(100000, ']') + "]", {}},
      {"many, every one kept", many, every_one},
      {"past the most zib reads", "[\"ok\"," + std::string(1 << 20, ' ') + "]", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(file().parent_path());
    if (c.text) test::write_file(file(), *c.text);
    EXPECT_EQ(read_live_agents(), c.ids);
  }
  fs::remove(file());
  fs::create_directories(file());
  EXPECT_EQ(read_live_agents(), Ids{}) << "a folder in the file's place";
}

}  // namespace
}  // namespace dwx
