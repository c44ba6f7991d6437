// Timestamps the store reads back from the settings file, where anyone may have written them:
// the input is one timestamp's text, moved by what the store adds to timestamps and more. A
// timestamp that parses is written in the store's one form, names the same instant whenever the
// form can show it (checked against the C library's calendar) and sorts as text in time order;
// anything else comes back unchanged.
#include <time.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "dwx/settings.h"
#include "dwx/timestamps.h"
#include "fuzz_support.h"

namespace {
using dwx::fuzz::require;

// What the store adds to timestamps (the pull interval, the back-off delays) and beyond.
constexpr std::int64_t kWeek = dwx::kMaxPullInterval;
constexpr std::array<std::int64_t, 9> kSteps = {-4294967295, -kWeek, -86400, -1, 0, 1, 86400, kWeek, 4294967295};

// "YYYY-MM-DDTHH:MM:SSZ", the form of now_text.
bool store_form(std::string_view t) {
  if (t.size() != 20) return false;
  for (std::size_t i = 0; i < t.size(); ++i) {
    const char expected = i == 4 || i == 7 ? '-' : i == 10 ? 'T' : i == 13 || i == 16 ? ':' : i == 19 ? 'Z' : '0';
    if (expected == '0' ? (t[i] < '0' || t[i] > '9') : t[i] != expected) return false;
  }
  return true;
}

int number(std::string_view t, std::size_t pos, std::size_t n) {
  int v = 0;
  for (std::size_t i = pos; i < pos + n; ++i) v = v * 10 + (t[i] - '0');
  return v;
}

// The instant of a timestamp the store parsed, by the C library: the date and time at their
// fixed places, the offset at the end ("Z" or "+HH:MM"), any fraction dropped.
std::int64_t reference_instant(std::string_view t) {
  std::tm tm{};
  tm.tm_year = number(t, 0, 4) - 1900;
  tm.tm_mon = number(t, 5, 2) - 1;
  tm.tm_mday = number(t, 8, 2);
  tm.tm_hour = number(t, 11, 2);
  tm.tm_min = number(t, 14, 2);
  tm.tm_sec = number(t, 17, 2);
  std::int64_t offset = 0;
  if (t.back() != 'Z' && t.back() != 'z') {
    const std::string_view zone = t.substr(t.size() - 6);
    offset = (zone[0] == '-' ? -1 : 1) * (number(zone, 1, 2) * 3600 + number(zone, 4, 2) * 60);
  }
  return static_cast<std::int64_t>(::timegm(&tm)) - offset;
}

// An instant in the store's form, by the C library; nothing outside the years the form can show.
std::optional<std::string> reference_text(std::int64_t instant) {
  const auto seconds = static_cast<time_t>(instant);
  std::tm tm{};
  if (::gmtime_r(&seconds, &tm) == nullptr || tm.tm_year + 1900 < 0 || tm.tm_year + 1900 > 9999) return std::nullopt;
  char text[32];
  std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dwx;
  const std::string_view text = fuzz::as_text(data, size);
  const std::string same = add_seconds(text, 0);
  // A parsed timestamp moves by a second one way or the other; unparseable text never does.
  const bool parsed = add_seconds(text, 1) != text || add_seconds(text, -1) != text;
  if (!parsed) {
    for (const std::int64_t step : kSteps) {
      require(add_seconds(text, step) == text, "unparseable text comes back unchanged", std::string(text));
    }
    return 0;
  }
  const std::int64_t instant = reference_instant(text);
  std::string earlier;
  for (const std::int64_t step : kSteps) {
    const std::string moved = add_seconds(text, step);
    require(store_form(moved), "a moved timestamp is written as YYYY-MM-DDTHH:MM:SSZ", moved);
    require(add_seconds(moved, 0) == moved, "a timestamp the store wrote parses back to the same instant", moved);
    if (const auto expected = reference_text(instant + step)) {
      require(moved == *expected, "a timestamp that parses renders back to the same instant",
              std::string(text) + " + " + std::to_string(step) + " gave " + moved + ", not " + *expected);
    }
    if (reference_text(instant)) {
      require(add_seconds(same, step) == moved, "the store's form of a timestamp names the same instant", moved);
    }
    require(earlier <= moved, "timestamps sort as text in time order", earlier + " / " + moved);
    earlier = moved;
  }
  return 0;
}
