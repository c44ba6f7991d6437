// Races of a pull with the agent it pulls: an agent rewriting its files while pulls move its
// worktree, every kind of clash between origin's changes and the agent's uncommitted work, a
// commit while a pull works out the new head, and pulls killed half-way. The delaying git
// (helpers/race_git.h) holds chosen git commands back so that the processes meet where a row
// wants them; everything else is real: zib processes with a clean environment, real git, a bare
// remote, and an agent that writes from a thread of the test.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "helpers/git_test_tools.h"
#include "helpers/race_git.h"
#include "helpers/race_home.h"

namespace dwx {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;
using namespace std::string_literals;
using test::lines_of;
using test::RaceHome;
using test::read_file;
using test::write_file;
using Action = test::DelayingGit::Action;

// ---- The agent -------------------------------------------------------------------------------

// An agent rewriting its files in place (truncate, then write) every 2 ms, as editors and
// agents do: "<name> <n>\n…end\n" with n growing.
class AgentWriter {
 public:
  AgentWriter(fs::path dir, std::vector<std::string> names) : dir_(std::move(dir)), names_(std::move(names)) {
    for (const auto& n : names_) write(n, 0);
    thread_ = std::thread([this] {
      for (long n = 1; !stop_; ++n) {
        for (const auto& name : names_) write(name, n);
        last_ = n;
        std::this_thread::sleep_for(2ms);
      }
    });
  }
  AgentWriter(const AgentWriter&) = delete;
  AgentWriter& operator=(const AgentWriter&) = delete;
  ~AgentWriter() { stop(); }

  long stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    return last_;
  }

  static std::string content(const std::string& name, long n) {
    return name + " " + std::to_string(n) + "\n" + std::string(200, 'x') + "\nend\n";
  }

 private:
  void write(const std::string& name, long n) const {
    const std::string text = content(name, n);
    const int fd = ::open((dir_ / name).c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    if (fd < 0) return;
    ssize_t ignored = ::write(fd, text.data(), text.size());
    (void)ignored;
    ::close(fd);
  }

  fs::path dir_;
  std::vector<std::string> names_;
  std::atomic<bool> stop_{false};
  std::atomic<long> last_{0};
  std::thread thread_;
};

// A reader in another thread: it must never find a file absent, nor find older content than it
// read before. A read that meets a write half done is skipped.
class AgentReader {
 public:
  AgentReader(fs::path dir, std::vector<std::string> names) : dir_(std::move(dir)), names_(std::move(names)) {
    thread_ = std::thread([this] {
      std::map<std::string, long> seen;
      while (!stop_) {
        for (const auto& name : names_) {
          const int fd = ::open((dir_ / name).c_str(), O_RDONLY);
          if (fd < 0) {
            ++missing_;
            continue;
          }
          char buf[512];
          const ssize_t got = ::read(fd, buf, sizeof buf);
          ::close(fd);
          if (got <= 0) continue;
          const std::string text(buf, static_cast<std::size_t>(got));
          if (!text.ends_with("\nend\n") || !text.starts_with(name + " ")) continue;
          const long n = std::stol(text.substr(name.size() + 1));
          if (n < seen[name]) ++older_;
          seen[name] = std::max(seen[name], n);
          ++reads_;
        }
      }
    });
  }
  AgentReader(const AgentReader&) = delete;
  AgentReader& operator=(const AgentReader&) = delete;
  ~AgentReader() { stop(); }

  void stop() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
  }
  long missing() const { return missing_; }
  long older() const { return older_; }
  long reads() const { return reads_; }

 private:
  fs::path dir_;
  std::vector<std::string> names_;
  std::atomic<bool> stop_{false};
  std::atomic<long> missing_{0}, older_{0}, reads_{0};
  std::thread thread_;
};

// ---- Other machines and the agent's own git ----------------------------------------------------

// Another machine's clone of the agent's branch, which commits and pushes files of its own.
struct OtherMachine {
  const RaceHome& h;
  std::string id;
  fs::path clone;

  OtherMachine(const RaceHome& home, std::string agent)
      : h(home), id(std::move(agent)), clone(home.tmp.path() / ("other-" + id)) {
    h.git(h.tmp.path(), {"clone", "-q", "-b", "a-" + id, h.remote.string(), clone.string()});
  }
  // Writes (or with nothing, deletes) the files, commits and pushes, on top of what origin has.
  void push(const std::vector<std::pair<std::string, std::optional<std::string>>>& files, bool force_add = false) {
    h.git(clone, {"pull", "-q", "--rebase", "origin", "a-" + id});
    for (const auto& [name, text] : files) {
      if (text) {
        fs::create_directories((clone / name).parent_path());
        write_file(clone / name, *text);
        std::vector<std::string> add = {"add"};
        if (force_add) add.push_back("-f");
        add.insert(add.end(), {"--", name});
        h.git(clone, add);
      } else {
        h.git(clone, {"rm", "-q", "--", name});
      }
    }
    h.git(clone, {"commit", "-q", "-m", "elsewhere"});
    h.git(clone, {"push", "-q", "origin", "a-" + id});
  }
};

// A commit the agent makes with git itself, so that it stays unpushed: the branch and origin
// then both have commits of their own, and a pull must replay.
void commit_unpushed(const RaceHome& h, const std::string& id, const std::string& name, const std::string& text) {
  write_file(h.worktree(id) / name, text);
  h.git(h.worktree(id), {"add", "--", name});
  h.git(h.worktree(id), {"commit", "-q", "-m", "agent's own " + name, "--", name});
}

