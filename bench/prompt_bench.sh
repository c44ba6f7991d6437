#!/usr/bin/env bash
# What the prompt hooks cost a host agent, timed as whole commands by bench/spawn_pair.c (a bare
# posix_spawn-and-wait harness, no shell and none of zib's own process code in between):
#   a. the no-op hooks, on a home where sync was never set up, against an empty program;
#   b. `zib hook-prompt` with 32 live agents and sync on, in three states, against the no-op hook;
#   c. prompt storms: 20 hooks at once with real work for the background round, each against 20
#      empty programs started the same way, and how long until that round is done;
#   d. prompts while a round really pulls 32 agents, each with a change on a remote served by
#      `git daemon` on loopback, against the no-op hook.
# Everything lives under the build directory (or $TMPDIR when set): the store on the disk it
# really uses, where a sync costs what it costs, not on a tmpfs.
# Run on demand after a release build:  bench/prompt_bench.sh [BUILD_DIR]  (default build/release)
# PROMPT_BENCH_PARTS=d runs part d alone (a to c run together, since b sets up c's store).
# Needs gcc, git, flock, pgrep and jq. Everything it makes lives in a temporary directory.
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(realpath -m "${1:-build/release}")
zib=$build/src/zib
# The hooks start `<zib-cli> background-round` by the canonical path of zib-cli (from
# /proc/self/exe); that command line tells our rounds from anybody else's.
zib_cli=$(realpath -m "$build/src/zib-cli")
empty=$build/bench/empty_program
for program in "$zib" "$zib_cli" "$empty"; do
  [[ -x $program ]] || { echo "missing $program: run 'cmake --build --preset release' first" >&2; exit 1; }
done
for tool in gcc git flock pgrep jq; do
  command -v "$tool" >/dev/null || { echo "prompt_bench: needs $tool" >&2; exit 1; }
done

tmp=$(mktemp -d "${TMPDIR:-$build}/prompt-bench.XXXXXX")
holder=""  # pid of the flock process holding the round lock, while one does
daemon=""  # pid of the git daemon of part d, while it runs
fs_type=$(stat -f -c %T "$tmp")
echo "store on $tmp ($fs_type)"
[[ $fs_type != tmpfs ]] || echo "WARNING: the store is on a tmpfs, where a sync costs nothing: set TMPDIR to a disk"

# Git as zib meets it on a clean machine: no system or global configuration. The C locale keeps
# printf's decimal point a point.
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null LC_ALL=C
unset DWX_TRACE

sp=$tmp/spawn_pair
gcc -O2 -Wall -Wextra -o "$sp" bench/spawn_pair.c

