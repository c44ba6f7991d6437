#!/usr/bin/env bash
# What the hooks of the host's moments (`zib hook EVENT`) cost the host, timed as whole commands
# by bench/spawn_pair.c (a bare posix_spawn-and-wait harness, no shell and none of zib's own
# process code in between), every row of a part run in the same rounds, side by side:
#   1. each hook on its usual path (the project recorded, the agent's worktree there, the
#      session's file there): prompt, stop, pre-compact and session-end on a home with sync on,
#      session-start on a home where sync is off, against today's `zib hook-prompt` with sync on
#      and one live agent (interval 0: it starts a round every time) and against an empty program;
#   2. session-start with sync on and nothing new on the remote, against one `git fetch` of the
#      agent's branch from the same remote, both over `git daemon` on loopback;
#   3. the no-op `hook-prompt` (sync never set up) against an empty program, as prompt_bench.sh's
#      part a times it, so that its figure compares with earlier ones.
# Detached work: the harness is the subreaper of what it runs, so what a hook leaves running
# (a round, a checkpoint) becomes its child; after every timed run it reaps all of it and waits
# for the home's round lock, untimed. Each figure is thus the hook's foreground alone on a quiet
# store, and no hook's detached work lands in the next run's time. Each row says how many of its
# runs left detached work behind (the hooks that start it must leave it every time) and how long
# that work went on after the hook's exit (median).
# Part 2 also runs with git's protocol version 0 (both rows): over git daemon on loopback,
# version 2 (git's default) waits about 40 ms for a delayed TCP acknowledgement in every fetch,
# which hides what the hook adds to its fetch.
# Everything lives under the build directory (or $TMPDIR when set): the store on the disk it
# really uses, not on a tmpfs.
# Run on demand after a release build:  bench/host_hooks_bench.sh [BUILD_DIR]  (default build/release)
# HOOKS_BENCH_PARTS=2 runs part 2 alone (any of 1, 2, 3); HOOKS_BENCH_RUNS sets part 1's and
# part 2's rounds (default 200 and 100). Needs gcc, git, jq and flock.
set -euo pipefail
cd "$(dirname "$0")/.."

build=$(realpath -m "${1:-build/release}")
zib=$build/src/zib
# Detached work is `<zib-cli> background-round` or `<zib-cli> hook-work ...`, by the canonical
# path of zib-cli (from /proc/self/exe): that path tells our work from anybody else's.
zib_cli=$(realpath -m "$build/src/zib-cli")
empty=$build/bench/empty_program
for program in "$zib" "$zib_cli" "$empty"; do
  [[ -x $program ]] || { echo "missing $program: run 'cmake --build --preset release' first" >&2; exit 1; }
done
for tool in gcc git jq flock; do
  command -v "$tool" >/dev/null || { echo "host_hooks_bench: needs $tool" >&2; exit 1; }
done
parts=${HOOKS_BENCH_PARTS:-123}
runs1=${HOOKS_BENCH_RUNS:-200}
runs2=${HOOKS_BENCH_RUNS:-100}

tmp=$(mktemp -d "${TMPDIR:-$build}/hooks-bench.XXXXXX")
daemon=""  # pid of part 2's git daemon, while it runs
fs_type=$(stat -f -c %T "$tmp")
echo "store on $tmp ($fs_type); $(nproc) cores; load $(cut -d' ' -f1-3 /proc/loadavg)"
[[ $fs_type != tmpfs ]] || echo "WARNING: the store is on a tmpfs, where a sync costs nothing: set TMPDIR to a disk"

# Git as zib meets it on a clean machine: no system or global configuration. The C locale keeps
# printf's decimal point a point. The project comes from the hook's cwd, as the host gives it.
export GIT_CONFIG_NOSYSTEM=1 GIT_CONFIG_GLOBAL=/dev/null LC_ALL=C
unset DWX_TRACE CLAUDE_PROJECT_DIR CLAUDE_PID

sp=$tmp/spawn_pair
gcc -O2 -Wall -Wextra -o "$sp" bench/spawn_pair.c

# shellcheck disable=SC2001 # more than one character to escape
zib_cli_pattern="^$(sed 's/[][\.*^$+?(){}|]/\\&/g' <<<"$zib_cli") "  # as pgrep's regex
wait_quiet() {  # until no zib-cli of this build runs (at most 120 s)
  local i
  for ((i = 0; i < 2400; i++)); do
    pgrep -f -- "$zib_cli_pattern" >/dev/null || return 0
    sleep 0.05
  done
  echo "host_hooks_bench: zib-cli still running after 120 s" >&2
  return 1
}
cleanup() {
  [[ -z $daemon ]] || { kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null || true; }
  wait_quiet 2>/dev/null || true  # work still writing into the store would trip up the removal
  rm -rf "$tmp"
}
trap cleanup EXIT

