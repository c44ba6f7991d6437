#!/usr/bin/env bash
# Installs what is missing, builds a release zib, and shows it end to end on a throwaway home:
# an agent's worktree, a commit, its log, the status, and sync with a local bare remote.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/install-deps.sh
cmake --preset release >/dev/null
cmake --build --preset release --target zib
zib="$PWD/build/release/src/zib"

demo=$(mktemp -d "${TMPDIR:-/tmp}/zib-demo.XXXXXX")
trap 'rm -rf "$demo"' EXIT
export DWX_HOME="$demo/home" HOME="$demo/user"
mkdir -p "$HOME"
show() { printf '\n$ %s\n' "$*"; "$@"; }

show "$zib" --version
wt=$("$zib" worktree --agent demo-agent)
echo "worktree of demo-agent: $wt"
printf '# notes\nthe agent remembers this\n' > "$wt/live_context.md"
show "$zib" commit --agent demo-agent -m "remember the plan" live_context.md
show "$zib" log --agent demo-agent -n 1
show "$zib" sync-pull-async --agent demo-agent   # sync is off: does nothing, silently

git init -q --bare "$demo/remote.git"
show "$zib" sync enable --remote "$demo/remote.git"
printf 'second thought\n' >> "$wt/live_context.md"
show "$zib" commit --agent demo-agent -m "second thought" live_context.md
show git --git-dir="$demo/remote.git" log --oneline a-demo-agent
show "$zib" sync-pull --agent demo-agent
show "$zib" status
