// Two machines that write to one agent at once push to one remote branch: whoever pushes second
// finds origin moved on. That is no failure of the remote. Real zib processes, two homes, one
// bare remote.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dwx/platform/temp_dir.h"
#include "helpers/git_test_tools.h"
#include "helpers/sync_fixtures.h"

namespace dwx {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr const char* kAgent = "shared";
constexpr int kRounds = 20;

// One simulated machine: its user home and zib home are its own, so the two share nothing but the
// bare remote.
struct Machine {
  std::string name;
  fs::path user, home;

  // Runs zib as a real process under this machine's homes and COMPUTERNAME. GIT_CONFIG_NOSYSTEM
  // keeps the host's system-wide git settings out of the result.
  platform::Captured zib(const std::vector<std::string>& args) const {
    auto env = test::clean_zib_environment(user, home, {{"GIT_CONFIG_NOSYSTEM", "1"}, {"COMPUTERNAME", name}});
    return test::run_zib(args, env, user, std::nullopt, 120s);
  }
  fs::path worktree() const { return home / "psyches" / "tracked" / "agents" / kAgent; }
  // A missing settings file or a missing "sync" key gives an empty object, so the caller's
  // defaults apply instead of an exception.
  nlohmann::json sync_record() const {
    const fs::path file = home / "settings.json";
    return fs::exists(file) ? nlohmann::json::parse(test::read_file(file)).value("sync", nlohmann::json::object())
                            : nlohmann::json::object();
  }
};

TEST(PushRace, TwoMachinesCommittingToOneAgentLoseNoCommitAndRecordNoFailure) {
  if (!test::git_available()) GTEST_SKIP() << "git cannot be run";
  auto tmp = test::temp_dir_without_404("dwx-push-race-");
  const fs::path remote = tmp->path() / "memory.git";
  test::git_ok(tmp->path(), {"init", "-q", "--bare", "-b", "main", remote.string()});
  std::vector<Machine> machines;
  for (const char* name : {"box-one", "box-two"}) {
    Machine m{name, tmp->path() / name / "user", tmp->path() / name / "dwx"};
    fs::create_directories(m.user);
    machines.push_back(m);
  }
  // Set-up runs one machine after the other and before any thread exists: the race is confined to
  // the commits, and a failed ASSERT can return without leaving a thread unjoined.
  for (const auto& m : machines) {
    auto on = m.zib({"sync", "enable", "--remote", remote.string()});
    ASSERT_TRUE(on.status.success()) << on.err;
    auto made = m.zib({"worktree", "--agent", kAgent});
    ASSERT_TRUE(made.status.success()) << made.err;
  }

  // Each machine commits a note of its own in every round, both at once.
  std::vector<std::thread> writers;
  // One slot per writer, sized up front, so the threads need no lock; the slots are read only
  // after the joins.
  std::vector<std::string> failed(machines.size());
  for (std::size_t i = 0; i < machines.size(); ++i) {
    // The index is captured by value because the loop changes it while the thread runs.
    writers.emplace_back([&, i] {
      const Machine& m = machines[i];
      for (int round = 1; round <= kRounds; ++round) {
        // Names such as box-one-7.md differ by machine and round, so the histories diverge without
        // two commits touching the same file.
        const std::string file = m.name + "-" + std::to_string(round) + ".md";
        test::write_file(m.worktree() / file, "round " + std::to_string(round) + "\n");
        auto r = m.zib({"commit", "--agent", kAgent, "-m", m.name + " " + std::to_string(round), file});
        // Collected rather than asserted, so a failed round does not stop the later ones.
        if (!r.status.success()) failed[i] += file + ": " + r.err;
      }
    });
  }
  for (auto& w : writers) w.join();
  for (const auto& f : failed) EXPECT_EQ(f, "");
  // What a round left to the next is pushed by it.
  for (const auto& m : machines) (void)m.zib({"sync-pull", "--agent", kAgent});

  std::set<std::string> subjects;
  // Read from the bare remote's branch a-shared, so a commit that stayed local does not count.
  for (const auto& line : test::lines_of(test::git_ok(remote, {"log", "--format=%s", std::string("a-") + kAgent}))) {
    subjects.insert(line);
  }
  for (const auto& m : machines) {
    for (int round = 1; round <= kRounds; ++round) {
      // Must match the message the writer passed to -m, for example "box-two 7".
      const std::string subject = m.name + " " + std::to_string(round);
      EXPECT_TRUE(subjects.contains(subject)) << subject << " never reached the remote";
    }
    const auto record = m.sync_record();
    EXPECT_EQ(record.value("consecutive_failures", 0), 0) << m.name << ": " << record.dump();
    // An absent reason defaults to a null value, so absent and null both pass.
    EXPECT_TRUE(record.value("last_failure_reason", nlohmann::json()).is_null()) << m.name << ": " << record.dump();
  }
}

}  // namespace
}  // namespace dwx
