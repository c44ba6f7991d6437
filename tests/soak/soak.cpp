// A randomized two-machine soak. Two homes share one remote (git daemon on loopback) and run
// eight agents, some of them on both machines. A seeded schedule runs steps of concurrent
// operations: commits, prompts, foreground pulls and pushes, sync switched off and on, the
// pull interval, uncommitted edits, the remote going away and coming back, kill -9 of a
// random zib process, both machines committing over one line of a note or writing one new note,
// and a person who drops the newest commit of a branch from the remote with a force-push. After
// every step, once every process the step started has ended, the store's promises are checked;
// at the end the store is settled (sync on, remote up, forced pull and push of every agent on
// both machines, each agent's uncommitted work committed first) and checked again, with what
// settling adds. Above all: nothing either machine committed is lost. Every text a commit made is
// at its path, or in a conflict's copy beside it, or was changed since by a commit of a machine
// that held it, or its commit was dropped by the person's force-push, and then a machine keeps it
// in a dropped ref and the remote never gets it back.
//
//   soak --seed S --steps N     replays a schedule (what a failure prints)
//   soak --minutes M            a longer run with a fresh seed
//   soak --list --seed S ...    prints the schedules of seeds, without running them
//
// A seed fixes the schedule, not the interleaving: the processes of a step race as they will.
#include <fcntl.h>
#include <signal.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <ctime>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <random>
#include <regex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "dwx/platform/file_lock.h"
#include "helpers/git_test_tools.h"
#include "soak/soak_world.h"

namespace dwx::soak {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
using Clock = std::chrono::steady_clock;

// ---------------------------------------------------------------------------------------------
// The schedule

enum class Kind {
  Commit,
  Edit,
  Prompt,
  Pull,
  Push,
  PullAsync,
  Enable,
  Disable,
  Interval,
  RemoteDown,
  RemoteUp,
  Kill,
  FullDisk,
  SameLine,    // both machines commit a new text over one note of an agent they share
  SharedNote,  // both machines write one new note; one commits, the other perhaps later
  ForcePush    // a person drops the newest commit of a branch from the remote
};

const char* kind_name(Kind k) {
  switch (k) {
    case Kind::Commit: return "commit";
    case Kind::Edit: return "edit";
    case Kind::Prompt: return "prompt";
    case Kind::Pull: return "pull";
    case Kind::Push: return "push";
    case Kind::PullAsync: return "pull-async";
    case Kind::Enable: return "sync-enable";
    case Kind::Disable: return "sync-disable";
    case Kind::Interval: return "interval";
    case Kind::RemoteDown: return "remote-down";
    case Kind::RemoteUp: return "remote-up";
    case Kind::Kill: return "kill";
    case Kind::FullDisk: return "full-disk";
    case Kind::SameLine: return "same-line";
    case Kind::SharedNote: return "shared-note";
    case Kind::ForcePush: return "force-push";
  }
  return "?";
}

// Which zib process a kill takes: any one (twice as likely), a background round (waited for),
// or any one together with the git commands it runs (its process group).
constexpr unsigned kRoundVictim = 2;
constexpr unsigned kGroupVictim = 3;

struct Op {
  Kind kind = Kind::Commit;
  int machine = 0;
  std::string agent;
  int delay_ms = 0;        // after the step's start
  bool force = false;      // pulls and pushes
  unsigned number = 0;     // the token (commits, edits, the text `machine` writes when both machines meet
                           // over a note), the interval's seconds, a full disk's KiB left
  unsigned modify = 0;     // edits: 0 a new file, else the token of the agent's earlier commit to change;
                           // both machines over a note: the token of the note's path
  unsigned second = 0;     // both machines over a note: the token of the text the other machine writes
  bool both = false;       // a new note of both machines: the other machine commits its text too
  std::uint64_t pick = 0;  // kills: which of the processes found; a full disk: how long, in ms;
                           // a force-push: the branch to try first
  bool racy = false;       // edits: a pull of the agent may run at the same time in this step
  bool written = false;    // commits, edits, both machines over a note: the files are written before the
                           // step starts (a disk fills up)
};

// Eight agents: s0–s2 only on A, s5–s7 only on B, s3 and s4 live on both.
const std::vector<std::vector<std::string>> kAgents = {{"s0", "s1", "s2", "s3", "s4"}, {"s3", "s4", "s5", "s6", "s7"}};
const char* machine_name(int machine) { return machine == 0 ? "A" : "B"; }

// An agent's own files: its notes and its uncommitted scratch files. Nothing else may ever be in
// its worktree or its branch.
bool owned(const std::string& agent, const std::string& path) {
  return path.starts_with("notes/" + agent + "-") || path.starts_with("wip/" + agent + "-");
}

// The path an agent's file has for a token, and what it holds.
std::string note_path(const std::string& agent, unsigned token) {
  return "notes/" + agent + "-T" + std::to_string(token) + ".md";
}
std::string edit_path(const std::string& agent, unsigned token) {
  return "wip/" + agent + "-T" + std::to_string(token) + ".txt";
}
std::string tag(unsigned token) { return "[T" + std::to_string(token) + "]"; }
std::string committed_text(const std::string& agent, unsigned token) {
  return agent + " " + tag(token) + " committed\n";
}
std::string uncommitted_text(const std::string& agent, unsigned token) {
  return agent + " " + tag(token) + " uncommitted\n";
}

// Steps drawn from the seed alone, so that a seed replays its schedule whatever happened.
class Schedule {
 public:
  Schedule(std::uint64_t seed, const std::vector<std::vector<std::string>>& agents, std::set<std::string> only)
      : rng_(seed),
        extra_(seed ^ 0x9E3779B97F4A7C15ull),
        meet_(seed ^ 0xD1B54A32D192ED03ull),
        agents_(agents),
        only_(std::move(only)) {}

  std::vector<Op> next_step() {
    std::vector<Op> ops;
    ++step_;
    const unsigned count = 1 + below(5);
    int full_disk = -1;   // the machine whose disk fills up in this step
    std::set<int> chose;  // machines with a user's choice in this step: one at most, so its order is known
    bool remote_op = false;
    // Commits of this step: an edit changes only notes of earlier steps, or the one the other
    // machine commits for it. One that changed a note while its commit runs in the same worktree
    // would make the commit take the edit, rightly, and what was committed would be no one's to
    // check.
    std::vector<std::tuple<int, std::string, unsigned>> fresh;
    std::set<std::pair<int, unsigned>> edited;
    for (unsigned i = 0; i < count; ++i) {
      Op op;
      std::vector<Op> crossing;  // what an edit of a file both machines change brings along
      op.machine = static_cast<int>(below(2));
      const auto& mine = agents_[static_cast<std::size_t>(op.machine)];
      op.agent = mine[below(mine.size())];
      op.delay_ms = static_cast<int>(below(400));
      const auto kind = draw_kind();
      if (!kind) continue;  // only steps of another stream are asked for
      op.kind = *kind;
      if ((op.kind == Kind::RemoteDown || op.kind == Kind::RemoteUp) && remote_op) op.kind = Kind::Prompt;
      if (op.kind == Kind::RemoteDown && !remote_up_) op.kind = Kind::RemoteUp;
      if (op.kind == Kind::RemoteUp && remote_up_) op.kind = Kind::Commit;
      if (op.kind == Kind::Enable || op.kind == Kind::Disable || op.kind == Kind::Interval) {
        if (!chose.insert(op.machine).second) op.kind = Kind::Commit;
      }
      switch (op.kind) {
        case Kind::Commit:
          op.number = ++token_;
          fresh.emplace_back(op.machine, op.agent, op.number);
          break;
        case Kind::Edit: {
          op.number = ++token_;
          const auto& earlier = commits_[op.agent];
          if (shared(op.agent) && below(3) == 0) {
            // Both machines change one file of an agent they share: the other machine commits
            // the note this edit writes while this one pulls the agent. The pull must leave the
            // edit where it is (the agent stays behind origin until the note is committed here).
            Op commit;
            commit.kind = Kind::Commit;
            commit.machine = 1 - op.machine;
            commit.agent = op.agent;
            commit.delay_ms = static_cast<int>(below(400));
            commit.number = ++token_;
            fresh.emplace_back(commit.machine, commit.agent, commit.number);
            Op pull;
            pull.kind = Kind::Pull;
            pull.machine = op.machine;
            pull.agent = op.agent;
            pull.delay_ms = static_cast<int>(below(400));
            crossing = {commit, pull};
            op.modify = commit.number;
          } else if (!earlier.empty() && below(2) == 0) {
            // A note of an earlier step: of an agent on both machines, perhaps one the other
            // machine committed, which this worktree may not have yet.
            op.modify = earlier[below(earlier.size())];
          }
          // Two edits of one file at once leave either's content: one edit per file and step.
          if (op.modify && !edited.insert({op.machine, op.modify}).second) op.modify = 0;
          break;
        }
        case Kind::Pull:
        case Kind::Push: op.force = below(3) == 0; break;
        case Kind::Interval: {
          static constexpr unsigned kChoices[] = {0, 0, 1, 5};
          op.number = kChoices[below(4)];
          break;
        }
        case Kind::RemoteDown:
          remote_up_ = false;
          remote_op = true;
          break;
        case Kind::RemoteUp:
          remote_up_ = true;
          remote_op = true;
          break;
        case Kind::Kill:
          op.pick = rng_();
          op.number = static_cast<unsigned>(below(4));  // the victim, see Victim
          op.delay_ms = static_cast<int>(below(op.number == kRoundVictim ? 300 : 700));
          break;
        default: break;
      }
      ops.push_back(op);
      ops.insert(ops.end(), crossing.begin(), crossing.end());
      if (op.kind == Kind::Kill && op.number == kRoundVictim) {
        // A round to kill: a prompt starts one (when sync is on and not backing off).
        Op prompt;
        prompt.kind = Kind::Prompt;
        prompt.machine = static_cast<int>(below(2));
        ops.push_back(prompt);
      }
    }
    // A disk fills up now and then, and every few steps, so that a short run meets one too.
    // Drawn apart from the rest, so that a seed's other operations stay what they were.
    if ((extra(10) == 0 || step_ % 8 == 4) && allowed(Kind::FullDisk)) {
      static constexpr unsigned kKiBLeft[] = {0, 0, 4, 8, 16};
      Op full;
      full.kind = Kind::FullDisk;
      full.machine = full_disk = static_cast<int>(extra(2));
      full.number = kKiBLeft[extra(5)];
      ops.push_back(full);
    }
    if (full_disk >= 0) {
      // The disk fills at the step's start, and the machine's zib commands of the step all meet
      // it. The agent's own files are written before (a write of its own on a full disk would
      // leave what the soak cannot tell from the store's doing).
      for (auto& op : ops) {
        if (op.kind == Kind::FullDisk) {
          op.delay_ms = 0;
          op.pick = 700 + extra(1000);
        } else if (op.machine == full_disk) {
          op.delay_ms += 50;
          op.written = op.kind == Kind::Commit || op.kind == Kind::Edit;
        }
      }
    }
    if (auto meeting = draw_meeting(edited, full_disk >= 0)) ops.push_back(*meeting);
    // After the step, the advice of every clash line is followed (and a clash made for it when
    // there is none): now and then, and every few steps.
    advice_ = extra(4) == 0 || step_ % 8 == 6;
    for (auto& [machine, agent, token] : fresh) commits_[agent].push_back(token);
    // An edit races a pull of its agent when the same step may pull it on its machine: a pull's
    // move of the worktree and an agent's write are not ordered by any lock.
    for (auto& e : ops) {
      if (e.kind != Kind::Edit) continue;
      for (const auto& o : ops) {
        const bool pulls_agent =
            (o.kind == Kind::Commit || o.kind == Kind::Pull || o.kind == Kind::PullAsync) && o.agent == e.agent;
        const bool meets = (o.kind == Kind::SameLine || o.kind == Kind::SharedNote) && o.agent == e.agent;
        if (meets || (o.machine == e.machine && (pulls_agent || o.kind == Kind::Prompt))) e.racy = true;
      }
    }
    return ops;
  }

