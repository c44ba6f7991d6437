// POSIX child processes: posix_spawn into a session of its own, poll-driven pipe reading,
// and termination of the whole process group while the child is still unreaped.
//
// Where Linux has a better call than POSIX offers, the configure step says so with a
// DWX_HAVE_<NAME> of 1 (cmake/posix_features.cmake); every such choice is made in this file, with
// the portable path beside it, which macOS and the BSDs take and DWX_PORTABLE_POSIX tests here.
#include "dwx/platform/process.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>
#if defined(__APPLE__)
#include <sys/sysctl.h>
#endif
#if DWX_HAVE_PIDFD_OPEN
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <charconv>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <limits>
#include <mutex>
#include <shared_mutex>
#include <thread>

extern char** environ;

namespace dwx::platform {
namespace {

// After a termination, or after the child has exited by itself, how long reads may go on
// collecting what is already in the pipes (and the input writer delivering). A descendant that
// left the group (an ssh connection master, a daemonised helper) could keep a pipe open for
// ever; we never wait on it.
constexpr auto kDrainAfterTerminate = std::chrono::milliseconds(200);
constexpr auto kDrainAfterExit = std::chrono::milliseconds(200);
// Without a pidfd to wake the reads, how often they look whether the child has exited.
constexpr int kExitCheckMs = 25;

std::error_code last_error() { return {errno, std::system_category()}; }

// Nice 10 for a process of this user (raising it is always allowed).
void lower_priority_of(pid_t pid) {
  (void)::setpriority(PRIO_PROCESS, static_cast<id_t>(pid), 10);
#if DWX_HAVE_PROC_FS
  // Linux shares the processor between sessions ("autogroups") before it looks at nice values,
  // and a background process leads a session of its own: its nice value alone would still give
  // it as much as the whole of the person's session. Lowering a group is always allowed.
  const std::string group = "/proc/" + std::to_string(pid) + "/autogroup";
  if (const int fd = ::open(group.c_str(), O_WRONLY | O_CLOEXEC); fd >= 0) {
    (void)!::write(fd, "10", 2);
    ::close(fd);
  }
#endif
}

// Move-only file descriptor.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

// Without pipe2 a pipe is made open across exec and only then marked close-on-exec; a child
// spawned by another thread in between would hold it, and with it the reads of this run open for
// as long as it lives. Such descriptors are made under the shared side of this lock and children
// are spawned under the exclusive side.
std::shared_mutex& descriptor_lock() {
  static std::shared_mutex lock;
  return lock;
}

std::expected<std::pair<Fd, Fd>, std::error_code> make_pipe() {
  int fds[2];
#if DWX_HAVE_PIPE2
  if (::pipe2(fds, O_CLOEXEC) != 0) return std::unexpected(last_error());
  return std::pair{Fd(fds[0]), Fd(fds[1])};
#else
  std::shared_lock lock(descriptor_lock());
  if (::pipe(fds) != 0) return std::unexpected(last_error());
  std::pair ends{Fd(fds[0]), Fd(fds[1])};
  for (const int fd : fds) {
    if (::fcntl(fd, F_SETFD, FD_CLOEXEC) != 0) return std::unexpected(last_error());
  }
  return ends;
#endif
}

// Only the three standard streams may reach a child: a descriptor the caller's own parent left
// open (a host agent's pipe, say) must not be held by a background child for its lifetime.
// With glibc the child closes every other one itself. Elsewhere each open descriptor above the
// standard ones is marked close-on-exec just before the spawn, under the exclusive side of
// descriptor_lock(): our own are made so already, and this catches those the process was
// started with and those a library opened without the flag. poll() tells which descriptors are
// open, a block at a time, up to the process's limit.
#if DWX_HAVE_SPAWN_CLOSEFROM
void keep_other_descriptors_from(posix_spawn_file_actions_t& actions) {
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
}
void mark_other_descriptors_close_on_exec() {}
#else
void keep_other_descriptors_from(posix_spawn_file_actions_t&) {}
void mark_other_descriptors_close_on_exec() {
  // An unlimited limit (macOS allows one) still has the kernel's table behind it, and Linux's
  // largest table (nr_open) is 2^20 by default: nothing above that is looked at.
  constexpr long kHighest = 1L << 20;
  long limit = ::sysconf(_SC_OPEN_MAX);
  if (limit < 0 || limit > kHighest) limit = kHighest;
  constexpr int kBlock = 1024;
  pollfd block[kBlock];
  for (int first = 3; first < limit; first += kBlock) {
    const int count = static_cast<int>(std::min<long>(kBlock, limit - first));
    for (int i = 0; i < count; ++i) block[i] = {first + i, 0, 0};
    if (::poll(block, static_cast<nfds_t>(count), 0) < 0) {
      // poll refused the block (it takes no more descriptors than the limit, which may have
      // been lowered meanwhile): ask each one instead.
      for (int i = 0; i < count; ++i) block[i].revents = ::fcntl(first + i, F_GETFD) < 0 ? POLLNVAL : 0;
    }
    for (int i = 0; i < count; ++i) {
      if (block[i].revents & POLLNVAL) continue;
      const int flags = ::fcntl(block[i].fd, F_GETFD);
      if (flags >= 0 && !(flags & FD_CLOEXEC)) (void)::fcntl(block[i].fd, F_SETFD, flags | FD_CLOEXEC);
    }
  }
}
#endif

void start_in_folder(posix_spawn_file_actions_t& actions, const std::filesystem::path& folder) {
#if DWX_HAVE_SPAWN_ADDCHDIR
  posix_spawn_file_actions_addchdir(&actions, folder.c_str());
#else
  posix_spawn_file_actions_addchdir_np(&actions, folder.c_str());
#endif
}

// A session of its own: the whole group can be ended at once, and with no controlling terminal
// a credential or host-key prompt fails at once instead of hanging. A system whose posix_spawn
// cannot start a session still gives a group of its own.
short own_group_flag() {
#if DWX_HAVE_SPAWN_SETSID
  return POSIX_SPAWN_SETSID;
#else
  return POSIX_SPAWN_SETPGROUP;  // process group 0: the child's own id
#endif
}

// SIGPIPE, if writing to a reader that went away raised one on this thread while it was
// blocked, is taken off it before the thread unblocks it.
void consume_pending_sigpipe() {
  for (;;) {
    sigset_t pending;
    sigemptyset(&pending);
    if (::sigpending(&pending) != 0 || sigismember(&pending, SIGPIPE) != 1) return;
    sigset_t pipe_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    int taken = 0;
    (void)::sigwait(&pipe_set, &taken);
  }
}

std::expected<Fd, std::error_code> open_for(StreamMode mode, const std::filesystem::path& file, bool for_input) {
  int fd = -1;
  if (mode == StreamMode::Null) {
    fd = ::open("/dev/null", (for_input ? O_RDONLY : O_WRONLY) | O_CLOEXEC);
  } else if (mode == StreamMode::File) {
    // Without blocking: a FIFO (or a device) put where the file belongs would otherwise hold
    // the caller, a hook, until something read it. Only a regular file is written to; anything
    // else makes the start fail.
    fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NONBLOCK | O_NOCTTY, 0644);
    if (fd < 0) return std::unexpected(last_error());
    Fd opened(fd);
    struct stat st {};
    if (::fstat(fd, &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    if (::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK) != 0) return std::unexpected(last_error());
    return opened;
  } else {
    return Fd();
  }
  if (fd < 0) return std::unexpected(last_error());
  return Fd(fd);
}

// The parent's environment with the changes applied, in order.
std::vector<std::string> child_environment(const std::vector<EnvChange>& changes) {
  std::vector<std::string> env;
  for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  for (const auto& change : changes) {
    const std::string prefix = change.name + "=";
    std::erase_if(env, [&](const std::string& kv) { return kv.starts_with(prefix); });
    if (change.value) env.push_back(prefix + *change.value);
  }
  return env;
}

}  // namespace

class ProcessImpl {
 public:
  pid_t pid = -1;
  bool own_group = true;
  Fd in, out, err;
  Fd wake_read, wake_write;              // terminate() wakes the reader's poll through this pipe
  Fd input_wake_read, input_wake_write;  // ... and the input writer's poll through this one
  Fd pidfd;  // readable once the child has exited (Linux); without it the reads look now and then
  std::optional<std::string> input;

