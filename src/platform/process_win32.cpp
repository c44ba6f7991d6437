// Windows child processes: CreateProcessW with no console window, started suspended and put in
// a job object of its own before it runs, so that termination ends it with everything it
// started. The parent's pipe ends are overlapped named pipes, so one thread can read both
// outputs, feed the input and notice a termination without ever blocking on a single pipe.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <thread>

#include "dwx/platform/process.h"
#include "wide_win32.h"

namespace dwx::platform {
namespace {

// After a termination, how long reads may go on collecting what is already in the pipes.
// A process outside the job could keep a pipe open for ever; we never wait on it.
constexpr auto kDrainAfterTerminate = std::chrono::milliseconds(200);
constexpr DWORD kPipeBuffer = 65536;

std::error_code last_error() { return {static_cast<int>(::GetLastError()), std::system_category()}; }

// Move-only handle.
class Handle {
 public:
  Handle() = default;
  explicit Handle(HANDLE h) : h_(h == INVALID_HANDLE_VALUE ? nullptr : h) {}
  Handle(Handle&& o) noexcept : h_(std::exchange(o.h_, nullptr)) {}
  Handle& operator=(Handle&& o) noexcept {
    if (this != &o) {
      reset();
      h_ = std::exchange(o.h_, nullptr);
    }
    return *this;
  }
  ~Handle() { reset(); }
  HANDLE get() const { return h_; }
  bool valid() const { return h_ != nullptr; }
  void reset() {
    if (h_) ::CloseHandle(h_);
    h_ = nullptr;
  }

