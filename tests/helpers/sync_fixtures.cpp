// Fixtures shared by the sync test programs.
#include "helpers/sync_fixtures.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>
#if defined(_WIN32)
#include <io.h>
#include <process.h>
#include <sys/stat.h>

#include <atomic>
#endif

#include <algorithm>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "dwx/platform/env.h"
#include "dwx/platform/files.h"
#include "dwx/text.h"

namespace dwx::test {
namespace fs = std::filesystem;

// Changes process-wide state for a test and puts it back, runs git as a child process, and builds
// and reads files on disk. The two environment guards record the old value when constructed and
// write it back when destroyed, so guards on the same variable must end in reverse order of
// creation. `git_ok` adds exit-status checking to `git_in_dir`, and `StderrCapture` sends
// descriptor 2 to a temporary file until its text is first asked for. Setup errors are thrown as
// `std::runtime_error`, while a failed environment restore is recorded as a test failure.
HomeEnvGuard::HomeEnvGuard(const fs::path& value) {
  if (auto v = platform::get_env("DWX_HOME")) previous_ = *v;
  if (auto set = platform::set_env("DWX_HOME", platform::path_text(value)); !set) {
    throw std::runtime_error("cannot set DWX_HOME to " + platform::path_text(value) + ": " + set.error().message());
  }
}

HomeEnvGuard::~HomeEnvGuard() {
  auto restored = previous_ ? platform::set_env("DWX_HOME", *previous_) : platform::unset_env("DWX_HOME");
  // A destructor is noexcept by default, so throwing here would end the whole test program;
  // ADD_FAILURE marks the test failed and lets it go on.
  if (!restored) ADD_FAILURE() << "cannot restore DWX_HOME: " << restored.error().message();
}

bool git_available() {
  platform::Command cmd;
  cmd.program = "git";
  cmd.args = {"--version"};
  cmd.stdin_mode = platform::StreamMode::Inherit;
  cmd.stdout_mode = platform::StreamMode::Null;
  cmd.stderr_mode = platform::StreamMode::Null;
  auto ran = platform::run(cmd, std::nullopt);
  return ran && ran->status.success();
}

platform::Captured git_in_dir(const fs::path& dir, const std::vector<std::string>& args) {
  auto text = platform::is_valid_utf8(dir.string()) ? std::optional(dir.string()) : std::nullopt;
  if (!text) throw std::runtime_error("directory is not valid Unicode: " + platform::utf8_lossy(dir.string()));
  platform::Command cmd;
  cmd.program = "git";
  cmd.args = {"-C", *text};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.input = std::string();
  auto ran = platform::run(cmd, std::nullopt);
  // Only a failure to run git throws. A non-zero exit comes back in `status` for the caller to
  // judge.
  if (!ran) throw std::runtime_error("git spawn failed: " + ran.error().error.message());
  return std::move(*ran);
}

std::string git_ok(const fs::path& dir, const std::vector<std::string>& args) {
  auto ran = git_in_dir(dir, args);
  if (!ran.status.success()) {
    std::string joined;
    for (const auto& a : args) joined += " " + a;
    throw std::runtime_error("git" + joined + " failed in " + dir.string() + ": " + ran.err + ran.out);
  }
  return trim(platform::utf8_lossy(ran.out));
}

void write_file(const fs::path& path, std::string_view contents) {
  // A bare name such as "a.md" has an empty parent path, which names no directory to create.
  if (path.has_parent_path()) fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

std::string read_file(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path.string());
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::vector<std::string> tree(const fs::path& root) {
  std::vector<std::string> names;
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // Directories are listed too: a lone file a/b.md gives "a" and "a/b.md".
    names.push_back(fs::relative(e.path(), root).generic_string());
  }
  // Directory iteration has no specified order, so without the sort comparisons with a fixed list
  // could vary between runs.
  std::sort(names.begin(), names.end());
  return names;
}

fs::path write_hostile_git_config(const fs::path& dir, const std::vector<std::string>& hooks, const fs::path& mark) {
  const fs::path hook_dir = dir / "user-hooks";
  for (const auto& hook : hooks) {
    // `mark` stands between single quotes in the script, so its path must not contain one.
    write_file(hook_dir / hook, "#!/bin/sh\necho \"$0\" >> '" + mark.string() + "'\nexit 1\n");
    // Git skips a hook file that is not executable.
    fs::permissions(hook_dir / hook, fs::perms::owner_all);
  }
  const fs::path config = dir / "user.gitconfig";
  write_file(config, "[commit]\n\tgpgSign = true\n[gpg]\n\tprogram = " + (dir / "no-gpg").string() +
                         "\n[core]\n\thooksPath = " + hook_dir.string() + "\n");
  return config;
}

ScopedEnv::ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (auto v = platform::get_env(name_)) previous_ = *v;
  // No value removes the variable for the scope, which differs from setting it to an empty string.
  auto r = value ? platform::set_env(name_, *value) : platform::unset_env(name_);
  if (!r) throw std::runtime_error("cannot change " + name_);
}

ScopedEnv::~ScopedEnv() {
  auto r = previous_ ? platform::set_env(name_, *previous_) : platform::unset_env(name_);
  if (!r) ADD_FAILURE() << "cannot restore " << name_;
}

namespace {

// A new file in the temporary directory, opened for writing; returns its descriptor, or -1.
int create_capture_file(fs::path& file) {
  const fs::path dir = fs::temp_directory_path();
#if defined(_WIN32)
  static std::atomic<unsigned> counter{0};
  for (int attempt = 0; attempt < 100; ++attempt) {
    // The process id separates concurrent test programs and the counter separates captures within
    // one: process 412 tries dwx-stderr-412-0, then dwx-stderr-412-1.
    file = dir / ("dwx-stderr-" + std::to_string(::_getpid()) + "-" + std::to_string(counter++));
    const int fd = ::_wopen(file.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
    // Only a name already taken is worth another attempt; other errors return -1 at once.
    if (fd >= 0 || errno != EEXIST) return fd;
  }
  return -1;
#else
  std::string pattern = (dir / "dwx-stderr-XXXXXX").string();
  const int fd = ::mkstemp(pattern.data());
  // `mkstemp` replaces the X's inside `pattern`, so the real name is known only after the call.
  file = pattern;
  return fd;
#endif
}

}  // namespace

StderrCapture::StderrCapture() {
  // Empties the stdio buffer first, or earlier output could land in the capture file.
  std::fflush(stderr);
  const int fd = create_capture_file(file_);
  if (fd < 0) throw std::runtime_error("cannot capture stderr");
  // Keeps the original stderr reachable before descriptor 2 is replaced; afterwards descriptor 2
  // itself holds the file open, so `fd` can be closed.
  saved_ = ::dup(2);
  ::dup2(fd, 2);
  ::close(fd);
}

std::string StderrCapture::text() {
  if (!text_) {
    // Flushes while descriptor 2 still points at the file, so buffered output is part of the
    // result.
    std::fflush(stderr);
    ::dup2(saved_, 2);
    ::close(saved_);
    saved_ = -1;
    text_ = read_file(file_);
    std::error_code ignored;
    fs::remove(file_, ignored);
  }
  return *text_;
}

// Ends the capture even when the test never asked for the text; after an earlier successful call,
// `text_` is set and nothing is restored twice.
StderrCapture::~StderrCapture() { (void)text(); }

}  // namespace dwx::test