  std::mutex mu;  // guards reaped/detached against terminate()
  bool reaped = false;
  bool detached = false;
  std::atomic<bool> terminated{false};
  std::chrono::steady_clock::time_point terminated_at;
  std::atomic<bool> exit_seen{false};  // the reader saw the child's exit through the pidfd
  std::chrono::steady_clock::time_point exit_seen_at;

  Captured result;

  void terminate() {
    std::lock_guard lock(mu);
    if (reaped || detached || pid <= 0) return;
    ::kill(own_group ? -pid : pid, SIGKILL);
    if (!terminated.load(std::memory_order_relaxed)) {
      // The instant first, then the flag: whoever sees the flag may read the instant.
      terminated_at = std::chrono::steady_clock::now();
      terminated.store(true, std::memory_order_release);
      const char byte = 1;
      for (const Fd* wake : {&wake_write, &input_wake_write}) {
        if (wake->valid()) {
          [[maybe_unused]] auto n = ::write(wake->get(), &byte, 1);
        }
      }
    }
  }

  // Time left to collect or deliver bytes after a termination or the child's exit; nothing
  // while neither has happened.
  std::optional<std::chrono::steady_clock::duration> drain_left() const {
    std::optional<std::chrono::steady_clock::time_point> until;
    if (terminated.load(std::memory_order_acquire)) until = terminated_at + kDrainAfterTerminate;
    if (exit_seen.load(std::memory_order_acquire)) {
      const auto after_exit = exit_seen_at + kDrainAfterExit;
      until = until ? std::min(*until, after_exit) : after_exit;
    }
    if (!until) return std::nullopt;
    return *until - std::chrono::steady_clock::now();
  }

