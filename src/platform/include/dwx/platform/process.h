// Child processes: started from an argv vector (never a shell), with pipes, environment
// changes, optional standard input, a time limit, and termination of the whole tree.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace dwx::platform {

/// Where one standard stream of the child goes.
enum class StreamMode {
  Null,     ///< the null device
  Inherit,  ///< the parent's own stream
  Pipe,     ///< a pipe to the parent (captured in memory; for stdin: fed from `input`)
  File,     ///< a file, opened for appending (created when absent)
};

/// One change of the child's environment: set (value present) or remove (nullopt).
struct EnvChange {
  std::string name;
  std::optional<std::string> value;
};

/// What to start. `program` is looked up through PATH when it holds no separator.
struct Command {
  std::string program;
  std::vector<std::string> args;
  std::vector<EnvChange> env;  ///< applied in order over the parent's environment
  std::optional<std::filesystem::path> cwd;

  /// Bytes for standard input. Present (even empty): stdin is a pipe that receives them from
  /// a separate thread and is then closed. Absent: stdin follows `stdin_mode`; a Pipe mode
  /// without input is closed when the wait begins.
  std::optional<std::string> input;
  StreamMode stdin_mode = StreamMode::Null;
  StreamMode stdout_mode = StreamMode::Pipe;
  StreamMode stderr_mode = StreamMode::Pipe;
  std::filesystem::path stdout_file;  ///< used with StreamMode::File
  std::filesystem::path stderr_file;  ///< used with StreamMode::File

  /// Start the child detached from our console and in a group of its own (a new session on
  /// POSIX, a job object with no window on Windows), so that `terminate` ends everything it
  /// started and no password prompt can reach a terminal.
  bool own_group = true;
  /// Windows: the child shares this process's console, for an interactive program run in our
  /// place. Otherwise (and always on POSIX, where it changes nothing) a child gets no console
  /// window.
  bool share_console = false;
  /// Background work: the child runs below the normal priority (nice 10 and, on Linux, its
  /// session's group too; below-normal on Windows). It is lowered as it starts, so that its own
  /// start-up already yields to the caller's work.
  bool low_priority = false;
};

/// How a child ended.
struct ExitStatus {
  std::optional<int> code;    ///< exit code, when it exited by itself
  std::optional<int> signal;  ///< POSIX signal that ended it
  bool success() const { return code && *code == 0; }
  /// The exit code, or `fallback` when the status carries none (killed by a signal).
  int code_or(int fallback) const { return code.value_or(fallback); }
};

/// The outcome of a finished run.
struct Captured {
  ExitStatus status;
  std::string out;         ///< standard output bytes (Pipe mode only)
  std::string err;         ///< standard error bytes (Pipe mode only)
  bool timed_out = false;  ///< the time limit passed and the child was terminated
};

class ProcessImpl;

/// A started child. Move-only. Until `wait` has reaped it, `terminate` can be called from any
/// thread and reaches only this child's own group: a reaped id is never signalled.
class Process {
 public:
  /// Starts the child. Fails with the system error when it cannot be started (for example,
  /// the program is not found). Nothing is left running on failure.
  static std::expected<Process, std::error_code> start(const Command& cmd);

  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  /// A child that was neither waited for nor detached is terminated and reaped.
  ~Process();

  std::uint32_t pid() const;

  /// Thread-safe. Ends the child and everything in its group; a no-op once it has been reaped.
  /// Pending reads give up shortly afterwards even if a descendant outside the group keeps a
  /// pipe open, so nothing waits on pipes past a termination.
  void terminate();

  /// Feeds `input`, reads the pipes to their end concurrently, and waits until the child has
  /// exited, without reaping it (so `terminate` stays safe). Returns the I/O error of a
  /// failed read or wait.
  std::expected<void, std::error_code> communicate();

  /// Reaps the child (waiting for it when still running) and returns the outcome. Call after
  /// `communicate` and after any thread that may call `terminate` has been joined.
  std::expected<Captured, std::error_code> wait();

  /// Lets the child run on unsupervised; this object no longer owns it.
  void detach();

 private:
  explicit Process(std::unique_ptr<ProcessImpl> impl);
  std::unique_ptr<ProcessImpl> impl_;
};

/// Lets this process wait for its children: a SIGCHLD that whoever started us set to "ignore"
/// would have the system reap them behind our back (POSIX; nothing to do on Windows). Call once
/// at program start, before any child is started.
void restore_child_signal_default();

/// Makes this process, and the processes it starts from now on, yield the processor to everything
/// else (nice 10; below-normal priority on Windows): for background work that must never slow the
/// host agent down. Failure changes nothing.
void lower_own_priority();

/// True while the process `pid` exists (a process of another user counts).
bool process_exists(std::uint32_t pid);

/// When the process `pid` started, as a number that only compares (clock ticks since boot on
/// Linux, microseconds on macOS, 100 ns units on Windows): a process id that the system gave
/// again to a later process gives another number. Nothing when the process does not exist, or
/// the system does not tell (other POSIX systems).
std::optional<std::uint64_t> process_start_time(std::uint32_t pid);

/// Runs `program` (a path) with `args` in this process's place, with its standard streams:
/// POSIX replaces this process (exec); Windows, which cannot, runs it on this console, waits,
/// and ends this process with its exit code. Returns only when the program cannot be started.
std::error_code run_in_place(const std::filesystem::path& program, const std::vector<std::string>& args);

/// Why `run` could not deliver a result: the program could not be started (Spawn), or the run
/// failed for want of resources (descriptors, memory, processes) or while reading (Io).
struct RunError {
  enum class Kind { Spawn, Io } kind;
  std::error_code error;
};

/// Starts `body` on a new thread that shares the caller's current core where the platform lets
/// us place it (Linux), and on a plain new thread elsewhere. For a watchdog: it sleeps through
/// the whole run and is woken once at its end, by the caller, which then waits for it to
/// finish. Both hand-overs stay on one core; across cores each is a wake-up of an idle core,
/// which costs more (tens of microseconds on a virtual machine) than everything else the
/// watch adds to a short git command. The caller's own placement is left as it was. Throws
/// std::system_error when no thread can be made, like std::thread.
std::thread start_thread_here(std::function<void()> body);

/// Starts `cmd`, collects its output, and waits. With a limit, one watchdog thread waits for
/// the limit and terminates the child (and its group) when it passes; the result then has
/// `timed_out` set. Throws std::system_error when the watchdog thread cannot be created.
std::expected<Captured, RunError> run(const Command& cmd, std::optional<std::chrono::nanoseconds> limit);

}  // namespace dwx::platform
