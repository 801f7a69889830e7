#!/bin/sh
# Runs a command on a private Xvfb display, on the number Xvfb picks itself (-displayfd), so
# parallel runs never race for one; the server is stopped afterwards.
set -eu
T=$(mktemp -d)
Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$T/display" >"$T/log" 2>&1 &
xvfb=$!
trap 'kill $xvfb 2>/dev/null || true; wait $xvfb 2>/dev/null || true; rm -rf "$T"' EXIT
# The number is written, with a line feed, once the server accepts clients.
tries=0
until grep -q '^[0-9][0-9]*$' "$T/display" 2>/dev/null; do
  if ! kill -0 $xvfb 2>/dev/null || [ $tries -ge 600 ]; then
    echo "with_display.sh: Xvfb did not start" >&2
    cat "$T/log" >&2
    exit 1
  fi
  tries=$((tries + 1))
  sleep 0.1
done
mkdir -m 700 "$T/run"
unset WAYLAND_DISPLAY
status=0
DISPLAY=":$(cat "$T/display")" XDG_RUNTIME_DIR="$T/run" WEBKIT_DISABLE_COMPOSITING_MODE=1 NO_AT_BRIDGE=1 \
  GTK_A11Y=none "$@" || status=$?
exit $status
