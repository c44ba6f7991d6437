/*
 * Runs the program under test and git as child processes, then inspects what they leave behind:
 * lock files, running processes, held file locks, git objects and conflict copies. run_child
 * carries both command wrappers and turns a finished child into a Ran, while git_ok goes further
 * and throws on failure. The process checks read Linux /proc as text through read_text and split
 * it with two small parsers, one for NUL-separated files and one for stat lines. Processes can
 * vanish between two reads, so a failed /proc read counts as empty data and not as an error.
 * wait_for_store_processes joins the two process scans, and their order matters.
 */
#include "soak/soak_world.h"

#include <sys/stat.h>
#include <sys/types.h>
#if __has_include(<sys/sysmacros.h>)
#include <sys/sysmacros.h>  // major, minor (elsewhere in sys/types.h)
#endif

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "dwx/platform/files.h"
#include "helpers/git_test_tools.h"

#ifndef ZIB_EXE_PATH
#error "ZIB_EXE_PATH must name the zib under test"
#endif

namespace dwx::soak {

// The checks go from the most specific ending to the least: a timed-out or killed child may have
// no exit code, so both must be ruled out before a missing code is put down to some other signal.
// For a non-zero code the first line of stderr is shown, or that of stdout when stderr starts with
// an empty line.
std::string Ran::summary() const {
  if (timed_out) return "timed out";
  if (killed) return "killed";
  if (!code) return "ended by a signal";
  if (*code == 0) return "ok";
  std::string first = err.substr(0, err.find('\n'));
  if (first.empty()) first = out.substr(0, out.find('\n'));
  return "exit " + std::to_string(*code) + ": " + first;
}

// A locks folder that cannot be opened gives no entries instead of an exception, so a home that
// has not been used yet simply reports no locks from it.
std::vector<fs::path> Machine::lock_files() const {
  std::vector<fs::path> files;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(home / "psyches" / "tracked" / "locks", ec)) {
    if (entry.is_regular_file(ec)) files.push_back(entry.path());
  }
  if (fs::exists(home / "settings.json.lock", ec)) files.push_back(home / "settings.json.lock");
  return files;
}

// Throws only when the child could not be run at all. A non-zero exit, a signal or a timeout comes
// back in the Ran for the caller to judge.
Ran run_child(const std::string& program, const std::vector<std::string>& args,
              const std::vector<platform::EnvChange>& env, const fs::path& cwd, std::optional<std::string> input,
              std::chrono::seconds limit) {
  platform::Command cmd;
  cmd.program = program;
  cmd.args = args;
  cmd.env = env;
  cmd.cwd = cwd;
  cmd.input = std::move(input);
  auto ran = platform::run(cmd, limit);
  if (!ran) throw std::runtime_error("cannot run " + program + ": " + ran.error().error.message());
  Ran r;
  r.code = ran->status.code;
  // A timeout is kept apart, so killed means a SIGKILL that did not come from the time limit
  // running out.
  r.killed = ran->status.signal && *ran->status.signal == SIGKILL && !ran->timed_out;
  r.timed_out = ran->timed_out;
  r.out = std::move(ran->out);
  r.err = std::move(ran->err);
  return r;
}

Ran zib(const Machine& m, const std::vector<std::string>& args, std::optional<std::string> input) {
  return run_child(ZIB_EXE_PATH, args, m.env, m.project, std::move(input));
}

Ran git(const Machine& m, const fs::path& dir, const std::vector<std::string>& args, std::optional<std::string> input) {
  std::vector<std::string> all = {"-C", dir.string()};
  all.insert(all.end(), args.begin(), args.end());
  return run_child("git", all, m.env, dir, std::move(input), std::chrono::seconds(60));
}

// Returns stdout exactly as git wrote it, trailing newline included. The exception names the
// arguments, the folder and the full stderr, since summary() alone keeps one line.
std::string git_ok(const Machine& m, const fs::path& dir, const std::vector<std::string>& args,
                   std::optional<std::string> input) {
  auto r = git(m, dir, args, std::move(input));
  if (!r.ok()) {
    std::string shown = "git";
    for (const auto& a : args) shown += " " + a;
    throw std::runtime_error(shown + " in " + dir.string() + " failed (" + r.summary() + "): " + r.err);
  }
  return r.out;
}

