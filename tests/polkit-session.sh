#!/usr/bin/env bash
# Runs a test against the real polkit daemon, as an ordinary user, with an administrator
# (a member of "sudo") whose password is made up for this run and handed to the test.
# Setting that up needs root: without it the test is skipped (77). The system bus and
# polkit are started when they do not run, on the standard socket, since polkit's setuid
# helper only talks to that one; whatever this script started or added is taken away again.
# Usage: polkit-session.sh POLICY-FILE TEST-BINARY [ARGS...]
set -euo pipefail
policy=$1
shift
[ "$(id -u)" -eq 0 ] || { echo "needs root to add users and start polkit: skipped"; exit 77; }
polkitd=/usr/lib/polkit-1/polkitd
[ -x "$polkitd" ] && [ -u /usr/lib/polkit-1/polkit-agent-helper-1 ] ||
  { echo "polkit is not installed: skipped"; exit 77; }

guest=jukewarden-test-guest
admin=jukewarden-test-admin
actions=/usr/share/polkit-1/actions
target="$actions/$(basename "$policy")"
work=$(mktemp -d)
chmod 755 "$work"
bus_pid= polkit_pid= policy_saved= added_policy= added_users=()

cleanup() {
  set +e # take away all of it, whatever fails
  [ -n "$polkit_pid" ] && kill "$polkit_pid" 2>/dev/null && wait "$polkit_pid" 2>/dev/null
  if [ -n "$bus_pid" ]; then
    kill "$bus_pid" 2>/dev/null
    for _ in $(seq 50); do kill -0 "$bus_pid" 2>/dev/null || break; sleep 0.1; done
    rm -f /run/dbus/pid /run/dbus/system_bus_socket
  fi
  [ -n "$policy_saved" ] && cp "$work/saved.policy" "$target"
  [ -n "$added_policy" ] && rm -f "$target"
  for user in "${added_users[@]}"; do userdel "$user" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

system_bus() { dbus-send --system --print-reply --dest=org.freedesktop.DBus / "org.freedesktop.DBus.$1" "${@:2}" 2>/dev/null; }
wait_for() { for _ in $(seq 100); do "$@" && return 0; sleep 0.1; done; echo "gave up waiting for: $*"; return 1; }
polkit_up() { system_bus NameHasOwner string:org.freedesktop.PolicyKit1 | grep -q "boolean true"; }

if ! system_bus GetId >/dev/null; then
  mkdir -p /run/dbus
  rm -f /run/dbus/pid /run/dbus/system_bus_socket # left by a bus that is gone; they stop a new one
  bus_pid=$(dbus-daemon --system --fork --print-pid)
  wait_for system_bus GetId >/dev/null
fi

if [ ! -e "$target" ]; then
  added_policy=1
elif ! cmp -s "$policy" "$target"; then
  cp "$target" "$work/saved.policy"
  policy_saved=1
fi
install -m 644 "$policy" "$target"

if ! polkit_up; then
  "$polkitd" --no-debug >"$work/polkitd.log" 2>&1 &
  polkit_pid=$!
  wait_for polkit_up
fi

for user in "$guest" "$admin"; do
  if ! id "$user" >/dev/null 2>&1; then
    useradd --no-create-home --shell /usr/sbin/nologin "$user"
    added_users+=("$user")
  fi
done
usermod -a -G sudo "$admin"
gpasswd -d "$guest" sudo >/dev/null 2>&1 || true
password=$(head -c 18 /dev/urandom | base64 | tr -d '/+=')
echo "$admin:$password" | chpasswd

status=0
runuser -u "$guest" -- env -u XDG_RUNTIME_DIR -u DBUS_SESSION_BUS_ADDRESS \
  JW_POLKIT_ADMIN="$admin" JW_POLKIT_PASSWORD="$password" "$@" || status=$?
[ "$status" -eq 0 ] || [ ! -s "$work/polkitd.log" ] || { echo "polkitd said:"; cat "$work/polkitd.log"; }
exit "$status"
