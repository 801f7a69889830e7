#!/bin/sh
# Runs a command on a private D-Bus session bus, torn down afterwards.
#   with_secret_service.sh keyring CMD...  gnome-keyring-daemon, unlocked, owns org.freedesktop.secrets
#   with_secret_service.sh silent CMD...   activating org.freedesktop.secrets starts a process that
#                                          never takes the name, so calls hang until cancelled
#   with_secret_service.sh none CMD...     nothing provides org.freedesktop.secrets: the bus
#                                          answers every call with an error at once
# ORVANTA_TEST_SECRET_SERVICE tells the test which one it got (it refuses to run without it, so
# it never touches a real keyring).
set -eu
mode=$1
shift
T=$(mktemp -d)
trap 'rm -rf "$T"' EXIT
mkdir -p "$T/home" "$T/run" "$T/services"
chmod 700 "$T/run"
export HOME="$T/home" XDG_RUNTIME_DIR="$T/run" XDG_DATA_HOME="$T/home/.local/share"
export ORVANTA_TEST_SECRET_SERVICE="$mode" WRAP_DIR="$T"
unset DISPLAY WAYLAND_DISPLAY

cat >"$T/bus.conf" <<CONF
<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>session</type>
  <listen>unix:dir=$T/run</listen>
  <servicedir>$T/services</servicedir>
  <policy context="default">
    <allow send_destination="*" eavesdrop="true"/>
    <allow eavesdrop="true"/>
    <allow own="*"/>
  </policy>
</busconfig>
CONF

case $mode in
keyring)
  inner='
    printf "%s" test-pw | gnome-keyring-daemon --unlock --components=secrets >/dev/null
    # --unlock returns before the daemon owns the name.
    until gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.NameHasOwner org.freedesktop.secrets 2>/dev/null | grep -q true; do
      sleep 0.05
    done
    pid=$(gdbus call --session --dest org.freedesktop.DBus --object-path /org/freedesktop/DBus \
        --method org.freedesktop.DBus.GetConnectionUnixProcessID org.freedesktop.secrets |
        sed "s/[^0-9]*\([0-9]*\).*/\1/")
    rc=0
    "$@" || rc=$?
    kill "$pid" 2>/dev/null || true
    exit $rc'
  ;;
silent)
  cat >"$T/services/org.freedesktop.secrets.service" <<SVC
[D-BUS Service]
Name=org.freedesktop.secrets
Exec=/bin/sh -c 'echo \$\$ > $T/activated.pid; exec sleep 120'
SVC
  inner='
    rc=0
    "$@" || rc=$?
    if [ -f "$WRAP_DIR/activated.pid" ]; then kill "$(cat "$WRAP_DIR/activated.pid")" 2>/dev/null || true; fi
    exit $rc'
  ;;
none)
  inner='"$@"'
  ;;
*)
  echo "unknown mode $mode" >&2
  exit 2
  ;;
esac

# dbus-daemon's "Failed to set fd limit" notice is harmless.
dbus-run-session --config-file="$T/bus.conf" -- sh -c "$inner" sh "$@"