std::string branch_head(const RaceHome& h, const std::string& id) { return h.git(h.seed(), {"rev-parse", "a-" + id}); }
std::string origin_head(const RaceHome& h, const std::string& id) { return h.git(h.remote, {"rev-parse", "a-" + id}); }

void expect_nothing_taken_out(const RaceHome& h) {
  EXPECT_EQ(h.stash_entries(), "");
  EXPECT_EQ(h.kept_refs(), "");
}

// The files a commit of the branch (or origin's) would take from the worktree: what a checkpoint
// commits, as "<status> <path>" lines.
std::string what_a_checkpoint_sees(const RaceHome& h, const std::string& id) {
  return h.git(h.worktree(id), {"status", "--porcelain", "--untracked-files=all"});
}

// ---- An agent writing while pulls run --------------------------------------------------------

enum class Pulls { NothingNew, FastForward, Replay };

// The agent rewrites a tracked file it changed and an untracked one in a tight loop while eight
// foreground pulls run: every pull succeeds, neither file is ever absent or older than before,
// and both end with the last write.
void agent_writes_during_pulls(RaceHome& h, Pulls kind) {
  const std::string id = "wr";
  h.enable_sync();
  h.add_agent(id);
  h.put(id, "notes.md", "committed\n");
  h.zib_ok({"commit", "--agent", id, "-m", "notes", "notes.md"});
  OtherMachine other(h, id);
  const std::vector<std::string> files = {"notes.md", "draft.md"};
  AgentWriter writer(h.worktree(id), files);
  AgentReader reader(h.worktree(id), files);

  constexpr int kPulls = 8;
  for (int i = 0; i < kPulls; ++i) {
    if (kind != Pulls::NothingNew) other.push({{"remote-" + std::to_string(i) + ".md", "from elsewhere\n"}});
    if (kind == Pulls::Replay) commit_unpushed(h, id, "mine-" + std::to_string(i) + ".md", "mine\n");
    const auto r = h.zib({"sync-pull", "--agent", id});
    EXPECT_EQ(r.status.code_or(-1), 0) << "pull " << i << ": " << r.out << r.err;
  }
  const long last = writer.stop();
  reader.stop();
  EXPECT_EQ(reader.missing(), 0) << "reads that found a file absent";
  EXPECT_EQ(reader.older(), 0) << "reads that found older content than before";
  EXPECT_GT(reader.reads(), 0);
  for (const auto& f : files) EXPECT_EQ(h.in_worktree(id, f), AgentWriter::content(f, last)) << f;
  for (int i = 0; kind != Pulls::NothingNew && i < kPulls; ++i) {
    const std::string name = "remote-" + std::to_string(i) + ".md";
    EXPECT_EQ(h.in_worktree(id, name), "from elsewhere\n"s) << name << " was not pulled";
    if (kind == Pulls::Replay) {
      EXPECT_EQ(h.on_branch(h.remote, "a-" + id, "mine-" + std::to_string(i) + ".md"), "mine\n"s);
    }
  }
  EXPECT_EQ(h.git(h.worktree(id), {"status", "--porcelain", "--untracked-files=all"}), "M notes.md\n?? draft.md");
  EXPECT_EQ(h.consecutive_failures(), 0);
  expect_nothing_taken_out(h);
}

// ---- Clashes ---------------------------------------------------------------------------------

enum class Clash { Unstaged, Staged, UntrackedInTheWay, IgnoredInTheWay, DeletionNotStaged, FileWhereAFolderIsNeeded };

// Every file of the worktree (but git's own) with its content and inode.
std::map<std::string, std::pair<std::string, ino_t>> worktree_files(const fs::path& wt) {
  std::map<std::string, std::pair<std::string, ino_t>> files;
  for (auto it = fs::recursive_directory_iterator(wt); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path().filename() == ".git") {
      if (it->is_directory()) it.disable_recursion_pending();
      continue;
    }
    if (!it->is_regular_file()) continue;
    files[it->path().lexically_relative(wt).string()] = {read_file(it->path()), test::inode_of(it->path())};
  }
  return files;
}