  // Called by the reading thread only, once. From now on the reads and the input writer are
  // bounded.
  void note_exit() {
    exit_seen_at = std::chrono::steady_clock::now();
    exit_seen.store(true, std::memory_order_release);
    if (input_wake_write.valid()) {
      const char byte = 1;
      [[maybe_unused]] auto n = ::write(input_wake_write.get(), &byte, 1);
    }
  }

  // Writes `input` to the child's standard input, then closes it. The pipe is non-blocking
  // and waited on together with the wake pipe, so that a descendant that left the group and
  // keeps standard input open without reading cannot hold us past a termination. A reader
  // that went away is not worth a signal: SIGPIPE is blocked on this thread and a pending
  // one consumed.
  void write_input() {
    sigset_t pipe_set, old;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
    const std::string& bytes = *input;
    std::size_t done = 0;
    bool broken = false;
    while (done < bytes.size()) {
      const ssize_t n = ::write(in.get(), bytes.data() + done, bytes.size() - done);
      if (n >= 0) {
        done += static_cast<std::size_t>(n);
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        broken = errno == EPIPE;
        break;
      }
      int timeout = -1;
      if (auto left = drain_left()) {
        if (*left <= std::chrono::steady_clock::duration::zero()) break;
        timeout = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*left).count());
      }
      pollfd fds[2] = {{in.get(), POLLOUT, 0}, {input_wake_read.get(), POLLIN, 0}};
      if (::poll(fds, 2, timeout) < 0 && errno != EINTR) break;
      if (fds[1].revents) {  // a termination or the exit: taken, so the next poll can sleep
        char byte;
        [[maybe_unused]] auto r = ::read(input_wake_read.get(), &byte, 1);
      }
    }
    if (broken) consume_pending_sigpipe();
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    in.reset();
  }

  std::expected<void, std::error_code> read_pipes() {
    std::error_code failure;
    // Once the drain time is up, what is already in the pipes is still taken (a reader that
    // was held up must not lose the child's last words), up to what the pipes can hold and
    // then some: beyond that, a descendant is still writing.
    constexpr std::size_t kLastPassLimit = std::size_t{1} << 20;
    std::size_t last_pass_bytes = 0;
    bool last_pass = false;
    while (out.valid() || err.valid()) {
      pollfd fds[4];
      Fd* owners[4];
      nfds_t n = 0;
      for (Fd* f : {&out, &err}) {
        if (f->valid()) {
          fds[n] = {f->get(), POLLIN, 0};
          owners[n++] = f;
        }
      }
      fds[n] = {wake_read.get(), POLLIN, 0};
      owners[n++] = nullptr;
      if (pidfd.valid() && !exit_seen.load(std::memory_order_relaxed)) {
        fds[n] = {pidfd.get(), POLLIN, 0};
        owners[n++] = &pidfd;
      }
      int timeout = -1;
      if (auto left = drain_left()) {
        if (*left <= std::chrono::steady_clock::duration::zero()) last_pass = true;
        timeout = last_pass ? 0 : static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(*left).count());
      }
      const bool look_for_exit = !pidfd.valid() && !exit_seen.load(std::memory_order_relaxed);
      if (look_for_exit && (timeout < 0 || timeout > kExitCheckMs)) timeout = kExitCheckMs;
      const int ready = ::poll(fds, n, timeout);
      if (ready < 0) {
        if (errno == EINTR) continue;
        failure = last_error();
        break;
      }
      if (look_for_exit && has_exited()) note_exit();
      if (last_pass && (ready == 0 || last_pass_bytes > kLastPassLimit)) break;
      char buf[65536];
      for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        if (!owners[i]) {  // the wake-up byte of terminate(); from now on reads are bounded
          char byte;
          [[maybe_unused]] auto r = ::read(fds[i].fd, &byte, 1);
          continue;
        }
        if (owners[i] == &pidfd) {  // the child has exited; what still holds a pipe is not it
          note_exit();
          continue;
        }
        const ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
          (owners[i] == &out ? result.out : result.err).append(buf, static_cast<std::size_t>(got));
          if (last_pass) last_pass_bytes += static_cast<std::size_t>(got);
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
          owners[i]->reset();
        }
      }
    }
    out.reset();
    err.reset();
    if (failure) return std::unexpected(failure);
    return {};
  }

  // Only an exit counts: macOS has been seen to answer WEXITED with a child that only stopped.
  static bool is_exit(const siginfo_t& info) {
    return info.si_pid != 0 && (info.si_code == CLD_EXITED || info.si_code == CLD_KILLED || info.si_code == CLD_DUMPED);
  }

  // Whether the child has exited, without waiting and leaving it unreaped.
  bool has_exited() const {
    siginfo_t info{};
    while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT | WNOHANG) != 0) {
      if (errno != EINTR) return false;
    }
    return is_exit(info);
  }

  // Blocks until the child has exited, leaving it unreaped.
  std::expected<void, std::error_code> await_exit() {
    for (;;) {
      siginfo_t info{};
      if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0) {
        if (errno == EINTR) continue;
        return std::unexpected(last_error());
      }
      if (is_exit(info)) return {};
      // A stop reported as if it were the end would come back at once: wait a little instead.
      std::this_thread::sleep_for(std::chrono::milliseconds(kExitCheckMs));
    }
  }

  std::expected<ExitStatus, std::error_code> reap() {
    if (auto exited = await_exit(); !exited) return std::unexpected(exited.error());
    std::lock_guard lock(mu);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) return std::unexpected(last_error());
    }
    reaped = true;
    ExitStatus st;
    if (WIFEXITED(status)) st.code = WEXITSTATUS(status);
    if (WIFSIGNALED(status)) st.signal = WTERMSIG(status);
    return st;
  }

  ~ProcessImpl() {
    if (pid > 0 && !reaped && !detached) {
      terminate();
      int status = 0;
      while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    }
  }
};

