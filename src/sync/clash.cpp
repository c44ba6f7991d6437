// The record of a pull that could not move an agent's worktree.
#include "dwx/clash.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "outside_json.h"
#include "dwx/paths.h"
#include "dwx/platform/files.h"
#include "dwx/store_files.h"
#include "dwx/text.h"

namespace dwx {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

fs::path clash_path(const std::string& branch) { return tracked_root_path() / "clashes" / (branch + ".json"); }

void write_clash(const std::string& branch, const PullClash& clash) {
  json doc = json::object();
  doc["head"] = clash.head;
  doc["origin"] = clash.origin;
  doc["paths"] = clash.paths;
  doc["since"] = clash.since;
  doc["logged"] = clash.logged;
  auto render = [&] { return doc.dump(-1, ' ', false, json::error_handler_t::replace) + "\n"; };
  std::string text = render();
  // Never a record its reader refuses (that would let the branch be pushed, refused and counted):
  // with more files in the way than fit, the first ones are kept, and the rest show once those
  // are committed.
  while (text.size() > kMaxOutsideFileBytes && !doc["paths"].empty()) {
    json& paths = doc["paths"];
    paths.erase(paths.begin() + static_cast<std::ptrdiff_t>(paths.size() / 2), paths.end());
    text = render();
  }
  std::error_code ec;
  fs::create_directories(clash_path(branch).parent_path(), ec);
  // A lost record only means the next pull finds the clash again.
  (void)write_atomic(clash_path(branch), text, TempName::Unique);
}

}  // namespace

std::optional<PullClash> read_pull_clash(const std::string& branch) {
  const auto bytes = platform::read_regular_file(clash_path(branch), kMaxOutsideFileBytes);
  if (!bytes) return std::nullopt;
  const json doc = parse_outside_json_or_discarded(*bytes);
  if (!doc.is_object()) return std::nullopt;
  PullClash clash;
  auto text = [&](const char* key, std::string& out) {
    if (auto it = doc.find(key); it != doc.end() && it->is_string()) out = it->get<std::string>();
  };
  text("head", clash.head);
  text("origin", clash.origin);
  text("since", clash.since);
  if (auto it = doc.find("logged"); it != doc.end() && it->is_boolean()) clash.logged = it->get<bool>();
  if (auto it = doc.find("paths"); it != doc.end() && it->is_array()) {
    for (const auto& p : *it) {
      if (p.is_string()) clash.paths.push_back(p.get<std::string>());
    }
  }
  if (clash.head.empty() || clash.origin.empty()) return std::nullopt;
  return clash;
}

bool note_pull_clash(const std::string& branch, const PullClash& clash) {
  const auto before = read_pull_clash(branch);
  const bool same_heads = before && before->head == clash.head && before->origin == clash.origin;
  PullClash record = clash;
  if (same_heads) {
    record.since = before->since;
    record.logged = before->logged;
    if (record == *before) return false;
  }
  write_clash(branch, record);
  return !same_heads;
}

std::optional<PullClash> claim_pull_clash_log(const std::string& branch) {
  auto record = read_pull_clash(branch);
  if (!record || record->logged) return std::nullopt;
  record->logged = true;
  write_clash(branch, *record);
  return record;
}

void clear_pull_clash(const std::string& branch) {
  std::error_code ec;
  fs::remove(clash_path(branch), ec);
}

void clear_all_pull_clashes() {
  std::error_code ec;
  const fs::path dir = tracked_root_path() / "clashes";
  for (auto it = fs::directory_iterator(dir, ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() == ".json") {
      std::error_code ignored;
      fs::remove(it->path(), ignored);
    }
  }
}

std::string pull_clash_text(const std::string& id, const PullClash& clash) {
  std::string files;
  // Quoted as git quotes them where a name holds a line break or another control character: the
  // text stays one line.
  for (const auto& p : clash.paths) files += (files.empty() ? "" : ", ") + git_line_name(p);
  return fmt::format(
      "agent {} stays behind origin: origin changed {}, which hold uncommitted work here; once they are committed, "
      "the next pull merges them with this side winning",
      id, files);
}

}  // namespace dwx
