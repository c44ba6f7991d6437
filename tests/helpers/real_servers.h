// Real servers on loopback for tests that need what a user's remote really answers: Debian's
// lighttpd running git http-backend as CGI, Debian's OpenSSH server, and gitolite behind an
// OpenSSH server of its own. Each starts in its constructor on a free loopback port and returns
// once the server accepts connections; its destructor stops it. Every file they use lives in a
// directory the test gives. POSIX only.
#pragma once

#include <pwd.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "helpers/sync_fixtures.h"
#include "dwx/platform/process.h"
#include "helpers/git_test_tools.h"

namespace dwx::test {

/// Throws, naming the Debian package to install, when `program` is not an executable file: a
/// missing server must fail the test loudly, not skip it (CI installs every package).
inline void require_program(const std::filesystem::path& program, const std::string& package) {
  if (::access(program.c_str(), X_OK) == 0) return;
  throw std::runtime_error(program.string() + " is missing: install the Debian package " + package +
                           " (scripts/install-deps.sh installs everything the tests need)");
}

/// Runs `program` with `args` and `env` over this process's environment to its end (no shell, no
/// standard input) and returns its standard output; throws with everything it printed when it
/// fails.
inline std::string run_program_ok(const std::string& program, const std::vector<std::string>& args,
                                  std::vector<platform::EnvChange> env = {}) {
  platform::Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.env = std::move(env);
  // Generous: only a hung tool ever reaches it, and then the test fails with this message.
  auto ran = platform::run(cmd, std::chrono::seconds(60));
  std::string shown = program;
  for (const auto& a : args) shown += " " + a;
  if (!ran) throw std::runtime_error(shown + " could not be run: " + ran.error().error.message());
  if (ran->timed_out || !ran->status.success()) {
    throw std::runtime_error(shown + " failed: " + ran->err + ran->out);
  }
  return ran->out;
}

/// `s` as one word for /bin/sh: as it is when it holds nothing the shell would read, else quoted.
inline std::string shell_word(const std::string& s) {
  const bool plain = !s.empty() && s.find_first_not_of(
                                       "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"
                                       "0123456789/._-+=:,@") == std::string::npos;
  return plain ? s : sh_quote(s);
}

/// The text with its trailing line breaks and spaces removed.
inline std::string without_trailing_space(std::string text) {
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ')) text.pop_back();
  return text;
}

/// A server process that logs to a file and is stopped (with everything it started: it runs in
/// a group of its own) by `stop` or at scope end.
class LoopbackServerProcess {
 public:
  LoopbackServerProcess() = default;
  LoopbackServerProcess(const LoopbackServerProcess&) = delete;
  LoopbackServerProcess& operator=(const LoopbackServerProcess&) = delete;
  ~LoopbackServerProcess() { stop(); }

  /// Starts `program` with `args`, output appended to `log`. True once it accepts connections on
  /// 127.0.0.1:`port`; false when it exited before that (the port was taken between our check
  /// and its bind) or never answered within a minute, and then it is stopped.
  bool start(const std::string& program, const std::vector<std::string>& args, unsigned port,
             const std::filesystem::path& log) {
    stop();
    platform::Command cmd;
    cmd.program = program;
    cmd.args = args;
    cmd.stdout_mode = platform::StreamMode::File;
    cmd.stderr_mode = platform::StreamMode::File;
    cmd.stdout_file = log;
    cmd.stderr_file = log;
    auto started = platform::Process::start(cmd);
    if (!started) throw std::runtime_error(program + " did not start: " + started.error().message());
    proc_.emplace(std::move(*started));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
      if (wait_for_port(port, std::chrono::milliseconds(100))) return true;
      if (exited()) break;
    }
    stop();
    return false;
  }

  void stop() {
    if (!proc_) return;
    proc_->terminate();
    (void)proc_->communicate();
    (void)proc_->wait();
    proc_.reset();
  }

 private:
  // Looks without reaping (WNOWAIT): the process layer reaps it itself, and a reaped id must
  // never be signalled.
  bool exited() const {
    siginfo_t info{};
    const auto pid = static_cast<pid_t>(proc_->pid());
    return ::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 && info.si_pid == pid;
  }

  std::optional<platform::Process> proc_;
};

