#!/usr/bin/env bash
# Starts a Windows test program under Wine for CTest and test discovery.
# Now and then Wine itself fails to start a program on a loaded machine: it exits non-zero at
# once without a byte of output. A test program always prints (GoogleTest's banner comes first),
# so a silent non-zero exit is never a test's verdict; it is retried, at most twice, and each
# retry is said on stderr. Any run that printed something is final, pass or fail.
set -uo pipefail
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
for attempt in 1 2 3; do
  # Streamed as it comes, so that a test cut off by its time limit still shows how far it got.
  exec 3> >(tee "$out") && to_out=$!
  exec 4> >(tee "$err" >&2) && to_err=$!
  wine "$@" >&3 2>&4
  status=$?
  exec 3>&- 4>&-
  wait "$to_out" "$to_err"  # both copies are whole before their sizes are read
  if [ "$status" -eq 0 ] || [ -s "$out" ] || [ -s "$err" ] || [ "$attempt" -eq 3 ]; then break; fi
  echo "wine-run: wine exited with $status before $1 printed anything; starting it again" >&2
  sleep 1
done
exit "$status"