 private:
  HANDLE h_ = nullptr;
};

// A pipe whose parent end is overlapped and whose child end is an ordinary synchronous handle,
// as console programs expect. Anonymous pipes cannot be overlapped, hence a uniquely named one.
std::expected<std::pair<Handle, Handle>, std::error_code> make_pipe(bool parent_reads) {
  static std::atomic<unsigned long> counter{0};
  for (int attempt = 0;; ++attempt) {
    const std::wstring name =
        L"\\\\.\\pipe\\dwx-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(counter.fetch_add(1));
    Handle parent(::CreateNamedPipeW(name.c_str(),
                                     (parent_reads ? PIPE_ACCESS_INBOUND : PIPE_ACCESS_OUTBOUND) |
                                         FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                     kPipeBuffer, kPipeBuffer, 0, nullptr));
    if (!parent.valid()) {
      // A name left over from another process of the same id: take the next one.
      const DWORD error = ::GetLastError();
      if ((error == ERROR_ACCESS_DENIED || error == ERROR_PIPE_BUSY) && attempt < 100) continue;
      return std::unexpected(std::error_code(static_cast<int>(error), std::system_category()));
    }
    Handle child(::CreateFileW(name.c_str(), parent_reads ? GENERIC_WRITE : GENERIC_READ, 0, nullptr, OPEN_EXISTING,
                               FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!child.valid()) return std::unexpected(last_error());
    return std::pair{std::move(parent), std::move(child)};
  }
}

// The child's end of one standard stream (`which` is STD_INPUT_HANDLE and so on) for the
// modes that need no pipe.
std::expected<Handle, std::error_code> open_for(StreamMode mode, const std::filesystem::path& file, DWORD which) {
  const bool for_input = which == STD_INPUT_HANDLE;
  HANDLE h = INVALID_HANDLE_VALUE;
  if (mode == StreamMode::Null) {
    h = ::CreateFileW(L"NUL", for_input ? GENERIC_READ : GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                      OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  } else if (mode == StreamMode::File) {
    // FILE_APPEND_DATA alone gives append semantics: every write goes to the current end.
    h = ::CreateFileW(file.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                      OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  } else if (mode == StreamMode::Inherit) {
    HANDLE own = ::GetStdHandle(which);
    if (!own || own == INVALID_HANDLE_VALUE) return open_for(StreamMode::Null, file, which);
    if (!::DuplicateHandle(::GetCurrentProcess(), own, ::GetCurrentProcess(), &h, 0, FALSE, DUPLICATE_SAME_ACCESS)) {
      return std::unexpected(last_error());
    }
  } else {
    return Handle();
  }
  if (h == INVALID_HANDLE_VALUE || !h) return std::unexpected(last_error());
  return Handle(h);
}

// Quotes one argument so that CommandLineToArgvW and the C runtime give it back unchanged:
// backslashes are literal except before a quote, where they and the quote are escaped.
void append_quoted(std::wstring& line, const std::wstring& arg) {
  if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
    line += arg;
    return;
  }
  line += L'"';
  std::size_t backslashes = 0;
  for (wchar_t c : arg) {
    if (c == L'\\') {
      ++backslashes;
      continue;
    }
    if (c == L'"') {
      line.append(backslashes * 2 + 1, L'\\');
    } else {
      line.append(backslashes, L'\\');
    }
    backslashes = 0;
    line += c;
  }
  line.append(backslashes * 2, L'\\');  // they precede the closing quote
  line += L'"';
}

bool has_separator(const std::wstring& program) { return program.find_first_of(L"\\/:") != std::wstring::npos; }

bool is_file(const std::wstring& p) {
  const DWORD attrs = ::GetFileAttributesW(p.c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && !(attrs & FILE_ATTRIBUTE_DIRECTORY);
}

// The executable to start. A bare name is looked up in the directories of our own PATH only
// (not the current or system directories), with ".exe" added when it has no extension; a
// path is taken as it is, or with ".exe" when only that exists.
std::expected<std::wstring, std::error_code> resolve_program(const std::wstring& program) {
  const auto not_found = std::error_code(ERROR_FILE_NOT_FOUND, std::system_category());
  if (program.empty()) return std::unexpected(not_found);
  if (has_separator(program)) {
    if (is_file(program)) return program;
    if (is_file(program + L".exe")) return program + L".exe";
    return std::unexpected(not_found);
  }
  std::wstring path(512, L'\0');
  for (;;) {
    const DWORD n = ::GetEnvironmentVariableW(L"PATH", path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return std::unexpected(not_found);
    if (n < path.size()) {
      path.resize(n);
      break;
    }
    path.resize(n);
  }
  std::wstring found(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n =
        ::SearchPathW(path.c_str(), program.c_str(), L".exe", static_cast<DWORD>(found.size()), found.data(), nullptr);
    if (n == 0) return std::unexpected(not_found);
    if (n < found.size()) {
      found.resize(n);
      break;
    }
    found.resize(n);
  }
  if (!is_file(found)) return std::unexpected(not_found);
  return found;
}

// Environment names compare without regard to case, as Windows does.
int compare_names(std::wstring_view a, std::wstring_view b) {
  return ::CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) -
         CSTR_EQUAL;
}

std::wstring_view entry_name(std::wstring_view entry) {
  // Entries such as "=C:=C:\dir" have a name that begins with "=": look for the separator
  // after the first character.
  const auto eq = entry.find(L'=', 1);
  return entry.substr(0, eq == std::wstring_view::npos ? entry.size() : eq);
}

// Our environment block with the changes applied in order, sorted by name as Windows expects,
// as one Unicode block ending in two terminators.
std::expected<std::wstring, std::error_code> child_environment(const std::vector<EnvChange>& changes) {
  std::vector<std::wstring> env;
  if (wchar_t* block = ::GetEnvironmentStringsW()) {
    for (const wchar_t* e = block; *e; e += std::wcslen(e) + 1) env.emplace_back(e);
    ::FreeEnvironmentStringsW(block);
  }
  for (const auto& change : changes) {
    const auto name = win32::to_wide(change.name);
    if (!name || name->empty() || name->find(L'=') != std::wstring::npos) {
      return std::unexpected(std::make_error_code(std::errc::invalid_argument));
    }
    std::erase_if(env, [&](const std::wstring& kv) { return compare_names(entry_name(kv), *name) == 0; });
    if (change.value) {
      const auto value = win32::to_wide(*change.value);
      if (!value) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
      env.push_back(*name + L"=" + *value);
    }
  }
  std::stable_sort(env.begin(), env.end(), [](const std::wstring& a, const std::wstring& b) {
    return compare_names(entry_name(a), entry_name(b)) < 0;
  });
  std::wstring block;
  for (const auto& kv : env) {
    block += kv;
    block += L'\0';
  }
  if (env.empty()) block += L'\0';
  block += L'\0';
  return block;
}

// Serialises the window in which the child's ends are inheritable, so that a child started
// by another thread at that moment cannot inherit them and hold our pipes open. The handle
// list below says the same to the system; this also covers systems that ignore it.
std::mutex& spawn_mutex() {
  static std::mutex mu;
  return mu;
}

// One overlapped transfer on a parent pipe end.
struct Transfer {
  Handle pipe;
  Handle event{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};
  OVERLAPPED ov{};
  bool pending = false;
  std::string buffer;

  // Waits for a pending transfer to end after cancelling it: the system writes into `ov` and
  // `buffer` until it has.
  void cancel() {
    if (!pending) return;
    ::CancelIoEx(pipe.get(), &ov);
    DWORD ignored = 0;
    ::GetOverlappedResult(pipe.get(), &ov, &ignored, TRUE);
    pending = false;
  }
  void close() {
    cancel();
    pipe.reset();
  }
  ~Transfer() { cancel(); }
};

}  // namespace

class ProcessImpl {
 public:
  Handle process;
  Handle job;  // empty when the child runs without a group of its own
  DWORD pid = 0;
  Handle in, out, err;
  std::optional<std::string> input;
  Handle wake{::CreateEventW(nullptr, TRUE, FALSE, nullptr)};  // set by terminate()

  std::mutex mu;  // guards reaped/detached against terminate()
  bool reaped = false;
  bool detached = false;
  std::atomic<bool> terminated{false};

  Captured result;

  void terminate() {
    std::lock_guard lock(mu);
    if (reaped || detached || !process.valid()) return;
    // The job holds the child and everything it started; without one, only the child ends.
    if (!job.valid() || !::TerminateJobObject(job.get(), 1)) ::TerminateProcess(process.get(), 1);
    if (!terminated.exchange(true)) ::SetEvent(wake.get());
  }

  // Feeds the input and reads both outputs until they end, all on this thread.
  std::expected<void, std::error_code> transfer() {
    Transfer reads[2];
    std::string* sinks[2] = {&result.out, &result.err};
    reads[0].pipe = std::move(out);
    reads[1].pipe = std::move(err);
    Transfer write;
    std::size_t written = 0;
    if (in.valid() && input && !input->empty()) {
      write.pipe = std::move(in);
    } else {
      in.reset();  // nothing to send: the child sees the end of its input at once
    }
    std::optional<std::chrono::steady_clock::time_point> give_up;
    std::error_code failure;

    for (;;) {
      // Start a transfer on every open end that has none in flight.
      for (auto& r : reads) {
        if (!r.pipe.valid() || r.pending) continue;
        r.buffer.resize(kPipeBuffer);
        ::ResetEvent(r.event.get());
        r.ov = OVERLAPPED{};
        r.ov.hEvent = r.event.get();
        if (::ReadFile(r.pipe.get(), r.buffer.data(), kPipeBuffer, nullptr, &r.ov) ||
            ::GetLastError() == ERROR_IO_PENDING) {
          r.pending = true;
        } else if (::GetLastError() == ERROR_BROKEN_PIPE) {
          r.pipe.reset();  // every writer has gone: the end of this output
        } else {
          failure = last_error();
          r.pipe.reset();
        }
      }
      if (write.pipe.valid() && !write.pending) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(input->size() - written, kPipeBuffer));
        ::ResetEvent(write.event.get());
        write.ov = OVERLAPPED{};
        write.ov.hEvent = write.event.get();
        if (::WriteFile(write.pipe.get(), input->data() + written, chunk, nullptr, &write.ov) ||
            ::GetLastError() == ERROR_IO_PENDING) {
          write.pending = true;
        } else {
          write.pipe.reset();  // the child stopped reading: what is left of the input is dropped
        }
      }
      if (failure) break;

      HANDLE waits[4];
      Transfer* owners[4];
      DWORD n = 0;
      for (auto* t : {&reads[0], &reads[1], &write}) {
        if (t->pending) {
          waits[n] = t->event.get();
          owners[n++] = t;
        }
      }
      if (n == 0) break;  // both outputs ended and the input is delivered
      if (!give_up) {
        waits[n] = wake.get();
        owners[n++] = nullptr;
      }
      DWORD timeout = INFINITE;
      if (give_up) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(*give_up - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        timeout = static_cast<DWORD>(left.count());
      }
      const DWORD ready = ::WaitForMultipleObjects(n, waits, FALSE, timeout);
      if (ready == WAIT_TIMEOUT) break;
      if (ready >= WAIT_OBJECT_0 + n) {
        failure = last_error();
        break;
      }
      Transfer* t = owners[ready - WAIT_OBJECT_0];
      if (!t) {  // terminate(): from now on the pipes get a short while to drain, no more
        give_up = std::chrono::steady_clock::now() + kDrainAfterTerminate;
        continue;
      }
      DWORD got = 0;
      const bool ok = ::GetOverlappedResult(t->pipe.get(), &t->ov, &got, FALSE);
      const DWORD error = ok ? ERROR_SUCCESS : ::GetLastError();
      t->pending = false;
      if (t == &write) {
        written += got;
        if (!ok || written == input->size()) write.pipe.reset();
        continue;
      }
      const std::size_t index = static_cast<std::size_t>(t - reads);
      if (ok || error == ERROR_MORE_DATA) {
        sinks[index]->append(t->buffer.data(), got);
      } else {
        if (error != ERROR_BROKEN_PIPE) failure = std::error_code(static_cast<int>(error), std::system_category());
        t->pipe.reset();
      }
    }
    for (auto& r : reads) r.close();
    write.close();
    if (failure) return std::unexpected(failure);
    return {};
  }

  // Blocks until the child has exited; the handle stays open, so its id cannot be reused.
  std::expected<void, std::error_code> await_exit() {
    if (::WaitForSingleObject(process.get(), INFINITE) != WAIT_OBJECT_0) return std::unexpected(last_error());
    return {};
  }

  std::expected<ExitStatus, std::error_code> reap() {
    if (auto exited = await_exit(); !exited) return std::unexpected(exited.error());
    std::lock_guard lock(mu);
    DWORD code = 0;
    if (!::GetExitCodeProcess(process.get(), &code)) return std::unexpected(last_error());
    process.reset();
    job.reset();
    reaped = true;
    ExitStatus st;
    st.code = static_cast<int>(code);
    return st;
  }

  ~ProcessImpl() {
    if (process.valid() && !reaped && !detached) {
      terminate();
      ::WaitForSingleObject(process.get(), INFINITE);
    }
  }
};

std::expected<Process, std::error_code> Process::start(const Command& cmd) {
  auto impl = std::make_unique<ProcessImpl>();
  if (!impl->wake.valid()) return std::unexpected(last_error());

  const auto wprogram = win32::to_wide(cmd.program);
  if (!wprogram) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
  auto resolved = resolve_program(*wprogram);
  if (!resolved) return std::unexpected(resolved.error());

  // argv[0] is the program as given; the runtime reads it without escapes, so it is only
  // put in quotes (a Windows path holds no quote).
  std::wstring line = L"\"" + *wprogram + L"\"";
  for (const auto& arg : cmd.args) {
    const auto warg = win32::to_wide(arg);
    if (!warg) return std::unexpected(std::make_error_code(std::errc::illegal_byte_sequence));
    line += L' ';
    append_quoted(line, *warg);
  }

  std::wstring env_block;
  if (!cmd.env.empty()) {
    auto block = child_environment(cmd.env);
    if (!block) return std::unexpected(block.error());
    env_block = std::move(*block);
  }
  std::optional<std::wstring> cwd;
  if (cmd.cwd) cwd = cmd.cwd->wstring();

  // Child-side handles; closed here once the child has its copies.
  Handle child_in, child_out, child_err;
  const bool stdin_pipe = cmd.input.has_value() || cmd.stdin_mode == StreamMode::Pipe;
  if (stdin_pipe) {
    auto p = make_pipe(false);
    if (!p) return std::unexpected(p.error());
    impl->in = std::move(p->first);
    child_in = std::move(p->second);
    impl->input = cmd.input;
  } else if (auto h = open_for(cmd.stdin_mode, {}, STD_INPUT_HANDLE); h) {
    child_in = std::move(*h);
  } else {
    return std::unexpected(h.error());
  }
  for (auto [mode, file, which, parent, child] :
       {std::tuple{cmd.stdout_mode, &cmd.stdout_file, STD_OUTPUT_HANDLE, &impl->out, &child_out},
        std::tuple{cmd.stderr_mode, &cmd.stderr_file, STD_ERROR_HANDLE, &impl->err, &child_err}}) {
    if (mode == StreamMode::Pipe) {
      auto p = make_pipe(true);
      if (!p) return std::unexpected(p.error());
      *parent = std::move(p->first);
      *child = std::move(p->second);
    } else if (auto h = open_for(mode, *file, which); h) {
      *child = std::move(*h);
    } else {
      return std::unexpected(h.error());
    }
  }

  HANDLE inherited[3] = {child_in.get(), child_out.get(), child_err.get()};
  SIZE_T attr_size = 0;
  ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
  std::vector<unsigned char> attr_storage(attr_size);
  auto* attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_storage.data());
  if (!::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size)) return std::unexpected(last_error());
  struct AttrGuard {
    LPPROC_THREAD_ATTRIBUTE_LIST a;
    ~AttrGuard() { ::DeleteProcThreadAttributeList(a); }
  } attr_guard{attrs};
  if (!::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited, sizeof inherited, nullptr,
                                   nullptr)) {
    return std::unexpected(last_error());
  }

  STARTUPINFOEXW si{};
  si.StartupInfo.cb = sizeof si;
  si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
  si.StartupInfo.hStdInput = child_in.get();
  si.StartupInfo.hStdOutput = child_out.get();
  si.StartupInfo.hStdError = child_err.get();
  si.lpAttributeList = attrs;

  // No console window ever; suspended, so that it joins its job before it can start anything.
  DWORD flags = CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT;
  if (!cmd.share_console) flags |= CREATE_NO_WINDOW;
  if (cmd.own_group) flags |= CREATE_SUSPENDED;

  PROCESS_INFORMATION pi{};
  {
    std::lock_guard lock(spawn_mutex());
    for (HANDLE h : inherited) ::SetHandleInformation(h, HANDLE_FLAG_INHERIT, HANDLE_FLAG_INHERIT);
    const BOOL created = ::CreateProcessW(resolved->c_str(), line.data(), nullptr, nullptr, TRUE, flags,
                                          env_block.empty() ? nullptr : env_block.data(), cwd ? cwd->c_str() : nullptr,
                                          &si.StartupInfo, &pi);
    const auto error = created ? std::error_code() : last_error();
    child_in.reset();
    child_out.reset();
    child_err.reset();
    if (!created) return std::unexpected(error);
  }
  impl->process = Handle(pi.hProcess);
  Handle thread(pi.hThread);
  impl->pid = pi.dwProcessId;
  // Set on the process rather than asked for at its creation, which not every implementation of
  // the system honours; a child started suspended gets it before its first instruction.
  if (cmd.low_priority) (void)::SetPriorityClass(impl->process.get(), BELOW_NORMAL_PRIORITY_CLASS);

  if (cmd.own_group) {
    // Without a job (a system that refuses nesting), termination still ends the child itself.
    Handle job(::CreateJobObjectW(nullptr, nullptr));
    if (job.valid() && ::AssignProcessToJobObject(job.get(), impl->process.get())) impl->job = std::move(job);
    if (::ResumeThread(thread.get()) == static_cast<DWORD>(-1)) {
      const auto error = last_error();
      impl->terminate();
      ::WaitForSingleObject(impl->process.get(), INFINITE);
      impl->reaped = true;
      return std::unexpected(error);
    }
  }
  return Process(std::move(impl));
}