  /// Whether the clash lines' advice is followed after the step `next_step` gave last.
  bool advice() const { return advice_; }
  /// A fresh token, for what the advice commits.
  unsigned token() { return ++token_; }
  /// A number drawn from the seed, below `n`.
  std::uint64_t draw(std::uint64_t n) { return extra(n); }

 private:
  std::uint64_t below(std::uint64_t n) { return rng_() % n; }
  std::uint64_t extra(std::uint64_t n) { return extra_() % n; }
  std::uint64_t meet(std::uint64_t n) { return meet_() % n; }

  // In about three steps of ten, one of: both machines over one line of an earlier note of an
  // agent they share (one no edit of this step writes), both over one new note, or a person's
  // force-push. Drawn from a stream of their own, so that the rest of a seed's schedule stays
  // what it was; nothing that happens while the soak runs changes what this stream draws.
  std::optional<Op> draw_meeting(const std::set<std::pair<int, unsigned>>& edited, bool disk_fills) {
    static constexpr Kind kKinds[] = {Kind::SameLine, Kind::SharedNote, Kind::ForcePush};
    const auto r = meet(10);
    if (r >= std::size(kKinds) || !allowed(kKinds[r])) return std::nullopt;
    Op op;
    op.kind = kKinds[r];
    op.delay_ms = static_cast<int>(meet(400));
    if (op.kind == Kind::ForcePush) {
      op.pick = meet_();
      return op;
    }
    std::vector<std::string> both;
    for (const auto& a : agents_.front()) {
      if (shared(a)) both.push_back(a);
    }
    op.machine = static_cast<int>(meet(2));
    op.agent = both[meet(both.size())];
    if (op.kind == Kind::SameLine) {
      std::vector<unsigned> notes;
      for (const unsigned t : commits_[op.agent]) {
        if (!edited.count({0, t}) && !edited.count({1, t})) notes.push_back(t);
      }
      if (notes.empty()) return std::nullopt;
      op.modify = notes[meet(notes.size())];
    } else {
      op.modify = ++token_;
      op.both = meet(2) == 0;
    }
    op.number = ++token_;
    op.second = ++token_;
    // A machine whose disk fills up in this step would refuse the agent's own writes.
    op.written = disk_fills;
    return op;
  }
  bool shared(const std::string& agent) const {
    return std::all_of(agents_.begin(), agents_.end(), [&](const std::vector<std::string>& mine) {
      return std::find(mine.begin(), mine.end(), agent) != mine.end();
    });
  }

  std::optional<Kind> draw_kind() {
    static constexpr std::pair<Kind, unsigned> kWeights[] = {
        {Kind::Commit, 30},  {Kind::Edit, 14},      {Kind::Prompt, 14},  {Kind::Pull, 10},
        {Kind::Push, 8},     {Kind::PullAsync, 4},  {Kind::Enable, 4},   {Kind::Disable, 2},
        {Kind::Interval, 2}, {Kind::RemoteDown, 2}, {Kind::RemoteUp, 8}, {Kind::Kill, 12}};
    unsigned total = 0;
    for (const auto& [k, w] : kWeights) total += allowed(k) ? w : 0;
    if (total == 0) return std::nullopt;
    auto r = static_cast<unsigned>(below(total));
    for (const auto& [k, w] : kWeights) {
      if (!allowed(k)) continue;
      if (r < w) return k;
      r -= w;
    }
    return Kind::Commit;
  }

  bool allowed(Kind k) const {
    // A remote that goes away must be able to come back.
    if (k == Kind::RemoteUp && only_.count("remote-down")) return true;
    return only_.empty() || only_.count(kind_name(k));
  }

  std::mt19937_64 rng_;
  std::mt19937_64 extra_;  // full disks and the advice: the rest of a seed's schedule as it was
  std::mt19937_64 meet_;   // both machines over one note, and force-pushes
  std::vector<std::vector<std::string>> agents_;
  std::set<std::string> only_;
  std::map<std::string, std::vector<unsigned>> commits_;  // agent -> tokens of its commits on either machine
  unsigned token_ = 0;
  unsigned step_ = 0;
  bool remote_up_ = true;
  bool advice_ = false;
};

// One operation as the step log shows it.
std::string describe(const Op& op) {
  std::string s = kind_name(op.kind);
  const std::string at = std::string("@") + machine_name(op.machine);
  switch (op.kind) {
    case Kind::RemoteDown:
    case Kind::RemoteUp:
    case Kind::ForcePush: break;
    case Kind::Kill: s += op.number == kRoundVictim ? "-round" : op.number == kGroupVictim ? "-group" : ""; break;
    case Kind::Prompt:
    case Kind::Enable:
    case Kind::Disable: s += at; break;
    case Kind::Interval: s += at + "=" + std::to_string(op.number); break;
    case Kind::FullDisk: s += at + "=" + std::to_string(op.number) + "KiB"; break;
    case Kind::SameLine:
    case Kind::SharedNote:
      // The note, then each machine's text: "same-line:s3~[T5]([T9]@A,[T10]@B)".
      s += ":" + op.agent + (op.kind == Kind::SameLine ? "~" : "") + tag(op.modify) + "(" + tag(op.number) + at + "," +
           tag(op.second) + "@" + machine_name(1 - op.machine) +
           (op.kind == Kind::SharedNote && !op.both ? " left uncommitted" : "") + ")";
      break;
    default:
      s += at + ":" + op.agent;
      if (op.number) s += tag(op.number);
      if (op.modify) s += "~" + tag(op.modify);
      if (op.force) s += "!";
  }
  return s;
}

// ---------------------------------------------------------------------------------------------
// What the operations reported

// A user's choice of one setting: the values the file may hold now. The last choice that was
// reported made is certain; a choice whose command was killed may or may not have been made.
struct Choice {
  std::set<std::string> values;
  void made(const std::string& v) { values = {v}; }
  void maybe(const std::string& v) { values.insert(v); }
};

// A text one commit wrote at one path.
struct Text {
  std::string path;
  std::string text;
};

struct CommitRecord {
  int machine;
  std::string agent;
  unsigned token;  // its message is "soak [T<token>]"; 0: a commit of the agent's uncommitted work
  enum class Outcome { Made, Refused, Unknown } outcome;
  std::vector<Text> texts;
};

// A commit a person's force-push dropped from the remote.
struct Drop {
  std::string agent;
  std::string commit;
  unsigned token;  // of its message
};

struct EditRecord {
  std::string content;
  // The one way an edit may be lost: it wrote a file that origin changed and the worktree did
  // not have, while a pull of the agent ran; git checks that the file is absent and then writes
  // origin's version, and an agent's write in between is replaced. Then the file holds this,
  // what the other machine committed there. Only for the step the edit was made in.
  std::optional<std::string> lost_to;
};

struct Ledger {
  std::mutex mutex;
  std::vector<CommitRecord> commits;
  // (machine, path) -> the content the agent last wrote there and left uncommitted
  std::map<std::pair<int, std::string>, EditRecord> edits;
  // (path, text): versions a commit replaced in the branch of the machine that made it, which
  // held them, so changed them knowingly (or may have, when it was killed): no longer looked for
  std::set<std::pair<std::string, std::string>> replaced;
  std::vector<Drop> drops;                   // what force-pushes dropped from the remote
  unsigned advice_followed = 0;              // clash lines whose advice was followed and cleared the clash
  unsigned disk_fills = 0;                   // steps in which a disk filled up
  std::vector<Choice> sync_state, interval;  // per machine
  std::map<std::string, std::map<std::string, unsigned>> outcomes;  // op kind -> summary -> count
  unsigned edits_replaced = 0;  // racing edits replaced by origin's version of their file
};

// The files a clash line of `agent` names ("agent <id> stays behind origin: origin changed a, b,
// which hold …"), or nothing when `text` has no such line.
std::optional<std::vector<std::string>> held_back_paths(const std::string& text, const std::string& agent) {
  const std::string start = "agent " + agent + " stays behind origin: origin changed ";
  const std::string end = ", which hold uncommitted work here";
  const auto at = text.find(start);
  if (at == std::string::npos) return std::nullopt;
  const auto from = at + start.size();
  const auto to = text.find(end, from);
  if (to == std::string::npos) return std::nullopt;
  std::vector<std::string> paths;
  const std::string list = text.substr(from, to - from);
  for (std::size_t i = 0; i <= list.size();) {
    auto comma = list.find(", ", i);
    if (comma == std::string::npos) comma = list.size();
    paths.push_back(list.substr(i, comma - i));
    i = comma + 2;
  }
  return paths;
}

// ---------------------------------------------------------------------------------------------
// The soak

// The world's directory: removed at the end, unless it is kept for a look.
struct WorldDir {
  WorldDir() {
    // No "404" in it: git's failure texts carry paths, and "404" anywhere reads as a missing remote.
    for (;;) {
      std::string pattern = (fs::temp_directory_path() / "dwx-soak-XXXXXX").string();
      if (!::mkdtemp(pattern.data())) throw std::runtime_error("cannot make a temporary directory");
      dir = pattern;
      if (pattern.find("404") == std::string::npos) break;
      fs::remove(dir);
    }
  }
  WorldDir(const WorldDir&) = delete;
  WorldDir& operator=(const WorldDir&) = delete;
  ~WorldDir() {
    std::error_code ec;
    if (!keep) fs::remove_all(dir, ec);
  }
  const fs::path& path() const { return dir; }
  fs::path dir;
  bool keep = false;
};

struct Options {
  std::uint64_t seed = 0;
  std::optional<unsigned> steps;
  double minutes = 0;
  bool keep = false;
  bool keep_going = false;     // run every step whatever fails, and tell every fault
  std::set<std::string> only;  // operation kinds to draw (all when empty)
};

class Soak {
 public:
  explicit Soak(Options options)
      : options_(options),
        tmp_(std::make_unique<WorldDir>()),
        daemon_(made(remote_root()), tmp_->path() / "daemon.log") {
    std::fprintf(stderr, "soak: seed %llu, world %s\n", static_cast<unsigned long long>(options_.seed),
                 tmp_->path().c_str());
  }