// Origin changes a path that holds the agent's uncommitted work of one kind, while the branch
// also has an unpushed commit of its own (so a push would be tried). The pull must touch
// nothing: the worktree's files (content and inode) and the index's entries stay, the branch
// stays, nothing is pushed or counted as a failure, and both the status and the agents' list
// show the agent behind with the path. A background round says so once.
void clash_leaves_everything_as_it_was(RaceHome& h, Clash kind) {
  const std::string id = "cl";
  h.enable_sync();
  h.add_agent(id);
  h.put(id, "t.md", "committed\n");
  h.put(id, ".gitignore", "*.tmp\n");
  h.zib_ok({"commit", "--agent", id, "-m", "base", "t.md", ".gitignore"});
  OtherMachine other(h, id);
  std::string path;  // the path that clashes
  switch (kind) {
    case Clash::Unstaged:
    case Clash::Staged:
    case Clash::DeletionNotStaged:
      path = "t.md";
      other.push({{"t.md", "origin's change\n"}});
      break;
    case Clash::UntrackedInTheWay:
      path = "new.md";
      other.push({{"new.md", "origin's new file\n"}});
      break;
    case Clash::IgnoredInTheWay:
      path = "new.tmp";
      other.push({{"new.tmp", "origin's new file\n"}}, true);
      break;
    case Clash::FileWhereAFolderIsNeeded:
      path = "d";
      other.push({{"d/x.md", "origin's file in a folder\n"}});
      break;
  }
  commit_unpushed(h, id, "mine.md", "mine\n");
  const fs::path wt = h.worktree(id);
  switch (kind) {
    case Clash::Unstaged: h.put(id, "t.md", "the agent's edit\n"); break;
    case Clash::Staged:
      h.put(id, "t.md", "the agent's staged edit\n");
      h.git(wt, {"add", "t.md"});
      h.put(id, "t.md", "the agent's edit after staging\n");
      break;
    case Clash::UntrackedInTheWay: h.put(id, "new.md", "the agent's own new.md\n"); break;
    case Clash::IgnoredInTheWay: h.put(id, "new.tmp", "the agent's scratch\n"); break;
    case Clash::DeletionNotStaged: fs::remove(wt / "t.md"); break;
    case Clash::FileWhereAFolderIsNeeded: h.put(id, "d", "the agent's file named d\n"); break;
  }
  const auto files_before = worktree_files(wt);
  const std::string index_before = h.git(wt, {"ls-files", "-s", "--debug"});
  const std::string head_before = branch_head(h, id), origin_before = origin_head(h, id);

  const auto pulled = h.zib({"sync-pull", "--agent", id});
  EXPECT_EQ(pulled.status.code_or(-1), 1) << pulled.out << pulled.err;
  const auto said = lines_of(pulled.err);
  ASSERT_EQ(said.size(), 1u) << pulled.err;
  EXPECT_NE(said[0].find("agent " + id), std::string::npos) << said[0];
  EXPECT_NE(said[0].find(path), std::string::npos) << said[0];
  EXPECT_NE(said[0].find("once they are committed, the next pull merges them with this side winning"),
            std::string::npos)
      << said[0];
  const auto pushed = h.zib({"sync-push", "--agent", id});
  EXPECT_EQ(pushed.status.code_or(-1), 1) << "a push while the clash holds: " << pushed.out << pushed.err;
  // The background round of the agent: one line in its log for this head and origin's copy.
  h.zib_ok({"sync", "interval", "0"});
  std::vector<std::string> round_lines;
  for (int i = 0; i < 2; ++i) {
    const auto round = h.zib({"background-round", "--agent", id});
    EXPECT_EQ(round.status.code_or(-1), 0) << round.err;
    for (const auto& line : lines_of(round.out)) {
      if (line.find("stays behind origin") != std::string::npos) round_lines.push_back(line);
    }
  }
  EXPECT_EQ(round_lines.size(), 1u) << "a clash is said once for each head and origin's copy";

  EXPECT_EQ(worktree_files(wt), files_before) << "the agent's files changed";
  EXPECT_EQ(h.git(wt, {"ls-files", "-s", "--debug"}), index_before) << "the index changed";
  EXPECT_EQ(branch_head(h, id), head_before) << "the branch moved";
  EXPECT_EQ(origin_head(h, id), origin_before) << "something was pushed";
  EXPECT_EQ(h.consecutive_failures(), 0);
  EXPECT_TRUE(h.settings()["sync"]["last_failure_reason"].is_null()) << h.settings().dump();
  expect_nothing_taken_out(h);

  const json status = json::parse(h.zib({"status", "--json"}).out);
  ASSERT_EQ(status["held_back"].size(), 1u) << status.dump();
  EXPECT_EQ(status["held_back"][0]["agent"], id);
  EXPECT_EQ(status["held_back"][0]["paths"], json::array({path}));
  const json agents = json::parse(h.zib({"agents", "--json"}).out);
  EXPECT_EQ(agents["agents"][0]["held_back_by"], json::array({path})) << agents.dump();
  EXPECT_EQ(agents["agents"][0]["behind"], 1) << agents.dump();

  // The line's advice, with zib's own commands: the paths committed, the next pull goes through,
  // with this side's version winning, and pushes.
  const std::string agents_version = files_before.contains(path) ? files_before.at(path).first : "";
  const auto committed = h.zib({"commit", "--agent", id, "-m", "as the line says", path});
  ASSERT_EQ(committed.status.code_or(-1), 0) << committed.err;
  const auto after = h.zib({"sync-pull", "--agent", id});
  EXPECT_EQ(after.status.code_or(-1), 0) << after.out << after.err;
  EXPECT_FALSE(fs::exists(h.home / "psyches" / "tracked" / "clashes" / ("a-" + id + ".json")));
  EXPECT_EQ(branch_head(h, id), origin_head(h, id)) << "not pushed";
  EXPECT_EQ(h.on_branch(h.remote, "a-" + id, "mine.md"), "mine\n"s);
  if (kind == Clash::DeletionNotStaged) {
    EXPECT_FALSE(h.on_branch(h.remote, "a-" + id, path).has_value()) << "this side's deletion lost";
  } else if (kind == Clash::FileWhereAFolderIsNeeded) {
    // A file and origin's folder cannot share the name: git keeps the file beside it, as
    // "d~<commit> (<subject>)".
    EXPECT_EQ(h.on_branch(h.remote, "a-" + id, "d/x.md"), "origin's file in a folder\n"s);
    const std::string holders = h.git(h.remote, {"grep", "-l", "-F", "the agent's file named d", "a-" + id});
    EXPECT_TRUE(holders.starts_with("a-" + id + ":d~")) << "this side's file lost: " << holders;
  } else {
    EXPECT_EQ(h.on_branch(h.remote, "a-" + id, path), agents_version) << "this side's version lost";
  }
  EXPECT_EQ(h.consecutive_failures(), 0);
}

