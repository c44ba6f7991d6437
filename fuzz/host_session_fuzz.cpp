// What the host hands zib's hooks and what they keep of its sessions: the input is, at once, the
// host's hook JSON, a session file, projects.json and an origin URL. Whatever comes back names a
// file, a branch and a folder, so it must be a valid identifier (a session's, bounded), an
// absolute folder, or nothing; a session read back is written and read again the same.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "dwx/host_session.h"
#include "dwx/ids.h"
#include "dwx/paths.h"
#include "dwx/projects.h"
#include "dwx/store_files.h"
#include "fuzz_support.h"

namespace {
namespace fs = std::filesystem;
using dwx::fuzz::require;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dwx::fuzz::use_scratch_home();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dwx;
  const std::string_view bytes = fuzz::as_text(data, size);
  if (bytes.size() > kMaxOutsideFileBytes) return 0;

  const HostHookInput input = parse_host_hook_input(bytes);
  if (!input.session_id.empty()) {
    require(is_valid_id(input.session_id) && input.session_id.size() <= kMaxSessionIdBytes,
            "a session id is a bounded identifier", input.session_id);
  }
  if (input.cwd) require(input.cwd->is_absolute(), "the project folder is absolute", input.cwd->string());

  if (auto session = session_from_json("s", bytes)) {
    require(is_valid_id(session->agent), "a session's agent is an identifier", session->agent);
    require(session_from_json("s", session_json(*session)) == session, "a session reads back as it was written");
  }

  static const fs::path projects = projects_path();
  fuzz::write_file(projects, bytes);
  if (auto agent = recorded_project_agent("/work/app")) {
    require(is_valid_id(*agent) && fuzz::one_plain_name(*agent), "a recorded agent is an identifier", *agent);
  }
  if (auto id = agent_id_from_origin(bytes)) {
    require(is_valid_id(*id) && id->size() <= kMaxProjectAgentBytes && fuzz::one_plain_name(*id),
            "an origin gives a bounded identifier", *id);
  }
  return 0;
}
