// The settings file as anyone may leave it: the input is the whole of <home>/settings.json.
// Both records are read, saved and read again, and each promise of settings.h is checked on
// the way: the loaders agree with the reader, what the reader accepts survives a save, a save
// keeps every other member in its place, a file that cannot be read is kept as ".bak", and one
// nested deeper than the store reads is refused by the loaders and left untouched by a save.
#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dwx/paths.h"
#include "dwx/settings.h"
#include "dwx/store_files.h"
#include "dwx/tracked.h"
#include "fuzz_support.h"

namespace {
namespace fs = std::filesystem;
using dwx::fuzz::require;
using json = nlohmann::ordered_json;

// The file as JSON, read without the store's stricter rules (those decide between the
// backup and the rewrite; what the file holds once the store wrote it reads the same either way).
std::optional<json> json_object_of(std::string_view bytes) {
  json doc = json::parse(bytes.begin(), bytes.end(), nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded() || !doc.is_object()) return std::nullopt;
  return doc;
}

std::vector<std::string> member_names(const json& root) {
  std::vector<std::string> names;
  for (const auto& [key, value] : root.items()) names.push_back(key);
  return names;
}

// Every member of `before` but `changed` is in `after` unchanged, in the same order, and
// `changed` is where it was or, when new, last.
void require_members_kept(const json& before, const json& after, const std::string& changed, std::string_view promise) {
  std::vector<std::string> expected = member_names(before);
  if (!before.contains(changed)) expected.push_back(changed);
  require(member_names(after) == expected, promise, "member order changed");
  for (const auto& [key, value] : before.items()) {
    if (key != changed) require(after.at(key) == value, promise, key);
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dwx::fuzz::use_scratch_home();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dwx;
  const std::string_view bytes = fuzz::as_text(data, size);
  // Past the limit every loader gives the defaults: nothing to learn from such a file.
  if (bytes.size() > kMaxOutsideFileBytes) return 0;
  static const fs::path file = settings_path();
  static const fs::path backup = fs::path(file).concat(".bak");
  fs::remove(backup);
  fuzz::write_file(file, bytes);

  // Nested deeper than the store reads: nothing is built from it, and nothing replaces it.
  if (json_nesting_depth(bytes) > kMaxJsonDepth) {
    require(!parse_sync_settings(bytes).has_value(), "a file nested too deep gives no record");
    require(load_sync_settings() == SyncSettings{} && load_settings().zib == ZibSettings{},
            "a file nested too deep gives the defaults");
    const auto read = read_sync_settings();
    require(!read.has_value() && read.error().kind == Failure::Kind::Refused &&
                read.error().step == "read the settings file",
            "a file nested too deep is said to be unreadable");
    fuzz::QuietStderr quiet;
    const auto saved = save_sync_settings(SyncSettings{});
    require(!saved.has_value() && saved.error().io == StoreFileError::NestedTooDeep,
            "a save refuses a file nested too deep");
    require(fuzz::read_file(file) == bytes && !fs::exists(backup), "a refused save leaves the file as it was");
    return 0;
  }

  // Reading: the loaders see the file as the reader sees its bytes.
  const std::optional<SyncSettings> parsed = parse_sync_settings(bytes);
  const SyncSettings loaded = load_sync_settings();
  require(loaded == parsed.value_or(SyncSettings{}),
          "load_sync_settings gives the record parse_sync_settings reads, the defaults when it reads none");
  const auto read = read_sync_settings();
  require(read.value_or(SyncSettings{}) == loaded, "read_sync_settings gives the record load_sync_settings gives");
  require(read.has_value() || read.error().cause.find(" cannot be read: it ") != std::string::npos,
          "a settings fault says what is wrong");
  require(!parsed || read.has_value(), "a file the reader takes a record from is no fault");
  const ZibSettings zib = load_zib_settings();
  const Settings both = load_settings();
  require(both.sync == loaded && both.zib == zib, "load_settings gives both records as their own loaders do");
  require(zib.pull_interval_s <= kMaxPullInterval, "a pull interval above the longest reads as the default");
  for (const auto& [id, when] : zib.last_pulled) {
    require(is_valid_id(id) && fuzz::one_plain_name(id), "last_pulled keeps valid identifiers only", id);
  }

  // A save of the sync record: what the reader accepted comes back, the rest of the file stays.
  const SyncSettings record = parsed.value_or(SyncSettings{});
  {
    fuzz::QuietStderr quiet;
    const auto saved = save_sync_settings(record);
    // Indentation may make a compact file larger than the loader reads: then nothing is written.
    if (!saved && saved.error().io == StoreFileError::WouldBeTooLarge) {
      require(fuzz::read_file(file) == bytes && !fs::exists(backup),
              "a save that would outgrow the reader writes nothing");
      return 0;
    }
    require(saved.has_value(), "a regular settings file within the size and nesting limits can be saved",
            saved ? "" : saved.error().message());
    require(fuzz::read_file(file).size() <= kMaxOutsideFileBytes, "a saved settings file is one the loader reads");
  }
  require(load_sync_settings() == record, "whatever the settings reader accepts, save then load gives it back");
  const std::optional<json> before = json_object_of(bytes);
  const std::optional<json> saved = json_object_of(fuzz::read_file(file));
  require(saved.has_value(), "a saved settings file is a JSON object");
  if (fs::exists(backup)) {
    require(fuzz::read_file(backup) == bytes, "settings.json.bak holds the file as it was");
    require(member_names(*saved) == std::vector<std::string>{"sync"}, "a file kept aside is replaced by the record");
  } else {
    require(before.has_value(), "a settings file that is not a JSON object is first copied to settings.json.bak");
    require_members_kept(*before, *saved, "sync", "a save keeps every other member in order");
  }
  require(load_zib_settings() == zib, "saving the sync record leaves zib's member as it was");

  // A change of zib's member: it comes back, and the sync record and the other members stay.
  ZibSettings changed = zib;
  changed.pull_interval_s =
      changed.pull_interval_s == kDefaultPullInterval ? kDefaultPullInterval + 1 : kDefaultPullInterval;
  {
    fuzz::QuietStderr quiet;
    const auto updated = update_zib_settings([&](ZibSettings& z) { z = changed; });
    require(updated.has_value() && *updated == changed, "update_zib_settings gives the record it saved");
  }
  require(load_zib_settings() == changed, "a changed zib record reads back as saved");
  require(load_sync_settings() == record, "changing zib's member leaves the sync record as it was");
  const std::optional<json> updated = json_object_of(fuzz::read_file(file));
  require(updated.has_value(), "a saved settings file is a JSON object");
  require_members_kept(*saved, *updated, "zib", "a change of zib's member keeps every other member");
  if (saved->contains("zib") && saved->at("zib").is_object()) {
    for (const auto& [key, value] : saved->at("zib").items()) {
      if (key == "round_wanted") {
        // Where earlier versions kept the mark that is a file now: a write drops it.
        require(!updated->at("zib").contains(key), "a change of zib's member drops the old round mark");
      } else if (key != "background_fetch" && key != "pull_interval_s" && key != "last_pulled") {
        require(updated->at("zib").contains(key) && updated->at("zib").at(key) == value,
                "a change of zib's member keeps the member's own other members", key);
      }
    }
  }

  // A change that leaves the record as it was writes nothing.
  const std::string text = fuzz::read_file(file);
  const auto same = update_zib_settings([](ZibSettings&) {});
  require(same.has_value() && *same == changed, "an empty change gives the record as it is");
  require(fuzz::read_file(file) == text, "a change that leaves zib's record as it was writes nothing");
  return 0;
}
