// Remote addresses as users type them, and git's messages that quote them: the input is one
// address, or prose with addresses in it. What is shown must never carry the user part of an
// address (where passwords and tokens go) nor its query string, and an address the store keeps
// carries neither.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dwx/remote.h"
#include "fuzz_support.h"

namespace {
namespace fs = std::filesystem;
using dwx::fuzz::require;

// Where an address ends inside prose, and where its authority ends.
constexpr std::string_view kAddressEnd = "'\" \t\r\n";
constexpr std::string_view kAuthorityEnd = "/?#'\" \t\r\n";

// `secret` (a piece of `text` at `at`) may be looked for in the hidden text when the text holds
// it nowhere else and the "***" put in its place cannot spell it.
bool traceable(std::string_view text, std::string_view secret, std::size_t at) {
  return !secret.empty() && secret.find('*') == std::string_view::npos && text.find(secret) == at &&
         text.find(secret, at + 1) == std::string_view::npos;
}

// Every "scheme://user@host" address of `text`: its user part is not in `hidden`. Every query
// string: not in `hidden` either.
void require_hidden(std::string_view text, std::string_view hidden) {
  for (auto scheme = text.find("://"); scheme != std::string_view::npos; scheme = text.find("://", scheme + 1)) {
    const std::size_t start = scheme + 3;
    const std::size_t authority_end = std::min(text.find_first_of(kAuthorityEnd, start), text.size());
    const std::string_view authority = text.substr(start, authority_end - start);
    if (const auto at = authority.rfind('@'); at != std::string_view::npos) {
      const std::string_view user = authority.substr(0, at);
      if (traceable(text, user, start)) {
        require(hidden.find(user) == std::string_view::npos, "a hidden address never shows its user part",
                std::string(user));
      }
    }
    // The query: from a '?' after the authority to the fragment or the end of the address; a '?'
    // in the fragment is the fragment's.
    const std::size_t address_end = std::min(text.find_first_of(kAddressEnd, start), text.size());
    const std::size_t query_end = std::min(text.find('#', authority_end), address_end);
    const auto query = text.find('?', authority_end);
    if (query < query_end) {
      const std::string_view value = text.substr(query + 1, query_end - query - 1);
      if (traceable(text, value, query + 1)) {
        require(hidden.find(value) == std::string_view::npos, "a hidden address never shows its query string",
                std::string(value));
      }
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const fs::path& scratch = dwx::fuzz::scratch_dir();
  fs::create_directories(scratch / "home" / "inside.git");
  fs::create_directories(scratch / "cwd" / "repo.git");
  fs::create_symlink(scratch / "home", scratch / "cwd" / "home-link");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace dwx;
  const std::string_view text = fuzz::as_text(data, size);

  const std::string hidden = redact_remote(text);
  if (text.find("://") == std::string_view::npos) {
    require(hidden == text, "text without a \"scheme://\" address is shown as it is");
    require(!remote_has_credentials(text) && !remote_has_query(text),
            "only a \"scheme://\" address carries credentials or a query string");
  }
  require_hidden(text, hidden);
  require(!remote_has_credentials(hidden), "a hidden address carries no credentials", hidden);

  // What the store keeps: never a credential or a query string, whatever the working directory
  // made of a relative path.
  static const fs::path home = fuzz::scratch_dir() / "home";
  static const fs::path cwd = fuzz::scratch_dir() / "cwd";
  const std::string given(text);
  for (const std::optional<fs::path>& dir : {std::optional<fs::path>(cwd), std::optional<fs::path>()}) {
    const auto kept = remote_to_keep(given, dir, home);
    if (!kept) continue;
    require(!kept->empty(), "a kept address is not empty");
    require(!remote_has_credentials(*kept), "a kept address carries no credentials", *kept);
    require(!remote_has_query(*kept), "a kept address carries no query string", *kept);
  }
  return 0;
}