// Origin adds a file in a folder the agent's ignore rules hide, where the agent keeps a file of
// its own, along with `others` more files: past a certain size of names the move looks at the
// whole worktree, where git reports the ignored folder as one entry, "cache/". Either way it is a
// clash, and the agent's file stays.
void ignored_folder_in_the_way(RaceHome& h, int others) {
  const std::string id = "ig";
  h.enable_sync();
  h.add_agent(id);
  h.put(id, ".gitignore", "cache/\n");
  h.zib_ok({"commit", "--agent", id, "-m", "base", ".gitignore"});
  OtherMachine other(h, id);
  std::vector<std::pair<std::string, std::optional<std::string>>> files = {{"cache/big.dat", "origin's\n"}};
  for (int i = 0; i < others; ++i) {
    files.push_back({"a-folder-with-a-long-name/file-with-a-long-name-" + std::to_string(i) + ".md", "o\n"});
  }
  other.push(files, true);
  fs::create_directories(h.worktree(id) / "cache");
  h.put(id, "cache/big.dat", "the agent's cache\n");

  const auto pulled = h.zib({"sync-pull", "--agent", id});
  EXPECT_EQ(pulled.status.code_or(-1), 1) << pulled.out << pulled.err;
  EXPECT_NE(pulled.err.find("cache"), std::string::npos) << pulled.err;
  EXPECT_EQ(h.in_worktree(id, "cache/big.dat"), "the agent's cache\n"s);
  EXPECT_TRUE(fs::exists(h.home / "psyches" / "tracked" / "clashes" / ("a-" + id + ".json")));
}

fs::path clash_record(const RaceHome& h, const std::string& id) {
  return h.home / "psyches" / "tracked" / "clashes" / ("a-" + id + ".json");
}

// A clash of agent `id` on t.md, which origin changed while the agent edited it here, with a
// commit of the agent's own that origin lacks when `unpushed`: its record, and the machine that
// made origin's change.
struct MadeClash {
  fs::path record;
  std::unique_ptr<OtherMachine> other;
};
MadeClash make_clash(RaceHome& h, const std::string& id, bool unpushed) {
  h.enable_sync();
  h.add_agent(id);
  h.put(id, "t.md", "committed\n");
  h.zib_ok({"commit", "--agent", id, "-m", "base", "t.md"});
  auto other = std::make_unique<OtherMachine>(h, id);
  other->push({{"t.md", "origin's change\n"}});
  if (unpushed) commit_unpushed(h, id, "mine.md", "mine\n");
  h.put(id, "t.md", "the agent's edit\n");
  EXPECT_EQ(h.zib({"sync-pull", "--agent", id}).status.code_or(-1), 1);
  EXPECT_TRUE(fs::exists(clash_record(h, id)));
  return {clash_record(h, id), std::move(other)};
}

// A clash, and then origin's branch is deleted (a person cleaning up the remote): the record no
// longer stands, and the next round pushes the branch again, a foreground pull's or a background
// round's.
enum class NextRound { Foreground, Background };
void clash_whose_branch_origin_deleted(RaceHome& h, NextRound next) {
  const std::string id = "bd";
  const auto [record, other] = make_clash(h, id, true);
  h.git(h.remote, {"branch", "-D", "a-" + id});

  if (next == NextRound::Foreground) {
    const auto round = h.zib({"sync-pull", "--agent", id});
    EXPECT_EQ(round.status.code_or(-1), 0) << round.out << round.err;
  } else {
    h.zib_ok({"sync", "interval", "0"});
    const auto round = h.zib({"background-round", "--agent", id});
    EXPECT_EQ(round.status.code_or(-1), 0) << round.out << round.err;
  }
  EXPECT_FALSE(fs::exists(record));
  EXPECT_EQ(origin_head(h, id), branch_head(h, id)) << "the branch was not pushed again";
  EXPECT_EQ(h.in_worktree(id, "t.md"), "the agent's edit\n"s);
  EXPECT_EQ(h.consecutive_failures(), 0);
}

// A clash, then origin moves on and its new copy is fetched, but no pull has looked at it yet:
// the record names a copy origin no longer has, and no longer holds the push back; the push is
// not tried either while the branch lacks origin's work, and nothing counts as a failure.
void clash_record_of_an_older_origin(RaceHome& h) {
  const std::string id = "om";
  const auto [record, other] = make_clash(h, id, true);
  other->push({{"other.md", "more from origin\n"}});
  h.git(h.worktree(id), {"fetch", "-q", "origin", "a-" + id});

  const auto pushed = h.zib({"sync-push", "--agent", id});
  EXPECT_EQ(pushed.status.code_or(-1), 1) << pushed.out << pushed.err;
  EXPECT_NE(pushed.err.find("the next pull brings it"), std::string::npos) << pushed.err;
  EXPECT_FALSE(fs::exists(record)) << "a record of an older origin still stands";
  EXPECT_EQ(h.consecutive_failures(), 0);
}

// Switching sync on again starts afresh: a record left by a clash goes. The enable's own pull
// of the agent then finds the clash, which still stands, and records it anew: a record kept
// would have kept the time it was first found.
void sync_enable_drops_clash_records(RaceHome& h) {
  const auto [record, other] = make_clash(h, "se", false);
  json doc = json::parse(read_file(record));
  doc["since"] = "2000-01-01T00:00:00Z";
  write_file(record, doc.dump());
  h.enable_sync();
  ASSERT_TRUE(fs::exists(record));
  EXPECT_NE(json::parse(read_file(record))["since"], "2000-01-01T00:00:00Z");
}