/// A string for lighttpd's configuration language, quoted.
inline std::string lighttpd_quote(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

/// Debian's lighttpd serving the bare repositories under `root` through git http-backend (smart
/// HTTP, pushes allowed) at three locations, and its own answers elsewhere:
///   /git/<repo>        open to everyone;
///   /auth/<repo>       HTTP basic authentication against a plain user file (`user`, `password`);
///   /forbidden/<repo>  always 403, though it is wired to the backend like the others;
///   /readonly/<repo>   open to everyone for fetches, with pushes left off (the backend's 403);
///   anything else      the web server's own 404 (an empty document root).
class LighttpdGitServer {
 public:
  static constexpr const char* kProgram = "/usr/sbin/lighttpd";
  static constexpr const char* kUser = "dwx";
  static constexpr const char* kPassword = "right-secret";
  /// "user:password" as a URL carries it, for /auth/.
  static std::string credentials() { return std::string(kUser) + ":" + kPassword; }

  LighttpdGitServer(std::filesystem::path root, std::filesystem::path work)
      : root_(std::move(root)), work_(std::move(work)) {
    require_program(kProgram, "lighttpd");
    const std::filesystem::path backend =
        std::filesystem::path(without_trailing_space(run_program_ok(real_git_path().string(), {"--exec-path"}))) /
        "git-http-backend";
    require_program(backend, "git");
    std::filesystem::create_directories(work_ / "htdocs");
    std::filesystem::create_directories(work_ / "uploads");
    write_file(work_ / "users", std::string(kUser) + ":" + kPassword + "\n");
    const auto config = work_ / "lighttpd.conf";
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_loopback_port();
      write_file(config, config_text(backend));
      run_program_ok(kProgram, {"-tt", "-f", config.string()});  // a wrong configuration says why
      if (server_.start(kProgram, {"-D", "-f", config.string()}, port_, log())) return;
    }
    throw std::runtime_error("lighttpd does not answer on 127.0.0.1:" + std::to_string(port_) + ": " +
                             read_file(log()));
  }

  unsigned port() const { return port_; }
  std::filesystem::path log() const { return work_ / "lighttpd.log"; }

  /// http://127.0.0.1:PORT/<path>, with `userinfo` ("user:password") before the host when given.
  std::string url(const std::string& path, const std::string& userinfo = "") const {
    return "http://" + (userinfo.empty() ? std::string() : userinfo + "@") + "127.0.0.1:" + std::to_string(port_) +
           "/" + path;
  }
  std::string git_url(const std::string& repo) const { return url("git/" + repo); }
  std::string auth_url(const std::string& repo, const std::string& userinfo = "") const {
    return url("auth/" + repo, userinfo);
  }
  std::string forbidden_url(const std::string& repo) const { return url("forbidden/" + repo); }
  std::string readonly_url(const std::string& repo) const { return url("readonly/" + repo); }

 private:
  std::string config_text(const std::filesystem::path& backend) const {
    const std::string to_backend = lighttpd_quote(backend.string() + "/");
    // A location is an alias of the backend program itself: lighttpd finds the program on the
    // path and hands the rest (<repo>/info/refs, ...) to it as PATH_INFO. The backend is told
    // to allow pushes through git's environment configuration, for every repository it serves.
    return "server.modules = (\"mod_access\", \"mod_alias\", \"mod_setenv\", \"mod_auth\", \"mod_authn_file\", "
           "\"mod_cgi\")\n"
           "server.bind = \"127.0.0.1\"\n"
           "server.port = " +
           std::to_string(port_) +
           "\n"
           "server.document-root = " +
           lighttpd_quote((work_ / "htdocs").string()) +
           "\n"
           "server.errorlog = " +
           lighttpd_quote(log().string()) +
           "\n"
           "server.upload-dirs = (" +
           lighttpd_quote((work_ / "uploads").string()) +
           ")\n"
           "auth.backend = \"plain\"\n"
           "auth.backend.plain.userfile = " +
           lighttpd_quote((work_ / "users").string()) +
           "\n"
           "setenv.add-environment = (\"GIT_PROJECT_ROOT\" => " +
           lighttpd_quote(root_.string()) +
           ",\n"
           "  \"GIT_HTTP_EXPORT_ALL\" => \"1\", \"GIT_CONFIG_COUNT\" => \"1\",\n"
           "  \"GIT_CONFIG_KEY_0\" => \"http.receivepack\", \"GIT_CONFIG_VALUE_0\" => \"true\")\n"
           "$HTTP[\"url\"] =~ \"^/git/\" {\n"
           "  alias.url = (\"/git/\" => " +
           to_backend +
           ")\n"
           "  cgi.assign = (\"\" => \"\")\n"
           "}\n"
           "$HTTP[\"url\"] =~ \"^/auth/\" {\n"
           "  alias.url = (\"/auth/\" => " +
           to_backend +
           ")\n"
           "  cgi.assign = (\"\" => \"\")\n"
           "  auth.require = (\"\" => (\"method\" => \"basic\", \"realm\" => \"dwx\", \"require\" => \"valid-user\"))\n"
           "}\n"
           "$HTTP[\"url\"] =~ \"^/readonly/\" {\n"
           "  alias.url = (\"/readonly/\" => " +
           to_backend +
           ")\n"
           "  cgi.assign = (\"\" => \"\")\n"
           "  setenv.add-environment = (\"GIT_PROJECT_ROOT\" => " +
           lighttpd_quote(root_.string()) +
           ", \"GIT_HTTP_EXPORT_ALL\" => \"1\")\n"
           "}\n"
           "$HTTP[\"url\"] =~ \"^/forbidden/\" {\n"
           "  alias.url = (\"/forbidden/\" => " +
           to_backend +
           ")\n"
           "  cgi.assign = (\"\" => \"\")\n"
           "  url.access-deny = (\"\")\n"
           "}\n";
  }

  std::filesystem::path root_;
  std::filesystem::path work_;
  unsigned port_ = 0;
  LoopbackServerProcess server_;
};