  ~Soak() {
    if (options_.keep || failed_) {
      tmp_->keep = true;
      std::fprintf(stderr, "soak: kept %s%s\n", tmp_->path().c_str(),
                   disks_ ? " (each machine on a tmpfs of its own, still mounted)" : "");
      return;
    }
    for (const auto& m : machines_) (void)std::system(("umount -l '" + m.home.parent_path().string() + "'").c_str());
  }

  int run() {
    try {
      return run_steps();
    } catch (...) {
      failed_ = true;  // the world stays for a look
      throw;
    }
  }

 private:
  int run_steps() {
    set_up();
    Schedule schedule(options_.seed, {machines_[0].agents, machines_[1].agents}, options_.only);
    const auto start = Clock::now();
    const auto until =
        start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(options_.minutes * 60));
    unsigned step = 0;
    while (options_.steps ? step < *options_.steps : Clock::now() < until) {
      ++step;
      const auto ops = schedule.next_step();
      const auto began = Clock::now();
      run_step(step, ops);
      const auto ran = Clock::now();
      check("step " + std::to_string(step), false);
      if (schedule.advice() && (!failed_ || options_.keep_going)) {
        follow_clash_advice(step, schedule);
        check("step " + std::to_string(step) + " and the advice", false);
      }
      std::fprintf(stderr, "  (%.2f s, checks %.2f s)\n", seconds(ran - began), seconds(Clock::now() - ran));
      if (failed_ && !options_.keep_going) return fail(step);
    }
    settle();
    check("settled", true);
    if (failed_) return fail(step);
    report(step, Clock::now() - start);
    return 0;
  }
  static double seconds(Clock::duration d) { return std::chrono::duration<double>(d).count(); }
  static fs::path made(const fs::path& dir) {
    fs::create_directories(dir);
    return dir;
  }
  fs::path remote_root() const { return tmp_->path() / "remote"; }
  fs::path remote_repo() const { return remote_root() / "store.git"; }
  std::string remote_url() const { return daemon_.url("store.git"); }
  std::vector<fs::path> homes() const { return {machines_[0].home, machines_[1].home}; }

  void set_up() {
    fs::create_directories(remote_repo());
    const std::vector<platform::EnvChange> no_config = {
        {"HOME", tmp_->path().string()}, {"GIT_CONFIG_NOSYSTEM", "1"}, {"GIT_CONFIG_GLOBAL", "/dev/null"}};
    auto init =
        run_child("git", {"init", "-q", "--bare", "-b", "main", remote_repo().string()}, no_config, tmp_->path());
    if (!init.ok()) throw std::runtime_error("git init of the remote failed: " + init.err);
    // Each machine on a small disk of its own, which full-disk steps fill up: root and the
    // right to mount are needed; without them the disks never fill.
    disks_ = ::geteuid() == 0;
    for (const char* name : {"A", "B"}) {
      const fs::path root = tmp_->path() / name;
      fs::create_directories(root);
      if (disks_ &&
          std::system(("mount -t tmpfs -o size=256m tmpfs '" + root.string() + "' 2>/dev/null").c_str()) != 0) {
        disks_ = false;
      }
    }
    if (!disks_) std::fprintf(stderr, "soak: no tmpfs can be mounted here: full-disk steps leave the disk as it is\n");
    for (int i = 0; i < 2; ++i) {
      Machine m;
      m.name = i == 0 ? "A" : "B";
      const fs::path root = tmp_->path() / m.name;
      m.user = root / "user";
      m.home = root / "dwx";
      m.project = root / "project";
      m.agents = kAgents[static_cast<std::size_t>(i)];
      m.env = test::clean_zib_environment(m.user, m.home, {{"GIT_CONFIG_NOSYSTEM", "1"}});
      fs::create_directories(m.user);
      fs::create_directories(m.project);
      git_ok(m, m.project, {"init", "-q", "-b", "main"});
      write_text(m.project / "README", "project " + m.name + "\n");
      git_ok(m, m.project, {"add", "README"});
      git_ok(m, m.project, {"-c", "user.name=soak", "-c", "user.email=soak@localhost", "commit", "-q", "-m", "start"});
      json live = {{"ids", m.agents}};
      write_text(m.user / ".claude" / "LIVE_AGENT_IDS.json", live.dump());
      for (const auto& a : m.agents) must(m, {"worktree", "--agent", a});
      must(m, {"sync", "enable", "--remote", remote_url()});
      must(m, {"sync", "interval", "0"});
      machines_.push_back(std::move(m));
      ledger_.sync_state.push_back({{"enabled"}});
      ledger_.interval.push_back({{"0"}});
    }
  }

  void must(const Machine& m, const std::vector<std::string>& args) {
    auto r = zib(m, args);
    if (!r.ok()) {
      std::string shown;
      for (const auto& a : args) shown += " " + a;
      throw std::runtime_error("zib" + shown + " on " + m.name + ": " + r.summary() + "\n" + r.err);
    }
  }

  // --- one step --------------------------------------------------------------------------

