// Test tools for sync: a recording fake `git` placed first on PATH, git servers on loopback
// (git daemon, smart HTTP through git http-backend), and a lock held by another process.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "helpers/sync_fixtures.h"
#include "dwx/git.h"
#include "dwx/platform/env.h"
#include "dwx/platform/files.h"
#include "dwx/platform/process.h"
#include "dwx/platform/temp_dir.h"

extern "C" char** environ;

namespace dwx::test {

/// The real git executable, looked up through PATH. Throws when there is none.
inline std::filesystem::path real_git_path() {
  auto path = platform::get_env("PATH");
  std::string_view rest = path ? std::string_view(*path) : std::string_view();
  while (true) {
    const auto colon = rest.find(':');
    const std::filesystem::path dir(std::string(rest.substr(0, colon)));
    if (!dir.empty() && ::access((dir / "git").c_str(), X_OK) == 0) return dir / "git";
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  throw std::runtime_error("git not found on PATH");
}

/// Single-quoted for /bin/sh.
inline std::string sh_quote(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

/// The file's inode number, 0 when it is not there: a file taken away and written again has
/// another one.
inline ino_t inode_of(const std::filesystem::path& file) {
  struct stat st {};
  return ::lstat(file.c_str(), &st) == 0 ? st.st_ino : 0;
}

/// A temporary directory whose path does not contain "404": failure texts of git carry paths
/// and ports, and "404" anywhere in them reads as a missing remote.
inline std::unique_ptr<platform::TempDir> temp_dir_without_404(const std::string& prefix) {
  for (;;) {
    auto dir = std::make_unique<platform::TempDir>(prefix);
    if (dir->path().string().find("404") == std::string::npos) return dir;
  }
}

/// A fake `git` first on PATH that records each invocation's arguments and then runs the real
/// git with them, so everything works as before and the test can see what was run.
class RecordingGit {
 public:
  explicit RecordingGit(const std::filesystem::path& dir)
      : bin_(dir / "recording-git-bin"),
        log_(dir / "git-calls.log"),
        real_(real_git_path()),
        path_("PATH", new_path(bin_)) {
    std::filesystem::create_directories(bin_);
    // One record per call: arguments each ended by US (\037), the record by RS (\036), so
    // arguments may hold line feeds (commit messages do).
    write_file(bin_ / "git", "#!/bin/sh\n{ for a in \"$@\"; do printf '%s\\037' \"$a\"; done; printf '\\036'; } >> " +
                                 sh_quote(log_.string()) + "\nexec " + sh_quote(real_.string()) + " \"$@\"\n");
    std::filesystem::permissions(bin_ / "git", std::filesystem::perms::owner_all);
  }

  /// Every recorded call, in order; each is the argument list after "git", less the options
  /// every store command starts with (`store_config_options`).
  std::vector<std::vector<std::string>> calls() const {
    std::vector<std::vector<std::string>> out;
    std::error_code ec;
    if (!std::filesystem::exists(log_, ec)) return out;
    const std::string text = read_file(log_);
    std::vector<std::string> current;
    std::string arg;
    for (char c : text) {
      if (c == '\037') {
        current.push_back(std::move(arg));
        arg.clear();
      } else if (c == '\036') {
        const auto prefix = store_config_options();
        if (current.size() >= prefix.size() && std::equal(prefix.begin(), prefix.end(), current.begin())) {
          current.erase(current.begin(), current.begin() + static_cast<std::ptrdiff_t>(prefix.size()));
        }
        out.push_back(std::move(current));
        current.clear();
      } else {
        arg += c;
      }
    }
    return out;
  }

  void clear() const {
    std::error_code ignored;
    std::filesystem::remove(log_, ignored);
  }

  /// The git subcommand of a call: the first argument after the global "-C DIR" and "-c K=V" pairs.
  static std::string subcommand(const std::vector<std::string>& call) {
    std::size_t i = 0;
    for (;;) {
      if (i + 1 < call.size() && (call[i] == "-C" || call[i] == "-c")) {
        i += 2;
      } else if (i < call.size() && (call[i].starts_with("--git-dir=") || call[i] == "--literal-pathspecs" ||
                                     call[i] == "--no-optional-locks")) {
        i += 1;
      } else {
        break;
      }
    }
    return i < call.size() ? call[i] : std::string();
  }

  /// Which calls `sync_calls` reports.
  enum class Listing { Included, Excluded };

  /// Calls whose subcommand deals with remotes or rewrites history: what sync runs. With
  /// Listing::Excluded, a bare "remote" (the listing that wiring origin does on every worktree
  /// ensure) is not reported.
  std::vector<std::string> sync_calls(Listing listing = Listing::Included) const {
    std::vector<std::string> found;
    for (const auto& call : calls()) {
      const std::string sub = subcommand(call);
      const bool bare_listing = sub == "remote" && call.back() == "remote";
      if (bare_listing && listing == Listing::Excluded) continue;
      if (sub == "remote" || sub == "fetch" || sub == "push" || sub == "pull" || sub == "rebase" || sub == "stash" ||
          sub == "ls-remote") {
        std::string joined = "git";
        for (const auto& a : call) joined += " " + a;
        found.push_back(joined);
      }
    }
    return found;
  }

 private:
  static std::string new_path(const std::filesystem::path& bin) {
    auto old = platform::get_env("PATH");
    return bin.string() + (old && !old->empty() ? ":" + *old : std::string());
  }

  std::filesystem::path bin_;
  std::filesystem::path log_;
  std::filesystem::path real_;  // looked up before PATH points at the wrapper
  ScopedEnv path_;
};

/// The lines of `text`, without their line feeds.
inline std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    auto end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(pos, end - pos));
    pos = end + 1;
  }
  return lines;
}

