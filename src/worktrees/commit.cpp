// Commits in a worktree: exactly the files named, under the store's identity and stamp, judged
// by the branch whenever git does not end cleanly.
#include "dwx/commit.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_set>

#include "seed_files.h"
#include "worktree_status.h"
#include "dwx/error.h"
#include "dwx/locks.h"
#include "dwx/paths.h"
#include "dwx/platform/env.h"
#include "dwx/platform/files.h"
#include "dwx/recovery.h"
#include "dwx/stamp.h"
#include "dwx/text.h"
#include "dwx/tracked_error.h"

namespace dwx {
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

Outcome<std::string> branch_head(const fs::path& worktree, const std::string& branch) {
  if (auto oid = branch_head_from_files(seed_repo_dir(), branch)) return *oid;
  auto asked = run_git(GitCommand::in(worktree).run("rev-parse", {"-q", "--verify", "refs/heads/" + branch}),
                       std::nullopt, kLocalLimit);
  if (!asked) return std::unexpected(store_git_failure(asked.error()));
  return *asked;
}

// A commit must land on the agent's branch. A rebase that could not be undone leaves HEAD
// detached on the rebase's commits, and a commit there would be reported made yet be on no
// branch: the next abort drops it.
Outcome<void> check_on_branch(const fs::path& worktree, const std::string& branch) {
  const auto git_dir = worktree_git_dir(worktree);
  if (!git_dir) {
    return std::unexpected(store_failure(fmt::format(
        "{} is not a worktree git can open (its .git file names no git directory)", display_path(worktree))));
  }
  if (auto state = rebase_state_via_gitdir(worktree)) {
    return std::unexpected(
        store_failure(fmt::format("{} holds a rebase that could not be undone ({}); nothing was committed",
                                  display_path(worktree), display_path(*state))));
  }
  const auto head = platform::read_regular_file(*git_dir / "HEAD", 4096);
  const std::string expected = "ref: refs/heads/" + branch;
  const std::string found = head ? trim(platform::utf8_lossy(*head)) : std::string();
  if (found != expected) {
    const std::string where = found.empty()                ? std::string("an unreadable HEAD")
                              : found.starts_with("ref: ") ? fmt::format("HEAD on {}", found.substr(5))
                                                           : fmt::format("a detached HEAD at {}", found.substr(0, 12));
    return std::unexpected(store_failure(fmt::format("{} is not on its branch {} but has {}; nothing was committed",
                                                     display_path(worktree), branch, where)));
  }
  return {};
}

constexpr int kAddAttempts = 5;

// git's words for a file that was gone by the time it looked at it.
bool vanished_while_added(const GitRunError& error) {
  return error.kind == GitRunError::Kind::NonZero && error.stderr_text.find("unable to stat") != std::string::npos &&
         error.stderr_text.find("No such file or directory") != std::string::npos;
}

// The message, the stamp block, and what follows it.
std::string stamped(const std::string& message, const std::string& after_stamp) {
  return fmt::format("{}\n\n{}{}", message, render_stamp(current_stamp_context(), false), after_stamp);
}

// What `run_commit` found: a commit on the branch, or nothing staged that git could commit.
enum class Committed { Made, NothingStaged };
struct CommitRun {
  Committed committed = Committed::Made;
  MadeCommit commit;
};

// The commit's own first line, "[<branch> <abbreviated name>] <subject>" ("(root-commit)" may
// come between): the name, when the branch's full name starts with it.
MadeCommit commit_said(std::string_view out, const std::optional<std::string>& head) {
  MadeCommit made;
  if (!head || !out.starts_with('[')) return made;
  const auto words = split(out.substr(0, out.find('\n')), ' ');
  // A branch name holds no space: the first word is the branch, and the name ends a later one.
  for (std::size_t i = 1; i < words.size(); ++i) {
    std::string_view word = words[i];
    if (!word.ends_with(']')) continue;
    word.remove_suffix(1);
    if (word.size() >= 4 && word.find_first_not_of("0123456789abcdef") == std::string_view::npos &&
        head->starts_with(word)) {
      made.head = *head;
      made.short_head = std::string(word);
    }
    break;
  }
  return made;
}

// The failure of a commit whose git a time limit or a signal cut off, the branch not moved
// (`branch_read`: as far as it could be read); nothing for a git that answered.
std::optional<Failure> cut_off_commit(const GitRunError& error, bool branch_read, std::chrono::nanoseconds step_limit) {
  if (error.kind == GitRunError::Kind::Timeout) {
    return store_failure(branch_read
                             ? fmt::format("git commit timed out after {} s; nothing was committed",
                                           std::chrono::duration_cast<std::chrono::seconds>(step_limit).count())
                             : "git commit timed out, and the branch could not be read to tell whether it was made");
  }
  if (error.killed()) {
    const std::string signal = signal_text(*error.signal);
    return store_failure(branch_read ? fmt::format("git commit killed by signal {}; the commit was not made", signal)
                                     : fmt::format("git commit killed by signal {}, and the branch could not be read "
                                                   "to tell whether the commit was made",
                                                   signal));
  }
  return std::nullopt;
}

// Runs `commit`, judging every outcome but a clean exit by the branch: a commit cut off at its
// limit or by a signal may have been made or not, and one that failed after it moved the branch
// (writing the index afterwards, say) was made all the same. Only a git that answered may say
// that nothing was staged: one that a signal ended has an empty standard error too.
// A clean commit says its head, which the branch's files confirm: no git asks for it again.
Outcome<CommitRun> run_commit(const fs::path& worktree, const std::string& branch, const GitCommand& commit,
                              const std::optional<std::string>& input, std::chrono::nanoseconds step_limit) {
  auto before = branch_head(worktree, branch);
  if (!before) return std::unexpected(before.error());
  auto r = run_index_git(worktree, commit, input, step_limit);
  if (r) {
    CommitRun run{Committed::Made, commit_said(*r, branch_head_from_files(seed_repo_dir(), branch))};
    if (!run.commit.head.empty()) run.commit.parent = *before;
    return run;
  }
  const GitRunError& error = r.error();
  auto after = branch_head(worktree, branch);
  if (after && *after != *before) return CommitRun{Committed::Made, {}};
  if (auto cut = cut_off_commit(error, after.has_value(), step_limit)) return std::unexpected(std::move(*cut));
  // With nothing staged git explains itself on standard output only.
  if (error.exited() && trim(error.stderr_text).empty()) return CommitRun{Committed::NothingStaged, {}};
  return std::unexpected(store_git_failure(error));
}

// A folder holding a `.git` entry is a repository of its own: git adds it as a gitlink. The
// worktree's own `.git`, at its root, is never asked about.
bool holds_git_entry(const fs::path& dir) {
  std::error_code ec;
  const auto type = fs::symlink_status(dir / ".git", ec).type();
  return !ec && type != fs::file_type::not_found;
}

bool real_directory(const fs::path& p) {
  std::error_code ec;
  return fs::symlink_status(p, ec).type() == fs::file_type::directory;
}

// The repositories of their own that adding the named paths would store as gitlinks: a named
// path that is one or lies inside one (its outermost), and every one a named folder holds. A look
// at the file system only: a commit must not cost a git process more. So a repository in an
// ignored folder of a named folder is found too, though git would not add it: telling the two
// apart would take git. `types`, when given, gets what each name is on disk (a link not
// followed): `unknown` below a link, `none` where the look did not go.
std::vector<std::string> repositories_named(const fs::path& worktree, const std::vector<std::string>& files,
                                            std::vector<fs::file_type>* types = nullptr) {
  std::vector<std::string> found;
  auto note = [&](const fs::path& relative) {
    const std::string text = display_path(relative);
    if (std::find(found.begin(), found.end(), text) == found.end()) found.push_back(text);
  };
  if (types) types->assign(files.size(), fs::file_type::none);
  // Folders already looked at, real ones holding no `.git`: many names share them.
  std::unordered_set<fs::path::string_type> plain_folders;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const fs::path relative = path_from_text(files[i]).lexically_normal();
    // A name outside the worktree is git's to refuse.
    if (!relative.empty() && *relative.begin() == "..") continue;
    std::vector<fs::path> parts;
    for (const auto& part : relative) {
      if (!part.empty() && part != ".") parts.push_back(part);
    }
    fs::path prefix;
    bool inside = false, folder = true;
    for (std::size_t p = 0; p < parts.size() && folder && !inside; ++p) {
      prefix /= parts[p];
      if (plain_folders.contains(prefix.native())) continue;
      std::error_code ec;
      const auto type = fs::symlink_status(worktree / prefix, ec).type();
      if (type != fs::file_type::directory) {
        // Below a file or nothing there is nothing; below a link, what only git should judge.
        if (types) {
          (*types)[i] = p + 1 == parts.size()            ? type
                        : type == fs::file_type::symlink ? fs::file_type::unknown
                                                         : fs::file_type::not_found;
        }
        folder = false;
      } else if (holds_git_entry(worktree / prefix)) {
        note(prefix);
        inside = true;
      } else {
        plain_folders.insert(prefix.native());
      }
    }
    if (inside || !folder) continue;
    if (types) (*types)[i] = fs::file_type::directory;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(worktree / relative, fs::directory_options::skip_permission_denied, ec),
         end;
         !ec && it != end; it.increment(ec)) {
      if (it->path().filename() == ".git") {
        it.disable_recursion_pending();
        continue;
      }
      std::error_code type_ec;
      if (it->symlink_status(type_ec).type() != fs::file_type::directory) continue;
      if (holds_git_entry(it->path())) {
        note(it->path().lexically_relative(worktree));
        it.disable_recursion_pending();
      }
    }
  }
  return found;
}

