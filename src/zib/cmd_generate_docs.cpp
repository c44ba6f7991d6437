// zib-cli generate-docs (hidden): the manual page and the completions, from this command line.
#include <memory>
#include <string>

#include "cli.h"
#include "docs.h"
#include <dwx/error.h>
#include <dwx/paths.h>
#include <dwx/store_files.h>
#include "output.h"

namespace dwx::zib {

void add_generate_docs_command(Cmd& root, int& code) {
  struct DocArgs {
    std::string kind, output;
  };
  auto args = std::make_shared<DocArgs>();
  Cmd cmd = root.command("generate-docs", "").hidden();
  cmd.option("KIND", args->kind).required().one_of({"man", "bash", "zsh", "fish"});
  cmd.option("--output", args->output).required();
  const CLI::App* app = &root.app();
  cmd.runs([args, app, &code] {
    const std::string text = args->kind == "man" ? manual_page(*app, DWX_VERSION) : completion_script(*app, args->kind);
    if (auto written = write_atomic(path_from_text(args->output), text); !written) {
      error_line("cannot write " + args->output + ": " + written.error().cause);
      code = kFailed;
    }
  });
}

}  // namespace dwx::zib
