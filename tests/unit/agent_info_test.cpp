// The agent info record: its exact JSON text, its strict reading, the merge of two machines'
// records, what a session's start changes, and the reading of older project histories.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "dwx/store_files.h"
#include "dwx/agent_info.h"

namespace dwx {
namespace {

using json = nlohmann::ordered_json;

// Pins down how an agent's info record is written, read, upgraded, merged and changed by a
// session's start, nearly all of it through tables of cases. The first half works on single
// records with this fixed time, and the reading cases are small edits of one complete record's
// JSON. The second half needs times that differ, so it builds its records from minutes of one hour
// and starts from a shared base record. Records are often compared as their JSON text, which makes
// list order and absent members count; the writer's own cases therefore carry the rest.
constexpr const char* kT = "2024-05-01T10:00:00Z";

// Fixes the agent's name and the start time, so a case spells out only the machine, the project
// and the two histories. An absent last project and an empty one are different values: the first
// leaves the member out of the JSON, the second writes "".
TrackedAgentInfo record(std::string machine, std::optional<std::string> last_project,
                        std::vector<MachineHistoryEntry> machines, std::vector<ProjectHistoryEntry> projects) {
  return {"vosky", kT, std::move(machine), std::move(last_project), std::move(machines), std::move(projects)};
}

struct ToJsonCase {
  // Ends up in the test's name through the lambda at the end of the table, so it must be unique
  // within the table and hold only letters, digits and underscores, as GoogleTest demands.
  const char* name;
  TrackedAgentInfo info;
  // Compared byte for byte, so member order, the absence of spaces and the form of each escape are
  // part of the expectation. When adding a case with \x escapes, mind that C++ takes every hex
  // digit that follows into the escape: \xBC before "rich" ends at the r, but before "ed" it would
  // not.
  std::string expected;
};

class AgentInfoToJson : public ::testing::TestWithParam<ToJsonCase> {};

TEST_P(AgentInfoToJson, WritesCompactTextByteForByte) {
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
  // Must be valid JSON, since the test parses it before the call and json::parse throws on
  // anything else. Wrong shapes belong here, broken text does not.
  const char* value;
  // Nothing means the value is refused as a whole: one missing, null or non-string member is
  // enough, and no half-filled entry comes back. Empty strings are accepted.
  std::optional<ProjectHistoryEntry> expected;
};

class ProjectHistoryEntryFromJson : public ::testing::TestWithParam<EntryCase> {};

TEST_P(ProjectHistoryEntryFromJson, ReadsOnlyObjectsWithFourStrings) {
  EXPECT_EQ(project_history_entry_from_json(json::parse(GetParam().value)), GetParam().expected);
}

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
  // In the mixed array four of ten elements survive, in their order. A bare name such as "alpha"
  // becomes an entry with an empty branch and the given time as both first and last seen, while
  // the complete object keeps its own times "f" and "l". The empty name and the second "alpha"
  // stay, so nothing is deduplicated; objects without a string branch, numbers, null, booleans and
  // nested arrays are dropped.
  std::vector<ProjectHistoryEntry> expected;
};

class UpgradeProjectHistory : public ::testing::TestWithParam<UpgradeCase> {};

TEST_P(UpgradeProjectHistory, KeepsNamesAndEntriesDropsTheRest) {
  // The second argument is the time given to entries that were only a name; a document with no
  // usable history array gives an empty list, not an error.
  EXPECT_EQ(upgrade_project_history(json::parse(GetParam().document), kT), GetParam().expected);
}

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

// ---- Reading the whole record ----------------------------------------------------------------

const std::string kFull = agent_info_to_json(record("box", "beta", {{"box", "a", "b"}, {"other", "c", "d"}},
                                                    {{"alpha", "", "e", "f"}, {"beta", "p-beta", "g", "h"}}));

// kFull with `from` replaced by `to` once.
std::string edited(const std::string& from, const std::string& to) {
  // Works on a copy, as all cases start from the same kFull. Only the first match changes, so
  // `from` has to be long enough to hit the intended member: "name":"other" is found once, while
  // "name": alone would hit the first machine.
  std::string text = kFull;
  const auto at = text.find(from);
  // Without this check a mistyped `from` would leave the full record as it is, and the case would
  // fail, or for a readable one even pass, without testing its edit.
  EXPECT_NE(at, std::string::npos) << from;
  // Replacing at npos would throw std::out_of_range.
  if (at != std::string::npos) text.replace(at, from.size(), to);
  return text;
}

TEST(AgentInfoFromJson, ReadsBackEveryRecordItsJsonWrites) {
  // The three records cover an absent last project, an empty one, and a machine name with a quote,
  // a newline and a control character, so a reader that mixes up absent and empty or misses an
  // escape is caught.
  for (const auto& info : {record("box", std::nullopt, {}, {}), record("box", "", {{"box", kT, kT}}, {}),
                           record("q\"\n\x01", "beta", {{"box", "a", "b"}, {"other", "c", "d"}},
                                  {{"alpha", "", "e", "f"}, {"beta", "p-beta", "g", "h"}})}) {
    const std::string text = agent_info_to_json(info);
    EXPECT_EQ(agent_info_from_json(json::parse(text)), info) << text;
    EXPECT_EQ(agent_info_from_text(text), info) << text;
  }
}

struct ReadCase {
  const char* name;
  std::string text;
  // Whether a record comes back at all; what it holds is checked by the round trip above.
  bool readable;
};

class AgentInfoFromText : public ::testing::TestWithParam<ReadCase> {};

TEST_P(AgentInfoFromText, GivesNothingForAMissingOrMistypedMember) {
  const auto read = agent_info_from_text(GetParam().text);
  EXPECT_EQ(read.has_value(), GetParam().readable) << GetParam().text;
}

// Each edit aims to leave one thing wrong. Where a list changes its type, the leftover elements
// move under a spare key: "project_history":null,"z":[ keeps the text valid JSON, and the extra
// key is harmless, as ExtraMembersIgnored shows. The deep case puts kMaxJsonDepth nested arrays
// inside the record's own object, one level more than that number. The large case pads with
// kMaxOutsideFileBytes characters, so the record around them takes the text over that size.
INSTANTIATE_TEST_SUITE_P(
    Texts, AgentInfoFromText,
    ::testing::Values(
        ReadCase{"Full", kFull, true},
        ReadCase{"ExtraMembersIgnored", edited(R"("agent_id")", R"("later":{"x":[1]},"agent_id")"), true},
        ReadCase{"NoLastProjectName", edited(R"("last_project_name":"beta",)", ""), true},
        ReadCase{"NullLastProjectName", edited(R"("beta","machine)", R"(null,"machine)"), false},
        ReadCase{"NoAgentId", edited(R"("agent_id":"vosky",)", ""), false},
        ReadCase{"NumberAgentId", edited(R"("vosky")", "7"), false},
        ReadCase{"NoLastStarted", edited(R"("last_started":"2024-05-01T10:00:00Z",)", ""), false},
        ReadCase{"NoLastMachineName", edited(R"("last_machine_name":"box",)", ""), false},
        ReadCase{"NoMachineHistory",
                 edited(R"("machine_history":[{"name":"box","first_seen":"a","last_seen":"b"},)"
                        R"({"name":"other","first_seen":"c","last_seen":"d"}],)",
                        ""),
                 false},
        ReadCase{"MachineHistoryIsObject",
                 edited(R"("machine_history":[{"name":"box","first_seen":"a","last_seen":"b"},)",
                        R"("machine_history":{"x":{"name":"box","first_seen":"a","last_seen":"b"}},"y":[)"),
                 false},
        ReadCase{"MachineEntryWithoutLastSeen", edited(R"(,"last_seen":"b")", ""), false},
        ReadCase{"MachineEntryNumberName", edited(R"("name":"other")", R"("name":1)"), false},
        ReadCase{"MachineEntryIsString", edited(R"({"name":"other","first_seen":"c","last_seen":"d"})", R"("other")"),
                 false},
        ReadCase{"ProjectEntryWithoutBranch", edited(R"("branch":"p-beta",)", ""), false},
        ReadCase{"ProjectHistoryIsNull", edited(R"("project_history":[)", R"("project_history":null,"z":[)"), false},
        ReadCase{"NotAnObject", "[" + kFull + "]", false}, ReadCase{"NotJson", kFull.substr(0, 40), false},
        ReadCase{"Empty", "", false},
        ReadCase{"NestedTooDeep",
                 edited(R"("agent_id")",
                        std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']') + R"(,"agent_id")")
                     .replace(0, 1, "{\"deep\":"),
                 false},
        ReadCase{"LargerThanTheStoreReads",
                 edited(R"("agent_id")", R"("pad":")" + std::string(kMaxOutsideFileBytes, 'x') + R"(","agent_id")"),
                 false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// ---- Merging two machines' records -----------------------------------------------------------

std::string at(int minute) {
  // Pads to two digits, so at(3) is "2024-05-01T10:03:00Z" and the texts sort in the order of the
  // times. Meant for minutes 0 to 59.
  return "2024-05-01T10:" + std::string(minute < 10 ? "0" : "") + std::to_string(minute) + ":00Z";
}

// The counterpart of `record` for cases where time matters: `minute` sets only last_started, and
// the histories carry their own times.
TrackedAgentInfo started(int minute, std::string machine, std::optional<std::string> project,
                         std::vector<MachineHistoryEntry> machines, std::vector<ProjectHistoryEntry> projects = {}) {
  return {"vosky", at(minute), std::move(machine), std::move(project), std::move(machines), std::move(projects)};
}

struct MergeCase {
  const char* name;
  // The histories are united and ordered by first seen; an entry on both sides keeps the earlier
  // first and the later last time, so minutes 2 to 4 and 1 to 3 give 1 to 4. Projects match by
  // name and branch together, so app on dev and app on main stay two entries. The last fields come
  // as a set from the newer start, even when its project is absent, and from theirs when both
  // started at the same minute.
  TrackedAgentInfo ours, theirs, expected;
};

class MergeAgentInfo : public ::testing::TestWithParam<MergeCase> {};

TEST_P(MergeAgentInfo, UnitesTheHistoriesAndTakesTheLastFieldsFromTheNewerStart) {
  // Comparing the JSON makes a wrong order in a history fail too, and a failure prints both
  // records in readable form.
  EXPECT_EQ(agent_info_to_json(merge_agent_info(GetParam().ours, GetParam().theirs)),
            agent_info_to_json(GetParam().expected));
  // The texts merge as the records do.
  EXPECT_EQ(merge_agent_info_text(agent_info_to_json(GetParam().ours), agent_info_to_json(GetParam().theirs)),
            agent_info_to_json(GetParam().expected));
}

// One machine and one project, all at minute 1, so any field that a merge or a later start touches
// stands out. It is shared by the merge, broken-text and start tests, and a change here shifts
// their expected values.
const TrackedAgentInfo kBase = started(1, "one", "app", {{"one", at(1), at(1)}}, {{"app", "main", at(1), at(1)}});

INSTANTIATE_TEST_SUITE_P(
    Cases, MergeAgentInfo,
    ::testing::Values(
        MergeCase{"DisjointMachinesOrderedByFirstSeen", started(5, "two", "app", {{"two", at(5), at(5)}}),
                  started(3, "one", "app", {{"one", at(3), at(3)}}),
                  started(5, "two", "app", {{"one", at(3), at(3)}, {"two", at(5), at(5)}})},
        MergeCase{"SameMachineSeenFirstEarlierLastLater", started(4, "one", std::nullopt, {{"one", at(2), at(4)}}),
                  started(6, "one", std::nullopt, {{"one", at(1), at(3)}}),
                  started(6, "one", std::nullopt, {{"one", at(1), at(4)}})},
        MergeCase{"ProjectsByNameAndBranch",
                  started(4, "one", "app", {}, {{"app", "main", at(2), at(4)}, {"tool", "", at(3), at(3)}}),
                  started(3, "one", "app", {}, {{"app", "dev", at(1), at(1)}, {"app", "main", at(1), at(3)}}),
                  started(4, "one", "app", {},
                          {{"app", "dev", at(1), at(1)}, {"app", "main", at(1), at(4)}, {"tool", "", at(3), at(3)}})},
        MergeCase{"LastFieldsFromOursWhenNewer", started(9, "one", std::nullopt, {{"one", at(9), at(9)}}),
                  started(7, "two", "app", {{"two", at(7), at(7)}}),
                  started(9, "one", std::nullopt, {{"two", at(7), at(7)}, {"one", at(9), at(9)}})},
        MergeCase{"LastFieldsFromTheirsWhenNewer", started(7, "one", "app", {{"one", at(7), at(7)}}),
                  started(9, "two", std::nullopt, {{"two", at(9), at(9)}}),
                  started(9, "two", std::nullopt, {{"one", at(7), at(7)}, {"two", at(9), at(9)}})},
        MergeCase{"SameStartTakesTheirs", started(7, "one", "app", {{"one", at(7), at(7)}}),
                  started(7, "two", "tool", {{"two", at(7), at(7)}}),
                  started(7, "two", "tool", {{"one", at(7), at(7)}, {"two", at(7), at(7)}})},
        MergeCase{
            "OneSideUnchanged", kBase,
            started(4, "two", "app", {{"one", at(1), at(1)}, {"two", at(4), at(4)}}, {{"app", "main", at(1), at(4)}}),
            started(4, "two", "app", {{"one", at(1), at(1)}, {"two", at(4), at(4)}}, {{"app", "main", at(1), at(4)}})},
        MergeCase{"BothUnchanged", kBase, kBase, kBase}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(MergeAgentInfoText, ASideThatIsNoRecordCountsForNothing) {
  const std::string good = agent_info_to_json(kBase);
  // Three ways to be no record: empty text, JSON that is cut off, and valid JSON that lacks all
  // members but the agent's name.
  for (const std::string& broken :
       {std::string(), std::string("{\"agent_id\": 7"), std::string(R"({"agent_id":"x"})")}) {
    SCOPED_TRACE(broken);
    // The readable side has to come back as the same text whichever side it is on; only when
    // neither side can be read is there no result.
    EXPECT_EQ(merge_agent_info_text(broken, good), good);
    EXPECT_EQ(merge_agent_info_text(good, broken), good);
    EXPECT_EQ(merge_agent_info_text(broken, broken), std::nullopt);
  }
}

// ---- A session's start -----------------------------------------------------------------------

struct StartCase {
  const char* name;
  const char* machine;
  const char* project;
  const char* branch;
  std::optional<TrackedAgentInfo> expected;  // nothing: the record is left as it was
};

class NoteAgentStart : public ::testing::TestWithParam<StartCase> {};

TEST_P(NoteAgentStart, ChangesTheRecordOnlyForANewMachineOrProject) {
  // A copy, because note_agent_start changes its argument in place and kBase serves the other
  // cases.
  TrackedAgentInfo info = kBase;
  const bool changed = note_agent_start(info, GetParam().machine, GetParam().project, GetParam().branch, at(8));
  EXPECT_EQ(changed, GetParam().expected.has_value());
  // With no expected record the text must still equal kBase: a known machine and project at minute
  // 8 leaves even last_started at minute 1, so a repeated start causes no change to the record.
  EXPECT_EQ(agent_info_to_json(info), agent_info_to_json(GetParam().expected.value_or(kBase)));
}

// A new machine or project also refreshes the known half. Machine two at minute 8 is added with 8
// as both times, and app on main moves its last seen from 1 to 8, while machine one stays at 1.
// The same project on another branch counts as new: dev is added at 8, main stays at 1, and
// machine one's last seen becomes 8. New entries go to the end of their list.
INSTANTIATE_TEST_SUITE_P(
    Starts, NoteAgentStart,
    ::testing::Values(StartCase{"KnownMachineAndProject", "one", "app", "main", std::nullopt},
                      StartCase{"NewMachine", "two", "app", "main",
                                started(8, "two", "app", {{"one", at(1), at(1)}, {"two", at(8), at(8)}},
                                        {{"app", "main", at(1), at(8)}})},
                      StartCase{"NewProject", "one", "tool", "",
                                started(8, "one", "tool", {{"one", at(1), at(8)}},
                                        {{"app", "main", at(1), at(1)}, {"tool", "", at(8), at(8)}})},
                      StartCase{"KnownProjectOnAnotherBranch", "one", "app", "dev",
                                started(8, "one", "app", {{"one", at(1), at(8)}},
                                        {{"app", "main", at(1), at(1)}, {"app", "dev", at(8), at(8)}})}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
}  // namespace dwx