std::string not_stored_lines(const std::vector<std::string>& folders) {
  std::string text;
  for (const auto& f : folders) text += (text.empty() ? "" : "; ") + not_stored_line(f);
  return text;
}

// ---- Many names: git's plumbing ---------------------------------------------------------------
//
// `git add` and `git commit --only` match every path they look at against every name, which at
// thousands of names costs seconds. This route hands git the names as plain lists: they are set
// in the agent's index as `git add` sets them (`update-index`), the index is compared with the
// head (`diff-index`), and when it holds nothing else that differs, its tree is the commit's;
// otherwise a scratch index, the head's tree with just the named paths' changes, gives the tree,
// as git's own partial commit builds one. The commit is made (`commit-tree`) and the branch moved
// from the head the tree was built on (`update-ref`).

// A name as the index spells it: relative, parts joined by '/', without "." or empty parts, ".."
// taken back as git takes it back. Nothing for a name that only git's own reading of pathspecs
// should judge (absolute, leaving the worktree, the worktree itself, in .git): its words on it
// are what the commit says.
struct PlainName {
  std::string text;
  bool folder_only = false;  // written with a final separator
};

bool separator(char c) { return c == '/' || (platform::kWindows && c == '\\'); }

std::optional<PlainName> plain_name(std::string_view name) {
  if (name.empty() || separator(name.front())) return std::nullopt;
  if (platform::kWindows && name.find(':') != std::string_view::npos) return std::nullopt;
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && !separator(name[i])) continue;
    const std::string_view part = name.substr(start, i - start);
    start = i + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    if (to_lower(part) == ".git") return std::nullopt;
    parts.push_back(part);
  }
  if (parts.empty()) return std::nullopt;
  PlainName plain;
  for (const auto part : parts) {
    if (!plain.text.empty()) plain.text += '/';
    plain.text += part;
  }
  plain.folder_only = separator(name.back());
  return plain;
}

