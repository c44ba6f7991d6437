// The identifier rule: agent and project ids become branch, folder and file names, so only
// ASCII letters, digits, "_" and "-" pass, whatever their number.
#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "dwx/ids.h"

namespace dwx {
namespace {

TEST(IsValidId, Table) {
  const std::vector<std::pair<std::string, bool>> cases = {
      {"vosky", true},
      {"A-Z_09", true},
      {"-", true},
      {"_", true},
      {"Vosky", true},
      {std::string(300, 'a'), true},
      {"", false},
      {"a b", false},
      {"a.b", false},
      {"..", false},
      {"a/b", false},
      {"a\\b", false},
      {"a\nb", false},
      {"\xC3\xA4", false},   // ä
      {"a\xD9\xA3", false},  // a non-ASCII digit
      {std::string("a\0b", 3), false},
  };
  for (const auto& [id, valid] : cases) {
    EXPECT_EQ(is_valid_id(id), valid) << "identifier \"" << id << "\"";
  }
}

}  // namespace
}  // namespace dwx
