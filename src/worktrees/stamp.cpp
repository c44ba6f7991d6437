// Commit stamping: which machine, project, branch and head a payload commit came from.
#include "dwx/stamp.h"

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <vector>

#include "dwx/git.h"
#include "dwx/paths.h"
#include "dwx/platform/env.h"
#include "dwx/text.h"

namespace dwx {
namespace {
std::atomic<bool> stamp_warned{false};
}  // namespace

std::string machine_name() {
  if (auto name = platform::get_env("COMPUTERNAME"); name && !name->empty()) return *name;
  // The system call, not a `hostname` child: no process start on every commit.
  if (auto host = platform::system_host_name()) {
    std::string text = trim(*host);
    if (!text.empty()) return text;
  }
  return "unknown";
}

std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r') && line.size() < text.size()) line.remove_suffix(1);
  return trim_end(line);
}

std::string truncate_subject(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (line.ends_with('\r') && line.size() < text.size()) line.remove_suffix(1);
  std::string subject = trim(line);
  if (count_chars(subject) <= 72) return subject;
  return fmt::format("{}…", take_chars(subject, 72));
}

namespace {

// The project a folder is: the name of its repository's top folder, else its own name.
std::string project_name(const std::filesystem::path& dir, const std::optional<std::string>& top) {
  std::optional<std::string> candidate;
  if (top) {
    candidate = path_unicode(path_from_text(*top).filename());
    if (candidate && candidate->empty()) candidate.reset();
  }
  if (!candidate) {
    // "app/" names app; "." and ".." name no directory of their own.
    auto name = dir.filename();
    if (name.empty() && dir.has_relative_path()) name = dir.parent_path().filename();
    if (name != "." && name != "..") candidate = path_unicode(name);
    if (candidate && candidate->empty()) candidate.reset();
  }
  return candidate.value_or("unknown");
}

}  // namespace

StampContext collect_project_context(const std::filesystem::path& dir) {
  StampContext ctx;
  ctx.machine = machine_name();
  // One git for both lines; a repository without commits has no branch to name, and then the
  // top folder is asked alone.
  std::optional<std::string> top;
  if (auto both = git_probe(dir, {"rev-parse", "--show-toplevel", "--abbrev-ref", "HEAD"})) {
    const auto lines = split(*both, '\n');
    if (lines.size() == 2) {
      top = std::string(lines[0]);
      ctx.branch = std::string(lines[1]);
    }
  }
  if (!top) top = git_probe(dir, {"rev-parse", "--show-toplevel"});
  ctx.project = project_name(dir, top);
  return ctx;
}

namespace {

// The head and the branch from the last two lines of a rev-parse that asked for them last; what
// comes before (the top folder, which may itself hold line feeds) is `rest`.
bool split_head_lines(std::string_view text, StampContext& ctx, std::string* rest) {
  const auto branch_at = text.rfind('\n');
  if (branch_at == std::string_view::npos || branch_at == 0) return false;
  const auto head_at = text.rfind('\n', branch_at - 1);
  if ((head_at == std::string_view::npos) != (rest == nullptr)) return false;
  const std::size_t head_from = head_at == std::string_view::npos ? 0 : head_at + 1;
  ctx.head_sha = trim(text.substr(head_from, branch_at - head_from));
  ctx.branch = trim(text.substr(branch_at + 1));
  if (rest) *rest = trim(text.substr(0, head_at));
  return true;
}

// A folder at or below a git directory (a bare repository, a worktree's .git): git names a head
// and a branch there, but no top folder. Found by files alone, so that a folder outside any
// repository, where both rev-parse calls fail, costs no third git.
bool inside_git_dir(const std::filesystem::path& dir) {
  if (auto named = platform::get_env("GIT_DIR"); named && !named->empty()) return true;
  std::error_code ec;
  auto at = std::filesystem::absolute(dir, ec).lexically_normal();
  if (ec) return true;
  for (;;) {
    if (std::filesystem::is_regular_file(at / "HEAD", ec) && std::filesystem::is_directory(at / "objects", ec) &&
        std::filesystem::is_directory(at / "refs", ec)) {
      return true;
    }
    if (!at.has_relative_path()) return false;
    at = at.parent_path();
  }
}

}  // namespace

StampContext collect_stamp_context(const std::filesystem::path& dir) {
  StampContext ctx;
  ctx.machine = machine_name();
  // Outside a repository, or in one without commits, git answers and the stamp has the lines it
  // can have: only a git that could not be run or ran out of time is worth a warning.
  bool git_unavailable = false;
  auto probe_outcome = [&](const std::vector<std::string>& args) {
    auto probed = git_probe_outcome(dir, args);
    if (!probed) {
      const auto kind = probed.error().kind;
      git_unavailable = git_unavailable || kind == GitRunError::Kind::SpawnFailed || kind == GitRunError::Kind::Timeout;
    }
    return probed;
  };
  auto probe = [&](const std::vector<std::string>& args) -> std::optional<std::string> {
    auto probed = probe_outcome(args);
    if (!probed) return std::nullopt;
    return std::move(*probed);
  };
  auto subject = [&] {
    if (auto said = probe({"log", "-1", "--pretty=%s"})) ctx.head_subject = truncate_subject(*said);
  };
  // Two gits where the folder is in a repository with commits: every line but the subject from
  // one rev-parse, which fails as a whole when one of them has no answer (no commit yet, no
  // repository). A git that a signal ended has failed too: its output is no answer.
  std::optional<std::string> top;
  auto all = probe_outcome({"rev-parse", "--show-toplevel", "HEAD", "--abbrev-ref", "HEAD"});
  std::string top_text;
  if (all && split_head_lines(*all, ctx, &top_text)) {
    top = std::move(top_text);
    subject();
  } else if (!all && all.error().kind != GitRunError::Kind::Io) {
    top = probe({"rev-parse", "--show-toplevel"});
    if (!top && inside_git_dir(dir)) {
      if (auto both = probe({"rev-parse", "HEAD", "--abbrev-ref", "HEAD"});
          both && split_head_lines(*both, ctx, nullptr)) {
        subject();
      }
    }
  } else {
    // A line that is no UTF-8 (a top folder's name, a branch's) spoils only itself when each is
    // asked alone.
    top = probe({"rev-parse", "--show-toplevel"});
    ctx.head_sha = probe({"rev-parse", "HEAD"});
    ctx.branch = probe({"rev-parse", "--abbrev-ref", "HEAD"});
    subject();
  }
  ctx.project = project_name(dir, top);
  if (git_unavailable && !stamp_warned.exchange(true, std::memory_order_relaxed)) {
    std::fputs(
        fmt::format("WARNING: git unavailable / timed out (>{}s); stamping machine+project only\n", kProbeLimit.count())
            .c_str(),
        stderr);
  }
  return ctx;
}

StampContext current_stamp_context() {
  std::error_code ec;
  auto cwd = std::filesystem::current_path(ec);
  return collect_stamp_context(ec ? std::filesystem::path(".") : cwd);
}

std::string render_stamp(const StampContext& ctx, bool omit_project) {
  std::string out = "Machine: " + first_line(ctx.machine);
  if (!omit_project) out += "\nProject: " + first_line(ctx.project);
  if (ctx.branch) out += "\nBranch: " + first_line(*ctx.branch);
  if (ctx.head_sha) out += "\nHead-SHA: " + first_line(*ctx.head_sha);
  if (ctx.head_subject) out += "\nHead-Subject: " + first_line(*ctx.head_subject);
  return out;
}

}  // namespace dwx
