// Reading JSON from outside the store with its nesting bounded.
#include "outside_json.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <set>
#include <vector>

#include "dwx/store_files.h"

namespace dwx {
using json = nlohmann::ordered_json;

namespace {

// "<what the parser found> at line L, column C", from its exception and the byte it stopped at.
std::string syntax_detail(std::string_view text, const json::parse_error& e) {
  // The parser's own words sit after " - " and before "; last read", which quotes the input
  // (perhaps a credential in a remote address): that is left out.
  std::string what = e.what();
  if (const auto dash = what.find(" - "); dash != std::string::npos) what.erase(0, dash + 3);
  if (const auto quote = what.find("; last read"); quote != std::string::npos) what.erase(quote);
  const std::size_t at = std::min<std::size_t>(e.byte > 0 ? e.byte - 1 : 0, text.size());
  const std::string_view before = text.substr(0, at);
  const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
  const auto line_start = before.rfind('\n');
  const std::size_t column = 1 + (line_start == std::string_view::npos ? at : at - line_start - 1);
  return fmt::format("{} at line {}, column {}", what, line, column);
}

}  // namespace

std::string JsonDefect::text() const {
  switch (kind) {
    case Kind::TooDeep: return fmt::format("is nested deeper than {} levels", kMaxJsonDepth);
    case Kind::Syntax: return fmt::format("is not JSON ({})", detail);
    case Kind::DuplicateKey: return fmt::format("holds the key \"{}\" twice in one object", detail);
  }
  return "is not JSON";
}

std::expected<json, JsonDefect> parse_outside_json(std::string_view text, DuplicateKeys keys) {
  // nlohmann's parser does not recurse, but comparing, copying and writing a document does; the
  // text is measured before anything is built.
  if (json_nesting_depth(text) > kMaxJsonDepth) return std::unexpected(JsonDefect{JsonDefect::Kind::TooDeep, {}});
  std::vector<std::set<std::string>> open_objects;
  std::optional<std::string> duplicate;
  json::parser_callback_t check = nullptr;
  if (keys == DuplicateKeys::Refused) {
    // Which of two values was meant cannot be known.
    check = [&](int, json::parse_event_t event, json& parsed) {
      switch (event) {
        case json::parse_event_t::object_start: open_objects.emplace_back(); break;
        case json::parse_event_t::object_end:
          if (!open_objects.empty()) open_objects.pop_back();
          break;
        case json::parse_event_t::key:
          if (!open_objects.empty() && !open_objects.back().insert(parsed.get<std::string>()).second && !duplicate) {
            duplicate = parsed.get<std::string>();
          }
          break;
        default: break;
      }
      return true;
    };
  }
  try {
    json doc = json::parse(text.begin(), text.end(), check);
    if (duplicate) return std::unexpected(JsonDefect{JsonDefect::Kind::DuplicateKey, *duplicate});
    return doc;
  } catch (const json::parse_error& e) {
    return std::unexpected(JsonDefect{JsonDefect::Kind::Syntax, syntax_detail(text, e)});
  } catch (const json::out_of_range&) {
    // A number too large for any type ("1e999"): git never writes one, a person might.
    return std::unexpected(JsonDefect{JsonDefect::Kind::Syntax, "a number out of range"});
  }
}

json parse_outside_json_or_discarded(std::string_view text) {
  auto doc = parse_outside_json(text);
  if (!doc) return json(json::value_t::discarded);
  return std::move(*doc);
}

}  // namespace dwx