/// Debian's OpenSSH server on 127.0.0.1 with a configuration and host key of its own, accepting
/// public keys only, for the user the tests run as (root in CI), from the authorized keys file
/// its owner writes: what the ssh fixtures below share.
class LoopbackSshd {
 public:
  static constexpr const char* kProgram = "/usr/sbin/sshd";  // sshd re-executes itself: absolute
  static constexpr const char* kClient = "/usr/bin/ssh";
  static constexpr const char* kKeygen = "/usr/bin/ssh-keygen";

  /// Checks the programs and makes `work` with the host key; `start` starts the server.
  explicit LoopbackSshd(std::filesystem::path work) : work_(std::move(work)) {
    require_program(kProgram, "openssh-server");
    require_program(kClient, "openssh-client");
    require_program(kKeygen, "openssh-client");
    const passwd* pw = ::getpwuid(::geteuid());
    if (pw == nullptr || pw->pw_name == nullptr) throw std::runtime_error("the current user has no name");
    user_ = pw->pw_name;
    if (::geteuid() == 0) {
      // sshd running as root confines its unprivileged half to this directory and refuses to
      // start without it; the service's unit makes it at boot, so a machine where the service
      // never ran has none.
      std::error_code ec;
      if (!std::filesystem::exists("/run/sshd", ec)) {
        std::filesystem::create_directories("/run/sshd");
        std::filesystem::permissions("/run/sshd", std::filesystem::perms(0755));
      }
    }
    std::filesystem::create_directories(work_);
    keygen(host_key(), "");
  }

  /// Starts sshd on a free port and returns once it accepts connections; throws with its log
  /// when it never does.
  void start() {
    const auto config = work_ / "sshd_config";
    for (int attempt = 0; attempt < 5; ++attempt) {
      port_ = free_loopback_port();
      write_file(known_hosts(), "[127.0.0.1]:" + std::to_string(port_) + " " + read_file(pub(host_key())));
      write_file(config, config_text());
      run_program_ok(kProgram, {"-t", "-f", config.string()});  // a wrong configuration says why
      if (server_.start(kProgram, {"-D", "-e", "-f", config.string()}, port_, log())) return;
    }
    throw std::runtime_error("sshd does not answer on 127.0.0.1:" + std::to_string(port_) + ": " + read_file(log()));
  }

