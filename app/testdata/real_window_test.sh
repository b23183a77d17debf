#!/bin/sh
# Runs the tamberlow executable under the virtual display on a fresh data folder, saves a
# screenshot of its window, then asks it to end (SIGTERM) and checks that it shut down
# cleanly: exit status 0, nothing on standard error, the data folder's lock released; and that
# the window's WM_CLASS is the desktop entry's StartupWMClass.
#
#   real_window_test.sh <tamberlow> <window_screenshot> <output folder> <desktop entry>
set -u
exe=$1
shot=$2
out=$3
entry=$4
rm -rf "$out"
mkdir -p "$out/home"
export HOME="$out/home" XDG_DATA_HOME="$out/home/.local/share" XDG_CACHE_HOME="$out/home/.cache"
export XDG_CONFIG_HOME="$out/home/.config" TAMBERLOW_DATA_DIR="$out/data" NO_AT_BRIDGE=1

"$exe" >"$out/stdout.log" 2>"$out/stderr.log" &
pid=$!
"$shot" "$out/window.png" 60 >"$out/shot.log"
shot_status=$?
kill -TERM "$pid"
wait "$pid"
status=$?

fail=0
if [ "$shot_status" -ne 0 ]; then echo "FAIL screenshot of the window"; fail=1; else echo "PASS screenshot saved: $out/window.png"; fi
if [ "$status" -ne 0 ]; then echo "FAIL tamberlow exited with status $status"; cat "$out/stderr.log"; fail=1; else echo "PASS clean exit after SIGTERM"; fi
if [ -s "$out/stderr.log" ]; then
  echo "FAIL a normal start wrote to standard error:"; cat "$out/stderr.log"; fail=1
else
  echo "PASS nothing on standard error"
fi
wm_class=$(sed -n 's/^WM_CLASS [^ ]* //p' "$out/shot.log")
startup_class=$(sed -n 's/^StartupWMClass=//p' "$entry")
if [ -z "$wm_class" ] || [ "$wm_class" != "$startup_class" ]; then
  echo "FAIL the window's WM_CLASS '$wm_class' is not the desktop entry's '$startup_class'"; fail=1
else
  echo "PASS WM_CLASS $wm_class matches the desktop entry"
fi
if [ ! -f "$out/data/tamberlow.lock" ]; then
  echo "FAIL no data folder was made"; fail=1
elif ! flock -n "$out/data/tamberlow.lock" true; then
  echo "FAIL the data folder is still locked"; fail=1
else
  echo "PASS data folder made and released"
fi
exit $fail