// Names git must be handed whole: a line break, a tab, a leading dash, bytes that are no UTF-8.
// Origin changes and adds such files: a move brings them; then the agent edits them and origin
// changes them again: a clash names each, on one line, and touches none.
void awkward_names_through_a_move_and_a_clash(RaceHome& h) {
  const std::string id = "nm";
  const std::vector<std::string> names = {"line\nbreak.md",  "tab\there.md",  "-dash.md",
                                          "bad-\xff\xfe.md", "\"quoted\".md", "back\\slash.md"};
  h.enable_sync();
  h.add_agent(id);
  h.put(id, "base.md", "base\n");
  h.zib_ok({"commit", "--agent", id, "-m", "base", "base.md"});
  OtherMachine other(h, id);
  std::vector<std::pair<std::string, std::optional<std::string>>> added, changed;
  for (const auto& n : names) {
    added.push_back({n, "origin's first\n"});
    changed.push_back({n, "origin's second\n"});
  }
  other.push(added);
  const auto moved = h.zib({"sync-pull", "--agent", id});
  ASSERT_EQ(moved.status.code_or(-1), 0) << moved.out << moved.err;
  for (const auto& n : names) EXPECT_EQ(h.in_worktree(id, n), "origin's first\n"s) << n;
  EXPECT_EQ(what_a_checkpoint_sees(h, id), "");

  other.push(changed);
  for (const auto& n : names) h.put(id, n, "the agent's edit\n");
  const auto clashed = h.zib({"sync-pull", "--agent", id});
  EXPECT_EQ(clashed.status.code_or(-1), 1) << clashed.out << clashed.err;
  ASSERT_EQ(lines_of(clashed.err).size(), 1u) << clashed.err;
  EXPECT_NE(clashed.err.find("\"line\\nbreak.md\""), std::string::npos) << clashed.err;
  EXPECT_NE(clashed.err.find("\"tab\\there.md\""), std::string::npos) << clashed.err;
  EXPECT_NE(clashed.err.find("-dash.md"), std::string::npos) << clashed.err;
  for (const auto& n : names) EXPECT_EQ(h.in_worktree(id, n), "the agent's edit\n"s) << n;
  const auto record = json::parse(read_file(h.home / "psyches" / "tracked" / "clashes" / ("a-" + id + ".json")));
  EXPECT_EQ(record["paths"].size(), names.size()) << record.dump();
}

// ---- A commit while a pull works -------------------------------------------------------------

// A commit of the agent lands while its pull replays the branch away from the worktree: nothing
// is lost, and the pull works the new head out again from the commit, moves and pushes it.
void commit_while_a_pull_replays(RaceHome& h) {
  const std::string id = "cr";
  h.enable_sync();
  h.add_agent(id);
  commit_unpushed(h, id, "mine.md", "mine\n");
  h.advance_remote(id);
  h.put(id, "draft.md", "draft\n");
  const auto marker = h.marker("replay");
  h.fake_git.add_rule("*/scratch/* rebase --no-keep-empty --onto *", Action::sleep(3).mark(marker).once());

  auto pull = h.start({"sync-pull", "--agent", id});
  ASSERT_TRUE(h.reached(marker, *pull, 20s)) << "the pull never reached its replay: " << pull->report();
  h.put(id, "new.md", "written during the pull\n");
  const auto commit = h.zib({"commit", "--agent", id, "-m", "during", "new.md"});
  EXPECT_EQ(commit.status.code_or(-1), 0) << commit.err;
  EXPECT_EQ(pull->finish().status.code_or(-1), 0) << pull->report();

  EXPECT_EQ(h.in_worktree(id, "draft.md"), "draft\n"s);
  for (const char* name : {"new.md", "mine.md", "remote-cr.md"}) {
    EXPECT_TRUE(h.on_branch(h.seed(), "a-" + id, name).has_value()) << name << " is not on the branch";
    EXPECT_TRUE(h.on_branch(h.remote, "a-" + id, name).has_value()) << name << " is not on the remote";
    EXPECT_TRUE(h.in_worktree(id, name).has_value()) << name << " is not in the worktree";
  }
  EXPECT_EQ(h.git(h.worktree(id), {"status", "--porcelain"}), "?? draft.md");
  expect_nothing_taken_out(h);
}

// ---- Pulls cut short -------------------------------------------------------------------------

// The scratch worktrees of the seed's list (none once a pull is over).
std::string scratch_worktrees(const RaceHome& h) {
  std::string found;
  for (const auto& line : lines_of(h.git(h.seed(), {"worktree", "list", "--porcelain"}))) {
    if (line.find("/scratch/") != std::string::npos) found += line + "\n";
  }
  return found;
}

// Starts a foreground pull of agent `id` and kills it (zib and the git it waits on) once it
// reaches the git command `glob` matches.
void kill_pull_where(RaceHome& h, const std::string& id, const std::string& glob) {
  const auto marker = h.marker("killed");
  h.fake_git.add_rule(glob, Action::sleep(20).mark(marker));
  auto pull = h.start({"sync-pull", "--agent", id});
  ASSERT_TRUE(h.reached(marker, *pull, 20s)) << "the pull never reached '" << glob << "': " << pull->report();
  pull->kill();
  (void)pull->finish();
  h.fake_git.kill_reached(marker);
  h.fake_git.clear_rules();
}

