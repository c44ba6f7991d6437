// JSON from files that come from outside the store (its settings, the host's files, records a
// killed run or an older version left): refused when nested deeper than the store reads, before
// the parser builds anything, so that no such file can exhaust the stack of whoever reads it.
#pragma once

#include <cstddef>
#include <expected>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

namespace dwx {

/// Why a text gives no JSON document.
struct JsonDefect {
  enum class Kind {
    TooDeep,       ///< nested deeper than kMaxJsonDepth
    Syntax,        ///< no JSON: `detail` says what the parser found, and where
    DuplicateKey,  ///< one object holds a key twice (`detail`), where that is refused
  };
  Kind kind;
  std::string detail;
  /// What is wrong, as the rest of a sentence that begins with the file: "is nested deeper than
  /// 64 levels", "is not JSON (unexpected end of input at line 1, column 9)".
  std::string text() const;
};

/// Whether a key may stand twice in one object (the parser then keeps the last one).
enum class DuplicateKeys { Allowed, Refused };

/// The document in `text`: the depth is checked on the text first (`json_nesting_depth`).
std::expected<nlohmann::ordered_json, JsonDefect> parse_outside_json(std::string_view text,
                                                                     DuplicateKeys keys = DuplicateKeys::Allowed);

/// The document, or the discarded value for any defect: for readers to whom a bad file is as
/// good as none.
nlohmann::ordered_json parse_outside_json_or_discarded(std::string_view text);

}  // namespace dwx