/// Polls `done` every 20 ms for at most `limit`; its last answer.
inline bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return done();
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

/// The environment a test gives zib: nothing of the test process's own but PATH, with HOME (the
/// user's home, where the host agent keeps its files) and DWX_HOME set, then `extra`.
inline std::vector<platform::EnvChange> clean_zib_environment(const std::filesystem::path& user_home,
                                                              const std::filesystem::path& dwx_home,
                                                              const std::vector<platform::EnvChange>& extra = {}) {
  std::vector<platform::EnvChange> env;
  for (char** e = environ; e && *e; ++e) {
    const std::string kv(*e);
    env.push_back({kv.substr(0, kv.find('=')), std::nullopt});
  }
  env.push_back({"PATH", platform::get_env("PATH").value_or("/usr/bin:/bin")});
  env.push_back({"HOME", platform::path_text(user_home)});
  env.push_back({"DWX_HOME", platform::path_text(dwx_home)});
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

/// Runs the zib under test from `cwd` with exactly `env` (see clean_zib_environment) and `input`
/// on standard input, within `limit`; throws when it cannot be started.
inline platform::Captured run_zib(const std::vector<std::string>& args, std::vector<platform::EnvChange> env,
                                  const std::filesystem::path& cwd, std::optional<std::string> input = std::nullopt,
                                  std::chrono::milliseconds limit = std::chrono::seconds(120)) {
  platform::Command cmd;
  cmd.program = ZIB_EXE_PATH;
  cmd.args = args;
  cmd.env = std::move(env);
  cmd.cwd = cwd;
  cmd.input = std::move(input);
  auto ran = platform::run(cmd, limit);
  if (!ran) throw std::runtime_error("cannot run zib: " + ran.error().error.message());
  return std::move(*ran);
}

/// A TCP socket closed on exec (SOCK_CLOEXEC is not on every system), or -1.
inline int tcp_socket() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd >= 0) (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  return fd;
}

/// True once something accepts TCP connections on 127.0.0.1:`port`.
inline bool wait_for_port(unsigned port, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const int fd = tcp_socket();
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    if (fd >= 0) ::close(fd);
    if (ok) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

/// A loopback port that the system reports free, whose decimal text holds no "404".
inline unsigned free_loopback_port() {
  for (;;) {
    const int fd = tcp_socket();
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ::close(fd);
      throw std::runtime_error("cannot bind a loopback port");
    }
    ::close(fd);
    const unsigned port = ntohs(addr.sin_port);
    if (std::to_string(port).find("404") == std::string::npos) return port;
  }
}

/// `git daemon` serving every repository under `base` (push enabled unless `read_only`) on
/// 127.0.0.1. Stopped by `stop` or at scope end; `start` brings it back on the same port.
class GitDaemon {
 public:
  /// `verbose`: the log names every request the daemon serves ("Request upload-pack for …").
  GitDaemon(std::filesystem::path base, std::filesystem::path log, bool verbose = false, bool read_only = false)
      : base_(std::move(base)),
        log_(std::move(log)),
        git_(real_git_path()),
        port_(free_loopback_port()),
        verbose_(verbose),
        read_only_(read_only) {
    start();
  }

  void start() {
    platform::Command cmd;
    cmd.program = git_.string();
    cmd.args = {"daemon",      "--export-all",       "--base-path=" + base_.string(),
                "--reuseaddr", "--listen=127.0.0.1", "--port=" + std::to_string(port_)};
    if (!read_only_) cmd.args.push_back("--enable=receive-pack");
    if (verbose_) cmd.args.push_back("--verbose");
    cmd.stdout_mode = platform::StreamMode::File;
    cmd.stderr_mode = platform::StreamMode::File;
    cmd.stdout_file = log_;
    cmd.stderr_file = log_;
    auto started = platform::Process::start(cmd);
    if (!started) throw std::runtime_error("git daemon did not start: " + started.error().message());
    proc_.emplace(std::move(*started));
    if (!wait_for_port(port_, std::chrono::seconds(15))) {
      stop();
      throw std::runtime_error("git daemon does not answer on port " + std::to_string(port_) + ": " + read_file(log_));
    }
  }

