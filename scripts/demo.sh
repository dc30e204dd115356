#!/usr/bin/env bash
# Publishes the sample photos through the plug-in against the local service
# emulator: installs what is missing, builds, starts the emulator with a demo
# account, signs in and publishes with the command-line host, shows what
# arrived in the album, and stops the emulator. Nothing leaves this machine,
# and the user's own settings and keychain are not touched.
#
#   scripts/demo.sh [PHOTO...]      (default: testing/fixtures/photos/*.jpg)
#
# ORVANTA_BUILD_DIR picks another build folder (default: build/default).
# ORVANTA_BIN_DIR runs the installed ambrel-host and orvanta-emulator of that
# folder instead (the bin/ of an installed tree), building nothing.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${ORVANTA_BUILD_DIR:-$root/build/default}"

step() { printf '\n==> %s\n' "$*"; }

if [[ -n "${ORVANTA_BIN_DIR:-}" ]]; then
  host_bin="$ORVANTA_BIN_DIR/ambrel-host"
  emulator_bin="$ORVANTA_BIN_DIR/orvanta-emulator"
  for program in "$host_bin" "$emulator_bin" curl jq; do
    command -v "$program" >/dev/null || { echo "$program is missing." >&2; exit 1; }
  done
else
  host_bin="$build/tools/ambrel-host"
  emulator_bin="$build/testing/orvanta-emulator"

  step "Installing what is missing"
  "$root/scripts/install-deps.sh"

  step "Building the plug-in, the host and the emulator"
  cmake --preset default -S "$root" -B "$build" >/dev/null
  cmake --build "$build" --target ambrel-host orvanta-emulator OrvantaAmbrelPluginBundle
fi

if (($# > 0)); then
  photos=("$@")
else
  photos=("$root"/testing/fixtures/photos/*.jpg)
fi

work="$(mktemp -d "${TMPDIR:-/tmp}/orvanta-demo-XXXXXX")"
emulator_pid=""
cleanup() {
  if [[ -n "$emulator_pid" ]] && kill -0 "$emulator_pid" 2>/dev/null; then
    kill -TERM "$emulator_pid" 2>/dev/null || true
    wait "$emulator_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

random_text() {  # N letters and digits
  local text=""
  while ((${#text} < $1)); do
    text+="$(head -c 96 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')"
  done
  printf '%s' "${text:0:$1}"
}

# A throw-away client credential and demo password. The secret travels in the
# environment; the emulator takes its accounts only as arguments, and the
# host reads the password from standard input.
ORVANTA_CONSUMER_KEY="$(random_text 32)"
ORVANTA_CONSUMER_SECRET="$(random_text 64)"
export ORVANTA_CONSUMER_KEY ORVANTA_CONSUMER_SECRET
password="$(random_text 20)"

# Settings, keychain file and analytics queue of this run only.
export XDG_CONFIG_HOME="$work/config" XDG_DATA_HOME="$work/data" ORVANTA_KEYCHAIN=file
mkdir -p "$XDG_CONFIG_HOME" "$XDG_DATA_HOME"

step "Starting the local service emulator"
"$emulator_bin" --user "demo:$password" --state "$work/emulator" \
  >"$work/emulator.env" 2>"$work/emulator.log" &
emulator_pid=$!
for _ in $(seq 1 300); do
  grep -q '^export ORVANTA_CONSUMER_KEY=' "$work/emulator.env" 2>/dev/null && break
  if ! kill -0 "$emulator_pid" 2>/dev/null; then
    cat "$work/emulator.log" >&2
    echo "The emulator did not start." >&2
    exit 1
  fi
  sleep 0.1
done
if ! grep -q '^export ORVANTA_CONSUMER_KEY=' "$work/emulator.env"; then
  echo "The emulator did not start in time." >&2
  exit 1
fi
# shellcheck disable=SC1091
. "$work/emulator.env"
cat "$work/emulator.log"

# Every line of the frameworks' log (--verbose puts them on standard error)
# goes to a file; the host's own output and its progress bar stay on the
# terminal.
host_log="$work/host.log"
log_line='^([^ ]+ )?(\[[^]]*\] )?<(debug|info|default|error|fault)> '
host() {
  local status=0
  {
    "$host_bin" --verbose "$@" 2>&1 1>&3 3>&- |
      tee -a "$host_log" | LC_ALL=C grep --line-buffered -Ev "$log_line" >&2
    status=${PIPESTATUS[0]}
  } 3>&1 || true
  return "$status"
}
show_log_on_failure() {
  echo "The last lines of the frameworks' log:" >&2
  tail -n 20 "$host_log" >&2 || true
}

step "Signing in as demo"
if ! printf '%s\n' "$password" | host login --username demo --password-stdin; then
  show_log_on_failure
  exit 1
fi

step "Publishing ${#photos[@]} photos"
if ! host publish "${photos[@]}"; then
  show_log_on_failure
  exit 1
fi

step "What arrived on the service"
state="$(curl -sS --fail --cacert "$ORVANTA_CA_FILE" \
  --connect-to "api.$ORVANTA_DOMAIN:443:127.0.0.1:$ORVANTA_EMULATOR_PORT" \
  "https://api.$ORVANTA_DOMAIN/__emulator/state")"
jq -r '
  .uploads as $uploads
  | .albums[] | select(.user == "demo")
  | . as $album
  | "Album \"\(.name)\" (\(.urlName), \(.imageCount) images, \(.uri))",
    ($uploads[] | select(.album == $album.uri)
      | "  \(.name)  \(.size) bytes  md5 \(.md5)")
' <<<"$state"
arrived="$(jq '.uploads | length' <<<"$state")"
if ((arrived != ${#photos[@]})); then
  echo "$arrived of ${#photos[@]} photos arrived." >&2
  exit 1
fi

step "Stopping the emulator"
kill -TERM "$emulator_pid"
wait "$emulator_pid" || true
emulator_pid=""
echo "Done."