std::error_code run_in_place(const std::filesystem::path& program, const std::vector<std::string>& args) {
  std::vector<std::string> owned;
  owned.reserve(args.size() + 1);
  owned.push_back(program.native());
  owned.insert(owned.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (auto& a : owned) argv.push_back(a.data());
  argv.push_back(nullptr);
  ::execv(program.c_str(), argv.data());
  return last_error();
}

std::expected<Process, std::error_code> Process::start(const Command& cmd) {
  auto impl = std::make_unique<ProcessImpl>();
  impl->own_group = cmd.own_group;

  auto wake = make_pipe();
  if (!wake) return std::unexpected(wake.error());
  impl->wake_read = std::move(wake->first);
  impl->wake_write = std::move(wake->second);

  // Child-side descriptors; closed in the parent once the child has them.
  Fd child_in, child_out, child_err;
  const bool stdin_pipe = cmd.input.has_value() || cmd.stdin_mode == StreamMode::Pipe;
  if (stdin_pipe) {
    auto p = make_pipe();
    if (!p) return std::unexpected(p.error());
    child_in = std::move(p->first);
    impl->in = std::move(p->second);
    impl->input = cmd.input;
    if (cmd.input && !cmd.input->empty()) {
      if (::fcntl(impl->in.get(), F_SETFL, ::fcntl(impl->in.get(), F_GETFL) | O_NONBLOCK) != 0) {
        return std::unexpected(last_error());
      }
      auto input_wake = make_pipe();
      if (!input_wake) return std::unexpected(input_wake.error());
      impl->input_wake_read = std::move(input_wake->first);
      impl->input_wake_write = std::move(input_wake->second);
    }
  } else if (auto fd = open_for(cmd.stdin_mode, {}, true); fd) {
    child_in = std::move(*fd);
  } else {
    return std::unexpected(fd.error());
  }
  for (auto [mode, file, parent, child] : {std::tuple{cmd.stdout_mode, &cmd.stdout_file, &impl->out, &child_out},
                                           std::tuple{cmd.stderr_mode, &cmd.stderr_file, &impl->err, &child_err}}) {
    if (mode == StreamMode::Pipe) {
      auto p = make_pipe();
      if (!p) return std::unexpected(p.error());
      *parent = std::move(p->first);
      *child = std::move(p->second);
    } else if (auto fd = open_for(mode, *file, false); fd) {
      *child = std::move(*fd);
    } else {
      return std::unexpected(fd.error());
    }
  }

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (child_in.valid()) posix_spawn_file_actions_adddup2(&actions, child_in.get(), 0);
  if (child_out.valid()) posix_spawn_file_actions_adddup2(&actions, child_out.get(), 1);
  if (child_err.valid()) posix_spawn_file_actions_adddup2(&actions, child_err.get(), 2);
  if (cmd.cwd) start_in_folder(actions, *cmd.cwd);
  keep_other_descriptors_from(actions);

  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  if (cmd.own_group) flags |= own_group_flag();
  posix_spawnattr_setflags(&attr, flags);
  sigset_t empty, defaults;
  sigemptyset(&empty);
  posix_spawnattr_setsigmask(&attr, &empty);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGCHLD);  // git must be able to wait for its own children
  posix_spawnattr_setsigdefault(&attr, &defaults);

  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(cmd.program.c_str()));
  for (const auto& a : cmd.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<std::string> env_strings;
  std::vector<char*> envp;
  char** env_ptr = environ;
  if (!cmd.env.empty()) {
    env_strings = child_environment(cmd.env);
    for (auto& kv : env_strings) envp.push_back(kv.data());
    envp.push_back(nullptr);
    env_ptr = envp.data();
  }

  pid_t pid = -1;
  const bool search_path = cmd.program.find('/') == std::string::npos;
  int rc = 0;
  {
    std::unique_lock lock(descriptor_lock(), std::defer_lock);
    if (!DWX_HAVE_PIPE2 || !DWX_HAVE_SPAWN_CLOSEFROM) lock.lock();
    mark_other_descriptors_close_on_exec();
    rc = search_path ? ::posix_spawnp(&pid, cmd.program.c_str(), &actions, &attr, argv.data(), env_ptr)
                     : ::posix_spawn(&pid, cmd.program.c_str(), &actions, &attr, argv.data(), env_ptr);
  }
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return std::unexpected(std::error_code(rc, std::system_category()));
  impl->pid = pid;
  if (cmd.low_priority) lower_priority_of(pid);
#if DWX_HAVE_PIDFD_OPEN
  // The child is ours and unreaped, so the id cannot name another process yet. Without a pidfd
  // (another system, an older kernel) the reads look for the exit every kExitCheckMs.
  impl->pidfd = Fd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
#endif
  return Process(std::move(impl));
}

