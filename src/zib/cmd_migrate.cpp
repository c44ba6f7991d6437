// zib migrate: an old flat-layout store moved into agent worktrees now.
#include <fmt/format.h>

#include <cstdio>

#include "cli.h"
#include <dwx/migrate.h>
#include <dwx/paths.h>
#include <dwx/platform/env.h>
#include "output.h"

namespace dwx::zib {

namespace {

// One line redrawn in place on a terminal; the last call ends it.
void show_progress(std::size_t done, std::size_t total, std::string_view id) {
  const std::string line = id.empty() ? fmt::format("\r\x1b[Kmigrating: {}/{} agents\n", done, total)
                                      : fmt::format("\r\x1b[Kmigrating: {}/{} agents ({})", done, total, id);
  std::fputs(line.c_str(), stderr);
  std::fflush(stderr);
}

int migrate() {
  const bool existed = path_present(seed_repo_path() / "HEAD");
  MigrationProgress progress;
  if (platform::is_terminal(platform::StdStream::Err)) progress = show_progress;
  auto r = migrate_legacy_layout_report(existed, progress);
  if (!r) {
    error_line(store_failure_text(r.error()));
    return kFailed;
  }
  if (r->failed > 0) {
    error_line(
        fmt::format("migrated {} agent(s); {} could not be migrated (see the warnings above)", r->migrated, r->failed));
    return kFailed;
  }
  out_line(r->migrated == 0 ? std::string("nothing to migrate") : fmt::format("migrated {} agent(s)", r->migrated));
  return kOk;
}

}  // namespace

void add_migrate_command(Cmd& root, int& code) {
  Cmd cmd =
      root.command("migrate", "Move a store of the old flat layout into agent worktrees now (progress on a terminal)");
  cmd.runs([&code] { code = migrate(); });
}

}  // namespace dwx::zib