  void run_step(unsigned step, const std::vector<Op>& ops) {
    std::string shown;
    for (const auto& op : ops) shown += " " + describe(op);
    const auto now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    char clock[16];
    std::strftime(clock, sizeof clock, "%H:%M:%S", std::gmtime(&now));
    std::fprintf(stderr, "step %u at %s:%s\n", step, clock, shown.c_str());
    std::atomic<bool> stepping{true};
    // Whatever runs, the settings file is whole whenever anyone reads it.
    std::thread sampler([&] {
      while (stepping) {
        for (const auto& m : machines_) settings_whole(m, true);
        std::this_thread::sleep_for(5ms);
      }
    });
    for (const auto& op : ops) {
      if (!op.written) continue;
      if (op.kind == Kind::SameLine || op.kind == Kind::SharedNote)
        write_meeting_files(op);
      else
        write_agent_file(op);
    }
    std::vector<std::thread> threads;
    std::vector<std::string> results(ops.size());
    for (std::size_t i = 0; i < ops.size(); ++i) {
      threads.emplace_back([&, i] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ops[i].delay_ms));
        try {
          results[i] = perform(ops[i]);
        } catch (const std::exception& e) {
          results[i] = std::string("soak error: ") + e.what();
          fault(describe(ops[i]) + ": " + e.what());
        }
      });
    }
    for (auto& t : threads) t.join();
    stepping = false;
    sampler.join();
    for (std::size_t i = 0; i < ops.size(); ++i) {
      std::fprintf(stderr, "  %s -> %s\n", describe(ops[i]).c_str(), results[i].c_str());
    }
    quiesce("step " + std::to_string(step));
  }

  // What the agent writes for a commit (its note) or an edit (left uncommitted), and the
  // ledger's note of an edit.
  void write_agent_file(const Op& op) {
    Machine& m = machines_[static_cast<std::size_t>(op.machine)];
    if (op.kind == Kind::Commit) {
      write_text(m.worktree(op.agent) / note_path(op.agent, op.number), committed_text(op.agent, op.number));
      return;
    }
    const std::string path = op.modify ? note_path(op.agent, op.modify) : edit_path(op.agent, op.number);
    const std::string content = uncommitted_text(op.agent, op.number);
    // What a pull racing this write may bring in its place: a note not in this worktree yet
    // (so one the other machine committed), as its commit wrote it. A file that is there
    // already git would refuse to replace.
    std::optional<std::string> lost_to;
    std::error_code ec;
    if (op.racy && op.modify &&
        fs::symlink_status(m.worktree(op.agent) / path, ec).type() == fs::file_type::not_found) {
      lost_to = committed_text(op.agent, op.modify);
    }
    write_text(m.worktree(op.agent) / path, content);
    std::lock_guard lock(ledger_.mutex);
    ledger_.edits[{op.machine, path}] = {content, lost_to};
  }

  std::string perform(const Op& op) {
    Machine& m = machines_[static_cast<std::size_t>(op.machine)];
    const std::size_t mi = static_cast<std::size_t>(op.machine);
    auto outcome = [&](const Ran& r) {
      if (r.timed_out) fault(describe(op) + " did not end within its limit");
      count(kind_name(op.kind), r);
      return r.summary();
    };
    switch (op.kind) {
      case Kind::Commit: {
        if (!op.written) write_agent_file(op);
        // A refused commit leaves its file in the worktree: the agent's uncommitted work now.
        return outcome(commit_recorded(mi, op.agent, {note_path(op.agent, op.number)}, op.number));
      }
      case Kind::Edit: {
        const std::string path = op.modify ? note_path(op.agent, op.modify) : edit_path(op.agent, op.number);
        if (!op.written) write_agent_file(op);
        return std::string("wrote ") + path + (op.racy ? " (racing a pull)" : "");
      }
      case Kind::Prompt: return outcome(zib(m, {"hook-prompt"}, std::string(R"({"prompt":"soak"})")));
      case Kind::Pull:
      case Kind::Push: {
        std::vector<std::string> args = {op.kind == Kind::Pull ? "sync-pull" : "sync-push", "--agent", op.agent};
        if (op.force) args.push_back("--force");
        auto r = zib(m, args);
        // Held back (origin changed files that hold the agent's uncommitted work): an outcome
        // of its own, which names only the agent's files, and only of an agent that origin
        // changes: one on both machines, or one a force-push rewrote.
        if (auto paths = held_back_paths(r.err, op.agent)) {
          expect(r.code == 1 && changed_elsewhere(op.agent), describe(op) + " is held back: " + r.summary());
          for (const auto& p : *paths)
            expect(owned(op.agent, p), describe(op) + " is held back by another's file: " + r.err);
        }
        return outcome(r);
      }
      case Kind::PullAsync: return outcome(zib(m, {"sync-pull-async", "--agent", op.agent}));
      case Kind::Enable:
      case Kind::Disable: {
        const bool on = op.kind == Kind::Enable;
        auto r =
            on ? zib(m, {"sync", "enable", "--remote", remote_url(), "--timeout", "5"}) : zib(m, {"sync", "disable"});
        {
          std::lock_guard lock(ledger_.mutex);
          const std::string word = on ? "enabled" : "declined";
          if (r.ok()) ledger_.sync_state[mi].made(word);
          if (r.killed) ledger_.sync_state[mi].maybe(word);
        }
        return outcome(r);
      }
      case Kind::Interval: {
        auto r = zib(m, {"sync", "interval", std::to_string(op.number)});
        {
          std::lock_guard lock(ledger_.mutex);
          if (r.ok()) ledger_.interval[mi].made(std::to_string(op.number));
          if (r.killed) ledger_.interval[mi].maybe(std::to_string(op.number));
        }
        return outcome(r);
      }
      case Kind::RemoteDown:
        daemon_.stop();
        remote_up_ = false;
        return "remote stopped";
      case Kind::RemoteUp:
        daemon_.start();
        remote_up_ = true;
        return "remote serving";
      case Kind::Kill: return kill_one(op);
      case Kind::FullDisk: return fill_disk(m, op);
      case Kind::SameLine:
      case Kind::SharedNote: return meet(op);
      case Kind::ForcePush: return force_push(op);
    }
    return "?";
  }

  // Commits `paths` of `agent` on machine `mi` as its worktree holds them, with the message of
  // `token` ("soak settling" for none), and records what the commit wrote. The version each path
  // has in the branch is read first: this machine held it, and the commit changes it knowingly.
  Ran commit_recorded(std::size_t mi, const std::string& agent, const std::vector<std::string>& paths, unsigned token,
                      const std::string& message = "soak settling") {
    const Machine& m = machines_[mi];
    std::vector<Text> texts;
    std::vector<std::string> objects;
    for (const auto& p : paths) {
      texts.push_back({p, read_text(m.worktree(agent) / p).value_or("")});
      objects.push_back("HEAD:" + p);
    }
    const auto before = read_objects(m, m.worktree(agent), objects);
    std::vector<std::string> args = {"commit", "--agent", agent, "-m", token ? "soak " + tag(token) : message};
    args.insert(args.end(), paths.begin(), paths.end());
    auto r = zib(m, args);
    const auto outcome = r.ok()     ? CommitRecord::Outcome::Made
                         : r.killed ? CommitRecord::Outcome::Unknown
                                    : CommitRecord::Outcome::Refused;
    std::lock_guard lock(ledger_.mutex);
    if (outcome != CommitRecord::Outcome::Refused) {
      for (std::size_t i = 0; i < texts.size(); ++i) {
        if (before[i] && *before[i] != texts[i].text) ledger_.replaced.insert({texts[i].path, *before[i]});
      }
    }
    ledger_.commits.push_back({static_cast<int>(mi), agent, token, outcome, std::move(texts)});
    return r;
  }

  // What both machines write over one note, before either commits: so neither sees the other's
  // text before it commits its own. A machine that leaves its text uncommitted writes it first,
  // so that no pull can bring the other's version to the path before.
  void write_meeting_files(const Op& op) {
    const std::string path = note_path(op.agent, op.modify);
    const int x = op.machine, y = 1 - op.machine;
    const bool y_commits = op.kind == Kind::SameLine || op.both;
    const std::string y_text = y_commits ? committed_text(op.agent, op.second) : uncommitted_text(op.agent, op.second);
    const bool writes[2] = {meets_at(x, op.agent, path), meets_at(y, op.agent, path)};
    if (writes[1]) write_text(machines_[static_cast<std::size_t>(y)].worktree(op.agent) / path, y_text);
    if (writes[0])
      write_text(machines_[static_cast<std::size_t>(x)].worktree(op.agent) / path, committed_text(op.agent, op.number));
    std::lock_guard lock(ledger_.mutex);
    // What a machine left uncommitted at the path is replaced by its new text.
    if (writes[0]) ledger_.edits.erase({x, path});
    if (writes[1] && y_commits) ledger_.edits.erase({y, path});
    if (writes[1] && !y_commits) ledger_.edits[{y, path}] = {y_text, std::nullopt};
  }

  // Whether machine `mi` takes part in a meeting over `path`: not while a pull of the agent
  // is held back by the uncommitted work there (a user in the middle of a clash over the note;
  // the clash line's advice is the way out of that, and the advice step follows it).
  bool meets_at(int mi, const std::string& agent, const std::string& path) const {
    const auto text = read_text(machines_[static_cast<std::size_t>(mi)].clash_file(agent));
    if (!text) return true;
    const json doc = json::parse(*text, nullptr, false);
    if (!doc.is_object() || !doc.contains("paths") || !doc["paths"].is_array()) return true;
    for (const auto& p : doc["paths"]) {
      if (p.is_string() && p.get<std::string>() == path) return false;
    }
    return true;
  }

  // Both machines over one note of an agent they share. Over a line of an earlier note: each
  // brings what origin has first, then both write a text of their own there and both commit at
  // once. A new note: both write it, one commits, and the other commits too or leaves its text
  // uncommitted for a while, as a user would.
  std::string meet(const Op& op) {
    const std::string path = note_path(op.agent, op.modify);
    const int x = op.machine, y = 1 - op.machine;
    std::string said;
    if (!op.written) {
      if (op.kind == Kind::SameLine) {
        for (const int mi : {x, y}) {
          auto r = zib(machines_[static_cast<std::size_t>(mi)], {"sync-pull", "--agent", op.agent, "--force"});
          count("same-line-pull", r);
          said += std::string("pull@") + machine_name(mi) + " " + r.summary() + "; ";
        }
      }
      write_meeting_files(op);
    }
    const bool y_commits = op.kind == Kind::SameLine || op.both;
    std::string shown[2];
    auto commit_on = [&](int mi, unsigned token, std::string& into) {
      try {
        const std::string text =
            read_text(machines_[static_cast<std::size_t>(mi)].worktree(op.agent) / path).value_or("");
        if (text != committed_text(op.agent, token)) {
          into = "sat it out, in a clash over the note";
          return;
        }
        auto r = commit_recorded(static_cast<std::size_t>(mi), op.agent, {path}, token);
        count(kind_name(op.kind), r);
        into = r.summary();
      } catch (const std::exception& e) {
        into = std::string("soak error: ") + e.what();
        fault(describe(op) + ": " + e.what());
      }
    };
    std::thread other;
    if (y_commits) other = std::thread([&] { commit_on(y, op.second, shown[1]); });
    commit_on(x, op.number, shown[0]);
    if (other.joinable()) other.join();
    return said + "commit@" + machine_name(x) + " " + shown[0] + "; " +
           (y_commits ? std::string("commit@") + machine_name(y) + " " + shown[1]
                      : std::string(machine_name(y)) + " left it uncommitted");
  }

  // A person with the server's repository at hand drops the newest commit of a branch from it:
  // in a plain clone, reset --hard HEAD~1 and a force-push (with a lease on the commit seen, so
  // that what was dropped is known: a push in between makes it drop nothing). Only a commit of
  // an agent's own, and never a branch's only one. Tries each branch in turn, from the drawn one.
  std::string force_push(const Op& op) {
    const Machine& person = machines_[0];
    const fs::path clone = tmp_->path() / ("person-" + std::to_string(op.pick));
    std::error_code ec;
    fs::remove_all(clone, ec);
    auto cloned = git(person, tmp_->path(), {"clone", "-q", remote_repo().string(), clone.string()});
    if (!cloned.ok()) return "cannot clone the remote: " + cloned.summary();
    std::vector<std::string> all;
    for (const auto& mine : kAgents) {
      for (const auto& a : mine) {
        if (std::find(all.begin(), all.end(), a) == all.end()) all.push_back(a);
      }
    }
    static const std::regex kOwn(R"(soak \[T([0-9]+)\]\n)");
    for (std::size_t i = 0; i < all.size(); ++i) {
      const std::string agent = all[(op.pick + i) % all.size()];
      const std::string branch = "a-" + agent;
      auto head = git(person, clone, {"log", "-1", "--format=%H%n%s", "refs/remotes/origin/" + branch, "--"});
      const auto lines = test::lines_of(head.out);
      std::smatch own;
      const std::string subject = lines.size() == 2 ? lines[1] + "\n" : std::string();
      if (!head.ok() || lines.size() != 2 || !std::regex_match(subject, own, kOwn)) continue;
      if (!git(person, clone, {"rev-parse", "-q", "--verify", "refs/remotes/origin/" + branch + "~1"}).ok()) continue;
      git_ok(person, clone, {"checkout", "-q", "-B", branch, "refs/remotes/origin/" + branch});
      git_ok(person, clone, {"reset", "-q", "--hard", "HEAD~1"});
      // Noted before the push: a pull of the agent that meets the rewrite at once may end first.
      {
        std::lock_guard lock(ledger_.mutex);
        ledger_.drops.push_back({agent, lines[0], static_cast<unsigned>(std::stoul(own[1].str()))});
      }
      auto pushed =
          git(person, clone, {"push", "-q", "--force-with-lease=" + branch + ":" + lines[0], "origin", branch});
      count("force-push", pushed);
      if (!pushed.ok()) {
        std::lock_guard lock(ledger_.mutex);
        ledger_.drops.pop_back();
        return "the remote's " + branch + " moved meanwhile: nothing dropped (" + pushed.summary() + ")";
      }
      return "dropped " + lines[0].substr(0, 12) + " (" + lines[1] + ") of " + branch;
    }
    return "no branch ends with a commit of an agent's own over another";
  }

  // The machine's disk full for a while, but for a few KiB (none at all, at times): whatever
  // zib writes meanwhile fails part-way, as on a real disk.
  std::string fill_disk(const Machine& m, const Op& op) {
    if (!disks_) return "no disk of its own to fill";
    const fs::path root = m.home.parent_path();
    const fs::path filler = root / "filler";
    struct statvfs vfs {};
    if (::statvfs(root.c_str(), &vfs) != 0) return "cannot measure the disk";
    const std::uint64_t free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
    const std::uint64_t left = std::uint64_t{op.number} * 1024;
    if (free_bytes <= left) return "the disk is fuller than asked already";
    const int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return "cannot make the filler";
    const int filled = ::posix_fallocate(fd, 0, static_cast<off_t>(free_bytes - left));
    ::close(fd);
    std::this_thread::sleep_for(std::chrono::milliseconds(op.pick));
    std::error_code ec;
    fs::remove(filler, ec);
    if (filled != 0) return "cannot fill the disk: " + std::string(std::strerror(filled));
    std::lock_guard lock(ledger_.mutex);
    ++ledger_.disk_fills;
    return "disk full for " + std::to_string(op.pick) + " ms, " + std::to_string(op.number) + " KiB left";
  }

  // --- a clash line's advice -------------------------------------------------------------

  // Whether zib on machine `mi` may talk to the remote now: sync on for certain, the remote up.
  bool reachable(std::size_t mi) const {
    return remote_up_ && ledger_.sync_state[mi].values == std::set<std::string>{"enabled"};
  }

  // Commits the files a clash of `agent` on `m` names, as its line says, then pulls: the clash
  // is gone, the worktree moves, and what the agent committed wins (on the remote, and on every
  // machine once it pulls). Gives whether the clash cleared.
  bool follow_advice(std::size_t mi, const std::string& agent, const std::vector<std::string>& paths,
                     const std::string& at) {
    const Machine& m = machines_[mi];
    std::vector<std::string> asked = paths;
    Ran pulled;
    // The record names what stood in the way when it was written. An edit since may stand in
    // the way too (a note the other machine committed, written here before it was pulled): the
    // pull's own clash line then names it, and its advice is followed in turn.
    for (int line = 0; line < 3; ++line) {
      auto committed = commit_recorded(mi, agent, asked, 0, "soak: as the clash line says");
      count("advice-commit", committed);
      expect(committed.ok(), at + ": the commit the clash line of " + agent + " asks for: " + committed.summary());
      if (!committed.ok()) return false;
      {
        std::lock_guard lock(ledger_.mutex);
        for (const auto& p : asked) ledger_.edits.erase({static_cast<int>(mi), p});
      }
      pulled = zib(m, {"sync-pull", "--agent", agent, "--force"});
      count("advice-pull", pulled);
      const auto more = held_back_paths(pulled.err, agent);
      if (pulled.ok() || !more || *more == asked) break;
      asked = *more;
    }
    std::error_code ec;
    const bool cleared = pulled.ok() && !fs::exists(m.clash_file(agent), ec);
    expect(cleared, at + ": the pull after the commit the clash line of " + agent + " asks for: " + pulled.summary() +
                        (fs::exists(m.clash_file(agent), ec) ? "; the clash record stands" : ""));
    // The other machines bring the agent's version, so that their branches hold it too.
    for (std::size_t other = 0; other < machines_.size(); ++other) {
      const auto& mine = machines_[other].agents;
      if (other == mi || std::find(mine.begin(), mine.end(), agent) == mine.end()) continue;
      count("advice-pull", zib(machines_[other], {"sync-pull", "--agent", agent, "--force"}));
    }
    if (cleared) {
      std::lock_guard lock(ledger_.mutex);
      ++ledger_.advice_followed;
    }
    return cleared;
  }

  // After a step: every clash line's advice is followed on a machine that can reach the remote.
  // With none to follow, one is made: a machine commits a note of a shared agent while the other
  // writes the same note without pulling, and its pull then clashes.
  void follow_clash_advice(unsigned step, Schedule& schedule) {
    const std::string at = "step " + std::to_string(step) + ", advice";
    bool any = false;
    for (std::size_t mi = 0; mi < machines_.size(); ++mi) {
      const Machine& m = machines_[mi];
      for (const auto& agent : m.agents) {
        std::error_code ec;
        if (!fs::exists(m.clash_file(agent), ec)) continue;
        const json doc = json::parse(read_text(m.clash_file(agent)).value_or(""), nullptr, false);
        if (!doc.is_object() || !doc.contains("paths") || !doc["paths"].is_array()) continue;
        std::vector<std::string> paths;
        for (const auto& p : doc["paths"]) {
          if (p.is_string()) paths.push_back(p.get<std::string>());
        }
        any = true;
        if (!reachable(mi) || paths.empty()) continue;
        std::fprintf(stderr, "  advice@%s:%s: commit %zu file(s), pull\n", m.name.c_str(), agent.c_str(), paths.size());
        follow_advice(mi, agent, paths, at);
      }
    }
    if (any || !reachable(0) || !reachable(1)) return;
    const std::string agent = schedule.draw(2) == 0 ? "s3" : "s4";
    const std::size_t first = schedule.draw(2), second = 1 - first;
    const unsigned token = schedule.token();
    const std::string path = note_path(agent, token);
    Machine& a = machines_[first];
    Machine& b = machines_[second];
    // a brings what origin has, commits the note and pushes it (whatever back-off it is in).
    auto caught_up = zib(a, {"sync-pull", "--agent", agent, "--force"});
    count("advice-setup", caught_up);
    if (!caught_up.ok()) return;  // a clash of a's own: the next advice follows it
    write_text(a.worktree(agent) / path, committed_text(agent, token));
    auto made = commit_recorded(first, agent, {path}, token);
    count("advice-setup", made);
    if (!made.ok()) return;
    auto pushed = zib(a, {"sync-push", "--agent", agent, "--force"});
    count("advice-setup", pushed);
    expect(pushed.ok(), at + ": " + a.name + " cannot push " + agent + " after pulling: " + pushed.summary());
    if (!pushed.ok()) return;
    const std::string mine = uncommitted_text(agent, token);
    write_text(b.worktree(agent) / path, mine);
    {
      std::lock_guard lock(ledger_.mutex);
      ledger_.edits[{static_cast<int>(second), path}] = {mine, std::nullopt};
    }
    auto pulled = zib(b, {"sync-pull", "--agent", agent, "--force"});
    count("advice-setup", pulled);
    const auto held = held_back_paths(pulled.err, agent);
    expect(pulled.code == 1 && held && std::find(held->begin(), held->end(), path) != held->end(),
           at + ": a pull over " + path + ", written on " + b.name + " and committed on " + a.name +
               ", is no clash: " + pulled.summary());
    if (!held) return;
    std::fprintf(stderr, "  advice@%s:%s: made a clash over %s, commit %zu file(s), pull\n", b.name.c_str(),
                 agent.c_str(), path.c_str(), held->size());
    follow_advice(second, agent, *held, at);
  }

  void count(const std::string& kind, const Ran& r) {
    std::lock_guard lock(ledger_.mutex);
    // Counted by their first words, agents left out: times and ports make every line its own.
    std::string key = std::regex_replace(r.summary(), std::regex("agent s[0-9]"), "agent sN");
    if (key.size() > 60) key = key.substr(0, 60) + "...";
    ++ledger_.outcomes[kind][key];
  }

  // kill -9 of a zib process of either home. A round is waited for (up to 2 s after the kill's
  // time, then any zib does); a group kill takes the git commands the process runs with it.
  std::string kill_one(const Op& op) {
    auto zibs = [&](bool rounds_only) {
      const auto all = store_processes(homes());
      std::vector<StoreProcess> found;
      for (const auto& p : all) {
        const bool zib = p.exe == "zib" || p.exe == "zib-cli";
        // A copy of a zib process with its very command line, a child of it, is not a zib
        // process of its own: a spawn's child before its exec, or the sanitizer's helper that
        // stops the process to look for leaks as it exits (killing that one leaves its parent
        // waiting for it forever, which no user's zib has).
        const bool copy = std::any_of(all.begin(), all.end(), [&](const StoreProcess& q) {
          return q.pid == p.parent && q.exe == p.exe && q.cmdline == p.cmdline;
        });
        if (zib && !copy && (!rounds_only || p.cmdline.find(" background-round") != std::string::npos))
          found.push_back(p);
      }
      return found;
    };
    // The victim is waited for (a round up to 2 s, any zib up to 1 s), then given a moment
    // drawn from the schedule so that kills land at every point of its work.
    const bool round = op.number == kRoundVictim;
    std::vector<StoreProcess> candidates;
    const auto until = Clock::now() + (round ? 2s : 1s);
    while ((candidates = zibs(round)).empty() && Clock::now() < until) std::this_thread::sleep_for(5ms);
    if (!candidates.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(op.pick % (round ? 400 : 150)));
      candidates = zibs(round);
    }
    if (candidates.empty()) candidates = zibs(false);
    if (candidates.empty()) return "no zib running";
    const auto& victim = candidates[op.pick % candidates.size()];
    std::string how = "killed ";
    const pid_t group = ::getpgid(victim.pid);
    if (op.number == kGroupVictim && group > 0 && group != ::getpgrp()) {
      ::kill(-group, SIGKILL);
      how = "killed the group of ";
    } else {
      ::kill(victim.pid, SIGKILL);
    }
    std::lock_guard lock(ledger_.mutex);
    ++kills_;
    return how + std::to_string(victim.pid) + " (" + victim.cmdline + ")";
  }

  // Waits until no process of either home is left: the rounds prompts started, git commands a
  // killed zib left running, and a killed zib still closing its files (and so its locks). A
  // process that outlives the wait is a fault.
  void quiesce(const std::string& when) {
    for (const auto& p : wait_for_store_processes(homes(), 120s))
      fault(when + ": process left after 120 s: " + p.exe + " " + p.cmdline);
  }

  // --- invariants -----------------------------------------------------------------------

  void fault(const std::string& what) {
    std::lock_guard lock(fault_mutex_);
    std::fprintf(stderr, "FAULT: %s\n", what.c_str());
    failed_ = true;
  }
  void expect(bool holds, const std::string& what) {
    ++checks_;
    if (!holds) fault(what);
  }

  // The settings file parses as the store's record, whatever is writing it.
  std::optional<json> settings_whole(const Machine& m, bool sampled = false) {
    auto text = read_text(m.settings_file());
    ++(sampled ? samples_ : checks_);
    if (!text) {
      fault(m.name + ": settings.json cannot be read");
      return std::nullopt;
    }
    json doc = json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object() || !doc.contains("sync") || !doc["sync"].is_object() ||
        !doc["sync"].contains("state") || !doc["sync"]["state"].is_string()) {
      fault(m.name + ": settings.json is not whole: " + *text);
      return std::nullopt;
    }
    return doc;
  }

  void check(const std::string& when, bool settled) {
    for (std::size_t i = 0; i < machines_.size(); ++i) check_machine(when, i, settled);
    const Machine& any = machines_[0];
    check_fsck(when, any, remote_repo(), "the remote");
    check_drops(when, settled);
    if (settled) check_settled(when);
    // An edit could be replaced only by a pull of the step it was made in.
    std::lock_guard lock(ledger_.mutex);
    for (auto& [key, edit] : ledger_.edits) edit.lost_to.reset();
  }

  bool shared(const std::string& agent) const {
    return std::all_of(machines_.begin(), machines_.end(), [&](const Machine& m) {
      return std::find(m.agents.begin(), m.agents.end(), agent) != m.agents.end();
    });
  }

  // Whether origin may change an agent's files under a machine: another machine works on it too,
  // or a person's force-push took a commit out (a file only that commit held leaves the worktree,
  // unless it holds uncommitted work here).
  bool changed_elsewhere(const std::string& agent) {
    if (shared(agent)) return true;
    std::lock_guard lock(ledger_.mutex);
    return std::any_of(ledger_.drops.begin(), ledger_.drops.end(), [&](const Drop& d) { return d.agent == agent; });
  }

  void check_machine(const std::string& when, std::size_t mi, bool settled) {
    const Machine& m = machines_[mi];
    const std::string at = when + ", " + m.name;
    // Settings: whole, and what the user last chose.
    if (auto doc = settings_whole(m)) {
      const std::string state = (*doc)["sync"]["state"].get<std::string>();
      expect(ledger_.sync_state[mi].values.count(state) > 0,
             at + ": sync is " + state + ", not the user's last choice");
      const auto url = (*doc)["sync"].value("remote_url", json());
      expect(url.is_string() && url.get<std::string>() == remote_url(), at + ": remote_url is " + url.dump());
      std::string interval = "absent";
      if (doc->contains("zib") && (*doc)["zib"].contains("pull_interval_s"))
        interval = (*doc)["zib"]["pull_interval_s"].dump();
      expect(ledger_.interval[mi].values.count(interval) > 0,
             at + ": pull_interval_s is " + interval + ", not the user's last choice");
    }
    // Locks: with no process left, every one is free at once.
    for (const auto& file : m.lock_files()) {
      auto lock = platform::FileLock::acquire(file, platform::FileLock::Wait::No);
      const std::string holders = lock ? std::string() : lock_holders(file);
      expect(lock.has_value(),
             at + ": lock " + file.string() + " cannot be taken at once; held by " +
                 (holders.empty() ? std::string("a process gone by the time /proc/locks was read") : holders));
    }
    check_fsck(when, m, m.seed(), m.name + "'s seed");
    check_no_kept_work(at, m);
    for (const auto& agent : m.agents) {
      check_branch(at, m, m.seed(), "a-" + agent, agent, static_cast<int>(mi), false);
      const auto dirty = check_uncommitted(at, m, static_cast<int>(mi), agent);
      check_clash(at, m, agent, dirty);
      if (settled) expect(dirty.empty(), at + ": " + agent + "'s worktree still holds uncommitted work after settling");
    }
  }

  void check_fsck(const std::string& when, const Machine& m, const fs::path& repo, const std::string& name) {
    auto r = git(m, repo, {"fsck", "--no-progress", "--no-dangling"});
    expect(r.ok() && r.out.empty(), when + ": git fsck of " + name + ": " + r.summary() + "\n" + r.out + r.err);
  }

  // Every commit reported made on `machine` (any machine when `all`) is in `branch` of `repo`,
  // by its message, or a force-push dropped it and a machine keeps it in a dropped ref; a commit
  // reported refused is not; the branch holds only its agent's files, each a whole text. And
  // nothing committed is lost: each text such a commit wrote is at its path, or in a conflict's
  // copy of the path beside it, or a commit of a machine that held it changed it since, or its
  // commit was dropped by a force-push and is kept so.
  void check_branch(const std::string& at, const Machine& m, const fs::path& repo, const std::string& branch,
                    const std::string& agent, int machine, bool all) {
    auto messages = git(m, repo, {"log", "--format=%B", branch, "--"});
    expect(messages.ok(), at + ": " + branch + " cannot be read: " + messages.err);
    if (!messages.ok()) return;
    const std::string files = git_ok(m, repo, {"ls-tree", "-r", "--name-only", branch});
    std::vector<std::string> paths, every;
    for (const auto& path : test::lines_of(files)) {
      expect(owned(agent, path), at + ": " + branch + " holds another's file " + path);
      paths.push_back(path);
      every.push_back(branch + ":" + path);
    }
    // Nothing torn: every file the branch holds is a whole text the agent wrote.
    static const std::regex kWhole(R"(s[0-9] \[T[0-9]+\] (un)?committed\n)");
    const auto held = read_objects(m, repo, every);
    std::map<std::string, std::string> tip;
    for (std::size_t i = 0; i < every.size(); ++i) {
      expect(held[i] && std::regex_match(*held[i], kWhole) && held[i]->starts_with(agent + " "),
             at + ": " + every[i] + " is not a whole text of the agent's: " + held[i].value_or("(unreadable)"));
      if (held[i]) tip[paths[i]] = *held[i];
    }
    const auto kept = kept_dropped(agent);
    for (const auto& c : ledger_.commits) {
      if (c.agent != agent || (!all && c.machine != machine)) continue;
      const Drop* drop = dropped(agent, c.token);
      const bool kept_drop = drop && kept.count(drop->commit) > 0;
      const std::string whose = "commit " + (c.token ? tag(c.token) : std::string("of uncommitted work")) + " of " +
                                agent + " on " + machine_name(c.machine);
      if (c.token) {
        const bool there = messages.out.find("soak " + tag(c.token)) != std::string::npos;
        if (c.outcome == CommitRecord::Outcome::Made) {
          expect(there || kept_drop, at + ": " + whose + " reported made is not in " + branch +
                                         (drop ? ", and no machine keeps it since a force-push dropped it" : ""));
        } else if (c.outcome == CommitRecord::Outcome::Refused) {
          expect(!there, at + ": " + whose + " reported refused is in " + branch);
        }
      }
      if (c.outcome != CommitRecord::Outcome::Made) continue;
      for (const auto& t : c.texts) {
        ++checks_;
        if (ledger_.replaced.count({t.path, t.text})) continue;
        const auto now = tip.find(t.path);
        if (now != tip.end() && now->second == t.text) continue;
        const bool copied = std::any_of(tip.begin(), tip.end(), [&](const auto& file) {
          return file.second == t.text && is_conflict_copy(file.first, t.path);
        });
        if (copied || kept_drop) continue;
        fault(at + ": lost: \"" + t.text.substr(0, t.text.size() - 1) + "\", which " + whose + " wrote at " + t.path +
              ", is neither there in " + branch + " (" +
              (now == tip.end() ? std::string("no such file")
                                : "it holds \"" + now->second.substr(0, now->second.size() - 1) + "\"") +
              ") nor in a conflict copy beside it" +
              (drop ? ", and no machine keeps the commit a force-push dropped"
                    : ", nor was its commit dropped by a force-push"));
      }
    }
  }

  // The drop of `agent`'s commit of `token`, when a force-push dropped it.
  const Drop* dropped(const std::string& agent, unsigned token) const {
    if (!token) return nullptr;
    for (const auto& d : ledger_.drops) {
      if (d.agent == agent && d.token == token) return &d;
    }
    return nullptr;
  }

  // Every commit reachable from a dropped ref of `agent`'s branch in either machine's seed.
  std::set<std::string> kept_dropped(const std::string& agent) {
    std::set<std::string> kept;
    if (std::none_of(ledger_.drops.begin(), ledger_.drops.end(), [&](const Drop& d) { return d.agent == agent; }))
      return kept;
    for (const auto& m : machines_) {
      const auto refs = test::lines_of(
          git_ok(m, m.seed(), {"for-each-ref", "--format=%(refname)", "refs/dwx/dropped/a-" + agent + "/"}));
      if (refs.empty()) continue;
      std::vector<std::string> args = {"rev-list"};
      args.insert(args.end(), refs.begin(), refs.end());
      args.push_back("--");
      for (const auto& id : test::lines_of(git_ok(m, m.seed(), args))) kept.insert(id);
    }
    return kept;
  }

  // What a force-push dropped never comes back to the remote: neither its commit (by its
  // message) nor the text it wrote, at any path. Once settled, a machine keeps each one in a
  // dropped ref.
  void check_drops(const std::string& when, bool settled) {
    const Machine& any = machines_[0];
    for (const auto& d : ledger_.drops) {
      const std::string branch = "a-" + d.agent;
      const std::string at = when + ", remote: " + branch + " ";
      auto messages = git(any, remote_repo(), {"log", "--format=%H %B", branch, "--"});
      expect(messages.ok(), at + "cannot be read: " + messages.err);
      if (!messages.ok()) continue;
      const bool back = messages.out.find(d.commit) != std::string::npos ||
                        messages.out.find("soak " + tag(d.token)) != std::string::npos;
      expect(!back, at + "holds again commit " + tag(d.token) + " (" + d.commit.substr(0, 12) +
                        "), which a force-push dropped from it");
      std::vector<std::string> objects;
      for (const auto& path : test::lines_of(git_ok(any, remote_repo(), {"ls-tree", "-r", "--name-only", branch})))
        objects.push_back(branch + ":" + path);
      const auto held = read_objects(any, remote_repo(), objects);
      for (const auto& c : ledger_.commits) {
        if (c.agent != d.agent || c.token != d.token) continue;
        for (const auto& t : c.texts) {
          for (std::size_t i = 0; i < objects.size(); ++i) {
            expect(held[i] != t.text, at + "holds again, at " + objects[i] + ", the text of commit " + tag(d.token) +
                                          ", which a force-push dropped from it");
          }
        }
      }
      if (settled) {
        expect(kept_dropped(d.agent).count(d.commit) > 0, when + ": no machine keeps commit " + tag(d.token) + " (" +
                                                              d.commit.substr(0, 12) + ") of " + branch +
                                                              " in a dropped ref since a force-push dropped it");
      }
    }
  }

  // Pulls never take an agent's files out of its worktree: no kept work is ever made, neither
  // as the store's record nor as an entry of the shared stash list.
  void check_no_kept_work(const std::string& at, const Machine& m) {
    const std::string refs = git_ok(m, m.seed(), {"for-each-ref", "--format=%(refname)", "refs/dwx/kept/"});
    expect(refs.empty(), at + ": kept work was made: " + refs);
    auto stash = git(m, m.seed(), {"log", "-g", "--ignore-missing", "--format=%gs", "refs/stash", "--"});
    expect(stash.ok(), at + ": the stash list cannot be read: " + stash.err);
    for (const auto& line : test::lines_of(stash.out)) {
      expect(line.find("dwx a-") == std::string::npos, at + ": a pull stashed work: " + line);
    }
  }

  // The paths `git status` reports in the agent's worktree (changed, untracked).
  std::set<std::string> uncommitted_paths(const Machine& m, const std::string& agent) {
    auto status = git_ok(m, m.worktree(agent), {"--no-optional-locks", "status", "--porcelain=v1", "-z", "-uall"});
    std::set<std::string> paths;
    for (std::size_t start = 0; start < status.size();) {
      auto end = status.find('\0', start);
      if (end == std::string::npos) end = status.size();
      const std::string entry = status.substr(start, end - start);
      start = end + 1;
      if (entry.size() >= 4) paths.insert(entry.substr(3));
    }
    return paths;
  }

  // An agent's uncommitted files are its own, and every edit it left uncommitted is still in its
  // worktree with its content, unless a racing pull put origin's version of that very file in
  // its place. Gives the paths that hold uncommitted work.
  std::set<std::string> check_uncommitted(const std::string& at, const Machine& m, int mi, const std::string& agent) {
    const fs::path wt = m.worktree(agent);
    const auto dirty = uncommitted_paths(m, agent);
    for (const auto& path : dirty) {
      expect(owned(agent, path), at + ": " + agent + "'s worktree holds another's file " + path);
      auto content = read_text(wt / path);
      expect(!content || content->starts_with(agent + " "),
             at + ": " + agent + "'s worktree file " + path + " holds another's content: " + content.value_or(""));
    }
    std::lock_guard lock(ledger_.mutex);
    for (auto it = ledger_.edits.begin(); it != ledger_.edits.end();) {
      const auto& [key, edit] = *it;
      if (key.first != mi || !owned(agent, key.second)) {
        ++it;
        continue;
      }
      const auto now = read_text(wt / key.second);
      if (edit.lost_to && now == edit.lost_to) {
        // The file is origin's now, committed: nothing of the agent's is left to look for.
        ++ledger_.edits_replaced;
        it = ledger_.edits.erase(it);
        continue;
      }
      expect(now == edit.content, at + ": " + agent + "'s uncommitted " + key.second + " (" +
                                      edit.content.substr(0, edit.content.size() - 1) +
                                      ") is not in its worktree; it holds " + now.value_or("nothing"));
      ++it;
    }
    return dirty;
  }

  // A pull that could not move the worktree keeps what stood in its way: files that hold the
  // agent's uncommitted work (a record of anything else would hold the agent back for nothing),
  // and only of an agent that origin changes: one on both machines, or one a force-push rewrote.
  void check_clash(const std::string& at, const Machine& m, const std::string& agent,
                   const std::set<std::string>& dirty) {
    std::error_code ec;
    if (!fs::exists(m.clash_file(agent), ec)) return;
    const std::string text = read_text(m.clash_file(agent)).value_or("");
    expect(changed_elsewhere(agent),
           at + ": " + agent + ", on one machine only and never force-pushed, is held back: " + text);
    json doc = json::parse(text, nullptr, false);
    const bool whole = doc.is_object() && doc.contains("head") && doc["head"].is_string() && doc.contains("origin") &&
                       doc["origin"].is_string() && doc.contains("since") && doc["since"].is_string() &&
                       doc.contains("paths") && doc["paths"].is_array() && !doc["paths"].empty();
    expect(whole, at + ": " + agent + "'s clash record is not whole: " + text);
    if (!whole) return;
    for (const auto& p : doc["paths"]) {
      expect(p.is_string() && dirty.count(p.get<std::string>()) > 0,
             at + ": " + agent + " is held back by " + p.dump() + ", which holds no uncommitted work");
    }
  }

  // --- settling ------------------------------------------------------------------------------

  void settle() {
    std::fprintf(stderr, "settling\n");
    daemon_.stop();
    daemon_.start();
    for (std::size_t i = 0; i < machines_.size(); ++i) {
      auto r = zib(machines_[i], {"sync", "enable", "--remote", remote_url()});
      expect(r.ok(), "settling: sync enable on " + machines_[i].name + ": " + r.summary());
      if (r.ok()) ledger_.sync_state[i].made("enabled");
    }
    // A, B, A: the second pass on A brings what B pushed.
    for (std::size_t i : {0u, 1u, 0u}) {
      const Machine& m = machines_[i];
      for (const auto& agent : m.agents) {
        const std::string whose = agent + " on " + m.name;
        // A pull moves the worktree, unless origin changed files that hold the agent's
        // uncommitted work: then nothing moves, and it says which.
        auto first = zib(m, {"sync-pull", "--agent", agent, "--force"});
        count("settle-pull", first);
        auto dirty = uncommitted_paths(m, agent);
        if (!first.ok()) {
          const auto held = held_back_paths(first.err, agent);
          bool theirs = held.has_value() && first.code == 1 && changed_elsewhere(agent);
          for (const auto& p : held.value_or(std::vector<std::string>{})) theirs = theirs && dirty.count(p) > 0;
          expect(theirs, "settling: sync-pull of " + whose + ": " + first.summary());
        }
        // Committed, the agent's work is no longer in the way, and every pull can move: what it
        // committed wins over origin's version of the same file.
        if (!dirty.empty()) {
          auto r = commit_recorded(i, agent, {dirty.begin(), dirty.end()}, 0);
          expect(r.ok(), "settling: commit of " + whose + ": " + r.summary());
          std::lock_guard lock(ledger_.mutex);
          for (const auto& p : dirty) ledger_.edits.erase({static_cast<int>(i), p});
        }
        for (const char* what : {"sync-pull", "sync-push"}) {
          auto r = zib(m, {what, "--agent", agent, "--force"});
          expect(r.ok(), "settling: " + std::string(what) + " of " + whose + ": " + r.summary());
        }
      }
    }
    quiesce("settled");
  }

  void check_settled(const std::string& when) {
    // Every commit reported made is on the remote, and on every machine that has its agent.
    std::set<std::string> all;
    for (const auto& m : machines_) all.insert(m.agents.begin(), m.agents.end());
    for (const auto& agent : all)
      check_branch(when + ", remote", machines_[0], remote_repo(), "a-" + agent, agent, 0, true);
    for (std::size_t i = 0; i < machines_.size(); ++i) {
      for (const auto& agent : machines_[i].agents) {
        check_branch(when + ", " + machines_[i].name + " has all", machines_[i], machines_[i].seed(), "a-" + agent,
                     agent, 0, true);
      }
    }
    // Every pull moved its worktree, and every replay's scratch worktree is gone, from git's list
    // too: the seed's worktrees are its agents' alone.
    for (const auto& m : machines_) {
      const std::string at = when + ", " + m.name;
      for (const char* dir : {"clashes", "scratch"}) {
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(m.tracked() / dir, ec)) {
          expect(false, at + ": " + entry.path().string() + " is left");
        }
      }
      auto canonical = [](const fs::path& p) {
        std::error_code ec;
        auto c = fs::weakly_canonical(p, ec);
        return (ec ? p : c).lexically_normal().string();
      };
      std::set<std::string> expected = {canonical(m.seed())};
      for (const auto& agent : m.agents) expected.insert(canonical(m.worktree(agent)));
      std::set<std::string> listed;
      for (const auto& line : test::lines_of(git_ok(m, m.seed(), {"--git-dir=.", "worktree", "list", "--porcelain"}))) {
        if (line.starts_with("worktree ")) listed.insert(canonical(line.substr(9)));
      }
      std::string shown;
      for (const auto& w : listed) shown += "\n  " + w;
      expect(listed == expected, at + ": the seed's worktrees are not its agents' alone:" + shown);
    }
  }

  // --- the end -----------------------------------------------------------------------------

  std::string replay(unsigned steps) const {
    std::error_code ec;
    const auto self = fs::read_symlink("/proc/self/exe", ec);
    return (ec ? std::string("soak") : self.string()) + " --seed " + std::to_string(options_.seed) + " --steps " +
           std::to_string(steps);
  }

  int fail(unsigned step) {
    std::fprintf(stderr, "soak: FAILED at step %u of seed %llu\nreplay: %s\n", step,
                 static_cast<unsigned long long>(options_.seed), replay(step).c_str());
    return 1;
  }

  void report(unsigned steps, Clock::duration took) {
    // The copies conflicts left, as the remote holds them once settled.
    std::size_t copies = 0;
    std::set<std::string> all;
    for (const auto& m : machines_) all.insert(m.agents.begin(), m.agents.end());
    for (const auto& agent : all) {
      for (const auto& path :
           test::lines_of(git_ok(machines_[0], remote_repo(), {"ls-tree", "-r", "--name-only", "a-" + agent})))
        copies += path.find(" (from ") != std::string::npos ? 1 : 0;
    }
    std::printf(
        "soak: seed %llu passed: %u steps, %llu invariant checks, %llu settings reads during steps, %u kills, "
        "%zu commits, %u racing edits replaced by origin's version of their file, %u full disks, %u clash lines "
        "followed and cleared, %zu conflict copies, %zu commits dropped by force-pushes, %.1f s\n",
        static_cast<unsigned long long>(options_.seed), steps, static_cast<unsigned long long>(checks_.load()),
        static_cast<unsigned long long>(samples_.load()), kills_, ledger_.commits.size(), ledger_.edits_replaced,
        ledger_.disk_fills, ledger_.advice_followed, copies, ledger_.drops.size(),
        std::chrono::duration<double>(took).count());
    for (const auto& [kind, outcomes] : ledger_.outcomes) {
      for (const auto& [what, count] : outcomes) std::printf("  %-12s %4u  %s\n", kind.c_str(), count, what.c_str());
    }
    std::printf("replay: %s\n", replay(steps).c_str());
  }

  Options options_;
  std::unique_ptr<WorldDir> tmp_;
  test::GitDaemon daemon_;
  std::vector<Machine> machines_;
  Ledger ledger_;
  std::mutex fault_mutex_;
  std::atomic<bool> failed_{false};
  std::atomic<unsigned long long> checks_{0};
  std::atomic<unsigned long long> samples_{0};  // reads of the settings files while steps ran
  unsigned kills_ = 0;
  bool disks_ = false;  // each machine on a tmpfs of its own
  std::atomic<bool> remote_up_{true};
};

