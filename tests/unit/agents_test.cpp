// Reading an agent's history from git's output: a message holds any byte but NUL, so the records
// are cut at NULs only, and output that is not a whole list of commits gives nothing rather than
// commits made up of a message's lines.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dwx/agents.h"

namespace dwx {
namespace {

using namespace std::string_literals;

TEST(LogRecords, CutAtNulsAndCheckedAsAWholeList) {
  const std::string a(40, 'a'), b(64, 'b');
  struct Case {
    const char* what;
    std::string output;
    std::optional<std::vector<LogRecord>> records;
  };
  const std::vector<Case> cases = {
      {"no commits", "", std::vector<LogRecord>{}},
      {"one commit, message cut at its end", a + "\0"s + "2026-12-16T10:00:00+00:00\0"s + "note\n\nmachine: m\n\n\0"s,
       std::vector<LogRecord>{{a, "2026-12-16T10:00:00+00:00", "note\n\nmachine: m", {}}}},
      {"a message that looks like another commit", a + "\0d1\0"s + "x\n" + b + "\nDate: y\0"s + b + "\0d2\0m2\0"s,
       std::vector<LogRecord>{{a, "d1", "x\n" + b + "\nDate: y", {}}, {b, "d2", "m2", {}}}},
      {"the last NUL missing", a + "\0d\0m"s, std::vector<LogRecord>{{a, "d", "m", {}}}},
      // A checkpoint's word comes from its message's last line, and from nothing else.
      {"a checkpoint", a + "\0d\0pulse: 2 files\n\nMachine: m\nTrigger: pulse\n\0"s,
       std::vector<LogRecord>{{a, "d", "pulse: 2 files\n\nMachine: m\nTrigger: pulse", "pulse"}}},
      {"a word that is none of the four", a + "\0d\0x\n\nMachine: m\nTrigger: Pulse\0"s,
       std::vector<LogRecord>{{a, "d", "x\n\nMachine: m\nTrigger: Pulse", {}}}},
      {"a trigger line that is not the last", a + "\0d\0x\n\nTrigger: boot\nMachine: m\0"s,
       std::vector<LogRecord>{{a, "d", "x\n\nTrigger: boot\nMachine: m", {}}}},
      {"a subject that starts with a word", a + "\0d\0signoff: bye\n\nMachine: m\0"s,
       std::vector<LogRecord>{{a, "d", "signoff: bye\n\nMachine: m", {}}}},
      {"a field short", a + "\0d\0"s + b + "\0d2\0"s, std::nullopt},
      {"not a commit id", "HEAD\0d\0m\0"s, std::nullopt},
      {"a commit id in capitals", std::string(40, 'A') + "\0d\0m\0"s, std::nullopt},
      {"a commit id one short", std::string(39, 'a') + "\0d\0m\0"s, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_log_records(c.output), c.records) << c.what;
  }
}

}  // namespace
}  // namespace dwx
