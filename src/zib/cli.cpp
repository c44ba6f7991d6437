// The commands' definitions, handed to the command-line parser.
#include "cli.h"

#include <CLI/CLI.hpp>

namespace dwx::zib {

Opt& Opt::required() {
  option_->required();
  return *this;
}

Opt& Opt::range(int lowest, int highest) {
  option_->check(CLI::Range(lowest, highest));
  return *this;
}

Opt& Opt::one_of(const std::vector<std::string>& words) {
  option_->check(CLI::IsMember(words));
  return *this;
}

Opt& Opt::show_default() {
  option_->capture_default_str();
  return *this;
}

Cmd Cmd::command(const std::string& name, const std::string& help) { return Cmd(*app_->add_subcommand(name, help)); }

Cmd& Cmd::needs_command() {
  app_->require_subcommand(1);
  return *this;
}

Cmd& Cmd::notes(std::string text) {
  // A footer callback comes before the footer the command inherits (the exit codes).
  while (!text.empty() && text.back() == '\n') text.pop_back();
  app_->footer([text] { return text + "\n"; });
  return *this;
}

Cmd& Cmd::hidden() {
  app_->group("");
  return *this;
}

Opt Cmd::option(const std::string& names, std::string& into, const std::string& help) {
  return Opt(app_->add_option(names, into, help));
}
Opt Cmd::option(const std::string& names, int& into, const std::string& help) {
  return Opt(app_->add_option(names, into, help));
}
Opt Cmd::option(const std::string& names, std::optional<std::string>& into, const std::string& help) {
  return Opt(app_->add_option(names, into, help));
}
Opt Cmd::option(const std::string& names, std::vector<std::string>& into, const std::string& help) {
  return Opt(app_->add_option(names, into, help));
}

void Cmd::flag(const std::string& names, bool& into, const std::string& help) { app_->add_flag(names, into, help); }

void Cmd::runs(std::function<void()> body) { app_->callback(std::move(body)); }

}  // namespace dwx::zib
