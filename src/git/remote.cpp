// Remote addresses: credential and query checks, hiding, local paths.
#include "dwx/remote.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "dwx/paths.h"

namespace dwx {
namespace fs = std::filesystem;

namespace {

// The authority of the address whose "://" starts at `scheme_end`, and the user part in it.
struct Authority {
  std::size_t start;  // first character after "://"
  std::size_t end;    // one past the authority
  std::size_t at;     // the last '@' inside it, or npos
};

// Where an address ends inside prose: white space or a quote around it.
constexpr std::string_view kAddressEnd = "'\" \t\r\n";

Authority authority_at(std::string_view text, std::size_t scheme_end) {
  Authority a{scheme_end + 3, text.size(), std::string_view::npos};
  const auto end = text.find_first_of(std::string("/?#").append(kAddressEnd), a.start);
  if (end != std::string_view::npos) a.end = end;
  const auto at = text.substr(a.start, a.end - a.start).rfind('@');
  if (at != std::string_view::npos) a.at = a.start + at;
  return a;
}

bool token_shaped(std::string_view user) {
  static constexpr std::array<std::string_view, 7> kPrefixes = {"ghp_", "gho_",        "ghu_",  "ghs_",
                                                                "ghr_", "github_pat_", "glpat-"};
  if (std::any_of(kPrefixes.begin(), kPrefixes.end(), [&](std::string_view p) { return user.starts_with(p); })) {
    return true;
  }
  const bool token_chars = std::all_of(user.begin(), user.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
  });
  return token_chars && user.size() >= 20;
}

}  // namespace

bool remote_has_credentials(std::string_view url) {
  // Every address in the text: one in the path of another (a proxy's) reaches the server too,
  // and its user part would be stored and shown as it is.
  for (auto scheme = url.find("://"); scheme != std::string_view::npos; scheme = url.find("://", scheme + 3)) {
    const Authority a = authority_at(url, scheme);
    if (a.at == std::string_view::npos) continue;
    const std::string_view userinfo = url.substr(a.start, a.at - a.start);
    if (userinfo.find(':') != std::string_view::npos || token_shaped(userinfo)) return true;
  }
  return false;
}

bool remote_has_query(std::string_view url) {
  const auto scheme = url.find("://");
  if (scheme == std::string_view::npos) return false;
  return url.find('?', scheme + 3) != std::string_view::npos;
}

std::string redact_remote(std::string_view text) {
  std::string out;
  std::size_t copied = 0;
  for (auto scheme = text.find("://"); scheme != std::string_view::npos; scheme = text.find("://", scheme + 3)) {
    if (scheme < copied) continue;
    const Authority a = authority_at(text, scheme);
    if (a.at != std::string_view::npos) {
      out.append(text.substr(copied, a.start - copied));
      out += "***";
      copied = a.at;
    }
    // The query runs from '?' to the fragment or the end of the address. An address further on
    // before the '?' ("https://proxy/https://user@host/x?q") has a user part of its own to hide:
    // the query is left to that address, which ends at the same place.
    const auto address_end = text.find_first_of(kAddressEnd, a.end);
    const auto stop = address_end == std::string_view::npos ? text.size() : address_end;
    const auto query = text.find('?', a.end);
    const auto next_scheme = text.find("://", a.start);
    const bool own_query = next_scheme == std::string_view::npos || next_scheme > query;
    if (query != std::string_view::npos && query < stop && own_query) {
      const auto fragment = text.find('#', query);
      const auto query_end = fragment != std::string_view::npos && fragment < stop ? fragment : stop;
      out.append(text.substr(copied, query + 1 - copied));
      out += "***";
      copied = query_end;
    }
  }
  out.append(text.substr(copied));
  return out;
}

std::optional<fs::path> local_remote_path(const std::string& url) {
  constexpr std::string_view kFile = "file://";
  if (url.starts_with(kFile)) return path_from_text(std::string_view(url).substr(kFile.size()));
  if (url.find("://") != std::string::npos) return std::nullopt;
  const auto colon = url.find(':');
  const auto slash = url.find_first_of("/\\");
  const fs::path as_path(url);
  if (colon != std::string::npos && (slash == std::string::npos || colon < slash) && !as_path.is_absolute()) {
    return std::nullopt;  // host:path
  }
  return path_from_text(url);
}

std::string absolute_remote(const std::string& url, const fs::path& cwd) {
  if (url.find("://") != std::string::npos) return url;
  const auto local = local_remote_path(url);
  if (!local || local->is_absolute()) return url;
  // Only a path that is there: anything else may be a prefix the user's git rewrites
  // (url.<base>.insteadOf "mirrors/"), which an absolute path would never match.
  const fs::path absolute = (cwd / *local).lexically_normal();
  if (!path_present(absolute)) return url;
  return path_text(absolute);
}

bool remote_inside(const std::string& url, const fs::path& dir) {
  const auto local = local_remote_path(url);
  if (!local) return false;
  std::error_code ec;
  const fs::path real = fs::weakly_canonical(fs::absolute(*local, ec), ec);
  if (ec) return false;
  const fs::path root = fs::weakly_canonical(fs::absolute(dir, ec), ec);
  if (ec) return false;
  const fs::path inside = real.lexically_relative(root);
  return !inside.empty() && *inside.begin() != "..";
}

Outcome<std::string> remote_to_keep(const std::string& given, const std::optional<fs::path>& cwd,
                                    const fs::path& home) {
  auto refused = [](std::string why) {
    return std::unexpected(Failure{Failure::Kind::Invalid, std::move(why), "check the remote address", {}});
  };
  if (given.empty()) return refused("the remote address is empty");
  // Whatever is in the address is kept in plain text in the settings and the seed's
  // configuration, and quoted by git in its messages.
  if (remote_has_credentials(given)) {
    return refused(
        "the remote address carries a password or a token; keep credentials in a git credential helper, "
        "not in zib's settings");
  }
  if (remote_has_query(given)) {
    return refused(
        "the remote address carries a query string; git remotes need none, and tokens belong in a git "
        "credential helper");
  }
  const std::string remote = cwd ? absolute_remote(given, *cwd) : given;
  if (remote_inside(remote, home)) {
    return refused(fmt::format("the remote {} lies inside the store's home {}: nothing would leave this machine",
                               redact_remote(remote), path_text(home)));
  }
  return remote;
}

}  // namespace dwx
