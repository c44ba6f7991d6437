// What is the same on every platform: running a child under a time limit with a watchdog.
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "dwx/platform/process.h"

namespace dwx::platform {

namespace {

// A child that could not be started for want of descriptors, memory or processes says nothing
// about the program: the same call may work a moment later. Only the rest (no such program,
// not executable) is a failure to spawn it.
bool out_of_resources(const std::error_code& ec) {
  return ec == std::errc::too_many_files_open || ec == std::errc::too_many_files_open_in_system ||
         ec == std::errc::not_enough_memory || ec == std::errc::resource_unavailable_try_again;
}

}  // namespace

std::expected<Captured, RunError> run(const Command& cmd, std::optional<std::chrono::nanoseconds> limit) {
  auto proc = Process::start(cmd);
  if (!proc) {
    return std::unexpected(
        RunError{out_of_resources(proc.error()) ? RunError::Kind::Io : RunError::Kind::Spawn, proc.error()});
  }

  // The done channel: one signal from the caller to the watchdog.
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::atomic<bool> timed_out{false};
  std::thread watchdog;
  if (limit) {
    watchdog = start_thread_here([&, limit = *limit] {
      std::unique_lock lock(mu);
      if (!cv.wait_for(lock, limit, [&] { return done; })) {
        timed_out.store(true, std::memory_order_relaxed);
        proc->terminate();
      }
    });
  }
  auto signal_done = [&] {
    {
      std::lock_guard lock(mu);
      done = true;
    }
    cv.notify_one();
    if (watchdog.joinable()) watchdog.join();
  };
  std::expected<void, std::error_code> communicated;
  try {
    communicated = proc->communicate();
  } catch (...) {
    // No thread for the input writer: the watchdog must still be joined before the child is
    // ended and reaped (by the destructor), or its destruction would end the program.
    signal_done();
    throw;
  }
  signal_done();
  // After a failed read nobody watches the child any more: end it rather than wait unbounded.
  if (!communicated) proc->terminate();

  auto captured = proc->wait();
  if (!communicated) return std::unexpected(RunError{RunError::Kind::Io, communicated.error()});
  if (!captured) return std::unexpected(RunError{RunError::Kind::Io, captured.error()});
  captured->timed_out = timed_out.load(std::memory_order_relaxed);
  return std::move(*captured);
}

}  // namespace dwx::platform
