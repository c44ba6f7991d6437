// Fixtures shared by the sync test programs: the home-variable guard and small git tools.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "dwx/platform/process.h"

namespace dwx::test {

/// Points DWX_HOME at a value for the guard's scope, then puts the previous value back
/// (removing the variable when it was unset or not Unicode). A failure fails the test.
class HomeEnvGuard {
 public:
  explicit HomeEnvGuard(const std::filesystem::path& value);
  HomeEnvGuard(const HomeEnvGuard&) = delete;
  HomeEnvGuard& operator=(const HomeEnvGuard&) = delete;
  ~HomeEnvGuard();

 private:
  std::optional<std::string> previous_;
};

/// True when "git --version" starts and exits 0 (stdout and stderr discarded, no time limit).
bool git_available();

/// Runs git with "-C", `dir` and `args`: empty standard input, output captured, no time limit.
/// Throws (failing the test) with "git spawn failed: …" when git cannot be started.
platform::Captured git_in_dir(const std::filesystem::path& dir, const std::vector<std::string>& args);

/// Like `git_in_dir`, but fails the test with git's output when git exits non-zero, and
/// returns standard output trimmed.
std::string git_ok(const std::filesystem::path& dir, const std::vector<std::string>& args);

/// Writes a file (creating parent directories), failing the test on error.
void write_file(const std::filesystem::path& path, std::string_view contents);
/// Reads a whole file, failing the test on error.
std::string read_file(const std::filesystem::path& path);
/// Every entry below `root`, relative with '/' separators, sorted: what a call created.
std::vector<std::string> tree(const std::filesystem::path& root);

/// A user's global git configuration that the store must not depend on, written under `dir`:
/// every commit signed with a key program that does not exist, and the named `hooks`, which
/// refuse everything and append their path to `mark`. Returns the file, for GIT_CONFIG_GLOBAL.
std::filesystem::path write_hostile_git_config(const std::filesystem::path& dir, const std::vector<std::string>& hooks,
                                               const std::filesystem::path& mark);

/// Sets an environment variable for a scope and restores it after (unset when it was unset).
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value);
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> previous_;
};

/// Captures everything written to the process's standard error (file descriptor 2) between
/// construction and `text()`.
class StderrCapture {
 public:
  StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  ~StderrCapture();
  /// Stops capturing (once) and returns what was written.
  std::string text();

 private:
  int saved_ = -1;
  std::filesystem::path file_;
  std::optional<std::string> text_;
};

}  // namespace dwx::test