# The project the host's session works in: its origin names the agent (acme-app).
project=$tmp/project/app
agent=acme-app
git init -q "$project"
git -C "$project" remote add origin git@example.invalid:acme/app.git
# The host's JSON of each moment, as it sends it (one session, the project as cwd).
host_json() {  # host_json EVENT_WORD HOST_EVENT [EXTRA_JSON_MEMBERS]
  local file=$tmp/$1.json
  printf '{"session_id":"s1","transcript_path":"%s","cwd":"%s","hook_event_name":"%s"%s}' \
    "$tmp/transcript.jsonl" "$project" "$2" "${3:-}" >"$file"
  echo "$file"
}
in_start=$(host_json session-start SessionStart ',"source":"startup"')
in_prompt=$(host_json prompt UserPromptSubmit ',"prompt":"hello"')
in_stop=$(host_json stop Stop ',"stop_hook_active":false')
in_compact=$(host_json pre-compact PreCompact ',"trigger":"auto","custom_instructions":""')
in_end=$(host_json session-end SessionEnd ',"reason":"other"')

# make_home NAME LIVE_IDS...: a store (DWX_HOME) and a user home with the host's live agent list.
make_home() {
  local name=$1
  shift
  mkdir -p "$tmp/$name/user/.claude"
  printf '{"ids":%s}\n' "$(jq -cn '$ARGS.positional' --args "$@")" >"$tmp/$name/user/.claude/LIVE_AGENT_IDS.json"
}

# A hook exits 0 and prints nothing, or (a session's start) only the host's JSON naming the worktree.
check_hook() {  # check_hook STDIN_FILE EXPECT(silent|context) ENV_WORDS... PROGRAM ARGS...
  local input=$1 expect=$2 out err
  shift 2
  err=$tmp/check.err
  out=$(env "$@" <"$input" 2>"$err") || { echo "host_hooks_bench: '$*' failed: $(cat "$err")" >&2; exit 1; }
  [[ ! -s $err ]] || { echo "host_hooks_bench: '$*' wrote on stderr: $(cat "$err")" >&2; exit 1; }
  if [[ $expect == silent ]]; then
    [[ -z $out ]] || { echo "host_hooks_bench: '$*' printed: $out" >&2; exit 1; }
  else
    jq -e '.hookSpecificOutput.additionalContext | contains("agents/'"$agent"'")' <<<"$out" >/dev/null ||
      { echo "host_hooks_bench: '$*' printed no context naming the worktree: $out" >&2; exit 1; }
  fi
}