  unsigned port() const { return port_; }
  const std::string& user() const { return user_; }
  std::filesystem::path log() const { return work_ / "sshd.log"; }
  /// Read on every connection: a change acts on the next one.
  std::filesystem::path authorized_keys() const { return work_ / "authorized_keys"; }
  /// Holds the server's host key for its address and port.
  std::filesystem::path known_hosts() const { return work_ / "known_hosts"; }

  /// A GIT_SSH_COMMAND value that uses exactly `key` and `known_hosts_file`: the ssh client
  /// reads the account's home directory from the password database, not $HOME, so every file
  /// it would look at there (configuration, keys, known hosts, an agent) is ruled out here.
  std::string ssh_command(const std::filesystem::path& key, const std::filesystem::path& known_hosts_file) const {
    return std::string(kClient) + " -F /dev/null -i " + shell_word(key.string()) +
           " -o IdentitiesOnly=yes -o IdentityAgent=none -o UserKnownHostsFile=" +
           shell_word(known_hosts_file.string()) +
           " -o GlobalKnownHostsFile=/dev/null -o StrictHostKeyChecking=yes -o BatchMode=yes -p " +
           std::to_string(port_);
  }

  /// ssh://USER@127.0.0.1:PORT<path>.
  std::string url(const std::string& path) const {
    return "ssh://" + user_ + "@127.0.0.1:" + std::to_string(port_) + path;
  }

  static std::filesystem::path pub(const std::filesystem::path& key) { return key.string() + ".pub"; }

  /// Makes an ed25519 key pair at `key` (and `key`.pub), named after its file.
  static void keygen(const std::filesystem::path& key, const std::string& passphrase) {
    run_program_ok(kKeygen,
                   {"-q", "-t", "ed25519", "-N", passphrase, "-C", key.filename().string(), "-f", key.string()});
  }

 private:
  std::filesystem::path host_key() const { return work_ / "ssh_host_ed25519_key"; }

  std::string config_text() const {
    // The files live under the system's temporary directory, which StrictModes would reject as
    // writable by others; PAM is left out so no system login policy applies to a test server.
    return "Port " + std::to_string(port_) +
           "\n"
           "ListenAddress 127.0.0.1\n"
           "HostKey \"" +
           host_key().string() +
           "\"\n"
           "PidFile \"" +
           (work_ / "sshd.pid").string() +
           "\"\n"
           "AuthorizedKeysFile \"" +
           authorized_keys().string() +
           "\"\n"
           "StrictModes no\n"
           "UsePAM no\n"
           "PermitRootLogin prohibit-password\n"
           "AuthenticationMethods publickey\n"
           "PubkeyAuthentication yes\n"
           "PasswordAuthentication no\n"
           "KbdInteractiveAuthentication no\n"
           "UseDNS no\n"
           "AllowUsers " +
           user_ + "\n";
  }

  std::filesystem::path work_;
  std::string user_;
  unsigned port_ = 0;
  LoopbackServerProcess server_;
};

/// Debian's OpenSSH server giving a shell's git commands to any path, for the user the tests
/// run as. Two client keys are authorized: one without a passphrase and one with.
class SshdGitServer {
 public:
  explicit SshdGitServer(std::filesystem::path work) : work_(std::move(work)), sshd_(work_) {
    LoopbackSshd::keygen(plain_key(), "");
    LoopbackSshd::keygen(passphrase_key(), "a passphrase no agent holds");
    write_file(sshd_.authorized_keys(),
               read_file(LoopbackSshd::pub(plain_key())) + read_file(LoopbackSshd::pub(passphrase_key())));
    write_file(unknown_hosts(), "");
    sshd_.start();
  }

  unsigned port() const { return sshd_.port(); }
  const std::string& user() const { return sshd_.user(); }
  std::filesystem::path log() const { return sshd_.log(); }

  /// Authorized, without a passphrase.
  std::filesystem::path plain_key() const { return work_ / "id_plain"; }
  /// Authorized, but with a passphrase: unusable without an agent or a prompt.
  std::filesystem::path passphrase_key() const { return work_ / "id_passphrase"; }
  /// Holds the server's host key for its address and port.
  std::filesystem::path known_hosts() const { return sshd_.known_hosts(); }
  /// Empty: the server's host key is unknown.
  std::filesystem::path unknown_hosts() const { return work_ / "known_hosts_empty"; }