// The named paths sorted by what they are on disk.
struct NamedPaths {
  std::vector<std::string> files;    // there and no folder (a link counts as a file): plain names
  std::vector<std::string> folders;  // real folders: plain names
  std::vector<std::string> gone;     // not there: plain names
  std::vector<std::string> gone_as_named;
};

// `types`: what `repositories_named` found each name to be.
std::optional<NamedPaths> sort_named(const fs::path& worktree, const std::vector<std::string>& names,
                                     const std::vector<fs::file_type>& types) {
  NamedPaths sorted;
  for (std::size_t i = 0; i < names.size(); ++i) {
    auto plain = plain_name(names[i]);
    if (!plain) return std::nullopt;
    std::error_code ec;
    const auto type = types[i] != fs::file_type::none
                          ? types[i]
                          : fs::symlink_status(worktree / path_from_text(plain->text), ec).type();
    if (type == fs::file_type::directory) {
      sorted.folders.push_back(std::move(plain->text));
    } else if (plain->folder_only || type == fs::file_type::none || type == fs::file_type::unknown) {
      return std::nullopt;  // git says what is wrong with it
    } else if (type == fs::file_type::not_found) {
      sorted.gone.push_back(std::move(plain->text));
      sorted.gone_as_named.push_back(names[i]);
    } else {
      sorted.files.push_back(std::move(plain->text));
    }
  }
  return sorted;
}

// Folder names on one command line of git's (ls-files reads no list of names): a margin below
// the 32767 characters Windows allows a whole command line.
constexpr std::size_t kMostFolderBytes = 8000;

