#include "dwx/ids.h"

namespace dwx {

bool is_valid_id(std::string_view id) {
  if (id.empty()) return false;
  for (unsigned char c : id) {
    const bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

}  // namespace dwx
