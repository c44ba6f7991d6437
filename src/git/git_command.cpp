// Building git command lines.
#include "dwx/git_command.h"

#include <fmt/format.h>

#include "dwx/paths.h"

namespace dwx {

GitCommand GitCommand::in(const std::filesystem::path& dir) {
  GitCommand c;
  c.place_ = {"-C", path_text(dir)};
  return c;
}

// git applies `-C` first, so the relative `--git-dir=.` names the seed directory itself and git
// does no repository search.
GitCommand GitCommand::in_seed(const std::filesystem::path& seed) {
  GitCommand c;
  c.place_ = {"-C", path_text(seed), "--git-dir=."};
  return c;
}

GitCommand GitCommand::on_git_dir(const std::filesystem::path& git_dir) {
  GitCommand c;
  c.place_ = {"--git-dir=" + path_text(git_dir)};
  return c;
}

GitCommand GitCommand::anywhere() { return {}; }

// Kept apart from the subcommand, so it lands before it whenever it is called. `run_shaped` puts
// the store's own `-c` options earlier still, so a repeated key here wins.
GitCommand& GitCommand::config(std::string_view key, std::string_view value) {
  options_.insert(options_.end(), {"-c", fmt::format("{}={}", key, value)});
  return *this;
}

GitCommand& GitCommand::store_identity() {
  return config("user.name", kBootstrapName).config("user.email", kBootstrapEmail);
}

GitCommand& GitCommand::literal_pathspecs() {
  options_.push_back("--literal-pathspecs");
  return *this;
}

GitCommand& GitCommand::no_optional_locks() {
  options_.push_back("--no-optional-locks");
  return *this;
}

GitCommand& GitCommand::run(std::string subcommand, std::initializer_list<std::string> args) {
  command_.push_back(std::move(subcommand));
  command_.insert(command_.end(), args);
  return *this;
}

GitCommand& GitCommand::arg(std::string argument) {
  command_.push_back(std::move(argument));
  return *this;
}

// Without a prior `run`, the first argument becomes the subcommand; `git_probe_outcome` builds its
// command that way.
GitCommand& GitCommand::args(const std::vector<std::string>& arguments) {
  command_.insert(command_.end(), arguments.begin(), arguments.end());
  return *this;
}

// Even an empty list makes `argv` emit `--`.
GitCommand& GitCommand::operands(const std::vector<std::string>& operands) {
  ends_options_ = true;
  operands_.insert(operands_.end(), operands.begin(), operands.end());
  return *this;
}

// Never part of `argv`: `run_shaped` passes it as GIT_INDEX_FILE, and an empty path means the
// worktree's own index.
GitCommand& GitCommand::index_file(const std::filesystem::path& index) {
  index_ = index;
  return *this;
}

GitCommand& GitCommand::exact_output() {
  exact_output_ = true;
  return *this;
}

// The order is fixed here, not by the calls: `in("/w").operands({"-x"}).run("add")` gives `-C /w
// add -- -x`, where `-x` cannot be read as an option.
std::vector<std::string> GitCommand::argv() const {
  std::vector<std::string> all = place_;
  all.insert(all.end(), options_.begin(), options_.end());
  all.insert(all.end(), command_.begin(), command_.end());
  if (ends_options_) all.push_back("--");
  all.insert(all.end(), operands_.begin(), operands_.end());
  return all;
}

}  // namespace dwx
