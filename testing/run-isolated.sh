#!/bin/sh
# run-isolated.sh PROGRAM [ARGUMENTS...]
# Runs one test process with a home of its own: HOME, the XDG folders and the
# runtime folder point into a new temporary folder, removed afterwards, and no
# session bus, display or keyring of the user's is reachable, so the keychain
# falls back to its file under that folder. Tests talk only to servers on
# 127.0.0.1, so no proxy from the environment applies. CTest starts every test
# through it.
set -eu
dir="$(mktemp -d "${TMPDIR:-/tmp}/orvanta-test-XXXXXX")"
trap 'rm -rf "$dir"' EXIT
trap 'exit 143' TERM
trap 'exit 130' INT
for sub in home config data cache state runtime; do
  mkdir -m 700 "$dir/$sub"
done
export HOME="$dir/home" XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data" \
  XDG_CACHE_HOME="$dir/cache" XDG_STATE_HOME="$dir/state" XDG_RUNTIME_DIR="$dir/runtime"
unset DBUS_SESSION_BUS_ADDRESS DISPLAY WAYLAND_DISPLAY GNOME_KEYRING_CONTROL ORVANTA_KEYCHAIN \
  http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
status=0
"$@" || status=$?
exit "$status"
