// Walking the command-line definition into a manual page and completion scripts.
#include "docs.h"

#include <CLI/CLI.hpp>

#include <fmt/format.h>

#include <vector>

namespace dwx::zib {
namespace {

// Flattens the parser's command tree into a list of plain records, then renders that list as troff
// or as a shell script. commands_of starts collect at the root, and a parent is stored before its
// children, so the first record is the root with an empty path, which manual_page counts on. The
// records hold raw text; roff escapes it for the page and sh_quote for the scripts, at the moment
// of output.
struct OptionDoc {
  std::vector<std::string> names;  // "--agent", "-m"; a positional's name alone
  std::string value;               // "TEXT", "INT", ""; a flag has none
  std::vector<std::string> choices;
  std::string description;
  bool positional = false;
  bool required = false;
};

struct CommandDoc {
  std::string path;  // "sync enable"; "" for zib itself
  std::string description;
  std::vector<std::string> children;
  std::vector<OptionDoc> options;
  std::string notes;  // what --help shows after the options, but for the footer every command has
};

// Takes the words between the first '{' and the next '}': "TEXT:{bash,zsh,fish}" gives bash, zsh
// and fish. Without a full pair the result is empty. An empty pair "{}" gives one empty choice,
// because the last item is pushed unconditionally.
std::vector<std::string> split_choices(const std::string& type) {
  std::vector<std::string> out;
  const auto open = type.find('{');
  const auto close = type.find('}', open);
  if (open == std::string::npos || close == std::string::npos) return out;
  std::string item;
  for (char c : type.substr(open + 1, close - open - 1)) {
    if (c == ',') {
      out.push_back(item);
      item.clear();
    } else {
      item += c;
    }
  }
  out.push_back(item);
  return out;
}

// Every visible command, depth first, in the order --help shows them.
void collect(const CLI::App& app, const std::string& path, const std::string& common_footer,
             std::vector<CommandDoc>& out) {
  CommandDoc doc;
  doc.path = path;
  doc.description = app.get_description();
  // The notes are what stands before the shared footer. With the shared footer "F", "Table\n\nF"
  // is cut to "Table\n", the joining newline going too, and the loop below strips that to "Table".
  // A footer equal to the shared one, as the root's is, leaves the notes empty.
  if (const std::string footer = app.get_footer(); footer != common_footer && footer.ends_with("\n" + common_footer)) {
    doc.notes = footer.substr(0, footer.size() - common_footer.size() - 1);
    while (!doc.notes.empty() && doc.notes.back() == '\n') doc.notes.pop_back();
  }
  for (const CLI::Option* opt : app.get_options()) {
    // words_of adds --help back by hand, so keeping it here would list it twice in the scripts.
    if (opt == app.get_help_ptr() || opt == app.get_version_ptr()) continue;
    OptionDoc o;
    o.positional = !opt->nonpositional();
    if (o.positional) {
      o.names.push_back(opt->get_name(true));
    } else {
      for (const auto& s : opt->get_snames()) o.names.push_back("-" + s);
      for (const auto& l : opt->get_lnames()) o.names.push_back("--" + l);
    }
    // A flag has size 0 and keeps an empty value. "TEXT:{a,b}" gives the value "TEXT"; without a
    // colon, find gives npos and the whole type name is kept.
    if (opt->get_type_size_max() > 0) {
      const std::string type = opt->get_type_name();
      o.value = type.substr(0, type.find(':'));
      o.choices = split_choices(type);
    }
    o.description = opt->get_description();
    o.required = opt->get_required();
    doc.options.push_back(std::move(o));
  }
  // The filter makes the parser list the defined subcommands; without one it returns those seen in
  // a parse. An empty group marks a hidden command, and everything below it is skipped with it.
  const auto subs = app.get_subcommands([](const CLI::App* s) { return !s->get_group().empty(); });
  for (const CLI::App* sub : subs) doc.children.push_back(sub->get_name());
  // Stored before the recursion so that the parent comes first; doc is moved from, so the paths
  // below are built from path.
  out.push_back(std::move(doc));
  for (const CLI::App* sub : subs) {
    collect(*sub, path.empty() ? sub->get_name() : path + " " + sub->get_name(), common_footer, out);
  }
}

std::vector<CommandDoc> commands_of(const CLI::App& app) {
  std::vector<CommandDoc> all;
  collect(app, "", app.get_footer(), all);
  return all;
}

// Text for troff: backslashes and hyphens escaped, no line starting with a control character.
std::string roff(std::string_view text) {
  std::string out;
  bool line_start = true;
  for (char c : text) {
    // The zero-width \& keeps a leading '.' or quote from being read as a request: ".git" becomes
    // "\&.git". The start of the text counts as a line start.
    if (line_start && (c == '.' || c == '\'')) out += "\\&";
    if (c == '\\') {
      out += "\\e";
    } else if (c == '-') {
      out += "\\-";
    } else {
      out += c;
    }
    line_start = c == '\n';
  }
  return out;
}

std::string usage_of(const OptionDoc& o) {
  std::string names;
  for (const auto& n : o.names) names += (names.empty() ? "" : ", ") + fmt::format("\\fB{}\\fR", roff(n));
  if (o.positional) return fmt::format("\\fI{}\\fR", roff(o.names.front()));
  if (!o.value.empty()) names += fmt::format(" \\fI{}\\fR", roff(o.value));
  return names;
}

// Single-quoted for a POSIX shell.
std::string sh_quote(std::string_view text) {
  std::string out = "'";
  // No escape works inside single quotes, so a quote closes the string, adds an escaped one and
  // reopens it: it's becomes 'it'\''s'.
  for (char c : text) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

// Positionals are skipped since they stand for values, not words to type. The closing --help means
// the list is never empty.
std::string words_of(const CommandDoc& c) {
  std::string words;
  for (const auto& child : c.children) words += child + " ";
  for (const auto& o : c.options) {
    if (o.positional) continue;
    for (const auto& n : o.names) words += n + " ";
  }
  return words + "--help";
}

// The `case` arms, for a shell script, of the options of `c` that take a value: "<path> <name>",
// then what `complete` makes of the fixed choices (space-separated; empty when any value goes).
template <typename Complete>
std::string value_cases(const CommandDoc& c, Complete complete) {
  std::string arms;
  for (const auto& o : c.options) {
    if (o.positional || o.value.empty()) continue;
    std::string choices;
    for (const auto& ch : o.choices) choices += (choices.empty() ? "" : " ") + ch;
    // Each name gets its own arm, so short and long forms both match. For the root the key starts
    // with a space, just as "$cmdpath $prev" does while cmdpath is empty.
    for (const auto& n : o.names) arms += fmt::format("    {}) {} ;;\n", sh_quote(c.path + " " + n), complete(choices));
  }
  return arms;
}

// The script walks the words before the cursor and extends cmdpath only when the longer path is a
// known command: "zib sync enable --remote" gives "sync", then "sync enable", and "--remote"
// matches nothing. The value arms come before the word list and return, so commands are not
// offered where a value belongs. Doubled braces come out of fmt as single ones.
std::string bash_script(const std::vector<CommandDoc>& commands) {
  std::string paths, cases, values;
  for (const auto& c : commands) {
    if (!c.path.empty()) paths += fmt::format("      {}) cmdpath={} ;;\n", sh_quote(c.path), sh_quote(c.path));
    cases += fmt::format("    {}) words={} ;;\n", sh_quote(c.path), sh_quote(words_of(c)));
    values += value_cases(c, [](const std::string& choices) {
      return choices.empty() ? std::string("return 0")
                             : fmt::format("COMPREPLY=($(compgen -W {} -- \"$cur\")); return 0", sh_quote(choices));
    });
  }
  return fmt::format(R"(# bash completion for zib
_zib() {{
  local cur=${{COMP_WORDS[COMP_CWORD]}} prev=${{COMP_WORDS[COMP_CWORD-1]}} cmdpath="" words="" i
  COMPREPLY=()
  for ((i = 1; i < COMP_CWORD; i++)); do
    case "${{cmdpath:+$cmdpath }}${{COMP_WORDS[i]}}" in
{}    esac
  done
  if [[ $prev == -* ]]; then
    case "$cmdpath $prev" in
{}    esac
  fi
  case "$cmdpath" in
{}  esac
  COMPREPLY=($(compgen -W "$words" -- "$cur"))
}}
complete -F _zib zib
)",
                     paths, values, cases);
}

// Works like the bash script, but zsh counts words from 1, so the walk starts at 2 to pass the
// program name. words_of goes in unquoted so that the shell splits it into array elements.
std::string zsh_script(const std::vector<CommandDoc>& commands) {
  std::string paths, cases, values;
  for (const auto& c : commands) {
    if (!c.path.empty()) paths += fmt::format("      {}) cmdpath={} ;;\n", sh_quote(c.path), sh_quote(c.path));
    cases += fmt::format("    {}) candidates=({}) ;;\n", sh_quote(c.path), words_of(c));
    values += value_cases(c, [](const std::string& choices) {
      return choices.empty() ? std::string("_default; return") : fmt::format("compadd -- {}; return", choices);
    });
  }
  return fmt::format(R"(#compdef zib
# zsh completion for zib
_zib() {{
  local cmdpath="" i
  for ((i = 2; i < CURRENT; i++)); do
    case "${{cmdpath:+$cmdpath }}${{words[i]}}" in
{}    esac
  done
  if [[ ${{words[CURRENT-1]}} == -* ]]; then
    case "$cmdpath ${{words[CURRENT-1]}}" in
{}    esac
  fi
  local -a candidates
  case "$cmdpath" in
{}  esac
  compadd -- $candidates
}}
_zib "$@"
)",
                     paths, values, cases);
}

std::string fish_script(const std::vector<CommandDoc>& commands) {
  std::string out = "# fish completion for zib\ncomplete -c zib -f\n";
  for (const auto& c : commands) {
    // Inside `c`: every word of its path seen, and none of its children yet.
    std::string condition = c.path.empty() ? "__fish_use_subcommand" : "";
    if (!c.path.empty()) {
      std::string rest = c.path;
      // One test for each word of the path: "sync enable" asks for sync and for enable. After the
      // last word start is size + 1, which ends the loop.
      for (std::size_t start = 0; start <= rest.size();) {
        auto end = rest.find(' ', start);
        if (end == std::string::npos) end = rest.size();
        condition += (condition.empty() ? "" : "; and ") +
                     fmt::format("__fish_seen_subcommand_from {}", rest.substr(start, end - start));
        start = end + 1;
      }
      if (!c.children.empty()) {
        std::string kids;
        for (const auto& k : c.children) kids += " " + k;
        condition += "; and not __fish_seen_subcommand_from" + kids;
      }
    }
    for (const auto& child : c.children) {
      // Dereferenced unchecked: collect fills children and recurses from the same list, so each
      // child has its record. Dropping a record means dropping its name too.
      const auto& doc = *std::find_if(commands.begin(), commands.end(), [&](const CommandDoc& d) {
        return d.path == (c.path.empty() ? child : c.path + " " + child);
      });
      out += fmt::format("complete -c zib -n {} -a {} -d {}\n", sh_quote(condition), child, sh_quote(doc.description));
    }
    if (c.path.empty()) continue;
    for (const auto& o : c.options) {
      if (o.positional) continue;
      std::string spec;
      // fish wants names without dashes: "--agent" gives " -l agent" and "-m" gives " -s m". All
      // names share one line and so one description.
      for (const auto& n : o.names) spec += n.starts_with("--") ? " -l " + n.substr(2) : " -s " + n.substr(1);
      if (!o.value.empty()) spec += o.choices.empty() ? " -r" : " -x";
      if (!o.choices.empty()) {
        std::string choices;
        for (const auto& ch : o.choices) choices += (choices.empty() ? "" : " ") + ch;
        spec += " -a " + sh_quote(choices);
      }
      out += fmt::format("complete -c zib -n {}{} -d {}\n", sh_quote(condition), spec, sh_quote(o.description));
    }
  }
  return out;
}

}  // namespace