int usage(FILE* to, int code) {
  std::fprintf(to,
               "usage: soak [--seed N] [--steps N | --minutes M] [--keep]\n"
               "       soak --list [--seed N]... [--steps N] [--require K,...]\n"
               "  --seed N     the schedule's seed (default: a fresh one, printed)\n"
               "  --steps N    run N steps, then settle and check (default 20 without --minutes)\n"
               "  --minutes M  run steps until M minutes have passed, then settle and check\n"
               "  --keep       keep the world's directory (always kept when a check fails)\n"
               "  --keep-going run every step and settle, whatever fails: every fault is told\n"
               "  --only K,... draw only these operations: commit, edit, prompt, pull, push, pull-async,\n"
               "               sync-enable, sync-disable, interval, remote-down, kill, full-disk, same-line,\n"
               "               shared-note, force-push (another schedule)\n"
               "  --list       print the steps each seed draws, run nothing (the advice, when a run follows\n"
               "               it, adds tokens and full disks of its own; every other operation is as listed)\n"
               "  --require K,... with --list: fail unless each of these operations is drawn by a seed\n");
  return code;
}

std::set<std::string> kinds_of(const std::string& list) {
  std::set<std::string> kinds;
  for (std::size_t at = 0; at <= list.size();) {
    auto comma = list.find(',', at);
    if (comma == std::string::npos) comma = list.size();
    kinds.insert(list.substr(at, comma - at));
    at = comma + 1;
  }
  return kinds;
}

