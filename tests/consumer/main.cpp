// Calls a few public functions of dwx and checks what they give.
#include <dwx/agents.h>
#include <dwx/paths.h>
#include <dwx/remote.h>
#include <dwx/stamp.h>
#include <dwx/timestamps.h>
#include <dwx/tracked.h>

#include <cstdio>
#include <string>

int main() {
  int failures = 0;
  auto check = [&](bool ok, const char* what) {
    if (!ok) {
      std::fprintf(stderr, "consumer: %s\n", what);
      ++failures;
    }
  };
  check(dwx::is_valid_id("agent-1") && !dwx::is_valid_id("../x"), "is_valid_id");
  check(dwx::agent_branch("agent-1") == "a-agent-1", "agent_branch");
  check(dwx::utc_timestamp(0) == "1970-01-01T00:00:00Z", "utc_timestamp");
  const std::string log = std::string(40, 'a') + '\0' + "2026-01-01T00:00:00+00:00" + '\0' + "subject\n" + '\0';
  const auto records = dwx::parse_log_records(log);
  check(records && records->size() == 1 && records->front().message == "subject", "parse_log_records");
  check(dwx::redact_remote("https://user:secret@example.com/r.git").find("secret") == std::string::npos,
        "redact_remote");
  std::printf("dwx consumer: %s\n", failures == 0 ? "ok" : "failed");
  return failures == 0 ? 0 : 1;
}
