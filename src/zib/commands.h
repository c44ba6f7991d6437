// The zib commands over the library. Each returns the process exit code.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace dwx::zib {

inline constexpr int kOk = 0;
inline constexpr int kFailed = 1;
inline constexpr int kUsage = 2;

int cmd_worktree(const std::string& agent);
int cmd_commit(const std::string& agent, const std::string& message, const std::vector<std::string>& files);
int cmd_log(const std::string& agent, int count);
int cmd_status(bool json);
int cmd_sync_enable(const std::string& remote, int timeout_seconds);
int cmd_sync_disable();
int cmd_sync_pull(const std::string& agent, bool force);
int cmd_sync_push(const std::string& agent, bool force);
/// Fire-and-forget: always 0.
int cmd_sync_pull_async(const std::string& agent);
/// The prompt hook: reads the hook JSON from standard input, prints nothing on standard
/// output, always 0.
int cmd_hook_prompt();
int cmd_migrate();

/// "scheme://user:secret@host/…" → "scheme://***@host/…"; other addresses unchanged.
std::string redact_remote(const std::string& url);
/// True when the address carries a password ("user:secret@").
bool remote_has_password(const std::string& url);

/// Prints "zib: <text>" on standard error.
void error_line(const std::string& text);

}  // namespace dwx::zib
