// What a failed git command says: the reason the settings keep, the text a person reads, and
// the readings of git's words that the store acts on.
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <system_error>

#include "dwx/error.h"
#include "dwx/git_failure.h"

namespace dwx {
namespace {

// What git and the hosts say of a missing repository, and texts that merely hold "404" in an
// address, a port, a branch or a commit id, or a missing local path.
TEST(GitFailure, RemoteMissingIsRecognisedFromWhatGitAndHostsSay) {
  const struct {
    const char* text;
    bool missing;
  } cases[] = {
      {"fatal: repository 'http://127.0.0.1:8080/git/x.git/' not found\n", true},
      {"remote: Repository not found.\nfatal: repository 'https://h/x.git/' not found\n", true},
      {"fatal: unable to access 'https://h/x.git/': The requested URL returned error: 404\n", true},
      {"ERROR: Repository not found.\r\nfatal: Could not read from remote repository.\r\n", true},
      {"fatal: repository 'https://h/x.git/' not found\r\n", true},
      {"fatal: repository not found", false},  // no address: not git's sentence
      {"fatal: repository 'https://h/x.git/' is not valid\nerror: file not found", false},
      {"fatal: unable to access 'https://h/x.git/': The requested URL returned error: 403\n", false},
      {"fatal: unable to connect to 127.0.0.1:40400:\n127.0.0.1[0: 127.0.0.1]: errno=Connection refused\n", false},
      {"To /srv/404/repo.git\n ! [rejected]        a-x ->a-x (non-fast-forward)\n", false},
      {"remote: hook declined a-x404y\n ! [remote rejected] a-x404y -> a-x404y (pre-receive hook declined)\n", false},
      {"fatal: '/mnt/usb/repo.git' does not appear to be a git repository\nfatal: Could not read from remote "
       "repository.\n",
       false},
      {"remote: Repository `x` is disabled.", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_remote_404(c.text), c.missing) << c.text;
}

// Each outcome as the settings keep it (a local step's never as a missing remote), and as a
// person reads it: git's words, or what happened to git, with the command's limit when known.
TEST(GitFailure, ReasonAndTextByOutcomeKind) {
  const auto io = std::make_error_code(std::errc::broken_pipe);
  const struct {
    GitRunError error;
    std::string reason;
    std::string local;  // the reason of a local step, where it differs
    std::string text;
    std::string text_within_limit;  // with a limit of 15 s, where it differs
  } cases[] = {
      {GitRunError::spawn_failed(), "spawn-failed", "", "git could not be started", ""},
      {GitRunError::timeout(), "timeout", "", "git gave no answer in time", "no answer within 15 s"},
      {GitRunError::non_zero("fatal: could not read from remote\n"), "nonzero: fatal: could not read from remote", "",
       "fatal: could not read from remote", ""},
      {GitRunError::non_zero("  error: a\nhint: b\r\n"), "nonzero: error: a\nhint: b", "", "error: a\nhint: b", ""},
      {GitRunError::non_zero("Host key verification failed.\r\nfatal: Could not read from remote repository.\r\n"),
       "nonzero: Host key verification failed.\nfatal: Could not read from remote repository.", "",
       "Host key verification failed.\nfatal: Could not read from remote repository.", ""},
      {GitRunError::non_zero(""), "nonzero: ", "", "git failed without saying why", ""},
      {GitRunError::non_zero("remote: Repository not found."), "remote-404", "nonzero: remote: Repository not found.",
       "the remote repository was not found", ""},
      {GitRunError::non_zero("fatal: unable to access 'https://alice:s3cret@h/x.git/': 403\n"),
       "nonzero: fatal: unable to access 'https://***@h/x.git/': 403", "",
       "fatal: unable to access 'https://***@h/x.git/': 403", ""},
      {GitRunError::io_error(io), "io: " + io_error_text(io), "", "io error: " + io_error_text(io), ""},
      // A git that a signal ended: what it had written is no answer, not even a missing remote.
      {GitRunError::killed_by(9), "nonzero: killed by signal 9", "", "git killed by signal 9", ""},
      {GitRunError::killed_by(11, "remote: Repository not found.\n"), "nonzero: killed by signal 11", "",
       "git killed by signal 11", ""},
      {GitRunError::killed_by(static_cast<int>(0xC0000005u)), "nonzero: killed by signal 0xC0000005", "",
       "git killed by signal 0xC0000005", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.reason);
    EXPECT_EQ(failure_reason(c.error), c.reason);
    EXPECT_EQ(local_failure_reason(c.error), c.local.empty() ? c.reason : c.local);
    EXPECT_EQ(git_failure_text(c.error), c.text);
    EXPECT_EQ(reason_text_for_people(failure_reason(c.error)), c.text) << "a kept reason reads as the failure did";
    EXPECT_EQ(git_failure_text(c.error, std::chrono::seconds(15)),
              c.text_within_limit.empty() ? c.text : c.text_within_limit);
    const Failure f = git_failure(c.error, "fetch");
    EXPECT_EQ(f, (Failure{c.error.kind == GitRunError::Kind::Io ? Failure::Kind::Io : Failure::Kind::Git, c.text,
                          "fetch", c.error.io}));
  }
}

// Only git's own words for a branch the remote lacks make a fetch no failure.
TEST(GitFailure, ARemoteThatLacksTheBranchIsToldFromGitsWords) {
  EXPECT_TRUE(remote_lacks_branch(GitRunError::non_zero("fatal: couldn't find remote ref a-x\n")));
  EXPECT_FALSE(remote_lacks_branch(GitRunError::non_zero("fatal: could not read from remote repository\n")));
  EXPECT_FALSE(remote_lacks_branch(GitRunError::timeout()));
  EXPECT_FALSE(remote_lacks_branch(GitRunError::killed_by(9, "fatal: couldn't find remote ref a-x\n")));
}

// A push's refusal of the branch, told from the branch's own status line, in git's porcelain
// form on standard output or its form for people on standard error. Another machine's push got
// there first ("lost"), or the remote refused this branch alone ("refused", with its words);
// everything else, a refusal of another ref included, concerns the whole remote.
TEST(GitFailure, APushRefusalIsToldFromTheBranchsStatusLine) {
  auto pushed = [](const std::string& status, const std::string& remote_says = {}) {
    return GitRunError::non_zero(remote_says + "To /r.git\n" + status +
                                     "error: failed to push some refs to '/r.git'\n" +
                                     "hint: Updates were rejected because the remote contains work that you do\n",
                                 1);
  };
  auto porcelain = [](const std::string& status, const std::string& remote_says = {}) {
    GitRunError e =
        GitRunError::non_zero(remote_says + "error: failed to push some refs to 'ssh://127.0.0.1/memory'\n", 1);
    e.stdout_text = "To ssh://127.0.0.1/memory\n" + status + "Done\n";
    return e;
  };
  const struct {
    const char* name;
    GitRunError error;
    bool lost;
    std::optional<std::string> refused;
  } cases[] = {
      {"fetch first", pushed(" ! [rejected]        a-x -> a-x (fetch first)\n"), true, {}},
      {"moved since the push's condition was read", pushed(" ! [rejected]        a-x -> a-x (stale info)\n"), true, {}},
      {"non-fast-forward", pushed(" ! [rejected]        a-x -> a-x (non-fast-forward)\n"), true, {}},
      {"made meanwhile by another push",
       pushed(" ! [remote rejected] a-x -> a-x (failed to update ref)\n",
              "remote: error: cannot lock ref 'refs/heads/a-x': reference already "
              "exists        \n"),
       true,
       {}},
      {"moved meanwhile by another push",
       pushed(" ! [remote rejected] a-x -> a-x (failed to update ref)\n",
              "remote: error: cannot lock ref 'refs/heads/a-x': is at 1028a4a but "
              "expected 1f39ac4        \n"),
       true,
       {}},
      {"a ref the remote could not update",
       pushed(" ! [remote rejected] a-x -> a-x (failed to update ref)\n",
              "remote: error: cannot lock ref 'refs/heads/a-x': Unable to create "
              "lock: File exists\n"),
       false, "failed to update ref"},
      {"a hook declined it", pushed(" ! [remote rejected] a-x -> a-x (pre-receive hook declined)\n"), false,
       "pre-receive hook declined"},
      {"porcelain: fetch first", porcelain("!\trefs/heads/a-x:refs/heads/a-x\t[rejected] (fetch first)\n"), true, {}},
      {"porcelain: stale info", porcelain("!\trefs/heads/a-x:refs/heads/a-x\t[rejected] (stale info)\n"), true, {}},
      {"porcelain: a rule denies the ref",
       porcelain("!\trefs/heads/a-x:refs/heads/a-x\t[remote rejected] (hook declined)\n",
                 "remote: FATAL: W refs/heads/a-x memory agent DENIED by fallthru\n"),
       false, "hook declined"},
      {"porcelain: a protected branch",
       porcelain("!\ta-x:refs/heads/a-x\t[remote rejected] (protected branch hook declined)\n"), false,
       "protected branch hook declined"},
      {"porcelain: the remote could not unpack",
       porcelain("!\trefs/heads/a-x:refs/heads/a-x\t[remote rejected] (n/a (unpacker error))\n"),
       false,
       {}},
      {"porcelain: another branch refused",
       porcelain("!\trefs/heads/a-y:refs/heads/a-y\t[remote rejected] (hook declined)\n"),
       false,
       {}},
      {"porcelain: pushed", porcelain("*\trefs/heads/a-x:refs/heads/a-x\t[new branch]\n"), false, {}},
      {"another branch lost", pushed(" ! [rejected]        a-y -> a-y (fetch first)\n"), false, {}},
      {"a branch whose name a-x begins", pushed(" ! [rejected]        a-xy -> a-xy (fetch first)\n"), false, {}},
      {"a branch whose name a-x begins, refused",
       porcelain("!\trefs/heads/a-xy:refs/heads/a-xy\t[remote rejected] (hook declined)\n"),
       false,
       {}},
      {"a commit subject quoting the words", GitRunError::non_zero("remote: a-x -> a-x (fetch first)\n", 1), false, {}},
      {"no access to the repository at all",
       GitRunError::non_zero("FATAL: W any memory agent DENIED by fallthru\n(or you mis-spelled the reponame)\n"
                             "fatal: Could not read from remote repository.\n",
                             128),
       false,
       {}},
      {"killed by a signal", GitRunError::killed_by(9, " ! [rejected]        a-x -> a-x (fetch first)\n"), false, {}},
      {"killed by a signal, refused",
       [] {
         GitRunError e = GitRunError::killed_by(9);
         e.stdout_text = "!\trefs/heads/a-x:refs/heads/a-x\t[remote rejected] (hook declined)\n";
         return e;
       }(),
       false,
       {}},
      {"timed out", GitRunError::timeout(), false, {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(lost_push_race(c.error, "a-x"), c.lost) << c.name;
    EXPECT_EQ(branch_refused(c.error, "a-x"), c.refused) << c.name;
  }
}

}  // namespace
}  // namespace dwx
