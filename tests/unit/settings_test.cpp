// The sync settings record: the reading rules, the exact file layout of a save, the members a
// save keeps, and what happens to a settings file that cannot be read.
#include <gtest/gtest.h>

#include <functional>
#include <nlohmann/json.hpp>
#ifndef _WIN32
#include <sys/stat.h>
#endif

#include "helpers/sync_fixtures.h"
#include "dwx/paths.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/settings.h"
#include "dwx/store_files.h"

namespace dwx {
namespace {

namespace fs = std::filesystem;

// A record that differs from the defaults only in its state, so a test that expects it also proves
// that the nine other members kept their default values.
SyncSettings enabled() {
  SyncSettings s;
  s.state = SyncState::Enabled;
  return s;
}

// A fresh home per test; the settings file is written and read where the library looks.
class SettingsTest : public ::testing::Test {
 protected:
  // The order of these members matters: home is built from t, the guard and file from home.
  // Destruction runs the other way, so the guard goes before the directory it points to.
  platform::TempDir t;
  fs::path home = t.path() / "home";
  test::HomeEnvGuard guard{home};
  fs::path file = home / "settings.json";

  void write(std::string_view bytes) { test::write_file(file, bytes); }
  std::string read() { return test::read_file(file); }
  // Names of what stands directly in home, sorted because a directory iterator gives them in no
  // fixed order. Tests compare the whole list, so a leftover temporary, lock or backup fails them
  // without being named.
  std::vector<std::string> home_entries() {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
};

TEST_F(SettingsTest, FreshHomeGivesTheDefaultsAndWritesNothing) {
  // Loading must not write the defaults out as a file: the third check fails if reading alone
  // created settings.json.
  EXPECT_EQ(load_sync_settings(), SyncSettings{});
  EXPECT_TRUE(fs::is_directory(home));
  EXPECT_FALSE(fs::exists(file));
}

TEST_F(SettingsTest, ReadingRules) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<SyncSettings> expected;  // nothing: the file gives no record, load gives defaults
  };
  const std::optional<SyncSettings> none;
  SyncSettings counters = enabled();
  counters.consecutive_failures = 4294967295u;
  counters.recovered_aborts = 7;
  SyncSettings texts = enabled();
  texts.remote_url = "";
  texts.last_failure_reason = "remote-404 \xC3\xA9";
  SyncSettings array_two = enabled();
  array_two.remote_url = "u";
  SyncSettings array_full;
  array_full.state = SyncState::RemindLater;
  array_full.remote_url = "u";
  array_full.acked_ts = "2024-05-01T10:00:00Z";
  array_full.consecutive_failures = 3;
  array_full.recovered_aborts = 1;
  array_full.next_retry_after_ts = "2024-05-01T10:05:00Z";
  SyncSettings declined;
  declined.state = SyncState::Declined;
  SyncSettings failing;
  failing.state = SyncState::Failing;
  SyncSettings remind;
  remind.state = SyncState::RemindLater;
  const std::string bad_counter = R"({"sync":{"state":"enabled","consecutive_failures":)";