// A pull killed (zib and the git it waits on) where `glob` matches; the next pull must finish
// the work: the branch and worktree at origin's work plus the agent's, the agent's draft where
// it was, no scratch worktree left, nothing taken out.
void pull_killed_then_next_pull(RaceHome& h, const std::string& glob, bool replay) {
  const std::string id = "kk";
  h.enable_sync();
  h.add_agent(id);
  if (replay) commit_unpushed(h, id, "mine.md", "mine\n");
  h.advance_remote(id);
  h.put(id, "draft.md", "work in progress\n");
  ASSERT_NO_FATAL_FAILURE(kill_pull_where(h, id, glob));
  EXPECT_EQ(h.in_worktree(id, "draft.md"), "work in progress\n"s);

  const auto next = h.zib({"sync-pull", "--agent", id});
  EXPECT_EQ(next.status.code_or(-1), 0) << next.out << next.err;
  EXPECT_EQ(h.in_worktree(id, "draft.md"), "work in progress\n"s);
  EXPECT_EQ(h.in_worktree(id, "remote-kk.md"), "from elsewhere\n"s);
  EXPECT_EQ(h.git(h.worktree(id), {"status", "--porcelain"}), "?? draft.md");
  if (replay) {
    EXPECT_EQ(h.on_branch(h.remote, "a-" + id, "mine.md"), "mine\n"s);
  }
  EXPECT_EQ(branch_head(h, id), origin_head(h, id));
  EXPECT_EQ(scratch_worktrees(h), "");
  EXPECT_FALSE(fs::exists(h.home / "psyches" / "tracked" / "scratch" / ("a-" + id + ".replay")));
  expect_nothing_taken_out(h);
}

// What a move killed while git wrote the worktree leaves: some files already hold the new head's
// content (a changed file, a new one) while the index and the branch still say the old head.
// Those are no work of the agent's: the next pull is no clash, and finishes the move.
void move_killed_half_way_is_finished(RaceHome& h) {
  const std::string id = "hw";
  h.enable_sync();
  h.add_agent(id);
  h.put(id, "t.md", "old\n");
  h.put(id, "gone.md", "origin deletes this\n");
  h.zib_ok({"commit", "--agent", id, "-m", "base", "t.md", "gone.md"});
  OtherMachine other(h, id);
  other.push({{"t.md", "new\n"}, {"r.md", "added by origin\n"}, {"gone.md", std::nullopt}});
  h.zib_ok({"worktree", "--agent", id});
  h.git(h.worktree(id), {"fetch", "-q", "origin", "a-" + id});
  h.put(id, "t.md", "new\n");
  h.put(id, "r.md", "added by origin\n");
  fs::remove(h.worktree(id) / "gone.md");
  h.put(id, "draft.md", "the agent's draft\n");

  const auto r = h.zib({"sync-pull", "--agent", id});
  EXPECT_EQ(r.status.code_or(-1), 0) << r.out << r.err;
  EXPECT_EQ(branch_head(h, id), origin_head(h, id));
  EXPECT_EQ(h.git(h.worktree(id), {"status", "--porcelain"}), "?? draft.md");
  EXPECT_EQ(h.in_worktree(id, "t.md"), "new\n"s);
  EXPECT_EQ(h.in_worktree(id, "draft.md"), "the agent's draft\n"s);
}

// The move itself fails (injected: git cannot write the new files, as on a full disk): the pull
// says so in one line, touches nothing and records no clash and no failure of the remote.
void injected_move_failure_touches_nothing(RaceHome& h) {
  const std::string id = "mf";
  h.enable_sync();
  h.add_agent(id);
  h.advance_remote(id);
  h.put(id, "mine.md", "mine\n");
  h.fake_git.add_rule("* checkout-index *",
                      Action::fail("error: unable to write file remote-mf.md: No space left on device"));
  const std::string head_before = branch_head(h, id);

  const auto r = h.zib({"sync-pull", "--agent", id});
  EXPECT_EQ(r.status.code_or(-1), 1) << r.out << r.err;
  const auto lines = lines_of(r.err);
  ASSERT_EQ(lines.size(), 1u) << r.err;
  EXPECT_NE(lines[0].find("No space left on device"), std::string::npos) << lines[0];
  EXPECT_EQ(h.in_worktree(id, "mine.md"), "mine\n"s);
  EXPECT_FALSE(h.in_worktree(id, "remote-mf.md").has_value());
  EXPECT_EQ(branch_head(h, id), head_before);
  EXPECT_EQ(h.consecutive_failures(), 0);
  EXPECT_FALSE(fs::exists(h.home / "psyches" / "tracked" / "clashes" / ("a-" + id + ".json")));
  EXPECT_EQ(h.git(h.worktree(id), {"status", "--porcelain", "--untracked-files=all"}), "?? mine.md");
}

// Random bytes: nothing packs them smaller than they are.
std::string random_bytes(std::size_t n, unsigned seed) {
  std::string bytes(n, '\0');
  std::uint64_t x = 0x9E3779B97F4A7C15ull ^ seed;
  for (auto& b : bytes) {
    x ^= x << 13;
    x ^= x >> 7;
    x ^= x << 17;
    b = static_cast<char>(x);
  }
  return bytes;
}

