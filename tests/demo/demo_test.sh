#!/usr/bin/env bash
# Runs scripts/demo with the programs of one build: no display and no --headless must fail with
# the hint; two headless demos at once must both pass, the second one with its relay killed and
# started again halfway (its ladder must move again afterwards).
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

ORVANTA_DEMO_OUT=$out/demo-a.png "$demo" --headless 8 >"$out/demo-a.log" 2>&1 &
a=$!
ORVANTA_DEMO_OUT=$out/demo-b.png ORVANTA_DEMO_RESTART_AT=3 "$demo" --headless 16 >"$out/demo-b.log" 2>&1 &
b=$!
wait "$a"; rc_a=$?
wait "$b"; rc_b=$?
for run in a b; do
  echo "--- demo $run"
  cat "$out/demo-$run.log"
done
if ((rc_a != 0 || rc_b != 0)); then
  echo "FAIL: demo a exit $rc_a, demo b (relay restarted) exit $rc_b"
  status=1
fi
exit $status