Process::Process(std::unique_ptr<ProcessImpl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

void restore_child_signal_default() { ::signal(SIGCHLD, SIG_DFL); }

void lower_own_priority() { lower_priority_of(::getpid()); }

bool process_exists(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return false;
  return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  if (pid == 0 || pid > static_cast<std::uint32_t>(std::numeric_limits<pid_t>::max())) return std::nullopt;
#if DWX_HAVE_PROC_FS
  // /proc/<pid>/stat: the command's name in parentheses may hold anything, so the fields are
  // counted from the last ')'; the start time is the 20th field after it.
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buf[1024];
  const ssize_t n = ::read(fd, buf, sizeof buf - 1);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  const std::string_view stat(buf, static_cast<std::size_t>(n));
  auto pos = stat.rfind(')');
  if (pos == std::string_view::npos) return std::nullopt;
  for (int field = 0; field < 20; ++field) {
    pos = stat.find(' ', pos + 1);
    if (pos == std::string_view::npos) return std::nullopt;
  }
  std::uint64_t ticks = 0;
  const char* first = stat.data() + pos + 1;
  const auto [end, ec] = std::from_chars(first, stat.data() + stat.size(), ticks);
  if (ec != std::errc() || end == first) return std::nullopt;
  return ticks;
#elif defined(__APPLE__)
  int mib[4] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, static_cast<int>(pid)};
  struct kinfo_proc info {};
  std::size_t size = sizeof info;
  if (::sysctl(mib, 4, &info, &size, nullptr, 0) != 0 || size == 0) return std::nullopt;
  const auto& started = info.kp_proc.p_starttime;
  return static_cast<std::uint64_t>(started.tv_sec) * 1000000u + static_cast<std::uint64_t>(started.tv_usec);
#else
  return std::nullopt;
#endif
}

