// A git command line of the store, built in the order git reads it, so that no caller has to
// know where in a vector an option may still go.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace dwx {

/// The bootstrap identity of every commit the store makes (seed, payloads, migrations, and the
/// commits a sync rebase rewrites), given on git's command line so nothing depends on the user's
/// git configuration.
inline constexpr const char* kBootstrapName = "dwx-bootstrap";
inline constexpr const char* kBootstrapEmail = "dwx-bootstrap@localhost";

/// Where the command runs, then git's own options (`-c`, `--literal-pathspecs`), then the
/// subcommand with its arguments, then "--" and the operands. Each part goes to its place whatever
/// the order of the calls. `run_git` adds the store's configuration ahead of it all and runs it
/// in the C locale (the store reads some of git's messages).
class GitCommand {
 public:
  /// In a worktree (or any directory): "-C <dir>"; git finds the repository from there.
  static GitCommand in(const std::filesystem::path& dir);
  /// In the bare seed, addressed as itself: "-C <seed> --git-dir=.", so that relative paths in
  /// the arguments are the seed's and remote-tracking refs and the remote's configuration are
  /// the ones all worktrees share.
  static GitCommand in_seed(const std::filesystem::path& seed);
  /// On a git directory alone: "--git-dir=<dir>". One that is not a repository fails, where
  /// "-C" would let git look upwards and change whatever repository encloses it.
  static GitCommand on_git_dir(const std::filesystem::path& git_dir);
  /// No repository: a command that names everything it needs (init, ls-remote).
  static GitCommand anywhere();

  /// "-c <key>=<value>".
  GitCommand& config(std::string_view key, std::string_view value);
  /// The identity of every commit of the store, so that nothing depends on the user having
  /// told git who they are.
  GitCommand& store_identity();
  /// "--literal-pathspecs": a file name like ":x", "*" or "[1]" names exactly that file.
  GitCommand& literal_pathspecs();
  /// "--no-optional-locks": a look (status) that never takes the index lock a commit needs.
  GitCommand& no_optional_locks();
  /// The subcommand and its first arguments.
  GitCommand& run(std::string subcommand, std::initializer_list<std::string> args = {});
  GitCommand& arg(std::string argument);
  GitCommand& args(const std::vector<std::string>& arguments);
  /// "--", then `operands` (file names, an address): never read as options or revisions. An
  /// empty list still gives "--".
  GitCommand& operands(const std::vector<std::string>& operands);

  /// Runs on this index file instead of the worktree's (GIT_INDEX_FILE): a scratch index that
  /// no other process of the store reads.
  GitCommand& index_file(const std::filesystem::path& index);
  /// Gives git's standard output byte for byte: not trimmed, not decoded. What `-z` lists of
  /// file names need, since a name may start with a space or hold bytes that are no UTF-8.
  GitCommand& exact_output();

  /// The arguments after "git".
  std::vector<std::string> argv() const;
  const std::filesystem::path& index() const { return index_; }
  bool wants_exact_output() const { return exact_output_; }

 private:
  std::vector<std::string> place_;
  std::vector<std::string> options_;
  std::vector<std::string> command_;
  std::vector<std::string> operands_;
  bool ends_options_ = false;
  std::filesystem::path index_;
  bool exact_output_ = false;
};

}  // namespace dwx