// What adding the named folders adds, as `git add` of them would: the agent's index and the
// head's files in them (each then set as the disk holds it: changed, or gone), and the files
// git's ignore rules do not hide. Nothing when git add would have words of its own for one:
// a folder that is, or lies in, what the ignore rules hide (git refuses it) or that holds no
// file to commit (the commit finds nothing), or a file of the index's where a folder now is.
std::optional<std::vector<std::string>> folder_files(const fs::path& worktree, const std::vector<std::string>& folders,
                                                     const std::string& head, std::chrono::nanoseconds limit) {
  std::size_t bytes = 0;
  for (const auto& f : folders) bytes += f.size() + 1;
  if (bytes > kMostFolderBytes) return std::nullopt;
  // The ignore rules alone, not the index: git add refuses a named folder they hide even when
  // it holds files of the index's. check-ignore reads pathspec magic and knows no literal
  // pathspecs, so each name starts with "./" (":x" is then a name).
  std::string asked;
  for (const auto& f : folders) asked += "./" + f + '\0';
  auto ignored = run_git(GitCommand::in(worktree).run("check-ignore", {"--no-index", "-z", "--stdin"}), asked, limit);
  if (ignored || !ignored.error().exited() || ignored.error().exit_code != 1) return std::nullopt;
  auto listed =
      run_git(GitCommand::in(worktree)
                  .literal_pathspecs()
                  .exact_output()
                  .run("ls-files", {"-z", "--cached", "--others", "--exclude-standard", "--with-tree=" + head})
                  .operands(folders),
              std::nullopt, limit);
  if (!listed) return std::nullopt;
  std::vector<std::string> files;
  for (const auto entry : split(*listed, '\0')) files.emplace_back(entry);
  std::sort(files.begin(), files.end());
  files.erase(std::unique(files.begin(), files.end()), files.end());
  for (const auto& f : folders) {
    if (std::binary_search(files.begin(), files.end(), f)) return std::nullopt;
    const auto first = std::lower_bound(files.begin(), files.end(), f + '/');
    if (first == files.end() || !first->starts_with(f + '/')) return std::nullopt;
  }
  for (const auto& f : files) {
    if (real_directory(worktree / path_from_text(f))) return std::nullopt;
  }
  return files;
}

// Fails, as today's `git add` of the names does in its own words, on the first name that is
// neither on disk nor in the head; the others are files or folders the commit deletes.
Outcome<void> check_gone_in_head(const fs::path& worktree, const std::string& head, const NamedPaths& sorted,
                                 std::chrono::nanoseconds limit) {
  std::string asked;
  for (const auto& g : sorted.gone) asked += head + ":" + g + '\0';
  auto said = run_git(GitCommand::in(worktree).exact_output().run("cat-file", {"--batch-check=%(objectname)", "-z"}),
                      asked, limit);
  if (!said) return std::unexpected(store_git_failure(said.error()));
  // One line each, in order: the object's name, or what was asked and " missing" (which holds
  // a line break of the name's own, if it has one).
  std::string_view rest = *said;
  for (std::size_t i = 0; i < sorted.gone.size(); ++i) {
    const std::string missing = head + ":" + sorted.gone[i] + " missing\n";
    if (rest.starts_with(missing)) {
      return std::unexpected(store_git_failure(GitRunError::non_zero(
          fmt::format("fatal: pathspec '{}' did not match any files\n", sorted.gone_as_named[i]), 128)));
    }
    const auto eol = rest.find('\n');
    if (eol == std::string_view::npos) return std::unexpected(store_failure("git cat-file said less than was asked"));
    rest.remove_prefix(eol + 1);
  }
  return {};
}

// git 2.37 and later write all the blobs one `update-index` adds past core.bigFileThreshold
// into one pack; earlier ones write a pack for each.
bool update_index_packs_blobs() {
  static const bool packs = [] {
    auto said = run_git(GitCommand::anywhere().run("version"), std::nullopt, kProbeLimit);
    if (!said) return false;
    // "git version 2.39.5", "git version 2.41.0.windows.1", "git version 2.39.3 (Apple Git-145)"
    const std::string_view text = *said;
    const auto at = text.find_first_of("0123456789");
    if (at == std::string_view::npos) return false;
    const auto parts = split(text.substr(at), '.');
    if (parts.size() < 2) return false;
    const auto number = [](std::string_view digits) {
      int n = 0;
      for (char c : digits) {
        if (c < '0' || c > '9') break;
        n = n * 10 + (c - '0');
      }
      return n;
    };
    const int major = number(parts[0]), minor = number(parts[1]);
    return major > 2 || (major == 2 && minor >= 37);
  }();
  return packs;
}

// The message as `git commit` keeps one given with -m: white space cut from the end of each
// line, blank lines dropped at both ends and runs of them made one, each line ended by a line
// break. git's white space here is the space, tab, line feed and carriage return.
std::string cleaned_message(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  std::string out;
  bool blank_before = false;
  for (std::size_t pos = 0; pos < text.size();) {
    auto eol = text.find('\n', pos);
    if (eol == std::string_view::npos) eol = text.size();
    std::string_view line = text.substr(pos, eol - pos);
    pos = eol + 1;
    while (!line.empty() && space(line.back())) line.remove_suffix(1);
    if (line.empty()) {
      blank_before = true;
      continue;
    }
    if (blank_before && !out.empty()) out += '\n';
    blank_before = false;
    out.append(line);
    out += '\n';
  }
  return out;
}

// Names that one `update-index` packs: it looks for each new blob among those it has written so
// far, a cost that grows with the square of their number.
constexpr std::size_t kNamesPerPack = 10000;

constexpr std::string_view kScratchPrefix = "dwx-commit-";