Process::Process(std::unique_ptr<ProcessImpl> impl) : impl_(std::move(impl)) {}
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&&) noexcept = default;
Process::~Process() = default;

// Processes it starts inherit this class.
void lower_own_priority() { (void)::SetPriorityClass(::GetCurrentProcess(), BELOW_NORMAL_PRIORITY_CLASS); }

void restore_child_signal_default() {}

bool process_exists(std::uint32_t pid) {
  Handle process(::OpenProcess(SYNCHRONIZE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return ::GetLastError() == ERROR_ACCESS_DENIED;
  return ::WaitForSingleObject(process.get(), 0) == WAIT_TIMEOUT;
}

std::optional<std::uint64_t> process_start_time(std::uint32_t pid) {
  Handle process(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!process.valid()) return std::nullopt;
  FILETIME created{}, exited{}, kernel{}, user{};
  if (!::GetProcessTimes(process.get(), &created, &exited, &kernel, &user)) return std::nullopt;
  return (static_cast<std::uint64_t>(created.dwHighDateTime) << 32) | created.dwLowDateTime;
}

std::error_code run_in_place(const std::filesystem::path& program, const std::vector<std::string>& args) {
  Command cmd;
  const auto text = win32::from_wide(program.native());
  if (!text) return std::make_error_code(std::errc::illegal_byte_sequence);
  cmd.program = *text;
  cmd.args = args;
  cmd.stdin_mode = StreamMode::Inherit;
  cmd.stdout_mode = StreamMode::Inherit;
  cmd.stderr_mode = StreamMode::Inherit;
  cmd.share_console = true;
  auto child = Process::start(cmd);
  if (!child) return child.error();
  // Ctrl+C reaches every process on the console: the program decides what it means, and this
  // one stays to pass on its exit code.
  ::SetConsoleCtrlHandler(nullptr, TRUE);
  (void)child->communicate();
  auto done = child->wait();
  std::exit(done ? done->status.code_or(1) : 1);
}

std::thread start_thread_here(std::function<void()> body) { return std::thread(std::move(body)); }

std::uint32_t Process::pid() const { return impl_->pid; }

void Process::terminate() { impl_->terminate(); }

std::expected<void, std::error_code> Process::communicate() {
  auto moved = impl_->transfer();
  if (!moved) return moved;
  return impl_->await_exit();
}

std::expected<Captured, std::error_code> Process::wait() {
  auto st = impl_->reap();
  if (!st) return std::unexpected(st.error());
  Captured c = std::move(impl_->result);
  c.status = *st;
  c.timed_out = impl_->terminated.load();
  return c;
}

void Process::detach() {
  std::lock_guard lock(impl_->mu);
  impl_->detached = true;
}

}  // namespace dwx::platform
