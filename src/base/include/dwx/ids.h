// Agent and project identifiers: they become branch, folder and file names.
#pragma once

#include <string_view>

namespace dwx {

/// Not empty, and only ASCII letters, digits, "_" and "-".
bool is_valid_id(std::string_view id);

}  // namespace dwx