// Scratch indexes that zibs killed half-way left in the worktree's git dir. Under the agent's
// lock no other commit of the worktree runs, so any there is left over.
void remove_left_scratch_indexes(const fs::path& git_dir) {
  std::error_code ec;
  for (fs::directory_iterator it(git_dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = path_unicode(it->path().filename()).value_or("");
    std::error_code one;
    if (name.starts_with(kScratchPrefix) && (name.ends_with(".index") || name.ends_with(".index.lock"))) {
      fs::remove(it->path(), one);
    }
  }
}

// The index of one commit, in the worktree's git dir, under a name no other process of the store
// uses, gone when the commit is.
class ScratchIndex {
 public:
  explicit ScratchIndex(const fs::path& git_dir)
      : file_(git_dir / fmt::format("{}{}.index", kScratchPrefix, platform::current_process_id())) {}
  ~ScratchIndex() {
    std::error_code ec;
    fs::remove(file_, ec);
    fs::path lock = file_;
    fs::remove(lock += ".lock", ec);
  }
  ScratchIndex(const ScratchIndex&) = delete;
  ScratchIndex& operator=(const ScratchIndex&) = delete;
  const fs::path& file() const { return file_; }

 private:
  fs::path file_;
};

// The branch moved from the head the commit was built on to the commit, judged by the branch
// when git does not end cleanly, as `run_commit` judges a commit.
Outcome<CommitRun> move_branch(const fs::path& worktree, const std::string& branch, const std::string& from,
                               const std::string& to, const std::string& subject, std::chrono::nanoseconds limit) {
  auto moved = run_git(
      GitCommand::in(worktree).run("update-ref", {"-m", "commit: " + subject, "refs/heads/" + branch, to, from}),
      std::nullopt, limit);
  if (moved) return CommitRun{Committed::Made, MadeCommit{to, std::nullopt, from}};
  auto after = branch_head(worktree, branch);
  if (after && *after == to) return CommitRun{Committed::Made, MadeCommit{to, std::nullopt, from}};
  if (auto cut = cut_off_commit(moved.error(), after.has_value(), limit)) return std::unexpected(std::move(*cut));
  // Another head than the one the tree was built on (what moved it is not overwritten).
  return std::unexpected(store_git_failure(moved.error()));
}

// One entry of `diff-index --raw -z`: ":<old mode> <new mode> <old object> <new object> <status>",
// then the path.
struct Changed {
  std::string_view new_mode, new_object;
  std::string_view path;
};

std::optional<std::vector<Changed>> parse_changed(std::string_view raw) {
  std::vector<Changed> changed;
  const auto fields = split(raw, '\0');
  for (std::size_t i = 0; i + 1 < fields.size(); i += 2) {
    const auto words = split(fields[i], ' ');
    if (words.size() != 5 || !words[0].starts_with(':')) return std::nullopt;
    changed.push_back({words[1], words[3], fields[i + 1]});
  }
  if (fields.size() % 2 != 0) return std::nullopt;
  return changed;
}

// The commit of the named files by git's plumbing; nothing, before anything was changed, when a
// name is one whose handling git's own commit of pathspecs words.
Outcome<std::optional<CommitRun>> commit_by_plumbing(const fs::path& worktree, const std::string& branch,
                                                     const std::vector<std::string>& names,
                                                     const std::vector<fs::file_type>& types,
                                                     const std::string& message, std::chrono::nanoseconds limit) {
  auto sorted = sort_named(worktree, names, types);
  if (!sorted) return std::nullopt;
  const auto git_dir = worktree_git_dir(worktree);
  auto head = branch_head(worktree, branch);
  if (!git_dir || !head) return std::nullopt;
  std::vector<std::string>& files = sorted->files;
  if (!sorted->folders.empty()) {
    auto in_folders = folder_files(worktree, sorted->folders, *head, limit);
    if (!in_folders) return std::nullopt;
    files.insert(files.end(), in_folders->begin(), in_folders->end());
  }
  remove_left_scratch_indexes(*git_dir);
  // Steps that write an index: one cut off leaves no lock in the way of the next commit.
  auto step = [&](const GitCommand& command, const std::optional<std::string>& input) -> Outcome<std::string> {
    auto r = run_index_git(worktree, command, input, limit);
    if (!r) return std::unexpected(store_git_failure(r.error()));
    return std::move(*r);
  };
  if (!sorted->gone.empty()) {
    if (auto in_head = check_gone_in_head(worktree, *head, *sorted, limit); !in_head) {
      return std::unexpected(in_head.error());
    }
    auto rm =
        step(GitCommand::in(worktree).literal_pathspecs().run(
                 "rm", {"-r", "-q", "--cached", "--ignore-unmatch", "--pathspec-from-file=-", "--pathspec-file-nul"}),
             nul_joined(sorted->gone));
    if (!rm) return std::unexpected(rm.error());
  }
  // As `git add` sets them; the index's stat data spares reading the files it holds unchanged.
  // The new blobs go into a pack, so that no housekeeping comes due.
  GitCommand add = GitCommand::in(worktree);
  if (!files.empty() && update_index_packs_blobs()) add.config("core.bigFileThreshold", "0");
  add.run("update-index", {"--add", "--remove", "--replace", "-z", "--stdin"});
  for (std::size_t from = 0; from < files.size(); from += kNamesPerPack) {
    const auto first = files.begin() + static_cast<std::ptrdiff_t>(from);
    const std::vector<std::string> batch(
        first, first + static_cast<std::ptrdiff_t>(std::min(kNamesPerPack, files.size() - from)));
    if (auto r = step(add, nul_joined(batch)); !r) return std::unexpected(r.error());
  }
  auto raw = run_git(GitCommand::in(worktree).exact_output().run(
                         "diff-index", {"--cached", "--raw", "-z", "--no-renames", *head, "--"}),
                     std::nullopt, limit);
  if (!raw) return std::unexpected(store_git_failure(raw.error()));
  auto changed = parse_changed(*raw);
  if (!changed) return std::unexpected(store_failure("git diff-index said what the store cannot read"));
  // What differs from the head is the commit's when it is named; anything else (staged by hand,
  // or by an earlier commit that failed) stays out, and staged.
  std::unordered_set<std::string_view> named(files.begin(), files.end());
  const std::unordered_set<std::string_view> gone(sorted->gone.begin(), sorted->gone.end());
  const auto is_named = [&](std::string_view path) {
    if (named.contains(path)) return true;
    // A path the commit deletes: a gone name or in a gone folder.
    for (std::string_view folder = path;; folder = folder.substr(0, folder.rfind('/'))) {
      if (gone.contains(folder)) return true;
      if (folder.find('/') == std::string_view::npos) return false;
    }
  };
  std::string ours;
  bool others = false;
  for (const auto& c : *changed) {
    if (!is_named(c.path)) {
      others = true;
      continue;
    }
    ours += fmt::format("{} {}\t{}", c.new_mode, c.new_object, c.path) + '\0';
  }
  // The named files are on the branch as they are: committed already.
  if (ours.empty()) return CommitRun{Committed::NothingStaged, {}};
  Outcome<std::string> tree;
  if (!others) {
    tree = step(GitCommand::in(worktree).run("write-tree"), std::nullopt);
  } else {
    const ScratchIndex scratch(*git_dir);
    auto in_scratch = [&] { return GitCommand::in(worktree).index_file(scratch.file()); };
    tree = step(in_scratch().run("read-tree", {*head}), std::nullopt);
    if (tree) tree = step(in_scratch().run("update-index", {"--add", "--replace", "-z", "--index-info"}), ours);
    if (tree) tree = step(in_scratch().run("write-tree"), std::nullopt);
  }
  if (!tree) return std::unexpected(tree.error());
  const std::string text = cleaned_message(stamped(message, ""));
  auto made = step(GitCommand::in(worktree).store_identity().run("commit-tree", {*tree, "-p", *head, "-F", "-"}), text);
  if (!made) return std::unexpected(made.error());
  return move_branch(worktree, branch, *head, *made, text.substr(0, text.find('\n')), limit);
}

}  // namespace

