// zib-cli merge-info (hidden): git's merge driver for an agent's info.json, run by a pull's
// replay when both sides changed the file: the union of both records, written over origin's
// side's file.
#include <memory>
#include <string>

#include "cli.h"
#include <dwx/paths.h>
#include <dwx/platform/files.h>
#include <dwx/store_files.h>
#include <dwx/agent_info.h>
#include "output.h"

namespace dwx::zib {

namespace {

struct MergeInfoArgs {
  std::string base, ours, theirs;
};

// A side's text; one that cannot be read (or is larger than the store reads) is no record.
std::string side(const std::string& file) {
  auto text = platform::read_regular_file(path_from_text(file), kMaxOutsideFileBytes);
  return text ? std::move(*text) : std::string();
}

// Exits 1 when neither side is a record, or the merge cannot be written: git then counts the
// file as a conflict, and the replay takes this side's file as it does for any other.
int merge_info(const MergeInfoArgs& args) {
  const auto merged = merge_agent_info_text(side(args.ours), side(args.theirs));
  if (!merged) return kFailed;
  return write_atomic(path_from_text(args.ours), *merged, TempName::Unique) ? kOk : kFailed;
}

}  // namespace

void add_merge_info_command(Cmd& root, int& code) {
  auto args = std::make_shared<MergeInfoArgs>();
  Cmd hidden = root.command("merge-info", "").hidden();
  hidden.option("base", args->base, "").required();
  hidden.option("ours", args->ours, "").required();
  hidden.option("theirs", args->theirs, "").required();
  hidden.runs([args, &code] { code = merge_info(*args); });
}

}  // namespace dwx::zib