// The schedules of `seeds`, step by step, and which seeds draw each operation: 0 when every
// operation of `required` is drawn by one of them, 1 when one is drawn by none.
int list_schedules(const std::vector<std::uint64_t>& seeds, unsigned steps, const std::set<std::string>& only,
                   const std::set<std::string>& required) {
  std::map<std::string, std::set<std::uint64_t>> drawn;
  for (const auto seed : seeds) {
    Schedule schedule(seed, kAgents, only);
    for (unsigned step = 1; step <= steps; ++step) {
      std::string shown;
      for (const auto& op : schedule.next_step()) {
        shown += " " + describe(op);
        drawn[kind_name(op.kind)].insert(seed);
      }
      std::printf("seed %llu step %u:%s\n", static_cast<unsigned long long>(seed), step, shown.c_str());
    }
  }
  int code = 0;
  for (const auto& kind : required) {
    std::string by;
    for (const auto seed : drawn[kind]) by += " " + std::to_string(seed);
    std::printf("%s: %s\n", kind.c_str(), by.empty() ? "drawn by no seed" : ("drawn by seed(s)" + by).c_str());
    if (by.empty()) code = 1;
  }
  return code;
}

}  // namespace
}  // namespace dwx::soak

int main(int argc, char** argv) {
  using namespace dwx::soak;
  Options options;
  options.seed = std::random_device{}();
  std::vector<std::uint64_t> seeds;
  bool list = false;
  std::set<std::string> required;
  try {
    for (int i = 1; i < argc; ++i) {
      const std::string a = argv[i];
      auto value = [&]() -> std::string {
        if (i + 1 >= argc) throw std::invalid_argument(a + " needs a value");
        return argv[++i];
      };
      if (a == "--seed")
        seeds.push_back(options.seed = std::stoull(value()));
      else if (a == "--list")
        list = true;
      else if (a == "--require")
        required = kinds_of(value());
      else if (a == "--steps")
        options.steps = static_cast<unsigned>(std::stoul(value()));
      else if (a == "--minutes")
        options.minutes = std::stod(value());
      else if (a == "--keep")
        options.keep = true;
      else if (a == "--keep-going")
        options.keep_going = true;
      else if (a == "--only")
        options.only = kinds_of(value());
      else if (a == "--help" || a == "-h")
        return usage(stdout, 0);
      else
        return usage(stderr, 2);
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak: %s\n", e.what());
    return usage(stderr, 2);
  }
  if (!options.steps && options.minutes <= 0) options.steps = 20;
  if (list) {
    if (seeds.empty()) seeds.push_back(options.seed);
    return list_schedules(seeds, options.steps.value_or(20), options.only, required);
  }
  if (seeds.size() > 1 || !required.empty()) return usage(stderr, 2);
  try {
    Soak soak(options);
    return soak.run();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "soak: error (seed %llu): %s\n", static_cast<unsigned long long>(options.seed), e.what());
    return 1;
  }
}
