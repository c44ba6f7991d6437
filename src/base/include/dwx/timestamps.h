// Timestamps as the store writes them ("YYYY-MM-DDTHH:MM:SSZ", which sort as text in time
// order), and the arithmetic of waiting.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace dwx {

/// The current UTC instant as "YYYY-MM-DDTHH:MM:SSZ" (20 characters, fraction dropped).
std::string now_text();
/// An instant (seconds since the epoch) in the form of `now_text`.
std::string utc_timestamp(std::int64_t epoch_seconds);
/// `text` parsed as RFC 3339 (any offset, optional fraction), moved by `seconds` and written in
/// the form of `now_text`; an instant past the years 0000 to 9999 gives the nearer end of them.
/// Unparseable text comes back unchanged.
std::string add_seconds(std::string_view text, std::int64_t seconds);

}  // namespace dwx