// A new thread starts with its creator's affinity, and the scheduler would otherwise put it on
// an idle core. So the caller is narrowed to the core it runs on just for the creation, then
// given back its own set; the thread keeps the narrow one. Where threads cannot be placed, the
// scheduler decides.
std::thread start_thread_here(std::function<void()> body) {
#if DWX_HAVE_SCHED_AFFINITY
  struct Narrowed {
    cpu_set_t saved;
    bool active = false;
    Narrowed() {
      const int cpu = ::sched_getcpu();
      if (cpu < 0 || cpu >= CPU_SETSIZE) return;
      if (::sched_getaffinity(0, sizeof saved, &saved) != 0 || CPU_COUNT(&saved) < 2) return;
      cpu_set_t here;
      CPU_ZERO(&here);
      CPU_SET(cpu, &here);
      active = ::sched_setaffinity(0, sizeof here, &here) == 0;
    }
    ~Narrowed() {
      if (!active || ::sched_setaffinity(0, sizeof saved, &saved) == 0) return;
      // The saved set is no longer allowed (the cpuset changed meanwhile): any allowed core is
      // better than leaving the caller on one.
      cpu_set_t all;
      CPU_ZERO(&all);
      for (int i = 0; i < CPU_SETSIZE; ++i) CPU_SET(i, &all);
      ::sched_setaffinity(0, sizeof all, &all);
    }
  } narrowed;
#endif
  return std::thread(std::move(body));
}

std::uint32_t Process::pid() const { return static_cast<std::uint32_t>(impl_->pid); }

void Process::terminate() { impl_->terminate(); }

std::expected<void, std::error_code> Process::communicate() {
  std::thread writer;
  if (impl_->in.valid()) {
    if (impl_->input && !impl_->input->empty()) {
      // From a thread of its own, so a child that writes before it reads cannot deadlock us.
      writer = std::thread([impl = impl_.get()] { impl->write_input(); });
    } else {
      impl_->in.reset();
    }
  }
  auto read = impl_->read_pipes();
  if (writer.joinable()) {
    // A child may leave its input to a descendant that never reads it. Once the child has
    // exited the writer only gets the drain time; the reads can end at end of file before
    // the exit shows through the pidfd, so the exit is waited for here.
    if (read && impl_->await_exit() && !impl_->exit_seen.load(std::memory_order_relaxed)) impl_->note_exit();
    writer.join();
  }
  impl_->in.reset();
  if (!read) return read;
  return impl_->await_exit();
}

std::expected<Captured, std::error_code> Process::wait() {
  auto st = impl_->reap();
  if (!st) return std::unexpected(st.error());
  Captured c = std::move(impl_->result);
  c.status = *st;
  c.timed_out = impl_->terminated.load(std::memory_order_acquire);
  return c;
}

void Process::detach() {
  std::lock_guard lock(impl_->mu);
  impl_->detached = true;
}

}  // namespace dwx::platform
