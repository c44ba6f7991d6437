// The agent info record: its exact JSON text and the reading of older project histories.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "dwx/types.h"

namespace dwx {
namespace {

using json = nlohmann::ordered_json;

// Serves two purposes: the last_started of each built record, and the time handed to
// upgrade_project_history for entries that carry none.
constexpr const char* kT = "2024-05-01T10:00:00Z";

// Fixes the agent id and start time so that a row states only what varies. last_project keeps two
// cases apart: std::nullopt for no project, and "" for a project whose name is empty, which is
// still written out.
TrackedAgentInfo record(std::string machine, std::optional<std::string> last_project,
                        std::vector<MachineHistoryEntry> machines, std::vector<ProjectHistoryEntry> projects) {
  // Aggregate initialisation goes by position, so this order must match the member order of
  // TrackedAgentInfo. The two neighbouring strings would swap without a compile error.
  return {"vosky", kT, std::move(machine), std::move(last_project), std::move(machines), std::move(projects)};
}

struct ToJsonCase {
  // Becomes the suffix of the gtest test name, so it must be unique within the suite and hold only
  // letters, digits and underscores.
  const char* name;
  TrackedAgentInfo info;
  std::string expected;
};

class AgentInfoToJson : public ::testing::TestWithParam<ToJsonCase> {};

TEST_P(AgentInfoToJson, WritesCompactTextByteForByte) {
  // Compares text, not parsed JSON, because parsing would hide a change in member order, spacing
  // or escape style.
  EXPECT_EQ(agent_info_to_json(GetParam().info), GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Records, AgentInfoToJson,
    ::testing::Values(
        // The member is left out, never written as null: machine_history follows at once.
        ToJsonCase{"NoLastProject", record("box", std::nullopt, {{"box", kT, kT}}, {}),
                   R"({"agent_id":"vosky","last_started":"2024-05-01T10:00:00Z","last_machine_name":"box",)"
                   R"("machine_history":[{"name":"box","first_seen":"2024-05-01T10:00:00Z",)"
                   R"("last_seen":"2024-05-01T10:00:00Z"}],"project_history":[]})"},
        ToJsonCase{"EmptyLastProjectAndHistories", record("box", "", {}, {}),
                   R"({"agent_id":"vosky","last_started":"2024-05-01T10:00:00Z","last_machine_name":"box",)"
                   R"("last_project_name":"","machine_history":[],"project_history":[]})"},
        ToJsonCase{"FullRecordKeepsListOrder",
                   record("box", "beta", {{"box", "a", "b"}, {"other", "c", "d"}},
                          {{"alpha", "", "e", "f"}, {"beta", "p-beta", "g", "h"}}),
                   R"({"agent_id":"vosky","last_started":"2024-05-01T10:00:00Z","last_machine_name":"box",)"
                   R"("last_project_name":"beta","machine_history":[{"name":"box","first_seen":"a","last_seen":"b"},)"
                   R"({"name":"other","first_seen":"c","last_seen":"d"}],"project_history":[{"name":"alpha",)"
                   R"("branch":"","first_seen":"e","last_seen":"f"},{"name":"beta","branch":"p-beta",)"
                   R"("first_seen":"g","last_seen":"h"}]})"},
        // Two-character escapes where JSON has them, lowercase \u00xx for the other controls,
        // DEL (not below U+0020) as it is.
        ToJsonCase{"EscapesQuotesBackslashesAndControls", record("q\"b\\s\b\f\n\r\t\x01\x1f\x7f", std::nullopt, {}, {}),
                   "{\"agent_id\":\"vosky\",\"last_started\":\"2024-05-01T10:00:00Z\",\"last_machine_name\":"
                   "\"q\\\"b\\\\s\\b\\f\\n\\r\\t\\u0001\\u001f\x7f\",\"machine_history\":[],\"project_history\":[]}"},
        ToJsonCase{"NonAsciiIsPlainUtf8", record("Z\xC3\xBCrich-\xE2\x82\xAC-\xF0\x9F\x98\x80", std::nullopt, {}, {}),
                   "{\"agent_id\":\"vosky\",\"last_started\":\"2024-05-01T10:00:00Z\",\"last_machine_name\":"
                   "\"Z\xC3\xBCrich-\xE2\x82\xAC-\xF0\x9F\x98\x80\",\"machine_history\":[],\"project_history\":[]}"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct EntryCase {
  const char* name;
  const char* value;
  // std::nullopt means the value is refused as a whole. That differs from an entry of four empty
  // strings, which is accepted.
  std::optional<ProjectHistoryEntry> expected;
};

class ProjectHistoryEntryFromJson : public ::testing::TestWithParam<EntryCase> {};

TEST_P(ProjectHistoryEntryFromJson, ReadsOnlyObjectsWithFourStrings) {
  // json::parse throws on malformed text, so each row has to be valid JSON, even those whose value
  // is no entry. The function under test sees only the parsed value.
  EXPECT_EQ(project_history_entry_from_json(json::parse(GetParam().value)), GetParam().expected);
}

// Each refused object has a single fault, so a failure points at one rule: a member missing, null,
// a number, or spelled "Name". The number 1 is not turned into the text "1", and a null branch is
// not read as an empty one.
INSTANTIATE_TEST_SUITE_P(
    Values, ProjectHistoryEntryFromJson,
    ::testing::Values(
        EntryCase{"Complete", R"({"name":"n","branch":"b","first_seen":"f","last_seen":"l"})",
                  ProjectHistoryEntry{"n", "b", "f", "l"}},
        EntryCase{"KeysInAnyOrderExtraKeyIgnored",
                  R"({"last_seen":"l","extra":[1],"first_seen":"f","branch":"b","name":"n"})",
                  ProjectHistoryEntry{"n", "b", "f", "l"}},
        EntryCase{"EmptyStringsAreValues", R"({"name":"","branch":"","first_seen":"","last_seen":""})",
                  ProjectHistoryEntry{"", "", "", ""}},
        EntryCase{"MissingBranch", R"({"name":"n","first_seen":"f","last_seen":"l"})", std::nullopt},
        EntryCase{"NullBranch", R"({"name":"n","branch":null,"first_seen":"f","last_seen":"l"})", std::nullopt},
        EntryCase{"NumberTimestamp", R"({"name":"n","branch":"b","first_seen":1,"last_seen":"l"})", std::nullopt},
        EntryCase{"KeysAreCaseSensitive", R"({"Name":"n","branch":"b","first_seen":"f","last_seen":"l"})",
                  std::nullopt},
        EntryCase{"String", R"("n")", std::nullopt}, EntryCase{"Array", R"(["n","b","f","l"])", std::nullopt},
        EntryCase{"Null", "null", std::nullopt}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

struct UpgradeCase {
  const char* name;
  const char* document;
  // Order and repeats count, as the vectors are compared element by element.
  std::vector<ProjectHistoryEntry> expected;
};

class UpgradeProjectHistory : public ::testing::TestWithParam<UpgradeCase> {};

// MixedArray goes from ten elements to four. "alpha" becomes an entry with an empty branch and kT
// for both times, while beta keeps its own times f and l and loses only its extra member. 42,
// null, true, the nested array and the two objects without a branch string are dropped. The empty
// string still makes an entry, and the second "alpha" is not merged with the first.
TEST_P(UpgradeProjectHistory, KeepsNamesAndEntriesDropsTheRest) {
  EXPECT_EQ(upgrade_project_history(json::parse(GetParam().document), kT), GetParam().expected);
}

// The remaining rows give an empty list without an error: a history that is no array, one that is
// absent, or a document that is no object. A lone "alpha" is upgraded only as an element of the
// history array, not when it stands in the array's place, and an object wrapped in an outer array
// is not searched.
INSTANTIATE_TEST_SUITE_P(
    Documents, UpgradeProjectHistory,
    ::testing::Values(
        UpgradeCase{"MixedArray",
                    R"({"agent_id":"vosky","project_history":["alpha",)"
                    R"({"name":"beta","branch":"p-beta","first_seen":"f","last_seen":"l","extra":true},)"
                    R"(42,{"name":"nobranch","first_seen":"f","last_seen":"l"},)"
                    R"({"name":"nullbranch","branch":null,"first_seen":"f","last_seen":"l"},)"
                    R"(null,true,["gamma"],"","alpha"]})",
                    {{"alpha", "", kT, kT}, {"beta", "p-beta", "f", "l"}, {"", "", kT, kT}, {"alpha", "", kT, kT}}},
        UpgradeCase{"EmptyArray", R"({"project_history":[]})", {}},
        UpgradeCase{"HistoryIsObject", R"({"project_history":{"name":"alpha"}})", {}},
        UpgradeCase{"HistoryIsString", R"({"project_history":"alpha"})", {}},
        UpgradeCase{"NoHistoryMember", R"({"agent_id":"vosky"})", {}},
        UpgradeCase{"DocumentIsArray", R"([{"project_history":["alpha"]}])", {}},
        UpgradeCase{"DocumentIsString", R"("alpha")", {}}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace dwx