  const Case cases[] = {
      {"empty file", "", none},
      {"empty object", "{}", none},
      {"sync null", R"({"sync":null})", none},
      {"state only", R"({"sync":{"state":"enabled"}})", enabled()},
      {"declined", R"({"sync":{"state":"declined"}})", declined},
      {"failing", R"({"sync":{"state":"failing"}})", failing},
      {"remind-later", R"({"sync":{"state":"remind-later"}})", remind},
      {"explicit unset", R"({"sync":{"state":"unset","remote_url":"u"}})",
       [] {
         SyncSettings s;
         s.remote_url = "u";
         return s;
       }()},
      {"capitalised word", R"({"sync":{"state":"Enabled"}})", none},
      {"unknown word", R"({"sync":{"state":"paused","remote_url":"u"}})", none},
      {"state not a string", R"({"sync":{"state":1}})", none},
      {"state null", R"({"sync":{"state":null}})", none},
      {"counters at the bounds",
       R"({"sync":{"state":"enabled","consecutive_failures":4294967295,"recovered_aborts":7}})", counters},
      {"counter -1", bad_counter + "-1}}", none},
      {"counter -0", bad_counter + "-0}}", none},
      {"counter 1.5", bad_counter + "1.5}}", none},
      {"counter 1.0", bad_counter + "1.0}}", none},
      {"counter 1e2", bad_counter + "1e2}}", none},
      {"counter null", bad_counter + "null}}", none},
      {"counter string", bad_counter + "\"1\"}}", none},
      {"counter 2^32", bad_counter + "4294967296}}", none},
      {"counter 2^64", bad_counter + "18446744073709551616}}", none},
      {"other counter bad", R"({"sync":{"state":"enabled","recovered_aborts":-1}})", none},
      {"optional texts, empty is present",
       R"({"sync":{"state":"enabled","remote_url":"","last_failure_reason":"remote-404 é","acked_ts":null}})", texts},
      {"optional as number", R"({"sync":{"state":"enabled","remote_url":5}})", none},
      {"optional as object", R"({"sync":{"state":"enabled","last_failure_ts":{}}})", none},
      {"unknown member ignored", R"({"sync":{"state":"enabled","colour":"blue","State":-1}})", enabled()},
      {"other top-level members ignored", R"({"theme":[1,2],"sync":{"state":"enabled"},"z":null})", enabled()},
      {"array of two", R"({"sync":["enabled","u"]})", array_two},
      {"empty array", R"({"sync":[]})", SyncSettings{}},
      {"array of ten",
       R"({"sync":["remind-later","u",null,null,"2024-05-01T10:00:00Z",3,1,null,null,"2024-05-01T10:05:00Z"]})",
       array_full},
      {"array of eleven", R"({"sync":["enabled",null,null,null,null,0,0,null,null,null,null]})", none},
      {"array with a wrong value", R"({"sync":["enabled",null,null,null,null,-1]})", none},
      {"sync a string", R"({"sync":"enabled"})", none},
      {"sync a number", R"({"sync":1})", none},
      {"root an array", R"([{"sync":{"state":"enabled"}}])", none},
      {"root a string", R"("sync")", none},
      {"not JSON", "sync: enabled", none},
      {"trailing garbage", R"({"sync":{"state":"enabled"}} x)", none},
      {"truncated", R"({"sync":{"state":"enab)", none},
      {"byte-order mark",
       "\xEF\xBB\xBF"
       R"({"sync":{"state":"enabled"}})",
       none},
      {"NUL after the document", std::string(R"({"sync":{"state":"enabled"}})") + '\0' + "junk", none},
      {"NUL inside a string", std::string(R"({"sync":{"state":"enabled","remote_url":"a)") + '\0' + "\"}}", none},
      {"not UTF-8", "{\"sync\":{\"state\":\"enabled\",\"remote_url\":\"\xFF\"}}", none},
      {"not UTF-8 outside sync", "{\"x\":\"\xC3\",\"sync\":{\"state\":\"enabled\"}}", none},
      {"duplicate key in sync", R"({"sync":{"state":"declined","state":"enabled"}})", none},
      {"duplicate sync", R"({"sync":{"state":"declined"},"sync":{"state":"enabled"}})", none},
      {"escaped duplicate key", R"({"sync":{"state":"declined","st\u0061te":"enabled"}})", none},
      {"same key in different objects", R"({"a":{"state":1},"sync":{"state":"enabled"}})", enabled()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_sync_settings(c.text), c.expected);
    write(c.text);
    EXPECT_EQ(load_sync_settings(), c.expected.value_or(SyncSettings{}));
  }
}

// The exact bytes of a default save: two-space indent, all ten members in fixed order, absent
// texts as null, counters as 0, and no newline after the last brace. Other tests cut their
// expected text out of this string, so a change to the layout has to be made here.
constexpr const char* kDefaultFile = R"({
  "sync": {
    "state": "unset",
    "remote_url": null,
    "last_prompted_ts": null,
    "remind_after_ts": null,
    "acked_ts": null,
    "consecutive_failures": 0,
    "recovered_aborts": 0,
    "last_failure_ts": null,
    "last_failure_reason": null,
    "next_retry_after_ts": null
  }
})";

