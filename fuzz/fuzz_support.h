// What every fuzz target shares: stopping with the promise that broke, a private scratch
// directory, whole-file reads and writes, and the store's own messages kept off the screen.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

namespace dwx::fuzz {

/// Prints "broken promise: <promise>" (and `detail`, when given) and aborts, so that libFuzzer
/// keeps the input as a crash artifact.
[[noreturn]] void broken(std::string_view promise, std::string_view detail = {});

inline void require(bool kept, std::string_view promise, std::string_view detail = {}) {
  if (!kept) broken(promise, detail);
}

/// The input as text.
inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

/// A directory of this process alone, removed again when it exits. On /dev/shm when there is
/// one: the store flushes every file it replaces to storage, which costs nothing there.
const std::filesystem::path& scratch_dir();

/// Points DWX_HOME at a fresh directory in the scratch directory and gives it.
std::filesystem::path use_scratch_home();

void write_file(const std::filesystem::path& file, std::string_view bytes);
std::string read_file(const std::filesystem::path& file);

/// Standard error goes to the null device while one of these lives: the store's WARNING lines
/// for the damaged files the fuzzer makes would otherwise drown libFuzzer's own output.
class QuietStderr {
 public:
  QuietStderr();
  ~QuietStderr();
  QuietStderr(const QuietStderr&) = delete;
  QuietStderr& operator=(const QuietStderr&) = delete;

 private:
  int saved_ = -1;
};

/// True when `text`, taken as a path, is one plain name: relative, a single element, neither
/// "." nor "..". What an identifier must be before it may become a file or branch name.
bool one_plain_name(std::string_view text);

}  // namespace dwx::fuzz
