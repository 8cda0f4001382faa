#!/usr/bin/env bash
# The jukebox plays with its home folder on a full disk and no runtime folder: a small tmpfs,
# filled to its last page, as HOME; XDG_RUNTIME_DIR unset. It must still be playing after a few
# seconds, and what it played must reach the recording. Mounting needs root: skipped without.
# Usage: full-home.sh JUKEWARDEN TEST-DATA-DIR
set -euo pipefail
program=$1
data=$2
[ "$(id -u)" -eq 0 ] || { echo "needs root to mount a tmpfs: skipped"; exit 77; }
work=$(mktemp -d)
home="$work/home"
mkdir -p "$home" "$work/config/Jukewarden"
cleanup() { umount "$home" 2>/dev/null || true; rm -rf "$work"; }
trap cleanup EXIT
mount -t tmpfs -o size=1m tmpfs "$home" || { echo "cannot mount a tmpfs here: skipped"; exit 77; }
dd if=/dev/zero of="$home/fill" bs=4k 2>/dev/null || true
cat >"$work/library.xml" <<XML
<?xml version="1.0" encoding="UTF-8"?>
<plist version="1.0"><dict><key>Tracks</key><dict>
<key>1</key><dict><key>Track ID</key><integer>1</integer><key>Name</key><string>Beep</string>
<key>Artist</key><string>Tone</string><key>Total Time</key><integer>1000</integer>
<key>Location</key><string>file://$data/tone-xing.mp3</string></dict>
</dict></dict></plist>
XML
printf '[General]\nplayEmpty=1\nfavoriteMusic=tone\nbeg=0\n' >"$work/config/Jukewarden/Jukewarden.conf"
# GStreamer's plugin registry of the user running the test, so that the jukebox does not scan
# every plugin again (seconds of work that would slow the tests running beside it).
registry="${XDG_CACHE_HOME:-$HOME/.cache}/gstreamer-1.0/registry.$(uname -m).bin"
status=0
GST_REGISTRY="${GST_REGISTRY:-$registry}" env -u XDG_RUNTIME_DIR -u DBUS_SESSION_BUS_ADDRESS -u ORC_CODE HOME="$home" \
  XDG_CONFIG_HOME="$work/config" XDG_STATE_HOME="$work/state" QT_QPA_PLATFORM=offscreen \
  JUKEWARDEN_AUDIO_SINK="audioconvert ! wavenc ! filesink append=true location=$work/played.wav" \
  timeout 4 "$program" --library "$work/library.xml" >"$work/log" 2>&1 || status=$?
if [ "$status" -ne 124 ]; then
  echo "the jukebox ended with status $status instead of playing on:"
  cat "$work/log"
  exit 1
fi
size=$(stat -c %s "$work/played.wav")
[ "$size" -gt 44 ] || { echo "nothing was played ($size bytes recorded)"; exit 1; }
echo "played on a full home: $size bytes recorded"
