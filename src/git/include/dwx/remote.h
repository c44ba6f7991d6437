// Remote addresses as users give them: what the store refuses to keep (credentials, query
// strings, the store itself as its own remote) and how addresses are shown (credentials and
// query strings hidden, also in git's messages that quote them).
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dwx/error.h"

namespace dwx {

/// True when a "scheme://" address carries a credential in its user part: a password
/// ("user:secret@"), or a user name shaped like a token: a well-known token prefix (ghp_, gho_,
/// ghu_, ghs_, ghr_, github_pat_, glpat-) or 20 or more of [A-Za-z0-9_-]. A short user name
/// ("git@", "alice@") is no credential.
bool remote_has_credentials(std::string_view url);

/// True when a "scheme://" address carries a query string ("?access_token=…"); git remotes
/// need none. A "?" in a local path is just a character.
bool remote_has_query(std::string_view url);

/// `text` with the user part of every "scheme://user@host" address replaced by "***" and
/// every query string by "?***"; the rest unchanged.
std::string redact_remote(std::string_view text);

/// A relative local path that exists, made absolute (worktrees resolve relative addresses from
/// their own directory); every other address as given, so that the user's url rewrites apply.
std::string absolute_remote(const std::string& url, const std::filesystem::path& cwd);

/// The local directory a local or file:// address names, if it is one ("host:path" and
/// other URLs name none).
std::optional<std::filesystem::path> local_remote_path(const std::string& url);

/// True when the address names a local path whose real location lies inside `dir` (or is it):
/// pushes there would report success while nothing leaves the machine.
bool remote_inside(const std::string& url, const std::filesystem::path& dir);

/// The address the store keeps for `given`: a relative local path made absolute against `cwd`
/// (`absolute_remote`; as given when the working directory is unknown). Refused (Invalid, step
/// "check the remote address"), in the order a person would mend them: an empty address, one
/// with a password or a token (`remote_has_credentials`: they belong in a credential helper),
/// one with a query string, and a local path inside the store's `home` (`remote_inside`).
Outcome<std::string> remote_to_keep(const std::string& given, const std::optional<std::filesystem::path>& cwd,
                                    const std::filesystem::path& home);

}  // namespace dwx