# Two throwaway homes, each a store (DWX_HOME) and a user home with the host's live agent list.
noop_env=(DWX_HOME="$tmp/noop/dwx" HOME="$tmp/noop/user")
sync_env=(DWX_HOME="$tmp/sync/dwx" HOME="$tmp/sync/user")
store=$tmp/sync/dwx
lock=$store/psyches/tracked/locks/round.lock
pass_lock=$store/psyches/tracked/locks/round.pass.lock
settings=$store/settings.json
round_match="$zib_cli background-round"
# shellcheck disable=SC2001 # more than one character to escape
round_pattern=$(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$round_match")  # the same, as pgrep's regex
mkdir -p "$tmp/noop/user/.claude" "$tmp/sync/user/.claude"
hook_json=$tmp/hook.json
printf '%s' '{"hook_event_name":"UserPromptSubmit","prompt":"hello","cwd":"."}' >"$hook_json"

zs() { env "${sync_env[@]}" "$zib" "$@"; }  # zib on the home with sync

# Lets go of the locks taken by hold_round_lock: ending the innermost program (sleep) ends each
# flock around it, and with them the locks (-o keeps a lock out of the program it runs).
release_round_lock() {
  [[ -n $holder ]] || return 0
  local pid=$holder child
  while child=$(ps -o pid= --ppid "$pid" | head -n 1) && [[ -n $child ]]; do pid=$child; done
  [[ $pid != "$holder" ]] && kill "$pid" 2>/dev/null
  wait "$holder" 2>/dev/null || true
  holder=""
}
# hold_round_lock [pass]: the round lock, as a round that has not begun its first pass holds it;
# with "pass", the pass lock as well, as a round in the middle of a pass.
hold_round_lock() {
  if [[ ${1:-} == pass ]]; then
    flock -o "$lock" flock -o "$pass_lock" sleep 600 &
  else
    flock -o "$lock" sleep 600 &
  fi
  holder=$!
  while flock -n "$lock" true; do sleep 0.01; done  # until flock has it
  if [[ ${1:-} == pass ]]; then
    while flock -n "$pass_lock" true; do sleep 0.01; done
  fi
}

# Until no round holds the lock and none of ours is left running (at most 120 s).
wait_quiet() {
  local i
  for ((i = 0; i < 2400; i++)); do
    if { [[ ! -e $lock ]] || flock -n "$lock" true; } && ! pgrep -f -- "$round_pattern" >/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "prompt_bench: background rounds still running after 120 s" >&2
  return 1
}

cleanup() {
  release_round_lock
  [[ -z $daemon ]] || { kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null || true; }
  wait_quiet 2>/dev/null || true  # rounds still writing into the store would trip up the removal
  rm -rf "$tmp"
}
trap cleanup EXIT

# The hooks are silent and always exit 0; a command that is not would make its figure meaningless.
check_silent() {  # check_silent STDIN_FILE ENV_WORDS... PROGRAM ARGS...
  local input=$1 out
  shift
  out=$(env "$@" <"$input" 2>&1) || { echo "prompt_bench: '$*' failed: $out" >&2; exit 1; }
  [[ -z $out ]] || { echo "prompt_bench: '$*' printed: $out" >&2; exit 1; }
}

# pair LABEL N STDIN_FILE A... -- B...: one labelled line, B's cost as a multiple of A's.
pair() {
  local label=$1 n=$2 input=$3 out a b ratio
  shift 3
  out=$("$sp" pair "$n" "$input" -- "$@")
  read -r a b ratio _ <<<"$out"
  printf '%s: %.2fx (A %.2f ms, B %.2f ms)\n' "$label" "${ratio#*=}" "${a#*=}" "${b#*=}"
}

# other_machine_commits CLONE LABEL BRANCH...: the other machine leaves one new commit (remote.md
# saying LABEL for the agent) on each branch of its clone, and pushes them all at once.
other_machine_commits() {
  local clone=$1 label=$2 branch
  shift 2
  for branch in "$@"; do
    git -C "$clone" checkout -q "$branch"
    echo "$label for ${branch#a-}" >"$clone/remote.md"
    git -C "$clone" add remote.md
    git -C "$clone" -c user.name=other -c user.email=other@example.invalid commit -q -m "remote: $label"
  done
  git -C "$clone" push -q origin "$@"
}

ids=()
for i in $(seq -w 1 32); do ids+=("agent$i"); done
live='{"ids":'$(jq -cn '$ARGS.positional' --args "${ids[@]}")'}'
printf '%s\n' "$live" >"$tmp/noop/user/.claude/LIVE_AGENT_IDS.json"
printf '%s\n' "$live" >"$tmp/sync/user/.claude/LIVE_AGENT_IDS.json"

noop_hook=("${noop_env[@]}" "$zib" hook-prompt)
sync_hook=("${sync_env[@]}" "$zib" hook-prompt)

parts=${PROMPT_BENCH_PARTS:-abcd}
if [[ $parts == *[abc]* ]]; then
echo "== a. no-op hooks (sync never set up; median of 500 interleaved runs each)"
check_silent "$hook_json" "${noop_hook[@]}"
check_silent /dev/null "${noop_env[@]}" "$zib" sync-pull-async --agent vosky
[[ ! -e $tmp/noop/dwx/settings.json ]] || { echo "prompt_bench: a no-op hook wrote a settings file" >&2; exit 1; }
pair "no-op hook-prompt / empty program" 500 "$hook_json" "${noop_env[@]}" "$empty" -- "${noop_hook[@]}"
pair "no-op sync-pull-async / empty program" 500 /dev/null "${noop_env[@]}" "$empty" \
  -- "${noop_env[@]}" "$zib" sync-pull-async --agent vosky

echo "== b. hook-prompt with 32 live agents and sync on, against the no-op hook-prompt (median of 300 pairs)"
git init -q --bare -b main "$tmp/remote.git"
zs sync enable --remote "$tmp/remote.git" >/dev/null
declare -A worktree
for id in "${ids[@]}"; do
  worktree[$id]=$(zs worktree --agent "$id")
  echo "notes of $id" >"${worktree[$id]}/note.md"
  zs commit --agent "$id" -m note note.md >/dev/null
done
# One round in the foreground, so that every agent counts as pulled within the interval.
env "${sync_env[@]}" "$zib_cli" background-round >/dev/null
pulled=$(jq '.zib.last_pulled | length' "$settings")
[[ $pulled == 32 ]] || echo "WARNING: the round recorded $pulled of 32 agents as pulled"
check_silent "$hook_json" "${sync_hook[@]}"

before=$(cksum <"$settings")
pair "hook-prompt, all agents pulled within the interval / no-op hook-prompt" 300 "$hook_json" "${noop_hook[@]}" -- "${sync_hook[@]}"
[[ $(cksum <"$settings") == "$before" ]] || echo "WARNING: the settings changed: a round ran during that measurement"

zs sync interval 0 >/dev/null  # every agent due on every prompt
before=$(cksum <"$settings")
hold_round_lock
pair "hook-prompt, a round starting (its pass not begun: nothing to mark) / no-op hook-prompt" 300 "$hook_json" \
  "${noop_hook[@]}" -- "${sync_hook[@]}"
release_round_lock
[[ $(cksum <"$settings") == "$before" ]] || echo "WARNING: the settings changed while the round was starting"
hold_round_lock pass
pair "hook-prompt, a round's pass running (marks one more wanted) / no-op hook-prompt" 300 "$hook_json" \
  "${noop_hook[@]}" -- "${sync_hook[@]}"
release_round_lock
mark=$store/psyches/tracked/locks/round.wanted
[[ -e $mark ]] || echo "WARNING: no round was marked wanted"
rm -f "$mark"

pair "hook-prompt, agents due, no round running (starts rounds) / no-op hook-prompt" 300 "$hook_json" "${noop_hook[@]}" -- "${sync_hook[@]}"
echo "   (a hook that finds no round running starts a detached background round, which pulls"
echo "    all 32 agents while the measurement goes on: the figure includes that load, as expected)"
wait_quiet

echo "== c. prompt storm: 20 hosts start a hook at the same moment, 32 agents each with a new commit on the remote"
echo "   (three storms; before each, 20 empty programs started the same way: what the machine takes"
echo "    to start 20 processes at once, the floor under any hook's figure)"
# A second machine: one clone that commits to every agent's branch and pushes them all at once.
git clone -q --no-checkout "$tmp/remote.git" "$tmp/clone"  # the remote has no main to check out
branches=()
for id in "${ids[@]}"; do
  git -C "$tmp/clone" branch -q "a-$id" "origin/a-$id"
  branches+=("a-$id")
done
zs sync interval 30 >/dev/null  # back to the default interval
quiet_lock=$tmp/nobody.lock      # the empty programs leave nothing behind to wait for
for storm in 1 2 3; do
  other_machine_commits "$tmp/clone" "storm $storm from the other machine" "${branches[@]}"
  # Nobody pulled yet: the storm's round has all 32 to pull.
  jq '.zib.last_pulled = {}' "$settings" >"$tmp/settings.json"
  chmod --reference="$settings" "$tmp/settings.json"
  mv "$tmp/settings.json" "$settings"

  out=$("$sp" storm 20 "$hook_json" "$quiet_lock" -- "$empty")
  read -r _ floor _ _ <<<"$out"
  out=$(QUIET_MATCH=$round_match "$sp" storm 20 "$hook_json" "$lock" -- "${sync_hook[@]}")
  read -r hooks max median quiet <<<"$out"
  printf 'storm %s: slowest of %s hooks %.1f ms (%.2fx the slowest of 20 empty programs, %.1f ms), median %.1f ms; quiet after %.1f ms\n' \
    "$storm" "${hooks#*=}" "${max#*=}" "$(awk -v a="${max#*=}" -v b="${floor#*=}" 'BEGIN { print a / b }')" "${floor#*=}" "${median#*=}" "${quiet#*=}"
  missing=0
  for id in "${ids[@]}"; do
    [[ $(cat "${worktree[$id]}/remote.md" 2>/dev/null) == "storm $storm from the other machine for $id" ]] || missing=$((missing + 1))
  done
  if ((missing != 0)); then
    echo "storm $storm pulled every agent's remote commit: FAIL ($missing of 32 agents lack it)"
    exit 1
  fi
done
echo "every storm pulled every agent's remote commit: OK"
fi

[[ $parts == *d* ]] || exit 0

echo "== d. hook-prompt while a round really pulls: 32 due live agents, each with a change on a remote"
echo "   served by git daemon on loopback, against the no-op hook-prompt (pairs only while the round's"
echo "   pass runs, pooled over rounds until 300)"
daemon_env=(DWX_HOME="$tmp/daemon/dwx" HOME="$tmp/daemon/user")
daemon_store=$tmp/daemon/dwx
daemon_settings=$daemon_store/settings.json
daemon_pass_lock=$daemon_store/psyches/tracked/locks/round.pass.lock
daemon_round_lock=$daemon_store/psyches/tracked/locks/round.lock
zd() { env "${daemon_env[@]}" "$zib" "$@"; }  # zib on the home whose remote is the daemon
mkdir -p "$tmp/daemon/user/.claude" "$tmp/served"
printf '%s\n' "$live" >"$tmp/daemon/user/.claude/LIVE_AGENT_IDS.json"
git init -q --bare -b main "$tmp/served/remote.git"
for attempt in 1 2 3 4 5 6 7 8 9 10; do
  port=$((20000 + RANDOM % 20000))
  git daemon --export-all --enable=receive-pack --base-path="$tmp/served" --reuseaddr --listen=127.0.0.1 --port="$port" \
    2>>"$tmp/daemon.log" &
  daemon=$!
  for _ in $(seq 1 100); do
    git ls-remote "git://127.0.0.1:$port/remote.git" >/dev/null 2>&1 && break 2
    kill -0 "$daemon" 2>/dev/null || break
    sleep 0.05
  done
  kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null || true
  daemon=""
done
[[ -n $daemon ]] || { echo "prompt_bench: git daemon did not start: $(cat "$tmp/daemon.log")" >&2; exit 1; }
zd sync enable --remote "git://127.0.0.1:$port/remote.git" >/dev/null
declare -A daemon_worktree
for id in "${ids[@]}"; do
  daemon_worktree[$id]=$(zd worktree --agent "$id")
  echo "notes of $id" >"${daemon_worktree[$id]}/note.md"
  zd commit --agent "$id" -m note note.md >/dev/null  # pushed through the daemon
done
git clone -q --no-checkout "$tmp/served/remote.git" "$tmp/other"
for id in "${ids[@]}"; do git -C "$tmp/other" branch -q "a-$id" "origin/a-$id"; done
other_branches=("${ids[@]/#/a-}")
env "${daemon_env[@]}" "$zib_cli" background-round >/dev/null  # every agent wired and up to date
daemon_hook=("${daemon_env[@]}" "$zib" hook-prompt)
check_silent "$hook_json" "${daemon_hook[@]}"
wait_round() {  # until the home's round has ended and no round of ours runs
  local i
  for ((i = 0; i < 2400; i++)); do
    if flock -n "$daemon_round_lock" true && ! pgrep -f -- "$round_pattern" >/dev/null; then return 0; fi
    sleep 0.05
  done
  echo "prompt_bench: the round still runs after 120 s" >&2
  exit 1
}
remote_round=0  # the other machine's rounds of changes, over both rows
# while_pulling LABEL BETWEEN: pairs of the no-op hook-prompt (A) and hook-prompt on this home (B),
# run only while a round's pass pulls the 32 agents, pooled over rounds until 300; BETWEEN (a
# shell command, or empty) runs before every pair, untimed.
while_pulling() {
  local label=$1 between=$2 samples=$tmp/samples rounds=0 out pulled id a b ratio n
  : >"$samples"
  while (($(wc -l <"$samples") < 300 && rounds < 20)); do
    rounds=$((rounds + 1))
    remote_round=$((remote_round + 1))
    other_machine_commits "$tmp/other" "round $remote_round from the other machine" "${other_branches[@]}"
    jq '.zib.last_pulled = {}' "$daemon_settings" >"$tmp/settings.json"  # all 32 due
    chmod --reference="$daemon_settings" "$tmp/settings.json"
    mv "$tmp/settings.json" "$daemon_settings"
    # Warm both programs' pages, then one prompt starts the round; pairs run once its pass has begun.
    for _ in 1 2 3; do
      env "${noop_hook[@]}" <"$hook_json" >/dev/null
    done
    env "${daemon_hook[@]}" <"$hook_json" >/dev/null
    for _ in $(seq 1 400); do
      flock -n "$daemon_pass_lock" true || break
      sleep 0.005
    done
    out=$(BETWEEN=$between WHILE_HELD=$daemon_pass_lock SAMPLES=$samples "$sp" pair $((300 - $(wc -l <"$samples"))) \
      "$hook_json" -- "${noop_hook[@]}" -- "${daemon_hook[@]}")
    wait_round
    pulled=0
    for id in "${ids[@]}"; do
      [[ $(cat "${daemon_worktree[$id]}/remote.md" 2>/dev/null) == "round $remote_round from the other machine for $id" ]] &&
        pulled=$((pulled + 1))
    done
    echo "   round $rounds: ${out##*pairs=} pairs while it ran; it pulled $pulled of 32 agents' changes"
  done
  read -r a b ratio n < <(awk '{ a[NR] = $1; b[NR] = $2; r[NR] = $2 / $1 }
    function med(v, n,   i, j, t) {
      for (i = 2; i <= n; i++) { t = v[i]; for (j = i - 1; j > 0 && v[j] > t; j--) v[j + 1] = v[j]; v[j + 1] = t }
      return n % 2 ? v[(n + 1) / 2] : (v[n / 2] + v[n / 2 + 1]) / 2
    }
    END { print med(a, NR), med(b, NR), med(r, NR), NR }' "$samples")
  printf '%s / no-op hook-prompt: %.2fx (A %.2f ms, B %.2f ms; %d pairs in %d rounds)\n' \
    "$label" "$ratio" "$a" "$b" "$n" "$rounds"
}
while_pulling "hook-prompt while a round pulls 32 agents" ""
# Most prompts of a pass find the mark that the pass's first one made; this row times that first
# one: the mark is taken away before every pair, so every prompt makes it.
while_pulling "hook-prompt that marks one more pass while a round pulls 32 agents" \
  "rm -f '$daemon_store/psyches/tracked/locks/round.wanted'"