TEST_F(SettingsTest, SaveWithNoFileWritesTheExactLayout) {
  // Asserted rather than expected: without a saved file the comparisons below would only add
  // noise.
  ASSERT_TRUE(save_sync_settings(SyncSettings{}));
  EXPECT_EQ(read(), kDefaultFile);
  EXPECT_EQ(home_entries(), std::vector<std::string>{"settings.json"}) << "no temporary or backup left";
}

TEST_F(SettingsTest, SaveEscapesTextsAndWritesUtf8AsItIs) {
  SyncSettings s;
  s.state = SyncState::RemindLater;
  s.remote_url = "https://h/r \xC3\xA9\xE2\x82\xAC\"q\"\\\n\t\x01";
  s.consecutive_failures = 4294967295u;
  // Must be written as "" and not as null, since the reader tells the two apart.
  s.last_failure_ts = "";
  ASSERT_TRUE(save_sync_settings(s));
  // A raw string, so the backslashes here are characters of the file: \n is the two characters the
  // save writes, not a line break.
  EXPECT_EQ(read(), R"({
  "sync": {
    "state": "remind-later",
    "remote_url": "https://h/r é€\"q\"\\\n\t\u0001",
    "last_prompted_ts": null,
    "remind_after_ts": null,
    "acked_ts": null,
    "consecutive_failures": 4294967295,
    "recovered_aborts": 0,
    "last_failure_ts": "",
    "last_failure_reason": null,
    "next_retry_after_ts": null
  }
})");
}