  /// See LoopbackSshd::ssh_command.
  std::string ssh_command(const std::filesystem::path& key, const std::filesystem::path& known_hosts_file) const {
    return sshd_.ssh_command(key, known_hosts_file);
  }

  /// ssh://USER@127.0.0.1:PORT/<absolute path>.
  std::string url(const std::filesystem::path& repo) const {
    if (!repo.is_absolute()) throw std::invalid_argument("an ssh repository path must be absolute: " + repo.string());
    return sshd_.url(repo.string());
  }

 private:
  std::filesystem::path work_;
  LoopbackSshd sshd_;
};

/// Debian's gitolite3 behind an OpenSSH server of its own: repositories with rights per user and
/// per branch, as a hosted remote grants them. gitolite lives under a home of its own inside the
/// work directory (never the package's system account); one user, `kUser`, has a key without a
/// passphrase, and its key is the only one sshd lets in. Every connection runs gitolite's shell
/// for that user, which refuses anything but git's fetch and push services.
class GitoliteServer {
 public:
  static constexpr const char* kProgram = "/usr/bin/gitolite";
  static constexpr const char* kShell = "/usr/share/gitolite3/gitolite-shell";
  static constexpr const char* kUser = "agent";

  explicit GitoliteServer(std::filesystem::path work) : work_(std::move(work)), sshd_(work_ / "sshd") {
    require_program(kProgram, "gitolite3");
    require_program(kShell, "gitolite3");
    if (home().string().find_first_of("\"\\") != std::string::npos) {
      throw std::invalid_argument("a gitolite home path with quotes or backslashes: " + home().string());
    }
    std::filesystem::create_directories(home());
    // The administration repository's name is given without a key: rules change through the
    // configuration file and a compile, never through a push by an administrator.
    run_gitolite({"setup", "-a", "admin"});
    LoopbackSshd::keygen(user_key(), "");
    restore_user_key();
    sshd_.start();
  }

  /// Replaces every repository's rules with `conf` (gitolite.conf's language, e.g.
  /// "repo memory\n    RW+ a-allowed = agent\n    R = agent\n") and creates the repositories it
  /// names that do not exist yet; throws with gitolite's words when it rejects them.
  void set_rules(const std::string& conf) {
    write_file(home() / ".gitolite" / "conf" / "gitolite.conf", "repo gitolite-admin\n    RW+ = admin\n\n" + conf);
    run_gitolite({"compile"});
    run_gitolite({"trigger", "POST_COMPILE"});
  }

  /// Takes the user's key out of sshd's authorized keys: from the next connection on, the user
  /// is not let in at all. `restore_user_key` puts it back.
  void remove_user_key() { write_file(sshd_.authorized_keys(), ""); }
  void restore_user_key() {
    // sshd starts the command through the account's shell with the account's home from the
    // password database, so gitolite's own home is set here.
    write_file(sshd_.authorized_keys(), "command=\"HOME=" + shell_word(home().string()) + " " + kShell + " " + kUser +
                                            "\",no-port-forwarding,no-X11-forwarding,no-agent-forwarding,no-pty " +
                                            read_file(LoopbackSshd::pub(user_key())));
  }

  /// ssh://USER@127.0.0.1:PORT/<repo>, the name as the rules give it.
  std::string url(const std::string& repo) const { return sshd_.url("/" + repo); }
  /// A GIT_SSH_COMMAND value with the user's key and the server's host key, and nothing of
  /// the account's own ssh files.
  std::string ssh_command() const { return sshd_.ssh_command(user_key(), sshd_.known_hosts()); }
  /// The bare repository on disk behind `repo`.
  std::filesystem::path repository(const std::string& repo) const { return home() / "repositories" / (repo + ".git"); }
  std::filesystem::path user_key() const { return work_ / "id_agent"; }
  std::filesystem::path home() const { return work_ / "home"; }
  std::filesystem::path sshd_log() const { return sshd_.log(); }

 private:
  void run_gitolite(const std::vector<std::string>& args) const {
    run_program_ok(kProgram, args, {{"HOME", home().string()}, {"USER", sshd_.user()}});
  }

  std::filesystem::path work_;
  LoopbackSshd sshd_;
};

}  // namespace dwx::test