namespace {

// The NUL-separated fields of a /proc file.
std::vector<std::string> proc_fields(const fs::path& file) {
  std::vector<std::string> fields;
  auto text = read_text(file);
  if (!text) return fields;
  std::size_t start = 0;
  while (start < text->size()) {
    auto end = text->find('\0', start);
    // The last field may lack its NUL. "A=1\0B=2\0" gives two fields and no empty third, because
    // start then equals the size and the loop ends.
    if (end == std::string::npos) end = text->size();
    fields.push_back(text->substr(start, end - start));
    start = end + 1;
  }
  return fields;
}

}  // namespace

// Finds processes by the DWX_HOME entry in their environment. The whole entry must match, so a
// home has to be spelled here just as it was when the process was started.
std::vector<StoreProcess> store_processes(const std::vector<fs::path>& homes) {
  std::set<std::string> wanted;
  for (const auto& h : homes) wanted.insert("DWX_HOME=" + h.string());
  std::vector<StoreProcess> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    bool ours = false;
    // A zombie's environment reads as empty: it holds nothing and is not counted.
    for (const auto& var : proc_fields(entry.path() / "environ")) {
      if (wanted.count(var)) {
        ours = true;
        break;
      }
    }
    if (!ours) continue;
    StoreProcess p;
    p.pid = std::stoi(name);
    // "pid (comm) state ppid …": the parent follows the last ')'.
    const std::string stat = read_text(entry.path() / "stat").value_or("");
    const auto close = stat.rfind(')');
    // From the ')' it is four characters to the parent: in "12 (a b) S 7" the ')' is at 7 and the
    // parent starts at 11. The min keeps a cut-off line within the text, where atoi then gives 0.
    p.parent = close == std::string::npos ? 0 : std::atoi(stat.c_str() + std::min(stat.size(), close + 4));
    std::error_code link_ec;
    p.exe = fs::read_symlink(entry.path() / "exe", link_ec).filename().string();
    for (const auto& arg : proc_fields(entry.path() / "cmdline")) p.cmdline += (p.cmdline.empty() ? "" : " ") + arg;
    found.push_back(std::move(p));
  }
  return found;
}

namespace {

// The fields of a /proc stat file that follow "pid (comm)": state, parent, group, session,
// terminal, its group, flags, … (the name may hold spaces and parentheses: the last ')' ends it).
std::vector<std::string> stat_fields(const std::string& stat) {
  std::vector<std::string> fields;
  const auto close = stat.rfind(')');
  // An empty result stands for a process whose stat could not be read; lock_holders reports such a
  // process as gone.
  if (close == std::string::npos) return fields;
  std::size_t at = close + 1;
  while (at < stat.size()) {
    const auto start = stat.find_first_not_of(" \n", at);
    if (start == std::string::npos) break;
    auto end = stat.find_first_of(" \n", start);
    if (end == std::string::npos) end = stat.size();
    fields.push_back(stat.substr(start, end - start));
    at = end;
  }
  return fields;
}

constexpr unsigned long kExiting = 0x4;            // PF_EXITING: the task has begun to exit
constexpr unsigned long kKernelThread = 0x200000;  // PF_KTHREAD

// False also when the folder cannot be opened, so a process that has vanished or may not be looked
// into counts as having no entries.
bool any_entry(const fs::path& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  return !ec && it != fs::directory_iterator();
}

}  // namespace

