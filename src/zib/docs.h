// The manual page and the shell completions, generated from the command-line definition that
// --help prints, so that none of them can tell of a command or option the program lacks.
#pragma once

#include <string>
#include <string_view>

namespace CLI {
class App;
}  // namespace CLI

namespace dwx::zib {

/// zib(1) in troff (man macros): every visible command with its options.
std::string manual_page(const CLI::App& app, std::string_view version);
/// A completion script for "bash", "zsh" or "fish": commands, options and the values an option
/// accepts from a fixed set.
std::string completion_script(const CLI::App& app, std::string_view shell);

}  // namespace dwx::zib
