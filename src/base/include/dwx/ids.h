// Agent and project identifiers: they become branch, folder and file names.
#pragma once

#include <string>
#include <string_view>

#include "dwx/error.h"

namespace dwx {

/// Not empty, and only ASCII letters, digits, "_" and "-".
bool is_valid_id(std::string_view id);

/// "invalid id: <id> (must match [A-Za-z0-9_-]+)": how a refused identifier reads.
std::string invalid_id_text(std::string_view id);
/// The failure of `step` for an identifier that breaks the rule: kind InvalidId, `about` the id.
Failure invalid_id_failure(std::string_view id, std::string step = "check the agent id");

}  // namespace dwx
