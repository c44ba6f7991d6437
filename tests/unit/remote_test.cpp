// Remote addresses: which ones carry credentials or a query string, what a shown address or
// message hides, and which local addresses lie inside the store's own home.
#include <gtest/gtest.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <vector>

#include "helpers/sync_fixtures.h"
#include "dwx/platform/temp_dir.h"
#include "dwx/remote.h"

namespace dwx {
namespace {

namespace fs = std::filesystem;

TEST(RemoteAddress, CredentialsAreAPasswordOrATokenShapedUserPart) {
  const struct {
    const char* url;
    bool credentials;
  } cases[] = {
      {"https://robot:hunter2@h/x.git", true},
      {"https://robot:@h/x.git", true},  // an empty password is still a password field
      {"https://ghp_abc@h/x.git", true},
      {"https://gho_a@h/x.git", true},
      {"https://github_pat_11ABC@h/x.git", true},
      {"https://glpat-abc@h/x.git", true},
      {"https://abcdefghijABCDEFGHIJ@h/x.git", true},  // 20 token characters
      {"https://abcdefghijABCDEFGHI@h/x.git", false},  // 19
      {"https://alice@h/x.git", false},
      {"ssh://git@h/x.git", false},
      {"git@h:x.git", false},             // no scheme: scp form, the user is a user
      {"https://h/x.git?to=a@b", false},  // '@' past the authority
      {"/srv/ghp_repo@x.git", false},
      // An address in the path of another: its user part goes to a server too.
      {"https://proxy.example/fetch/https://bob:tok3n@github.com/o/r.git", true},
      {"https://proxy.example/fetch/https://alice@github.com/o/r.git", false},
  };
  for (const auto& c : cases) EXPECT_EQ(remote_has_credentials(c.url), c.credentials) << c.url;
}

TEST(RemoteAddress, QueryStringsCountOnlyInUrls) {
  EXPECT_TRUE(remote_has_query("https://h/x.git?access_token=t"));
  EXPECT_TRUE(remote_has_query("https://h/?"));
  EXPECT_FALSE(remote_has_query("https://h/x.git"));
  EXPECT_FALSE(remote_has_query("/tmp/what?.git"));
  EXPECT_FALSE(remote_has_query("host:odd?name.git"));
}

TEST(RemoteAddress, ShownTextsHideUserPartsAndQueriesOfEveryAddress) {
  const struct {
    const char* text;
    const char* shown;
  } cases[] = {
      {"https://robot:pw@h/x.git", "https://***@h/x.git"},
      {"https://h/x.git?access_token=t#frag", "https://h/x.git?***#frag"},
      {"fatal: unable to access 'https://ghp_x@h/x.git/?access_token=t': 403\nfrom http://u:p@o/y",
       "fatal: unable to access 'https://***@h/x.git/?***': 403\nfrom http://***@o/y"},
      {"To git@h:x.git and /local/a?b", "To git@h:x.git and /local/a?b"},
      {"no address here", "no address here"},
      // An address in the path of another, before the query both end with.
      {"https://proxy.example/fetch/https://bob:tok3n@github.com/o/r.git?ref=main",
       "https://proxy.example/fetch/https://***@github.com/o/r.git?***"},
      {"fatal: 'https://u@p/x/https://v:w@h/r?q#f' not found",
       "fatal: 'https://***@p/x/https://***@h/r?***#f' not found"},
  };
  for (const auto& c : cases) EXPECT_EQ(redact_remote(c.text), c.shown) << c.text;
}

TEST(RemoteAddress, LocalAddressesInsideTheHomeAreFoundByTheirRealPath) {
  platform::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  fs::create_directories(home / "psyches" / "tracked" / "seed");
  fs::create_directories(tmp.path() / "home2");
  fs::create_directories(tmp.path() / "elsewhere");
  struct Case {
    std::string url;
    bool inside;
  };
  std::vector<Case> cases = {
      {(home / "psyches" / "tracked" / "seed").string(), true},
      {home.string(), true},
      {"file://" + (home / "psyches").string(), true},
      {(home / "psyches" / ".." / ".." / "home2").string(), false},
      {(tmp.path() / "home2").string(), false},  // shares the name's beginning only
      {(home / "not-yet" / "x.git").string(), true},
      {"https://h" + home.string(), false},
      {"host:" + home.string(), false},
  };
  std::error_code no_links;  // Wine, for one, makes none
  fs::create_directory_symlink(home / "psyches", tmp.path() / "elsewhere" / "link", no_links);
  if (!no_links) cases.push_back({(tmp.path() / "elsewhere" / "link" / "tracked" / "seed").string(), true});
  for (const auto& c : cases) EXPECT_EQ(remote_inside(c.url, home), c.inside) << c.url;
}

// What `sync enable` keeps: refusals first, in the order a user would fix them, then a relative
// local path made absolute against the working directory (left as given when that is unknown).
TEST(RemoteAddress, TheAddressKeptOrWhyNot) {
  platform::TempDir tmp;
  const fs::path home = tmp.path() / "home";
  const fs::path cwd = tmp.path() / "work";
  fs::create_directories(home);
  fs::create_directories(cwd / "memory.git");
  using Kept = Outcome<std::string>;
  auto refused = [](std::string why) {
    return std::unexpected(Failure{Failure::Kind::Invalid, std::move(why), "check the remote address", {}});
  };
  struct Case {
    std::string given;
    std::optional<fs::path> cwd;
    Kept kept;
  };
  const std::vector<Case> cases = {
      {"", cwd, refused("the remote address is empty")},
      {"https://alice:secret@host/m.git?token=x", cwd,
       refused("the remote address carries a password or a token; keep credentials in a git credential helper, not "
               "in zib's settings")},
      {"https://host/m.git?access_token=x", cwd,
       refused("the remote address carries a query string; git remotes need none, and tokens belong in a git "
               "credential helper")},
      {(home / "inside.git").string(), cwd,
       refused("the remote " + (home / "inside.git").string() + " lies inside the store's home " + home.string() +
               ": nothing would leave this machine")},
      {"memory.git", cwd, (cwd / "memory.git").string()},
      {"memory.git", std::nullopt, std::string("memory.git")},
      {"git@host:team/memory.git", cwd, std::string("git@host:team/memory.git")},
  };
  for (const auto& c : cases) {
    const Kept got = remote_to_keep(c.given, c.cwd, home);
    EXPECT_EQ(got, c.kept) << c.given << ": " << (got ? *got : got.error().cause);
  }
}

}  // namespace
}  // namespace dwx