# report LABEL... < spawn_pair rows output: one line per row, in the order of the labels.
declare -A median ratio1 left_running
report() {
  local label line mid p25 p75 lo hi r1 r2 left quiet n
  for label in "$@"; do
    IFS= read -r line
    read -r _ mid p25 p75 lo hi r1 r2 left quiet n <<<"$line"
    median[$label]=${mid#*=} ratio1[$label]=${r1#*=} left_running[$label]=${left#*=}
    printf '  %-34s %7.2f ms  (IQR %.2f-%.2f, min %.2f, max %.2f)  %5.2fx row 1  %5.2fx row 2  detached %s/%s, done %.0f ms after\n' \
      "$label" "${mid#*=}" "${p25#*=}" "${p75#*=}" "${lo#*=}" "${hi#*=}" "${r1#*=}" "${r2#*=}" "${left#*=}" "${n#*=}" "${quiet#*=}"
  done
}
goal() {  # goal LABEL RATIO LIMIT WHAT
  local verdict
  verdict=$(awk -v r="$2" -v l="$3" 'BEGIN { print (r <= l) ? "met" : "MISSED by " sprintf("%.0f%%", (r / l - 1) * 100) }')
  printf '  goal %-50s %5.2fx (at most %sx): %s\n' "$1 $4" "$2" "$3" "$verdict"
}
expect_detached() {  # expect_detached RUNS LABEL... : those rows left work behind every time
  local n=$1 label
  shift
  for label in "$@"; do
    [[ ${left_running[$label]} == "$n" ]] ||
      echo "  WARNING: $label left detached work behind after ${left_running[$label]} of $n runs, not every one"
  done
}

if [[ $parts == *1* ]]; then
  echo "== 1. each hook's foreground on its usual path, against hook-prompt with sync on and one live agent"
  echo "   (row 1, starts a round every time) and the empty program (row 2); $runs1 rounds of all 7 rows,"
  echo "   every run on a quiet machine (what a hook starts is waited for, untimed, before the next run)"
  make_home on "$agent"
  make_home off "$agent"
  on_env=(DWX_HOME="$tmp/on/dwx" HOME="$tmp/on/user")
  off_env=(DWX_HOME="$tmp/off/dwx" HOME="$tmp/off/user")
  git init -q --bare -b main "$tmp/remote.git"
  env "${on_env[@]}" "$zib" sync enable --remote "$tmp/remote.git" >/dev/null
  env "${on_env[@]}" "$zib" sync interval 0 >/dev/null  # every prompt's round is due
  for home in on off; do
    h=(DWX_HOME="$tmp/$home/dwx" HOME="$tmp/$home/user")
    worktree=$(env "${h[@]}" "$zib" worktree --agent "$agent")
    echo "notes of $agent" >"$worktree/note.md"
    env "${h[@]}" "$zib" commit --agent "$agent" -m note note.md >/dev/null  # pushed on the home with sync
    # The session's first moment records the project and makes the session's file.
    check_hook "$in_start" context "${h[@]}" "$zib" hook session-start
  done
  wait_quiet
  [[ $(jq -r --arg p "$project" '.[$p]' "$tmp/on/dwx/projects.json") == "$agent" ]] ||
    { echo "host_hooks_bench: the project was not recorded as $agent" >&2; exit 1; }
  session=$tmp/on/dwx/sessions/s1.json
  cp "$session" "$tmp/s1.saved"
  baseline=("${on_env[@]}" "$zib" hook-prompt)
  for args in "$in_prompt prompt" "$in_stop stop" "$in_compact pre-compact" "$in_end session-end"; do
    read -r input event <<<"$args"
    check_hook "$input" silent "${on_env[@]}" "$zib" hook "$event"
    wait_quiet
    [[ -e $session ]] || cp "$tmp/s1.saved" "$session"
  done
  check_hook "$in_prompt" silent "${baseline[@]}"
  wait_quiet
  # Session-end ends the session: its file is put back before every run, untimed, so every
  # moment meets the session as it is mid-session.
  out=$(QUIET_LOCK=$tmp/on/dwx/psyches/tracked/locks/round.lock \
    BETWEEN="[ -e '$session' ] || cp '$tmp/s1.saved' '$session'" "$sp" rows "$runs1" \
    -- "$in_prompt" "${baseline[@]}" \
    -- /dev/null "$empty" \
    -- "$in_prompt" "${on_env[@]}" "$zib" hook prompt \
    -- "$in_stop" "${on_env[@]}" "$zib" hook stop \
    -- "$in_compact" "${on_env[@]}" "$zib" hook pre-compact \
    -- "$in_end" "${on_env[@]}" "$zib" hook session-end \
    -- "$in_start" "${off_env[@]}" "$zib" hook session-start)
  report "hook-prompt (sync on, 1 live)" "empty program" "hook prompt" "hook stop" "hook pre-compact" \
    "hook session-end" "hook session-start (sync off)" <<<"$out"
  expect_detached "$runs1" "hook-prompt (sync on, 1 live)" "hook prompt" "hook stop" "hook pre-compact" "hook session-end"
  for label in "hook prompt" "hook stop" "hook pre-compact" "hook session-end"; do
    goal "$label" "${ratio1[$label]}" 1.25 "/ hook-prompt (sync on)"
  done
  goal "hook session-start (sync off)" "${ratio1[hook session-start (sync off)]}" 2 "/ hook-prompt (sync on)"
fi

if [[ $parts == *2* ]]; then
  echo "== 2. session-start with sync on and nothing new on the remote, against one git fetch of the"
  echo "   agent's branch from the same remote, both over git daemon on loopback ($runs2 rounds)"
  mkdir -p "$tmp/served"
  git init -q --bare -b main "$tmp/served/remote.git"
  for _ in 1 2 3 4 5 6 7 8 9 10; do  # a free port, as prompt_bench.sh's part d finds one
    port=$((20000 + RANDOM % 20000))
    git daemon --export-all --enable=receive-pack --base-path="$tmp/served" --reuseaddr --listen=127.0.0.1 \
      --port="$port" 2>>"$tmp/daemon.log" &
    daemon=$!
    for _ in $(seq 1 100); do
      git ls-remote "git://127.0.0.1:$port/remote.git" >/dev/null 2>&1 && break 2
      kill -0 "$daemon" 2>/dev/null || break
      sleep 0.05
    done
    kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null || true
    daemon=""
  done
  [[ -n $daemon ]] || { echo "host_hooks_bench: git daemon did not start: $(cat "$tmp/daemon.log")" >&2; exit 1; }
  url=git://127.0.0.1:$port/remote.git
  make_home daemon "$agent"
  daemon_env=(DWX_HOME="$tmp/daemon/dwx" HOME="$tmp/daemon/user")
  env "${daemon_env[@]}" "$zib" sync enable --remote "$url" >/dev/null
  worktree=$(env "${daemon_env[@]}" "$zib" worktree --agent "$agent")
  echo "notes of $agent" >"$worktree/note.md"
  env "${daemon_env[@]}" "$zib" commit --agent "$agent" -m note note.md >/dev/null  # pushed through the daemon
  check_hook "$in_start" context "${daemon_env[@]}" "$zib" hook session-start  # records the project
  wait_quiet
  git clone -q --no-checkout "$url" "$tmp/fetcher"  # the remote has no main to check out
  fetch=(git -C "$tmp/fetcher" fetch -q origin "a-$agent")
  "${fetch[@]}"
  grep -q "pull of agent $agent done" "$tmp/daemon/dwx/logs/sync.log" ||
    { echo "host_hooks_bench: the session's start did not pull: $(cat "$tmp/daemon/dwx/logs/sync.log")" >&2; exit 1; }
  for version in 2 0; do
    # Every git that zib or the fetch row runs takes the version from the environment.
    proto=(GIT_CONFIG_COUNT=1 GIT_CONFIG_KEY_0=protocol.version GIT_CONFIG_VALUE_0="$version")
    echo "   git protocol version $version$([[ $version == 2 ]] && echo " (git's default)")"
    out=$(QUIET_LOCK=$tmp/daemon/dwx/psyches/tracked/locks/round.lock "$sp" rows "$runs2" \
      -- /dev/null "${proto[@]}" "${fetch[@]}" \
      -- /dev/null "$empty" \
      -- "$in_start" "${proto[@]}" "${daemon_env[@]}" "$zib" hook session-start)
    report "git fetch (nothing new), v$version" "empty program" "hook session-start (sync on), v$version" <<<"$out"
    goal "hook session-start (sync on), v$version" "${ratio1[hook session-start (sync on), v$version]}" 1.5 "/ git fetch"
    printf '  what the hook adds to one fetch: %.1f ms\n' \
      "$(awk -v a="${median[hook session-start (sync on), v$version]}" -v b="${median[git fetch (nothing new), v$version]}" 'BEGIN { print a - b }')"
  done
  if ! grep -q 'up to date' "$tmp/daemon/dwx/logs/sync.log" || grep -qi 'fail' "$tmp/daemon/dwx/logs/sync.log"; then
    echo "  WARNING: the sessions' pulls were not all up to date: $(tail -n 3 "$tmp/daemon/dwx/logs/sync.log")"
  fi
  kill "$daemon" 2>/dev/null; wait "$daemon" 2>/dev/null || true
  daemon=""
fi

if [[ $parts == *3* ]]; then
  echo "== 3. the no-op hook-prompt (sync never set up) against an empty program, as prompt_bench.sh's"
  echo "   part a times it (median of 500 interleaved pairs)"
  ids=()
  for i in $(seq -w 1 32); do ids+=("agent$i"); done
  make_home noop "${ids[@]}"
  noop_env=(DWX_HOME="$tmp/noop/dwx" HOME="$tmp/noop/user")
  noop_json=$tmp/noop.json
  printf '%s' '{"hook_event_name":"UserPromptSubmit","prompt":"hello","cwd":"."}' >"$noop_json"
  check_hook "$noop_json" silent "${noop_env[@]}" "$zib" hook-prompt
  [[ ! -e $tmp/noop/dwx/settings.json ]] || { echo "host_hooks_bench: the no-op hook wrote a settings file" >&2; exit 1; }
  out=$("$sp" pair 500 "$noop_json" -- "${noop_env[@]}" "$empty" -- "${noop_env[@]}" "$zib" hook-prompt)
  read -r a b r n <<<"$out"
  printf '  no-op hook-prompt / empty program: %.2fx (A %.2f ms, B %.2f ms; %s)\n' "${r#*=}" "${a#*=}" "${b#*=}" "$n"
fi