bool exiting_with_files(int pid) {
  // Each thread: the leader may have ended while another still closes the files they share.
  const fs::path proc = fs::path("/proc") / std::to_string(pid);
  std::error_code ec;
  for (const auto& task : fs::directory_iterator(proc / "task", ec)) {
    const auto fields = stat_fields(read_text(task.path() / "stat").value_or(""));
    // The flags are the seventh field, index 6, after state, parent, group, session, terminal and
    // its group.
    if (fields.size() < 7) continue;
    const unsigned long flags = std::strtoul(fields[6].c_str(), nullptr, 10);
    // The exiting flag alone is not enough: a zombie still carries it though its files are closed.
    // An entry in fd shows that the closing is not finished.
    if ((flags & kExiting) && !(flags & kKernelThread) && any_entry(task.path() / "fd")) return true;
  }
  return false;
}

std::vector<int> exiting_with_files() {
  std::vector<int> found;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    if (exiting_with_files(pid)) found.push_back(pid);
  }
  return found;
}

// Returns what is still there at the deadline, or an empty list once all is quiet. Both phases
// share one deadline, and at least one scan is made even with a limit of zero.
std::vector<StoreProcess> wait_for_store_processes(const std::vector<fs::path>& homes, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::vector<StoreProcess> left;
  for (;;) {
    left = store_processes(homes);
    if (left.empty()) break;
    if (std::chrono::steady_clock::now() >= deadline) return left;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // A process of a home that was dying a moment ago no longer shows its environment, and no
  // other can have begun since: those on their way out now are all there are to wait for. Which
  // home they served cannot be read any more, so every one this user's rights can look at is
  // waited for; each ends in moments.
  for (int pid : exiting_with_files()) {
    while (exiting_with_files(pid)) {
      if (std::chrono::steady_clock::now() >= deadline) {
        const std::string stat = read_text(fs::path("/proc") / std::to_string(pid) / "stat").value_or("");
        left.push_back({pid, 0, "(exiting)", stat.substr(0, stat.find('\n'))});
        // Leaves only the inner loop: the remaining pids are still checked once each, and those
        // not finished are reported too.
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  return left;
}

// Describes who holds a lock on the file, for use in messages. Holders are matched by device and
// inode, as /proc/locks gives no path. The result is empty when the file does not exist or no
// holder is listed.
std::string lock_holders(const fs::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return {};
  std::string shown;
  // "1: FLOCK  ADVISORY  WRITE 2871 fd:01:1234 0 EOF"; a waiter's line has "->" after the number.
  for (const auto& line : test::lines_of(read_text("/proc/locks").value_or(""))) {
    std::istringstream words(line);
    std::string number, kind, advice, mode, pid, where;
    if (!(words >> number >> kind >> advice >> mode >> pid >> where) || kind == "->") continue;
    unsigned dev_major = 0, dev_minor = 0;
    unsigned long long inode = 0;
    // Device numbers are hexadecimal and the inode decimal: "fd:01:1234" reads as major 253, minor
    // 1, inode 1234.
    if (std::sscanf(where.c_str(), "%x:%x:%llu", &dev_major, &dev_minor, &inode) != 3) continue;
    if (inode != st.st_ino || dev_major != major(st.st_dev) || dev_minor != minor(st.st_dev)) continue;
    const fs::path proc = fs::path("/proc") / pid;
    const std::string stat = read_text(proc / "stat").value_or("");
    // First '(' to last ')', so a name that itself holds parentheses stays whole: "12 (a) b) S"
    // gives "a) b".
    const auto open = stat.find('('), close = stat.rfind(')');
    const std::string comm = open != std::string::npos && close > open ? stat.substr(open + 1, close - open - 1) : "?";
    const auto fields = stat_fields(stat);
    std::string what = "pid " + pid + " (" + comm + ")";
    if (fields.empty()) {
      what += ", gone";
    } else {
      const unsigned long flags = fields.size() > 6 ? std::strtoul(fields[6].c_str(), nullptr, 10) : 0;
      what += ", state " + fields[0] + ", parent " + (fields.size() > 1 ? fields[1] : "?");
      if (flags & kExiting) what += ", exiting";
      if (read_text(proc / "environ").value_or("").empty()) what += ", no environment (its memory is gone)";
      // Both checks are needed: the first covers threads that are exiting, the second a process
      // that is still running normally.
      what += exiting_with_files(std::stoi(pid)) || any_entry(proc / "fd") ? ", files open" : ", no files open";
    }
    shown += (shown.empty() ? "" : "; ") + what + " [" + kind + " " + mode + "]";
  }
  return shown;
}

// Returns nullopt when the file cannot be opened or a read fails part way, in which case the text
// read so far is dropped. An empty file gives an empty string, which callers can tell apart.
std::optional<std::string> read_text(const fs::path& path) {
  // /proc files report no size: read until the end.
  FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return std::nullopt;
  std::string text;
  char buf[8192];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  std::fclose(f);
  if (failed) return std::nullopt;
  return text;
}

void write_text(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) throw std::runtime_error("cannot write " + path.string());
  const bool ok = std::fwrite(text.data(), 1, text.size(), f) == text.size();
  // fclose writes out what is still buffered, so its result counts as much as that of fwrite. It
  // stands first in the condition so that the file is closed even after a short write.
  if (std::fclose(f) != 0 || !ok) throw std::runtime_error("cannot write " + path.string());
}

// Reads many objects with a single git process. The result has one entry per request in the same
// order, with nullopt where git has no single object for the name. A name must not contain a
// newline, as that would shift the answers against the requests.
std::vector<std::optional<std::string>> read_objects(const Machine& m, const fs::path& repo,
                                                     const std::vector<std::string>& objects) {
  std::vector<std::optional<std::string>> contents;
  if (objects.empty()) return contents;
  std::string input;
  for (const auto& o : objects) input += o + "\n";
  const std::string out = git_ok(m, repo, {"cat-file", "--batch"}, input);
  // Each answer: "<id> <type> <size>\n<bytes>\n", or "<object> missing\n".
  std::size_t at = 0;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    const auto eol = out.find('\n', at);
    if (eol == std::string::npos) throw std::runtime_error("git cat-file --batch answered too little");
    const std::string header = out.substr(at, eol - at);
    at = eol + 1;
    const auto space = header.rfind(' ');
    if (header.ends_with(" missing") || header.ends_with(" ambiguous") || space == std::string::npos) {
      contents.emplace_back();
      continue;
    }
    // The content is cut by its stated size, since it may hold newlines itself. For "ab12 blob
    // 3\nxyz\n" the bytes start at 12, and 12 + 3 + 1 = 16 is where the next header begins.
    const auto size = std::stoull(header.substr(space + 1));
    contents.emplace_back(out.substr(at, size));
    at += size + 1;
  }
  return contents;
}

// Tells whether file is path with a marker put between stem and extension, in the same folder. For
// "docs/a.txt", "docs/a (from x 0000-99-99 2).txt" matches: stem "a", extension ".txt". The date
// is checked only for its digits, and the final number is optional.
bool is_conflict_copy(const std::string& file, const std::string& path) {
  const auto slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  const std::string name = path.substr(folder.size());
  const auto dot = name.rfind('.');
  // Only the last dot splits, so "a.tar.gz" has the stem "a.tar". A name whose only dot leads,
  // like ".profile", is all stem and its marker comes at the end.
  const std::string stem = dot == std::string::npos || dot == 0 ? name : name.substr(0, dot);
  const std::string ext = name.substr(stem.size());
  if (!file.starts_with(folder)) return false;
  const std::string rest = file.substr(folder.size());
  // The size check rules out the original itself and keeps stem and extension from overlapping in
  // rest; without it the length computed for the middle below could wrap around.
  if (rest.find('/') != std::string::npos || rest.size() <= stem.size() + ext.size() || !rest.starts_with(stem) ||
      !rest.ends_with(ext)) {
    return false;
  }
  static const std::regex kMiddle(R"( \(from [^/]+ [0-9]{4}-[0-9]{2}-[0-9]{2}( [0-9]+)?\))");
  return std::regex_match(rest.substr(stem.size(), rest.size() - stem.size() - ext.size()), kMiddle);
}

}  // namespace dwx::soak
