// The reason kept for a failed git command, and its text for a person.
#include "dwx/git_failure.h"

#include <fmt/format.h>

#include "dwx/remote.h"
#include "dwx/text.h"

namespace dwx {

bool is_remote_404(std::string_view text) {
  // Only what git and the large hosts say of a repository that is not there. A bare "404" is
  // no sign: git quotes addresses, ports, branch names and commit ids, and any of them may hold
  // one. A missing local path has a message of its own and is an ordinary failure (a disk that
  // is not mounted just now must not switch sync off for good).
  if (text.find("The requested URL returned error: 404") != std::string_view::npos) return true;
  if (text.find("Repository not found") != std::string_view::npos) return true;
  // git over HTTP: "fatal: repository '<url>' not found", the address on the same line.
  for (std::size_t at = text.find("repository '"); at != std::string_view::npos;
       at = text.find("repository '", at + 1)) {
    const auto end = text.find('\n', at);
    const auto line = text.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (line.ends_with("' not found") || line.ends_with("' not found\r")) return true;
  }
  return false;
}

bool remote_lacks_branch(const GitRunError& error) {
  return error.exited() && error.stderr_text.find("couldn't find remote ref") != std::string::npos;
}

namespace {

// What a push said of one ref it did not update: "[rejected]" or "[remote rejected]", and the
// words in the brackets after it ("fetch first", "hook declined").
struct RefRefusal {
  std::string status;
  std::string why;
};

// "(why)" as git ends a status line; the why's own brackets (gitolite's "n/a (unpacker error)")
// stay in it.
std::string bracketed(std::string_view text) {
  const std::string why = trim(text);
  if (why.size() >= 2 && why.front() == '(' && why.back() == ')') return why.substr(1, why.size() - 2);
  return why;
}

// "[status] (why)", the end of a porcelain status line.
std::optional<RefRefusal> refusal_words(std::string_view rest) {
  const auto close = rest.find("] ");
  if (!rest.starts_with("[") || close == std::string_view::npos) return std::nullopt;
  return RefRefusal{std::string(rest.substr(0, close + 1)), bracketed(rest.substr(close + 2))};
}

// The status line git gave the branch: the porcelain one ("!\t<from>:refs/heads/<branch>\t
// [rejected] (fetch first)") on standard output, or the one for people (" ! [rejected]
// <from> -> <branch> (fetch first)") on standard error.
std::optional<RefRefusal> refusal_of(const GitRunError& error, std::string_view branch) {
  if (!error.exited()) return std::nullopt;
  const std::string to = ":refs/heads/" + std::string(branch) + "\t";
  for (const auto line : split(error.stdout_text, '\n')) {
    if (!line.starts_with("!\t")) continue;
    const auto at = line.find(to);
    if (at == std::string_view::npos) continue;
    return refusal_words(line.substr(at + to.size()));
  }
  const std::string human = " -> " + std::string(branch) + " (";
  for (const auto line : split(error.stderr_text, '\n')) {
    if (!line.starts_with(" ! [")) continue;
    const auto at = line.find(human);
    if (at == std::string_view::npos) continue;
    const auto close = line.find("] ");
    if (close == std::string_view::npos || close > at) continue;
    return RefRefusal{std::string(line.substr(3, close - 2)), bracketed(line.substr(at + human.size() - 1))};
  }
  return std::nullopt;
}

}  // namespace

bool lost_push_race(const GitRunError& error, std::string_view branch) {
  const auto refused = refusal_of(error, branch);
  if (!refused) return false;
  // "stale info": origin's branch is no longer where the push's condition expected it.
  if (refused->status == "[rejected]") {
    return refused->why == "fetch first" || refused->why == "non-fast-forward" || refused->why == "stale info";
  }
  // The remote read the ref, then found it moved (or made) by another push when it came to
  // update it: the same race, lost on the remote's side.
  if (refused->status != "[remote rejected]" || refused->why != "failed to update ref") return false;
  const std::string lock = "cannot lock ref 'refs/heads/" + std::string(branch) + "': ";
  return error.stderr_text.find(lock + "is at ") != std::string::npos ||
         error.stderr_text.find(lock + "reference already exists") != std::string::npos;
}

std::optional<std::string> branch_refused(const GitRunError& error, std::string_view branch) {
  const auto refused = refusal_of(error, branch);
  if (!refused || refused->status != "[remote rejected]" || lost_push_race(error, branch)) return std::nullopt;
  // A remote that could not unpack what was sent (a full disk there) refuses every ref alike.
  if (refused->why.find("unpacker error") != std::string::npos) return std::nullopt;
  return refused->why.empty() ? std::string("no reason given") : refused->why;
}

namespace {

constexpr std::string_view kKilledBySignal = "killed by signal ";

// Only a command that talked to the remote can tell that the remote is missing: a local step's
// standard error quotes commit subjects and file names, where "404" means nothing of the remote.
std::string reason_of(const GitRunError& error, bool talked_to_remote) {
  switch (error.kind) {
    case GitRunError::Kind::SpawnFailed: return "spawn-failed";
    case GitRunError::Kind::Timeout: return "timeout";
    case GitRunError::Kind::NonZero: {
      // What a git cut off had written so far is no answer: the reason is what ended it.
      if (error.signal) return fmt::format("nonzero: {}{}", kKilledBySignal, signal_text(*error.signal));
      if (talked_to_remote && is_remote_404(error.stderr_text)) return "remote-404";
      // ssh ends its lines with CR LF; a kept reason keeps plain line feeds only.
      // git quotes addresses; whatever credential one carries is not kept in the settings.
      std::string text = redact_remote(error.stderr_text);
      std::erase(text, '\r');
      return fmt::format("nonzero: {}", trim(text));
    }
    case GitRunError::Kind::Io: return fmt::format("io: {}", io_error_text(error.io));
  }
  return "unknown";
}

}  // namespace

std::string failure_reason(const GitRunError& error) { return reason_of(error, true); }

std::string local_failure_reason(const GitRunError& error) { return reason_of(error, false); }

std::string reason_text_for_people(std::string_view stored) {
  if (stored == "timeout") return "git gave no answer in time";
  if (stored == "spawn-failed") return "git could not be started";
  if (stored == "remote-404") return "the remote repository was not found";
  if (stored.starts_with("io: ")) return fmt::format("io error: {}", stored.substr(4));
  if (stored.starts_with("nonzero:")) {
    const std::string said = trim(stored.substr(8));
    if (said.empty()) return "git failed without saying why";
    // git's own words begin with "fatal:", "error:" and the like, never so.
    if (said.starts_with(kKilledBySignal)) return "git " + said;
    return said;
  }
  return std::string(stored);
}

std::string git_failure_text(const GitRunError& error, std::optional<std::chrono::seconds> limit) {
  if (limit && error.kind == GitRunError::Kind::Timeout) return fmt::format("no answer within {} s", limit->count());
  return reason_text_for_people(failure_reason(error));
}

Failure git_failure(const GitRunError& error, std::string step) {
  const Failure::Kind kind = error.kind == GitRunError::Kind::Io ? Failure::Kind::Io : Failure::Kind::Git;
  return Failure{kind, git_failure_text(error), std::move(step), error.io};
}

}  // namespace dwx
