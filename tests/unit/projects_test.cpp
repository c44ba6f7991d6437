// Which agent a project is: the id an origin URL or a folder name gives, and this machine's
// record of projects, where two projects never share an agent without a word.
#include <gtest/gtest.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>

#include "helpers/sync_fixtures.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/projects.h"

namespace dwx {
namespace {

namespace fs = std::filesystem;

TEST(ProjectAgentIds, FromOriginUrlAndFolderName) {
  struct Case {
    const char* text;
    std::optional<std::string> from_origin;
  };
  const std::optional<std::string> none;
  const Case cases[] = {
      {"git@github.com:acme/app.git", "acme-app"},
      {"https://github.com/acme/app", "acme-app"},
      {"https://user:secret@host.example/acme/app.git/", "acme-app"},
      {"ssh://git@host:2222/acme/app.git", "acme-app"},
      {"git://host/team/sub/app", "team-sub-app"},
      {"file:///srv/git/app.git", "srv-git-app"},
      {"/srv/git/app.git", "srv-git-app"},
      {"C:\\repos\\app.git", "C--repos-app"},
      {"host:app", "app"},
      {"https://host/acme/my app (v2).git", "acme-my-app--v2-"},
      {"https://host/acme/caf\xC3\xA9", "acme-caf--"},
      {"https://host/", none},
      {"https://host/.git", none},
      {"git@host:-/_", none},
      {"", none},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(agent_id_from_origin(c.text), c.from_origin);
  }
  EXPECT_EQ(agent_id_from_origin("https://host/" + std::string(kMaxProjectAgentBytes + 1, 'a')), none);
  EXPECT_EQ(agent_id_from_origin("https://host/" + std::string(kMaxProjectAgentBytes, 'a')),
            std::string(kMaxProjectAgentBytes, 'a'));
  EXPECT_EQ(agent_id_from_name("my-app"), "my-app");
  EXPECT_EQ(agent_id_from_name("My App.v2"), "My-App-v2");
  EXPECT_EQ(agent_id_from_name("..."), none);
}

class ProjectsRecord : public ::testing::Test {
 protected:
  platform::TempDir t;
  fs::path home = t.path() / "home";
  test::HomeEnvGuard guard{home};
  std::atomic<int> asked{0};

  Outcome<ProjectAgent> agent(const fs::path& project, std::optional<std::string> origin) {
    return project_agent(project, [&, origin] {
      ++asked;
      return origin;
    });
  }
};

// Each project is asked for its origin once: after that the record answers. Two projects whose
// origin (or folder) gives one id are two agents, the second with a suffix said in the note; the
// same path written another way is the same project.
TEST_F(ProjectsRecord, OneAgentPerProjectRecordedOnceAndNeverShared) {
  const fs::path work = t.path() / "work";
  auto first = agent(work / "app", "git@host:acme/app.git");
  ASSERT_TRUE(first) << first.error().cause;
  EXPECT_EQ(first->id, "acme-app");
  ASSERT_TRUE(first->note);
  EXPECT_NE(first->note->find("from the path of its origin URL"), std::string::npos) << *first->note;

  auto again = agent(work / "app" / "", std::nullopt);
  ASSERT_TRUE(again);
  EXPECT_EQ(again->id, "acme-app");
  EXPECT_FALSE(again->note);
  EXPECT_EQ(asked.load(), 1);
  EXPECT_EQ(recorded_project_agent(work / "sub" / ".." / "app"), "acme-app");

  auto clone = agent(work / "app-copy", "https://host/acme/app");
  ASSERT_TRUE(clone);
  EXPECT_EQ(clone->id, "acme-app-2");
  ASSERT_TRUE(clone->note);
  EXPECT_NE(clone->note->find("acme-app is already the agent of another project"), std::string::npos);
  auto third = agent(t.path() / "other" / "acme-app", std::nullopt);  // the folder's name gives it too
  ASSERT_TRUE(third);
  EXPECT_EQ(third->id, "acme-app-3");

  const auto record = nlohmann::json::parse(test::read_file(home / "projects.json"));
  EXPECT_EQ(record.size(), 3u);
  EXPECT_EQ(record[fs::path(work / "app").string()], "acme-app");
}

// A project whose origin gives no id falls back to its folder; one that gives none at all has
// no agent, with a reason that says what to do. A damaged record is read as empty and replaced.
TEST_F(ProjectsRecord, FallbacksAndADamagedRecord) {
  auto by_folder = agent(t.path() / "notes", "https://host/");
  ASSERT_TRUE(by_folder);
  EXPECT_EQ(by_folder->id, "notes");
  EXPECT_NE(by_folder->note->find("from the name of its folder"), std::string::npos);

  auto nothing = agent(t.path() / "...", std::nullopt);
  ASSERT_FALSE(nothing);
  EXPECT_NE(nothing.error().cause.find("--agent ID"), std::string::npos) << nothing.error().cause;

  test::write_file(home / "projects.json", R"({"/a": "../escape", "/b": 7, "/c": "ok"})");
  EXPECT_EQ(recorded_project_agent("/a"), std::nullopt);
  EXPECT_EQ(recorded_project_agent("/c"), "ok");
  test::write_file(home / "projects.json", "not json");
  auto after = agent(t.path() / "notes", std::nullopt);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->id, "notes");
  EXPECT_TRUE(nlohmann::json::parse(test::read_file(home / "projects.json")).is_object());
}

}  // namespace
}  // namespace dwx