std::string not_stored_line(std::string_view folder) {
  return fmt::format("{}/ is a git repository of its own: not stored", folder);
}

std::chrono::nanoseconds local_step_limit(std::chrono::nanoseconds base, std::size_t files) {
  return base + files * kLocalLimitPerFile;
}

namespace {

Outcome<CommitRun> commit_by_pathspecs(const fs::path& worktree, const std::string& branch,
                                       const std::vector<std::string>& files, const std::string& message,
                                       std::chrono::nanoseconds step_limit) {
  // The names go to git on its standard input, never on the command line: no command-line
  // limit for many files, a name like "-A" is no option, and literal pathspecs keep ":x", "*"
  // or "[1]" from naming other files. A named file goes in though ignored (naming it asks for
  // it); a named folder's ignored files stay out, so folders get an add of their own, without
  // --force. One add for each kind; a name that matches nothing adds none of its kind.
  std::vector<std::string> named_files, named_folders;
  for (const auto& name : files) {
    (real_directory(worktree / path_from_text(name)) ? named_folders : named_files).push_back(name);
  }
  for (const auto* names : {&named_files, &named_folders}) {
    if (names->empty()) continue;
    auto add = GitCommand::in(worktree).literal_pathspecs().run("add");
    if (names == &named_files) add.arg("--force");
    add.args({"--pathspec-from-file=-", "--pathspec-file-nul"});
    if (auto r = run_index_git(worktree, add, nul_joined(*names), step_limit); !r) {
      return std::unexpected(store_git_failure(r.error()));
    }
  }
  const std::string names = nul_joined(files);
  GitCommand commit = GitCommand::in(worktree);
  std::optional<std::string> input;
  if (!files.empty()) {
    // Exactly the named files: whatever else is staged (by hand, or by an earlier commit that
    // failed after its add) stays out of this commit.
    commit.literal_pathspecs();
    input = names;
  }
  commit.store_identity().run("commit", {"--allow-empty-message", "-m", stamped(message, "")});
  if (!files.empty()) commit.args({"--only", "--pathspec-from-file=-", "--pathspec-file-nul"});
  return run_commit(worktree, branch, commit, input, step_limit);
}

Outcome<MadeCommit> commit_named_files(const fs::path& worktree, const std::string& branch,
                                       const std::vector<std::string>& files, const std::string& message,
                                       std::chrono::nanoseconds limit, NamedCommitRoute route) {
  const auto step_limit = local_step_limit(limit, files.size());
  const bool plumbing = !files.empty() && (route == NamedCommitRoute::Plumbing ||
                                           (route == NamedCommitRoute::ByCount && files.size() >= kNamesForPlumbing));
  // git would store a repository of its own as a pointer to its commit, none of its files.
  std::vector<fs::file_type> types;
  if (auto repositories = repositories_named(worktree, files, plumbing ? &types : nullptr); !repositories.empty()) {
    return std::unexpected(store_failure(not_stored_lines(repositories)));
  }
  std::optional<CommitRun> made;
  if (plumbing) {
    auto by_plumbing = commit_by_plumbing(worktree, branch, files, types, message, step_limit);
    if (!by_plumbing) return std::unexpected(std::move(by_plumbing.error()));
    made = std::move(*by_plumbing);
  }
  if (!made) {
    auto by_pathspecs = commit_by_pathspecs(worktree, branch, files, message, step_limit);
    if (!by_pathspecs) return std::unexpected(std::move(by_pathspecs.error()));
    made = std::move(*by_pathspecs);
  }
  // Named files that the add found as the head holds them are committed already (a checkpoint
  // that ran first took them, say): they are on the branch, which is what was asked. With no
  // names and nothing staged there is nothing to say that was committed; an error without any
  // text would not say what failed.
  if (made->committed == Committed::NothingStaged && files.empty()) {
    return std::unexpected(store_failure("nothing to commit"));
  }
  return std::move(made->commit);
}

}  // namespace