std::string manual_page(const CLI::App& app, std::string_view version) {
  const auto commands = commands_of(app);
  std::string out = fmt::format(".TH ZIB 1 \"\" \"zib {}\" \"User Commands\"\n", roff(version));
  out += ".SH NAME\nzib \\- the working memory of coding agents, kept in git\n";
  out += ".SH SYNOPSIS\n.B zib\n\\fICOMMAND\\fR [\\fIOPTIONS\\fR]\n.br\n.B zib\n\\fICOMMAND\\fR \\fB\\-\\-help\\fR\n";
  out += ".SH DESCRIPTION\n" + roff(commands.front().description) + "\n";
  out += ".SH COMMANDS\n";
  for (const auto& c : commands) {
    if (c.path.empty()) continue;
    std::string synopsis;
    for (const auto& o : c.options) {
      if (o.positional) {
        synopsis += fmt::format(" \\fI{}\\fR...", roff(o.names.front()));
      } else if (o.required) {
        synopsis += " " + usage_of(o);
      }
    }
    if (!c.children.empty()) synopsis += " \\fICOMMAND\\fR";
    out += fmt::format(".SS \"zib {}\"\n\\fBzib {}\\fR{}\n.PP\n{}\n", roff(c.path), roff(c.path), synopsis,
                       roff(c.description));
    for (const auto& o : c.options) out += fmt::format(".TP\n{}\n{}\n", usage_of(o), roff(o.description));
    // As --help lays it out: the notes hold tables.
    if (!c.notes.empty()) out += fmt::format(".PP\n.nf\n{}\n.fi\n", roff(c.notes));
  }
  out +=
      ".SH EXIT STATUS\n0 success, 1 failure, 2 bad usage.\n"
      "\\fBzib hook\\fR, \\fBzib hook\\-prompt\\fR and \\fBzib sync\\-pull\\-async\\fR always exit 0.\n";
  out +=
      ".SH FILES\n.TP\n\\fI<home>/settings.json\\fR\nthe sync settings and zib's own record\n"
      ".TP\n\\fI<home>/logs/sync.log\\fR\nwhat the background pulls have to tell\n"
      ".TP\n\\fI<home>/psyches/tracked/\\fR\nthe seed repository and the agents' worktrees\n";
  // The root description carries the rule for the home directory, so its wording picks the text
  // here: without "XDG" in it, the page names the platform's default.
  out += ".SH ENVIRONMENT\n.TP\n.B DWX_HOME\nthe home directory; without it, " +
         roff(commands.front().description.find("XDG") != std::string::npos ? "$XDG_DATA_HOME/dwx or ~/.local/share/dwx"
                                                                            : "the platform's default") +
         "\n";
  return out;
}

// Any shell name but bash and zsh gets the fish script; an unknown name is not reported.
std::string completion_script(const CLI::App& app, std::string_view shell) {
  const auto commands = commands_of(app);
  if (shell == "bash") return bash_script(commands);
  if (shell == "zsh") return zsh_script(commands);
  return fish_script(commands);
}

}  // namespace dwx::zib
