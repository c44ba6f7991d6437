/*
 * Tests an id byte by byte and builds the refusal that names it; the ASCII ranges are spelled out,
 * so the locale plays no part, and "." and "/" never pass.
 */
#include "dwx/ids.h"

#include <fmt/format.h>

namespace dwx {

bool is_valid_id(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

std::string invalid_id_text(std::string_view id) {
  return fmt::format("invalid id: {} (must match [A-Za-z0-9_-]+)", id);
}

Failure invalid_id_failure(std::string_view id, std::string step) {
  return Failure{Failure::Kind::InvalidId, invalid_id_text(id), std::move(step), {}, {std::string(id)}};
}

}  // namespace dwx