Tracked<void> commit_in_worktree(const fs::path& worktree, const std::string& branch,
                                 const std::vector<std::string>& files, const std::string& message,
                                 std::chrono::nanoseconds limit, NamedCommitRoute route) {
  auto made = commit_named_files(worktree, branch, files, message, limit, route);
  if (!made) return tracked(Outcome<void>(std::unexpected(std::move(made.error()))));
  return {};
}

std::optional<std::string> short_head_if_current(const MadeCommit& made, const std::string& branch) {
  if (!made.short_head || branch_head_from_files(seed_repo_dir(), branch) != made.head) return std::nullopt;
  return made.short_head;
}

std::string_view trigger_word(Trigger trigger) {
  switch (trigger) {
    case Trigger::Boot: return "boot";
    case Trigger::Pulse: return "pulse";
    case Trigger::Commune: return "commune";
    case Trigger::Signoff: return "signoff";
  }
  return "pulse";
}

Outcome<Checkpoint> checkpoint_in_worktree(const fs::path& worktree, const std::string& branch, Trigger trigger,
                                           const std::string& message, std::chrono::nanoseconds limit) {
  // One look: what there is to commit, and whether a merge left files unresolved (a sweep
  // would commit conflict markers, or settle a binary clash on the other side's bytes).
  auto looked = run_git(GitCommand::in(worktree).no_optional_locks().exact_output().run(
                            "status", {"--porcelain=v2", "-z", "--no-renames", "--untracked-files=all"}),
                        std::nullopt, limit);
  if (!looked) return std::unexpected(store_git_failure(looked.error()));
  std::size_t changed = 0, unmerged = 0;
  // A repository of its own would be stored as a pointer to its commit, none of its files: it
  // stays out, and one that the index holds (an earlier version's commit, a person's add) leaves
  // the index, so that the branch stops pointing at what no clone can fetch.
  std::vector<std::string> repositories, gitlinks;
  for (const auto& e : parse_status(*looked).entries) {
    if (e.kind == 'u') {
      ++unmerged;
    } else if (auto folder = nested_repository(e)) {
      if (e.kind == '1' && e.index_mode == "160000") gitlinks.push_back(*folder);
      repositories.push_back(std::move(*folder));
    } else {
      ++changed;
    }
  }
  if (unmerged > 0) {
    return std::unexpected(store_failure(
        fmt::format("{} holds unresolved conflicts in {} file(s); resolve and commit them first; nothing was committed",
                    display_path(worktree), unmerged)));
  }
  Checkpoint done{Checkpoint::Result::Nothing, 0, repositories, {}};
  changed += gitlinks.size();  // each leaves the branch
  if (changed == 0) return done;
  const auto step_limit = local_step_limit(limit, changed);
  // git reads the files and writes only its index: the agent may go on writing meanwhile, and
  // the commit takes what each file held when git read it.
  // A file that the agent removes between git's listing of the folder and its look at the file
  // (a temporary file renamed into place, say) fails the whole add: the next add no longer
  // lists it.
  GitCommand add = GitCommand::in(worktree);
  add.run("add", {"--all"});
  std::optional<std::string> pathspecs;
  if (!repositories.empty()) {
    // Everything but the repositories, named on standard input as the commit's names are.
    add.args({"--pathspec-from-file=-", "--pathspec-file-nul"});
    std::vector<std::string> specs = {"."};
    for (const auto& r : repositories) specs.push_back(":(exclude,literal)" + r);
    pathspecs = nul_joined(specs);
  }
  GitOutcome added;
  for (int attempt = 1; attempt <= kAddAttempts; ++attempt) {
    added = run_index_git(worktree, add, pathspecs, step_limit);
    if (added || !vanished_while_added(added.error())) break;
  }
  if (!added) return std::unexpected(store_git_failure(added.error()));
  if (!gitlinks.empty()) {
    auto dropped =
        run_index_git(worktree, GitCommand::in(worktree).run("update-index", {"--force-remove", "-z", "--stdin"}),
                      nul_joined(gitlinks), step_limit);
    if (!dropped) return std::unexpected(store_git_failure(dropped.error()));
  }
  const std::string word(trigger_word(trigger));
  const std::string subject = message.empty() ? fmt::format("{}: checkpoint of {} file(s)", word, changed)
                                              : fmt::format("{}: {}", word, message);
  GitCommand commit = GitCommand::in(worktree);
  commit.store_identity().run("commit", {"-m", stamped(subject, "\nTrigger: " + word)});
  auto made = run_commit(worktree, branch, commit, std::nullopt, step_limit);
  if (!made) return std::unexpected(made.error());
  // Whatever the look found was undone before the add read it: nothing to keep.
  if (made->committed == Committed::NothingStaged) return done;
  done.result = Checkpoint::Result::Made;
  done.files = changed;
  done.commit = std::move(made->commit);
  return done;
}

