// The host agent's list of live agents: the input is the whole of
// <user home>/.claude/LIVE_AGENT_IDS.json. Every identifier read from it becomes a branch and a
// directory name, so what comes back must be valid, sorted, unique, few, and from the file.
#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>

#include "dwx/prompt.h"
#include "dwx/store_files.h"
#include "dwx/tracked.h"
#include "fuzz_support.h"

namespace {
namespace fs = std::filesystem;
using dwx::fuzz::require;
}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  dwx::fuzz::use_scratch_home();
  const fs::path user = dwx::fuzz::scratch_dir() / "user";
  fs::create_directories(user / ".claude");
  ::setenv("HOME", user.c_str(), 1);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dwx;
  const std::string_view bytes = fuzz::as_text(data, size);
  if (bytes.size() > kMaxOutsideFileBytes) return 0;
  static const fs::path file = *live_agents_file();
  fuzz::write_file(file, bytes);

  const std::vector<std::string> ids = read_live_agents();
  // No count bounds the list, only the file: each identifier takes at least four of its bytes.
  require(ids.size() <= bytes.size() / 4, "no more live agents than the file has room for");
  require(std::adjacent_find(ids.begin(), ids.end(), std::greater_equal<>()) == ids.end(),
          "live agents come sorted, each once");
  for (const auto& id : ids) {
    require(is_valid_id(id) && fuzz::one_plain_name(id), "live agents are valid identifiers only", id);
    // Escapes could spell an identifier in other bytes; without any, it stands in the file as is.
    if (bytes.find('\\') == std::string_view::npos) {
      require(bytes.find('"' + id + '"') != std::string_view::npos, "every live agent is a string of the file", id);
    }
  }
  return 0;
}
