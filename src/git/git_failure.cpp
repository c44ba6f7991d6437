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

bool lost_push_race(const GitRunError& error, std::string_view branch) {
  if (!error.exited()) return false;
  // " ! [rejected]        <from> -> <to> (<why>)": the ref's status line, in git's words.
  const std::string to = " -> " + std::string(branch) + " (";
  for (const auto line : split(error.stderr_text, '\n')) {
    if (!line.starts_with(" ! [")) continue;
    const auto at = line.find(to);
    if (at == std::string_view::npos) continue;
    const std::string why = trim(line.substr(at + to.size() - 1));
    // "(stale info)": origin's branch is no longer where the push's condition expected it.
    if (line.starts_with(" ! [rejected] ")) {
      return why == "(fetch first)" || why == "(non-fast-forward)" || why == "(stale info)";
    }
    // The remote read the ref, then found it moved (or made) by another push when it came to
    // update it: the same race, lost on the remote's side.
    if (!line.starts_with(" ! [remote rejected] ") || why != "(failed to update ref)") return false;
    const std::string lock = "cannot lock ref 'refs/heads/" + std::string(branch) + "': ";
    return error.stderr_text.find(lock + "is at ") != std::string::npos ||
           error.stderr_text.find(lock + "reference already exists") != std::string::npos;
  }
  return false;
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