TEST_F(SettingsTest, SaveKeepsOtherMembersInOrder) {
  struct Case {
    const char* name;
    std::string before;
    std::string after_prefix;  // the file up to where "sync" starts
    std::string after_suffix;  // the file after the "sync" member's value
  };
  const std::string sync_value = std::string(kDefaultFile).substr(12, std::string(kDefaultFile).size() - 14);
  const Case cases[] = {
      {"replaced where it stood",
       R"({"zeta":1,"sync":{"state":"enabled","colour":"x"},"alpha":[true,{}],"mid":{"k":[]}})",
       "{\n  \"zeta\": 1,\n  \"sync\": ",
       ",\n  \"alpha\": [\n    true,\n    {}\n  ],\n  \"mid\": {\n    \"k\": []\n  }\n}"},
      {"appended last", R"({"b":"x","a":null})", "{\n  \"b\": \"x\",\n  \"a\": null,\n  \"sync\": ", "\n}"},
      {"bad sync value replaced in place", R"({"sync":"garbage","keep":{"n":1.5}})",
       "{\n  \"sync\": ", ",\n  \"keep\": {\n    \"n\": 1.5\n  }\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write(c.before);
    ASSERT_TRUE(save_sync_settings(SyncSettings{}));
    EXPECT_EQ(read(), c.after_prefix + sync_value + c.after_suffix);
    EXPECT_EQ(home_entries(), std::vector<std::string>{"settings.json"});
  }
}

TEST_F(SettingsTest, RoundTripKeepsEveryField) {
  // Each member gets a value other than its default, so one that is dropped on the way out or in
  // shows up as a difference. Several texts are empty to prove that "" does not come back as
  // absent.
  SyncSettings full;
  full.state = SyncState::Failing;
  full.remote_url = "";
  full.last_prompted_ts = "";
  full.remind_after_ts = "2024-05-01T10:00:00Z";
  full.acked_ts = "\xE2\x82\xAC";
  full.consecutive_failures = 4294967295u;
  full.recovered_aborts = 4294967295u;
  full.last_failure_ts = "";
  full.last_failure_reason = "push rejected \"x\"\n";
  full.next_retry_after_ts = "";
  // The order is useful: the defaults are saved over the full record, so texts left from the
  // previous save would show. A save has to replace the record, not merge into it.
  for (const SyncSettings& s : {full, SyncSettings{}, enabled()}) {
    ASSERT_TRUE(save_sync_settings(s));
    EXPECT_EQ(load_sync_settings(), s);
  }
}

// zib's member keeps what it does not know (a newer version's members), but not the mark of a
// wanted round that earlier versions kept there: that mark is a file now, and one left in the
// member would never be cleared.
TEST_F(SettingsTest, ZibMemberKeepsUnknownMembersButNotTheOldRoundMark) {
  write(R"({"zib":{"round_wanted":true,"newer":{"n":1},"pull_interval_s":30}})");
  // The callback changes a record that the update then stores. The members the record has no field
  // for must survive that trip, which is what "newer" tests.
  auto updated = update_zib_settings([](ZibSettings& z) { z.pull_interval_s = 45; });
  ASSERT_TRUE(updated);
  // Plain auto copies the member out of the parsed document. A reference would dangle, because the
  // document is a temporary that ends with this statement.
  const auto zib = nlohmann::json::parse(read())["zib"];
  EXPECT_FALSE(zib.contains("round_wanted")) << zib.dump();
  // The doubled braces build the object {"n":1}: the library reads a list of name and value pairs
  // as an object.
  EXPECT_EQ(zib["newer"], nlohmann::json({{"n", 1}})) << zib.dump();
  EXPECT_EQ(zib["pull_interval_s"], 45);
}

TEST_F(SettingsTest, UnknownSyncMemberIsGoneAfterTheNextSave) {
  write(R"({"sync":{"state":"enabled","colour":"blue"}})");
  // Loading ignores "colour", and saving writes the known members only. Unknown members survive
  // beside "sync" but not inside it.
  ASSERT_TRUE(save_sync_settings(load_sync_settings()));
  EXPECT_EQ(read().find("colour"), std::string::npos);
  EXPECT_EQ(load_sync_settings(), enabled());
}

TEST_F(SettingsTest, UnreadableFileIsKeptAsBackupWithOneWarning) {
  struct Case {
    const char* name;
    std::string text;
    // Matched as a substring directly after the file's path. "is not JSON (" stops at the bracket,
    // so the test does not depend on the parser's own wording.
    std::string why;  // what the warning says is wrong
  };
  // In each case the file as a whole cannot be read as settings, which is what leads to a backup.
  // The array root holds a valid record inside, yet it counts for nothing because the root is not
  // an object. The duplicate key is a fault even though it lies outside "sync".
  const Case cases[] = {
      {"not JSON", "this is {not json", "is not JSON ("},
      {"byte-order mark", "\xEF\xBB\xBF{\"theme\":\"dark\"}", "starts with a byte-order mark"},
      {"array root", R"([{"sync":{"state":"enabled"}}])", "holds a JSON array, not an object"},
      {"string root", R"("x")", "holds a JSON string, not an object"},
      {"duplicate keys", R"({"a":1,"a":2})", "holds the key \"a\" twice in one object"},
      {"NUL", std::string("{}") + '\0', "holds a NUL byte"},
      {"not UTF-8", "{\"a\":\"\xFF\"}", "is not UTF-8 text"},
      {"empty", "", "is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this the backup of the previous case would still be there, and the checks below
    // could pass on an old file.
    fs::remove_all(home);
    write(c.text);
    test::StderrCapture err;
    ASSERT_TRUE(save_sync_settings(SyncSettings{}));
    // Taken before the checks, so the text holds just what the save printed.
    const std::string warning = err.text();
    // Nothing of the old content is carried over: even the "theme" behind the byte-order mark is
    // found in the backup only.
    EXPECT_EQ(read(), kDefaultFile);
    // The backup must equal the original byte for byte, including the NUL, the invalid byte and
    // the empty file.
    EXPECT_EQ(test::read_file(home / "settings.json.bak"), c.text);
    EXPECT_TRUE(warning.starts_with("WARNING: ")) << warning;
    // One newline in total, together with the text ending in one, means exactly one line of
    // warning.
    EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;
    EXPECT_TRUE(warning.ends_with("\n")) << warning;
    EXPECT_NE(warning.find("settings.json.bak"), std::string::npos) << warning;
    EXPECT_NE(warning.find(display_path(file) + " " + c.why), std::string::npos) << warning;
    EXPECT_EQ(home_entries(), (std::vector<std::string>{"settings.json", "settings.json.bak"}));
  }
}

TEST_F(SettingsTest, ReadableFileIsNotBackedUpAndNothingIsSaid) {
  // A valid object without "sync" is not a fault, so the save adds the record quietly. This is the
  // counterpart of the backup test above.
  write(R"({"theme":"dark"})");
  test::StderrCapture err;
  ASSERT_TRUE(save_sync_settings(enabled()));
  EXPECT_EQ(err.text(), "");
  EXPECT_EQ(home_entries(), std::vector<std::string>{"settings.json"});
}

TEST_F(SettingsTest, BackupThatCannotBeMadeLeavesTheFileAlone) {
  // A directory where the copy should go: copying onto it fails, also for root.
  write("not json");
  // The directory inside keeps the obstacle from being empty, so it cannot be cleared away by a
  // plain remove either.
  fs::create_directories(home / "settings.json.bak" / "occupied");
  test::StderrCapture err;
  auto saved = save_sync_settings(enabled());
  const std::string warning = err.text();
  // A save that cannot keep the old content must not overwrite it: it fails, warns in one line,
  // and the file still holds its original bytes.
  EXPECT_FALSE(saved);
  EXPECT_EQ(read(), "not json");
  EXPECT_TRUE(warning.starts_with("WARNING: ")) << warning;
  EXPECT_EQ(std::count(warning.begin(), warning.end(), '\n'), 1) << warning;
}

TEST_F(SettingsTest, SaveIntoAMissingHomeCreatesIt) {
  // Makes sure the save itself has to create the directory, whatever stood there after setup.
  fs::remove_all(home);
  ASSERT_TRUE(save_sync_settings(enabled()));
  EXPECT_EQ(load_sync_settings(), enabled());
}

// What cannot be read as a settings file (not a regular file, or larger than the store reads)
// gives the defaults at once, and a save fails without touching it: rewriting it would lose
// every other member the user keeps there.
TEST_F(SettingsTest, UnreadableKindsOfFileGiveDefaultsAndFailTheSaveUntouched) {
  struct Case {
    const char* name;
    std::function<void()> make;
    std::errc error;
  };
  const std::string big = "{\"editor\": \"" + std::string(kMaxOutsideFileBytes, 'x') + "\"}";
  std::vector<Case> cases = {
      {"directory", [&] { fs::create_directories(file / "inside"); }, std::errc::invalid_argument},
      {"larger than the limit", [&] { write(big); }, std::errc::file_too_large},
  };
#ifndef _WIN32
  // A FIFO: a reader that opened it plainly would wait for a writer for ever.
  cases.push_back({"fifo", [&] { ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0); }, std::errc::invalid_argument});
#endif
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::create_directories(home);
    c.make();
    const auto kind = fs::symlink_status(file).type();
    const auto size = kind == fs::file_type::regular ? fs::file_size(file) : 0;
    EXPECT_EQ(load_sync_settings(), SyncSettings{}) << "the loader never fails";
    auto saved = save_sync_settings(enabled());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().io, c.error);
    EXPECT_EQ(saved.error().kind, Failure::Kind::Refused);
    EXPECT_EQ(fs::symlink_status(file).type(), kind) << "what stood there was replaced";
    if (kind == fs::file_type::regular) {
      EXPECT_EQ(fs::file_size(file), size);
    }
    EXPECT_EQ(home_entries(), std::vector<std::string>{"settings.json"}) << "a save left something behind";
  }
}