// A move killed at `glob` (the files written to the side, the renames done, the index set), with
// origin changing one file, adding one and deleting one: whatever the point, each path holds the
// old head's version or the new head's, whole; a checkpoint then commits nothing of git's; the
// next pull finishes the move and records no clash.
void move_killed_at(RaceHome& h, const std::string& glob) {
  const std::string id = "mk";
  h.enable_sync();
  h.add_agent(id);
  const std::string old_data = random_bytes(300'000, 1), new_data = random_bytes(3'000'000, 2);
  write_file(h.worktree(id) / "data.bin", old_data);
  h.put(id, "gone.md", "origin deletes this\n");
  h.zib_ok({"commit", "--agent", id, "-m", "base", "data.bin", "gone.md"});
  OtherMachine other(h, id);
  other.push({{"data.bin", new_data}, {"added.md", "added by origin\n"}, {"gone.md", std::nullopt}});
  h.put(id, "draft.md", "the agent's draft\n");
  ASSERT_NO_FATAL_FAILURE(kill_pull_where(h, id, glob));

  const auto data = h.in_worktree(id, "data.bin");
  ASSERT_TRUE(data.has_value()) << "data.bin is missing";
  EXPECT_TRUE(*data == old_data || *data == new_data) << "data.bin is torn: " << data->size() << " bytes";
  const auto checkpoint = h.zib({"checkpoint", "--agent", id, "--trigger", "pulse"});
  EXPECT_EQ(checkpoint.status.code_or(-1), 0) << checkpoint.err;
  const auto committed = h.on_branch(h.seed(), "a-" + id, "data.bin");
  ASSERT_TRUE(committed.has_value());
  EXPECT_TRUE(*committed == old_data || *committed == new_data) << "a torn data.bin was committed";

  const auto next = h.zib({"sync-pull", "--agent", id});
  EXPECT_EQ(next.status.code_or(-1), 0) << next.out << next.err;
  EXPECT_EQ(h.in_worktree(id, "data.bin"), new_data);
  EXPECT_EQ(h.on_branch(h.remote, "a-" + id, "data.bin"), new_data) << "origin's data.bin was overwritten";
  EXPECT_EQ(h.in_worktree(id, "added.md"), "added by origin\n"s);
  EXPECT_FALSE(h.in_worktree(id, "gone.md").has_value());
  EXPECT_EQ(h.in_worktree(id, "draft.md"), "the agent's draft\n"s);
  EXPECT_FALSE(fs::exists(h.home / "psyches" / "tracked" / "clashes" / ("a-" + id + ".json")));
  EXPECT_EQ(branch_head(h, id), origin_head(h, id));
  expect_nothing_taken_out(h);
}

// A reader of a file that origin rewrites, during fast-forwards that bring a 3 MB version of it
// each time: it never finds the file missing, and never finds it short or mixed.
void reader_of_a_big_file_during_fast_forwards(RaceHome& h) {
  const std::string id = "bf";
  h.enable_sync();
  h.add_agent(id);
  std::vector<std::string> versions = {random_bytes(3'000'000, 10)};
  write_file(h.worktree(id) / "data.bin", versions[0]);
  h.zib_ok({"commit", "--agent", id, "-m", "base", "data.bin"});
  OtherMachine other(h, id);
  constexpr int kPulls = 4;
  for (int i = 1; i <= kPulls; ++i) versions.push_back(random_bytes(3'000'000, 10 + i));

  std::atomic<bool> stop{false};
  std::atomic<long> missing{0}, wrong{0}, reads{0};
  std::thread reader([&] {
    while (!stop) {
      const int fd = ::open((h.worktree(id) / "data.bin").c_str(), O_RDONLY);
      if (fd < 0) {
        ++missing;
        continue;
      }
      std::string text;
      char buf[1 << 16];
      for (ssize_t got; (got = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(got));
      ::close(fd);
      if (std::find(versions.begin(), versions.end(), text) == versions.end()) ++wrong;
      ++reads;
    }
  });
  for (int i = 1; i <= kPulls; ++i) {
    other.push({{"data.bin", versions[static_cast<std::size_t>(i)]}});
    const auto r = h.zib({"sync-pull", "--agent", id});
    EXPECT_EQ(r.status.code_or(-1), 0) << "pull " << i << ": " << r.err;
    EXPECT_EQ(h.in_worktree(id, "data.bin"), versions[static_cast<std::size_t>(i)]) << "pull " << i;
  }
  stop = true;
  reader.join();
  EXPECT_EQ(missing, 0) << "reads that found data.bin absent";
  EXPECT_EQ(wrong, 0) << "reads that found data.bin short or mixed";
  EXPECT_GT(reads, 0);
}

// A full disk (a small tmpfs under the store) while origin brings a 3 MB file: the pull fails in
// one line and leaves the old file whole, a checkpoint commits nothing of the move, and once
// there is room again the next pull brings origin's file. Needs the right to mount.
void full_disk_during_the_move(RaceHome& h) {
  const fs::path mounted = h.tmp.path() / "disk";
  fs::create_directories(mounted);
  if (::geteuid() != 0 ||
      std::system(("mount -t tmpfs -o size=12m tmpfs '" + mounted.string() + "' 2>/dev/null").c_str()) != 0) {
    GTEST_SKIP() << "a small tmpfs cannot be mounted here (needs root and mount rights)";
  }
  struct Unmount {
    fs::path at;
    ~Unmount() { (void)std::system(("umount -l '" + at.string() + "'").c_str()); }
  } unmount{mounted};
  h.home = mounted / "dwx";
  const std::string id = "fd";
  h.enable_sync();
  h.add_agent(id);
  const std::string old_data = random_bytes(100'000, 20), new_data = random_bytes(3'000'000, 21);
  write_file(h.worktree(id) / "data.bin", old_data);
  h.zib_ok({"commit", "--agent", id, "-m", "base", "data.bin"});
  OtherMachine other(h, id);
  other.push({{"data.bin", new_data}});
  // Origin's object is fetched first; then the disk is filled up to 1 MB short of room for the
  // new file.
  h.git(h.worktree(id), {"fetch", "-q", "origin", "a-" + id});
  const auto space = fs::space(mounted);
  ASSERT_GT(space.available, 1'000'000u);
  write_file(mounted / "filler", std::string(space.available - 1'000'000, 'f'));

  const auto pulled = h.zib({"sync-pull", "--agent", id});
  EXPECT_EQ(pulled.status.code_or(-1), 1) << pulled.out << pulled.err;
  EXPECT_EQ(lines_of(pulled.err).size(), 1u) << pulled.err;
  EXPECT_EQ(h.in_worktree(id, "data.bin"), old_data) << "data.bin is not the old one, whole";
  EXPECT_FALSE(fs::exists(h.home / "psyches" / "tracked" / "clashes" / ("a-" + id + ".json")));
  EXPECT_EQ(what_a_checkpoint_sees(h, id), "");
  EXPECT_EQ(h.on_branch(h.remote, "a-" + id, "data.bin"), new_data);

  fs::remove(mounted / "filler");
  const auto next = h.zib({"sync-pull", "--agent", id});
  EXPECT_EQ(next.status.code_or(-1), 0) << next.out << next.err;
  EXPECT_EQ(h.in_worktree(id, "data.bin"), new_data);
  EXPECT_EQ(what_a_checkpoint_sees(h, id), "");
  EXPECT_EQ(branch_head(h, id), origin_head(h, id));
}

// ---- The table --------------------------------------------------------------------------------

struct PullRaceRow {
  std::string name;
  std::function<void(RaceHome&)> run;
};

void PrintTo(const PullRaceRow& row, std::ostream* out) { *out << row.name; }

const std::vector<PullRaceRow> kRows = {
    {"AgentWritesDuringPullsWithNothingNew", [](RaceHome& h) { agent_writes_during_pulls(h, Pulls::NothingNew); }},
    {"AgentWritesDuringFastForwards", [](RaceHome& h) { agent_writes_during_pulls(h, Pulls::FastForward); }},
    {"AgentWritesDuringReplays", [](RaceHome& h) { agent_writes_during_pulls(h, Pulls::Replay); }},
    {"ClashOfAnUnstagedChange", [](RaceHome& h) { clash_leaves_everything_as_it_was(h, Clash::Unstaged); }},
    {"ClashOfAStagedChange", [](RaceHome& h) { clash_leaves_everything_as_it_was(h, Clash::Staged); }},
    {"ClashOfAnUntrackedFileInTheWay",
     [](RaceHome& h) { clash_leaves_everything_as_it_was(h, Clash::UntrackedInTheWay); }},
    {"ClashOfAnIgnoredFileInTheWay", [](RaceHome& h) { clash_leaves_everything_as_it_was(h, Clash::IgnoredInTheWay); }},
    {"ClashOfADeletionNotStaged", [](RaceHome& h) { clash_leaves_everything_as_it_was(h, Clash::DeletionNotStaged); }},
    {"ClashOfAFileWhereAFolderIsNeeded",
     [](RaceHome& h) { clash_leaves_everything_as_it_was(h, Clash::FileWhereAFolderIsNeeded); }},
    {"IgnoredFolderInTheWayOfManyChangedPaths", [](RaceHome& h) { ignored_folder_in_the_way(h, 200); }},
    {"IgnoredFolderInTheWayOfAFewChangedPaths", [](RaceHome& h) { ignored_folder_in_the_way(h, 1); }},
    {"ClashWhoseBranchOriginDeletedThenAPull",
     [](RaceHome& h) { clash_whose_branch_origin_deleted(h, NextRound::Foreground); }},
    {"ClashWhoseBranchOriginDeletedThenABackgroundRound",
     [](RaceHome& h) { clash_whose_branch_origin_deleted(h, NextRound::Background); }},
    {"SyncEnableDropsClashRecords", sync_enable_drops_clash_records},
    {"ClashRecordOfAnOlderOrigin", clash_record_of_an_older_origin},
    {"AwkwardNamesThroughAMoveAndAClash", awkward_names_through_a_move_and_a_clash},
    {"CommitWhileAPullReplays", commit_while_a_pull_replays},
    {"PullKilledDuringItsReplayThenNextPull",
     [](RaceHome& h) { pull_killed_then_next_pull(h, "*/scratch/* rebase --no-keep-empty --onto *", true); }},
    {"PullKilledBeforeItMovesTheBranchThenNextPull",
     [](RaceHome& h) { pull_killed_then_next_pull(h, "* update-ref -m pull refs/heads/*", false); }},
    {"MoveKilledHalfWayIsFinishedByTheNextPull", move_killed_half_way_is_finished},
    {"InjectedMoveFailureTouchesNothing", injected_move_failure_touches_nothing},
    {"MoveKilledWhileGitWritesTheNewFiles", [](RaceHome& h) { move_killed_at(h, "* checkout-index *"); }},
    {"MoveKilledAfterTheRenamesBeforeTheIndex",
     [](RaceHome& h) { move_killed_at(h, "* update-index -z --index-info *"); }},
    {"MoveKilledAfterTheIndexBeforeTheBranch",
     [](RaceHome& h) { move_killed_at(h, "* update-ref -m pull refs/heads/*"); }},
    {"ReaderOfABigFileDuringFastForwards", reader_of_a_big_file_during_fast_forwards},
    {"FullDiskDuringTheMove", full_disk_during_the_move},
};

class PullRace : public ::testing::TestWithParam<PullRaceRow> {
 protected:
  void SetUp() override { home_.prepare(); }
  RaceHome home_;
};

TEST_P(PullRace, TheAgentsWorkStaysWhereItIs) { GetParam().run(home_); }

INSTANTIATE_TEST_SUITE_P(Rows, PullRace, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<PullRaceRow>& row) { return row.param.name; });

}  // namespace
}  // namespace dwx