namespace {

// Under the agent's lock, on its branch: git does not keep two commits of one worktree apart
// (both write COMMIT_EDITMSG and read it back, so one can go out with the other's message), and
// a commit must never land on the detached head of another process's rebase: commits and a
// pull's local steps take turns. `busy` is what a lock held for longer than `wait` gives.
template <class Step, class Busy>
auto in_agent_worktree(const fs::path& worktree, std::string_view id, std::chrono::milliseconds wait, Step step,
                       Busy busy) -> decltype(step(std::string())) {
  const std::string branch = agent_branch(id);
  auto lock = agent_lock(branch, wait);
  if (lock.busy()) return busy();
  // A rebase that a killed pull left behind is undone first.
  recover_interrupted_rebase(worktree);
  if (auto on_branch = check_on_branch(worktree, branch); !on_branch) return std::unexpected(on_branch.error());
  return step(branch);
}

Failure worktree_busy(std::string_view id) {
  return store_failure(fmt::format("another process is still working in agent {}'s worktree; try again", id));
}

}  // namespace

Outcome<MadeCommit> commit_agent_files_in(const fs::path& worktree, std::string_view id,
                                          const std::vector<std::string>& files, const std::string& message,
                                          std::chrono::nanoseconds limit) {
  return in_agent_worktree(
      worktree, id, kAgentLockWait,
      [&](const std::string& branch) {
        return commit_named_files(worktree, branch, files, message, limit, NamedCommitRoute::ByCount);
      },
      [&]() -> Outcome<MadeCommit> { return std::unexpected(worktree_busy(id)); });
}

Outcome<Checkpoint> checkpoint_agent_worktree(const fs::path& worktree, std::string_view id, Trigger trigger,
                                              const std::string& message, std::chrono::nanoseconds limit,
                                              std::chrono::milliseconds lock_wait) {
  return in_agent_worktree(
      worktree, id, lock_wait,
      [&](const std::string& branch) { return checkpoint_in_worktree(worktree, branch, trigger, message, limit); },
      []() -> Outcome<Checkpoint> {
        return Checkpoint{Checkpoint::Result::Busy, 0, {}, {}};
      });
}

}  // namespace dwx