// A settings file that is a link (a dotfile manager's) is read through it, and saved through
// it: the link stays, its target gets the record, the target's other members stay.
TEST_F(SettingsTest, SaveWritesThroughALinkToItsTarget) {
  // The target lies outside home and under another name, so a save that replaced the link would
  // leave the target without the record, and the last check would fail.
  const fs::path dotfiles = t.path() / "dotfiles";
  fs::create_directories(dotfiles);
  test::write_file(dotfiles / "dwx-settings.json", "{\"editor\": \"vi\"}");
  fs::create_directories(home);
  try {
    // Throws where the system or the user's rights do not allow links. The test is then skipped,
    // as there is nothing to write through.
    fs::create_symlink(dotfiles / "dwx-settings.json", file);
  } catch (const fs::filesystem_error& e) {
    GTEST_SKIP() << "no symbolic links here: " << e.what();
  }
  ASSERT_TRUE(save_sync_settings(enabled()));
  EXPECT_TRUE(fs::is_symlink(file)) << "the link was replaced by a file";
  EXPECT_EQ(load_sync_settings(), enabled());
  const std::string target = test::read_file(dotfiles / "dwx-settings.json");
  // "editor" still comes first and "sync" follows it, so the target was merged by the same rules
  // as an ordinary file.
  EXPECT_TRUE(target.starts_with("{\n  \"editor\": \"vi\",\n  \"sync\": {")) << target;
}

