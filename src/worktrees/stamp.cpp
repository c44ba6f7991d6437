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

StampContext collect_stamp_context(const std::filesystem::path& dir) {
  StampContext ctx;
  ctx.machine = machine_name();
  // Outside a repository, or in one without commits, git answers and the stamp has the lines it
  // can have: only a git that could not be run or ran out of time is worth a warning.
  bool git_unavailable = false;
  auto probe = [&](const std::vector<std::string>& args) -> std::optional<std::string> {
    auto probed = git_probe_outcome(dir, args);
    if (!probed) {
      const auto kind = probed.error().kind;
      git_unavailable = git_unavailable || kind == GitRunError::Kind::SpawnFailed || kind == GitRunError::Kind::Timeout;
      return std::nullopt;
    }
    return std::move(*probed);
  };
  ctx.project = project_name(dir, probe({"rev-parse", "--show-toplevel"}));
  ctx.head_sha = probe({"rev-parse", "HEAD"});
  ctx.branch = probe({"rev-parse", "--abbrev-ref", "HEAD"});
  if (auto subject = probe({"log", "-1", "--pretty=%s"})) {
    ctx.head_subject = truncate_subject(*subject);
  }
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
