#!/usr/bin/env bash
# Runs scripts/demo with the programs of one build: without a display and without --headless it
# must fail with the hint; two headless demos at once must both end well, and each screenshot
# must show the ladder with rows on both sides.
set -uo pipefail
src=$1 build=$2
export ORVANTA_DEMO_BUILD=$build
demo=$src/scripts/demo
out=$build/demo
mkdir -p "$out"
status=0

msg=$(env -u DISPLAY -u WAYLAND_DISPLAY "$demo" 2>&1)
rc=$?
if ((rc == 0)) || ! grep -q -- "--headless" <<<"$msg"; then
  echo "FAIL: without a display: exit $rc, output: $msg"
  status=1
fi

declare -A pid
for run in a b; do
  ORVANTA_DEMO_OUT=$out/demo-$run.png "$demo" --headless 8 >"$out/demo-$run.log" 2>&1 &
  pid[$run]=$!
done
for run in a b; do
  wait "${pid[$run]}"
  rc=$?
  echo "--- demo $run"
  cat "$out/demo-$run.log"
  if ((rc != 0)); then
    echo "FAIL: demo $run exit $rc"
    status=1
  elif ! /usr/bin/python3 "$(dirname "$0")/demo_ladder.py" "$out/demo-$run.png"; then
    echo "FAIL: demo $run: the ladder check failed (screenshot: $out/demo-$run.png)"
    status=1
  fi
done
exit $status