TEST_F(SettingsTest, SavedFileAndANewHomeAreTheOwnersAlone) {
#ifdef _WIN32
  GTEST_SKIP() << "Windows keeps a user's profile private by its access lists";
#else
  fs::remove_all(home);
  // With the mask cleared, the permissions found below come only from the modes the library asks
  // for. A strict mask such as 077 would make the test pass even if the library asked for too
  // much.
  const mode_t old_mask = ::umask(0);
  ASSERT_TRUE(save_sync_settings(enabled()));
  ::umask(old_mask);
  EXPECT_EQ(fs::status(home).permissions(), fs::perms::owner_all);
  EXPECT_EQ(fs::status(file).permissions(), fs::perms::owner_read | fs::perms::owner_write);
  // A home that exists is left as it is.
  fs::permissions(home, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
  ASSERT_TRUE(save_sync_settings(enabled()));
  EXPECT_EQ(fs::status(home).permissions(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec);
#endif
}

// JSON nested `depth` levels deep: an object whose member "x" holds arrays in arrays.
std::string nested(std::size_t depth, std::string_view sync = R"("sync":{"state":"enabled"},)") {
  // The outer object is the first level and the arrays supply the rest: depth 3 with the default
  // record gives {"sync":{"state":"enabled"},"x":[[]]}. Depth must be at least 2: 1 leaves "x"
  // without a value, and 0 would wrap around in depth - 1. A sync argument that is not empty must
  // end in a comma.
  return "{" + std::string(sync) + "\"x\":" + std::string(depth - 1, '[') + std::string(depth - 1, ']') + "}";
}

// Why a settings file that is there gives only the defaults, said in words that name the
// file: what `zib status` and the foreground commands tell a person. A missing file, or one
// without a record, is the fresh state and no fault.
TEST_F(SettingsTest, ReadSyncSettingsSaysWhyAFileThatIsThereGivesNothing) {
  // The fault's kind and step: the whole file, or only its sync record.
  enum class Kind { File, Record, Io };
  struct Case {
    const char* name;
    std::function<void()> make;
    std::optional<Kind> kind;  // nothing: read as a record, no fault
    std::string what;          // the fault's words after "it "; for no fault, unused
    SyncSettings record;
  };
  const std::string big = "{\"editor\": \"" + std::string(kMaxOutsideFileBytes, 'x') + "\"}";
  auto text = [&](std::string bytes) { return [this, bytes] { write(bytes); }; };
  const std::vector<Case> cases = {
      {"missing", [] {}, std::nullopt, "", SyncSettings{}},
      {"empty object", text("{}"), std::nullopt, "", SyncSettings{}},
      {"sync null", text(R"({"sync":null})"), std::nullopt, "", SyncSettings{}},
      {"unknown members", text(R"({"theme":1,"sync":{"state":"enabled","colour":"blue"}})"), std::nullopt, "",
       enabled()},
      {"nested as deep as the store reads", text(nested(kMaxJsonDepth)), std::nullopt, "", enabled()},
      {"brackets inside strings",
       text(R"({"sync":{"state":"enabled","remote_url":")" + std::string(200, '[') + R"(\""}})"), std::nullopt, "",
       [] {
         SyncSettings s = enabled();
         s.remote_url = std::string(200, '[') + "\"";
         return s;
       }()},
      {"empty file", text(""), Kind::File, "is empty", {}},
      {"truncated", text(R"({"sync":{"state":"enab)"), Kind::File, "is not JSON (", {}},
      {"garbage", text("sync = enabled"), Kind::File, "is not JSON (", {}},
      {"NUL bytes", text(std::string(4, '\0')), Kind::File, "holds a NUL byte", {}},
      {"array at the top", text("[1,2]"), Kind::File, "holds a JSON array, not an object", {}},
      {"nested one level too deep", text(nested(kMaxJsonDepth + 1)), Kind::File, "is nested deeper than 64 levels", {}},
      {"nested 100 000 deep", text(nested(100000)), Kind::File, "is nested deeper than 64 levels", {}},
      {"state in capitals",
       text(R"({"sync":{"state":"Enabled"}})"),
       Kind::Record,
       "holds no valid value in \"sync\".\"state\"",
       {}},
      {"negative counter",
       text(R"({"sync":{"state":"enabled","consecutive_failures":-1}})"),
       Kind::Record,
       "holds no valid value in \"sync\".\"consecutive_failures\"",
       {}},
      {"sync a string",
       text(R"({"sync":"enabled"})"),
       Kind::Record,
       "holds a JSON string as \"sync\", not an object",
       {}},
      {"larger than the store reads", text(big), Kind::File, "is larger than 1 MiB", {}},
      {"a directory", [&] { fs::create_directories(file / "inside"); }, Kind::File, "is not a regular file", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(home);
    fs::create_directories(home);
    c.make();
    const auto got = read_sync_settings();
    EXPECT_EQ(load_sync_settings(), got.value_or(SyncSettings{})) << "the loader reads what read_sync_settings reads";
    if (!c.kind) {
      ASSERT_TRUE(got.has_value()) << got.error().cause;
      EXPECT_EQ(*got, c.record);
      continue;
    }
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().kind, *c.kind == Kind::Io ? Failure::Kind::Io : Failure::Kind::Refused);
    EXPECT_EQ(got.error().step, *c.kind == Kind::Record ? "read the sync record" : "read the settings file");
    const std::string said = "settings file " + display_path(file) + " cannot be read: it " + c.what;
    EXPECT_TRUE(got.error().cause.starts_with(said)) << got.error().cause;
    EXPECT_EQ(settings_fault_text(), got.error().cause + "; sync stays off until it is repaired");
  }
}

// A settings file nested deeper than the store reads is JSON, perhaps the user's own: it is
// neither rebuilt (the reading, comparing and writing of such a tree recurse and overflow the
// stack) nor backed up and replaced, nor re-indented into a file many times its size. Every
// save refuses it and leaves it as it was.
TEST_F(SettingsTest, FileNestedTooDeepIsRefusedBySavesAndLeftAsItWas) {
  for (const std::size_t depth : {kMaxJsonDepth + 1, std::size_t{3000}, std::size_t{100000}}) {
    SCOPED_TRACE(depth);
    fs::remove_all(home);
    fs::create_directories(home);
    const std::string before = nested(depth);
    write(before);
    EXPECT_EQ(load_sync_settings(), SyncSettings{});
    EXPECT_EQ(load_settings().zib, ZibSettings{});
    test::StderrCapture err;
    auto saved = save_sync_settings(enabled());
    ASSERT_FALSE(saved);
    EXPECT_EQ(saved.error().io, StoreFileError::NestedTooDeep);
    EXPECT_EQ(saved.error().cause,
              "cannot write " + display_path(file) + ": it is nested deeper than 64 levels; nothing was written");
    auto zib = update_zib_settings([](ZibSettings& z) { z.pull_interval_s = 7; });
    ASSERT_FALSE(zib);
    EXPECT_EQ(zib.error().io, StoreFileError::NestedTooDeep);
    auto sync = update_sync_settings([](SyncSettings& s) { s.state = SyncState::Declined; });
    ASSERT_FALSE(sync);
    EXPECT_EQ(sync.error().io, StoreFileError::NestedTooDeep);
    EXPECT_EQ(err.text(), "") << "a refused save says nothing itself: its caller does";
    EXPECT_EQ(read(), before);
    EXPECT_EQ(home_entries(), (std::vector<std::string>{"settings.json", "settings.json.lock"}));
  }
  // As deep as the store reads: saved, and read back.
  write(nested(kMaxJsonDepth, ""));
  ASSERT_TRUE(save_sync_settings(enabled()));
  EXPECT_EQ(load_sync_settings(), enabled());
}

// What a save writes, the loader must read: a compact file of many members (as a tool writes
// it) would outgrow the size the store reads once indented, and is left as it was.
TEST_F(SettingsTest, SaveThatWouldOutgrowWhatTheStoreReadsIsRefused) {
  std::string members;
  while (members.size() < kMaxOutsideFileBytes - 64 * 1024) members += "\"n\",";
  const std::string before = "{\"sync\":{\"state\":\"enabled\"},\"list\":[" + members + "\"n\"]}";
  ASSERT_LT(before.size(), kMaxOutsideFileBytes);
  write(before);
  ASSERT_EQ(load_sync_settings(), enabled());
  auto saved = save_sync_settings(SyncSettings{});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().io, StoreFileError::WouldBeTooLarge);
  EXPECT_EQ(saved.error().cause,
            "cannot write " + display_path(file) + ": it would be larger than 1 MiB; nothing was written");
  EXPECT_EQ(read(), before);
  EXPECT_EQ(load_sync_settings(), enabled()) << "the record the file held is still read";
  EXPECT_EQ(home_entries(), std::vector<std::string>{"settings.json"});
}

TEST(SyncStateWords, EachStateHasOneExactWord) {
  const std::pair<SyncState, std::string_view> words[] = {{SyncState::Unset, "unset"},
                                                          {SyncState::Enabled, "enabled"},
                                                          {SyncState::Declined, "declined"},
                                                          {SyncState::RemindLater, "remind-later"},
                                                          {SyncState::Failing, "failing"}};
  // Both directions are checked against the same word, so what a save writes is what the reader
  // accepts.
  for (auto [state, word] : words) {
    EXPECT_EQ(sync_state_word(state), word);
    EXPECT_EQ(sync_state_from_word(word), state);
  }
  // Near misses must not be guessed at: an underscore for the hyphen, capitals and the empty word
  // all give no state.
  EXPECT_EQ(sync_state_from_word("remind_later"), std::nullopt);
  EXPECT_EQ(sync_state_from_word("UNSET"), std::nullopt);
  EXPECT_EQ(sync_state_from_word(""), std::nullopt);
}

}  // namespace
}  // namespace dwx