  void stop() {
    if (!proc_) return;
    proc_->terminate();
    (void)proc_->communicate();
    (void)proc_->wait();
    proc_.reset();
  }

  std::string url(const std::string& repo) const { return "git://127.0.0.1:" + std::to_string(port_) + "/" + repo; }

 private:
  std::filesystem::path base_;
  std::filesystem::path log_;
  std::filesystem::path git_;  // fixed at construction: a recording git put on PATH later is not the daemon's
  unsigned port_;
  bool verbose_;
  bool read_only_;
  std::optional<platform::Process> proc_;
};

/// The smart-HTTP helper server (git http-backend) serving the repositories under `root`.
class HttpGitServer {
 public:
  HttpGitServer(const std::filesystem::path& exe, std::filesystem::path root, const std::filesystem::path& work)
      : root_(std::move(root)) {
    for (int attempt = 0; attempt < 5; ++attempt) {
      const auto port_file = work / ("http-port-" + std::to_string(attempt));
      platform::Command cmd;
      cmd.program = exe.string();
      cmd.args = {root_.string(), port_file.string(), "300"};
      cmd.stdout_mode = platform::StreamMode::File;
      cmd.stderr_mode = platform::StreamMode::File;
      cmd.stdout_file = work / "http-server.log";
      cmd.stderr_file = work / "http-server.log";
      auto started = platform::Process::start(cmd);
      if (!started) throw std::runtime_error("http server did not start: " + started.error().message());
      proc_.emplace(std::move(*started));
      const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(15);
      std::error_code ec;
      while (!std::filesystem::exists(port_file, ec) && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
      if (!std::filesystem::exists(port_file, ec)) throw std::runtime_error("http server reported no port");
      port_ = static_cast<unsigned>(std::stoul(read_file(port_file)));
      // A "404" in the address would make every failure read as a missing remote.
      if (std::to_string(port_).find("404") == std::string::npos) break;
      stop();
    }
    if (!wait_for_port(port_, std::chrono::seconds(15))) throw std::runtime_error("http server does not answer");
  }
  ~HttpGitServer() { stop(); }

  void stop() {
    if (!proc_) return;
    proc_->terminate();
    (void)proc_->communicate();
    (void)proc_->wait();
    proc_.reset();
  }

  std::string url(const std::string& repo) const { return "http://127.0.0.1:" + std::to_string(port_) + "/" + repo; }

 private:
  std::filesystem::path root_;
  unsigned port_ = 0;
  std::optional<platform::Process> proc_;
};

/// Holds an exclusive flock on `file` from a child process until destroyed; the constructor
/// returns once the child has the lock.
class LockHeldElsewhere {
 public:
  explicit LockHeldElsewhere(const std::filesystem::path& file) {
    int ready[2], release[2];
    if (::pipe(ready) != 0 || ::pipe(release) != 0) throw std::runtime_error("pipe failed");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("fork failed");
    if (pid_ == 0) {
      // Only system calls here: the child of a threaded process.
      ::close(ready[0]);
      ::close(release[1]);
      const int fd = ::open(file.c_str(), O_RDWR | O_CREAT, 0644);
      if (fd < 0 || ::flock(fd, LOCK_EX) != 0) _exit(1);
      const char byte = 1;
      if (::write(ready[1], &byte, 1) != 1) _exit(1);
      char got;
      while (::read(release[0], &got, 1) < 0 && errno == EINTR) {}
      _exit(0);
    }
    ::close(ready[1]);
    ::close(release[0]);
    release_ = release[1];
    pollfd p{ready[0], POLLIN, 0};
    char byte = 0;
    const bool locked = ::poll(&p, 1, 15000) == 1 && ::read(ready[0], &byte, 1) == 1;
    ::close(ready[0]);
    if (!locked) {
      release_now();
      throw std::runtime_error("the lock-holding child did not take the lock");
    }
  }
  LockHeldElsewhere(const LockHeldElsewhere&) = delete;
  LockHeldElsewhere& operator=(const LockHeldElsewhere&) = delete;
  ~LockHeldElsewhere() { release_now(); }

  /// Ends the child, which releases the lock.
  void release_now() {
    if (release_ >= 0) ::close(release_);
    release_ = -1;
    if (pid_ > 0) {
      int status = 0;
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {}
    }
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_ = -1;
};

}  // namespace dwx::test
