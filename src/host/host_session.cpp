// The host's hook input and zib's live list of the host's sessions, both read as outside input:
// a damaged file gives fewer sessions, never a failure of the hook that reads it.
#include "dwx/host_session.h"

#include <algorithm>
#include <chrono>
#include <nlohmann/json.hpp>
#include <system_error>

#include "outside_json.h"
#include "dwx/ids.h"
#include "dwx/live_agents.h"
#include "dwx/paths.h"
#include "dwx/platform/files.h"
#include "dwx/platform/process.h"
#include "dwx/store_files.h"
#include "dwx/timestamps.h"

namespace dwx {
namespace fs = std::filesystem;
using json = nlohmann::ordered_json;

namespace {

constexpr std::string_view kSessionSuffix = ".json";
// A session file is a few hundred bytes; anything much larger is no file of ours.
constexpr std::size_t kMaxSessionFileBytes = 16 << 10;

// A missing member and one of another type both come back as an empty string, so callers test for
// emptiness alone and a wrong type never throws.
std::string text_member(const json& doc, const char* key) {
  auto it = doc.find(key);
  return it != doc.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The id becomes part of a file name. session_path joins it unchecked, so its callers run this
// check first.
bool valid_session_id(std::string_view id) { return id.size() <= kMaxSessionIdBytes && is_valid_id(id); }

fs::path session_path(std::string_view id) { return sessions_dir() / (std::string(id) + std::string(kSessionSuffix)); }

// True with `out` untouched means the member is absent or null. False means it is there but
// unusable: negative, fractional, text, or too large for Number.
template <typename Number>
bool read_number(const json& doc, const char* key, std::optional<Number>& out) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return true;
  if (!it->is_number_unsigned()) return false;
  const auto value = it->get<std::uint64_t>();
  // Without this test the cast would wrap: for a 32-bit Number, 4294967296 would turn into 0 and
  // name another process.
  if (value > std::numeric_limits<Number>::max()) return false;
  out = static_cast<Number>(value);
  return true;
}

}  // namespace

HostHookInput parse_host_hook_input(std::string_view text) {
  HostHookInput input;
  if (text.size() > kMaxOutsideFileBytes) return input;
  const json doc = parse_outside_json_or_discarded(text);
  if (!doc.is_object()) return input;
  // Each member is judged by itself: a bad session id stays unset while the rest of the input is
  // still used.
  if (auto id = text_member(doc, "session_id"); valid_session_id(id)) input.session_id = id;
  if (auto cwd = text_member(doc, "cwd"); !cwd.empty() && platform::is_valid_utf8(cwd)) {
    fs::path path = path_from_text(cwd);
    // A relative folder is dropped, since it would otherwise resolve against this process's own
    // folder. Normalizing works on the text alone: /a/b/../c becomes /a/c without a look at the
    // disk.
    if (path.is_absolute()) input.cwd = path.lexically_normal();
  }
  input.hook_event_name = text_member(doc, "hook_event_name");
  input.source = text_member(doc, "source");
  input.reason = text_member(doc, "reason");
  return input;
}

// The id is not written, because the file's name carries it and session_from_json gets it from its
// caller. Absent optionals are written as null, which the reader takes as absent again.
std::string session_json(const HostSession& s) {
  json doc = json::object();
  doc["agent"] = s.agent;
  doc["host_pid"] = s.host_pid ? json(*s.host_pid) : json(nullptr);
  doc["host_started"] = s.host_started ? json(*s.host_started) : json(nullptr);
  doc["since"] = s.since;
  doc["last_seen"] = s.last_seen;
  doc["warned_failure_ts"] = s.warned_failure_ts ? json(*s.warned_failure_ts) : json(nullptr);
  return doc.dump() + "\n";
}

std::optional<HostSession> session_from_json(std::string_view id, std::string_view text) {
  if (!valid_session_id(id) || text.size() > kMaxSessionFileBytes) return std::nullopt;
  const json doc = parse_outside_json_or_discarded(text);
  if (!doc.is_object()) return std::nullopt;
  HostSession s;
  s.id = std::string(id);
  s.agent = text_member(doc, "agent");
  s.since = text_member(doc, "since");
  s.last_seen = text_member(doc, "last_seen");
  // The agent becomes a branch and folder name; the times are compared as text.
  if (!is_valid_id(s.agent) || s.since.empty() || s.last_seen.empty()) return std::nullopt;
  // A damaged number refuses the whole session. Dropping only the number would let session_alive
  // decide by a weaker rule, such as last_seen in place of the process.
  if (!read_number(doc, "host_pid", s.host_pid) || !read_number(doc, "host_started", s.host_started)) {
    return std::nullopt;
  }
  if (auto warned = text_member(doc, "warned_failure_ts"); !warned.empty()) s.warned_failure_ts = warned;
  return s;
}

bool save_session(const HostSession& session) {
  // session_from_json refuses the same ids and agents, so a file saved with one could never be
  // read back.
  if (!valid_session_id(session.id) || !is_valid_id(session.agent)) return false;
  std::error_code ec;
  // The error is not looked at here; the result of the write below is what the caller gets.
  fs::create_directories(sessions_dir(), ec);
  // A session file a crash loses only makes the session look new at its next hook: no flush on
  // the prompt's path.
  return write_atomic(session_path(session.id), session_json(session), TempName::Unique, FileAccess::Default, Flush::No)
      .has_value();
}

std::optional<HostSession> read_session(std::string_view id) {
  if (!valid_session_id(id)) return std::nullopt;
  auto text = platform::read_regular_file(session_path(id), kMaxSessionFileBytes);
  if (!text) return std::nullopt;
  return session_from_json(id, *text);
}

void end_session(std::string_view id) {
  if (!valid_session_id(id)) return;
  std::error_code ignored;
  // Removing a file that is already gone is no error, so ending a session twice does no harm.
  fs::remove(session_path(id), ignored);
}

namespace {
// These notes share the folder with the session files; the different suffix makes
// recorded_sessions pass over them. They are keyed by agent, so all sessions of one agent share a
// note.
constexpr std::string_view kToldSuffix = ".told";
fs::path told_path(std::string_view agent) { return sessions_dir() / (std::string(agent) + std::string(kToldSuffix)); }
}  // namespace

std::optional<std::string> told_failure(std::string_view agent) {
  if (!is_valid_id(agent)) return std::nullopt;
  auto text = platform::read_regular_file(told_path(agent), kMaxSessionFileBytes);
  if (!text || text->empty()) return std::nullopt;
  return *text;
}

void note_told_failure(std::string_view agent, std::string_view when) {
  if (!is_valid_id(agent)) return;
  std::error_code ec;
  fs::create_directories(sessions_dir(), ec);
  (void)write_atomic(told_path(agent), when, TempName::Unique, FileAccess::Default, Flush::No);
}

bool session_alive(const HostSession& session, std::string_view now) {
  if (session.host_pid) {
    if (!platform::process_exists(*session.host_pid)) return false;
    // A start time that cannot be read now (another user's process, a system that does not
    // tell) leaves the process's presence to decide.
    if (!session.host_started) return true;
    const auto started = platform::process_start_time(*session.host_pid);
    // The system may give a dead host's pid to a new process. If the record says pid 4242 started
    // at 100 and the process there now started at 900, the session is over.
    return !started || *started == *session.host_started;
  }
  // Reached only without a recorded pid. The comparison is on text, so it relies on both times
  // having the same sortable format; a session exactly at the limit already counts as gone.
  return now < add_seconds(session.last_seen, kUnseenSessionSeconds);
}

std::vector<HostSession> recorded_sessions() {
  std::vector<std::string> ids;
  std::error_code ec;
  // A folder that is missing or cannot be read sets `ec` and ends the loop, leaving the names
  // gathered so far.
  for (auto it = fs::directory_iterator(sessions_dir(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    const auto name = path_unicode(it->path().filename());
    if (!name || !name->ends_with(kSessionSuffix)) continue;
    ids.push_back(name->substr(0, name->size() - kSessionSuffix.size()));
  }
  // Directory order is unspecified, so sorting before the cut keeps the same ids from one call to
  // the next. The cap counts file names, including those that read_session then turns down.
  std::sort(ids.begin(), ids.end());
  if (ids.size() > kMaxSessions) ids.resize(kMaxSessions);
  std::vector<HostSession> sessions;
  for (const auto& id : ids) {
    if (auto s = read_session(id)) sessions.push_back(std::move(*s));
  }
  return sessions;
}

namespace {

// A session's start that was killed while it waited for its pull leaves its mark behind; nothing
// waits on a mark this old.
void prune_stale_marks() {
  constexpr auto kStale = std::chrono::hours(1);
  std::error_code ec;
  const auto now = fs::file_time_type::clock::now();
  for (auto it = fs::directory_iterator(sessions_dir(), ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".wait") continue;
    std::error_code time_ec;
    const auto written = fs::last_write_time(it->path(), time_ec);
    // When the time cannot be read, last_write_time returns the earliest possible time, which
    // would look stale; testing time_ec first keeps such a mark.
    if (!time_ec && now - written > kStale) fs::remove(it->path(), time_ec);
  }
}

}  // namespace

std::vector<std::string> live_session_agents(bool prune) {
  // Taken once, so that every session is measured against the same moment.
  const std::string now = now_text();
  if (prune) prune_stale_marks();
  std::vector<std::string> agents;
  for (const auto& s : recorded_sessions()) {
    if (session_alive(s, now)) {
      agents.push_back(s.agent);
    } else if (prune) {
      // Safe inside the loop, which walks a list already read into memory and not the folder
      // itself.
      end_session(s.id);
    }
  }
  std::sort(agents.begin(), agents.end());
  // unique drops only neighbouring duplicates, hence the sort: sessions of b, a and b give a, b.
  agents.erase(std::unique(agents.begin(), agents.end()), agents.end());
  return agents;
}

// An agent may be in both the live list and a session, so the joined list is sorted and made
// unique again. With prune_sessions set, asking also deletes the files of dead sessions and old
// marks.
std::vector<std::string> live_agent_ids(bool prune_sessions) {
  std::vector<std::string> ids = read_live_agents();
  const auto from_sessions = live_session_agents(prune_sessions);
  ids.insert(ids.end(), from_sessions.begin(), from_sessions.end());
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

}  // namespace dwx
