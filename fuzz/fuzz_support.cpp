/*
 * Gives a process one scratch directory, made on first need and kept in a file-level pointer that
 * the other helpers reach through scratch_dir. Removal has two routes: the exit handler on a
 * normal exit, and broken itself before it aborts. A failed read or write also ends in broken, so
 * a target never goes on with a missing input. The pointer has no lock, so first use must not
 * race.
 */
#include "fuzz_support.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <system_error>

namespace dwx::fuzz {
namespace fs = std::filesystem;

namespace {

// The scratch directory once made. A plain pointer, never freed: nothing is destroyed before the
// exit handler that removes the directory runs.
const fs::path* scratch = nullptr;

void remove_scratch() {
  if (scratch == nullptr) return;
  std::error_code ignored;
  fs::remove_all(*scratch, ignored);
}

}  // namespace

void broken(std::string_view promise, std::string_view detail) {
  std::fprintf(stderr, "\nbroken promise: %.*s\n", static_cast<int>(promise.size()), promise.data());
  if (!detail.empty()) std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  std::fflush(stderr);
  remove_scratch();  // abort runs no exit handlers
  std::abort();
}

const fs::path& scratch_dir() {
  if (scratch != nullptr) return *scratch;
  std::error_code ec;
  const bool shm = fs::is_directory("/dev/shm", ec) && ::access("/dev/shm", W_OK) == 0;
  std::string pattern = ((shm ? fs::path("/dev/shm") : fs::temp_directory_path()) / "dwx-fuzz.XXXXXX").string();
  // mkdtemp replaces the X's inside pattern, which therefore names the real directory afterwards.
  // On failure scratch is still null, so broken removes nothing.
  if (::mkdtemp(pattern.data()) == nullptr) broken("the scratch directory can be made", pattern);
  scratch = new fs::path(pattern);
  std::atexit(remove_scratch);
  return *scratch;
}

fs::path use_scratch_home() {
  const fs::path home = scratch_dir() / "home";
  fs::create_directories(home);
  ::setenv("DWX_HOME", home.c_str(), 1);
  return home;
}

void write_file(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so a late write error shows in the stream state tested
  // next.
  out.close();
  if (!out) broken("the fuzz target can write its input file", file.string());
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  if (!in) broken("the fuzz target can read a file it expects", file.string());
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

QuietStderr::QuietStderr() {
  // Text buffered so far must leave before the descriptor is switched, or it would go to the null
  // device.
  std::fflush(stderr);
  saved_ = ::dup(STDERR_FILENO);
  const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  if (saved_ < 0 || null < 0) broken("standard error can be set aside");
  ::dup2(null, STDERR_FILENO);
  ::close(null);
}

QuietStderr::~QuietStderr() {
  std::fflush(stderr);
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
}

bool one_plain_name(std::string_view text) {
  const fs::path p{std::string(text)};
  // The element count rejects "a/b" and also "a/", whose trailing slash adds an empty second
  // element.
  return !text.empty() && p.is_relative() && std::distance(p.begin(), p.end()) == 1 && p != "." && p != ".." &&
         p.filename() == p && text.find('\0') == std::string_view::npos;
}

}  // namespace dwx::fuzz
