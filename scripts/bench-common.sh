# Shared pieces of the benchmark scripts; sourced, not run.
#
# BUILD_DIR names the build folder (default: build/release, configured with
# the release preset when it does not exist yet). BENCH_STATE=1 runs the
# emulator with a state folder (as scripts/demo.sh does); BENCH_EMULATOR_ARGS
# adds options of its own (--latency MS, --max-body-size SIZE, ...). Every run works in a fresh
# temporary folder with its own settings, keychain file and emulator; nothing
# leaves this machine and the user's own settings are not touched.

shopt -s inherit_errexit

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BUILD_DIR:-$root/build/release}"
bench_bin="$build/bench"
host_bin="$build/tools/ambrel-host"

note() { printf '%s\n' "$*" >&2; }
die() {
  note "$*"
  exit 1
}

# Builds what the benchmarks run: optimised, with the bench targets.
bench_build() {
  local log="$work/build.log"
  {
    if [[ ! -f "$build/CMakeCache.txt" ]]; then
      cmake --preset release -S "$root" -B "$build"
    elif ! grep -q '^ORVANTA_BUILD_BENCH:BOOL=ON' "$build/CMakeCache.txt"; then
      cmake -S "$root" -B "$build" -DORVANTA_BUILD_BENCH=ON
    fi &&
      cmake --build "$build" --target ambrel-host OrvantaAmbrelPluginBundle orvanta_bench \
        orvanta-bench-emulator orvanta-upload-signer orvanta-bench-jpeg
  } >"$log" 2>&1 || die "The build failed: $(tail -n 30 "$log")"
}

random_text() { # N letters and digits
  local text=""
  while ((${#text} < $1)); do
    text+="$(head -c 96 /dev/urandom | base64 | tr -dc 'A-Za-z0-9')"
  done
  printf '%s' "${text:0:$1}"
}

# The temporary folder of this script run, removed at exit with the emulator.
work="$(mktemp -d "${TMPDIR:-/tmp}/orvanta-bench-XXXXXX")"
emulator_pid=""
bench_cleanup() {
  emulator_stop
  rm -rf "$work"
}
trap bench_cleanup EXIT

# A throw-away client credential; the secret reaches the programs through
# the environment only.
export ORVANTA_CONSUMER_KEY="$(random_text 32)"
export ORVANTA_CONSUMER_SECRET="$(random_text 64)"
export ORVANTA_KEYCHAIN=file
bench_user=bench
bench_password="$(random_text 20)"

# Starts a fresh emulator with the bench user, exports its routing, and
# points the settings and the keychain at a folder of this emulator's own.
emulator_start() {
  emulator_stop
  local dir="$work/run-$RANDOM$RANDOM"
  mkdir -p "$dir/config" "$dir/data"
  export XDG_CONFIG_HOME="$dir/config" XDG_DATA_HOME="$dir/data"
  run_dir="$dir"
  requests_file="$dir/requests.tsv"
  uploads_dir="$dir/uploads"
  local extra=()
  [[ "${BENCH_STATE:-0}" == 1 ]] && extra+=(--state "$dir/state")
  local more=()
  read -r -a more <<<"${BENCH_EMULATOR_ARGS:-}"
  extra+=("${more[@]}")
  "$bench_bin/orvanta-bench-emulator" --user "$bench_user:$bench_password" \
    --requests "$requests_file" --uploads "$uploads_dir" "${extra[@]}" \
    >"$dir/emulator.env" 2>"$dir/emulator.log" &
  emulator_pid=$!
  for _ in $(seq 1 100); do
    grep -q '^export ORVANTA_CONSUMER_KEY=' "$dir/emulator.env" 2>/dev/null && break
    kill -0 "$emulator_pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q '^export ORVANTA_CONSUMER_KEY=' "$dir/emulator.env" ||
    die "The emulator did not start: $(cat "$dir/emulator.log")"
  # shellcheck disable=SC1091
  . "$dir/emulator.env"
}

emulator_stop() {
  if [[ -n "$emulator_pid" ]] && kill -0 "$emulator_pid" 2>/dev/null; then
    kill -TERM "$emulator_pid" 2>/dev/null || true
    wait "$emulator_pid" 2>/dev/null || true
  fi
  emulator_pid=""
}

# Writes the requests recorded since the last call to $requests_file and
# forgets them in the emulator; the bytes of the uploads stored since then go
# to $uploads_dir/<n>/<file name>.
emulator_dump() {
  rm -f "$requests_file"
  kill -USR1 "$emulator_pid"
  for _ in $(seq 1 200); do
    [[ -f "$requests_file" ]] && return 0
    sleep 0.05
  done
  die "The emulator did not write its requests."
}

# Requests of the last dump to one host (api, upload or the collector).
requests_to() {
  awk -F'\t' -v host="$1" '$2 == host { n++ } END { print n + 0 }' "$requests_file"
}

# The emulator's state as JSON.
emulator_state() {
  curl -sS --fail --cacert "$ORVANTA_CA_FILE" \
    --connect-to "api.$ORVANTA_DOMAIN:443:127.0.0.1:$ORVANTA_EMULATOR_PORT" \
    "https://api.$ORVANTA_DOMAIN/__emulator/state"
}

uploads_count() { emulator_state | jq '.uploads | length'; }

bench_login() {
  printf '%s\n' "$bench_password" |
    "$host_bin" login --username "$bench_user" --password-stdin >"$run_dir/login.out" 2>&1 ||
    die "Sign-in failed: $(tail -n 5 "$run_dir/login.out")"
}

# Samples the newest process named $1 every 5 ms from when it appears until
# it ends; prints the most threads and the peak resident set in KiB (VmHWM)
# seen, "threads kib".
sample_process() {
  local pid="" threads=0 hwm=0 key value _
  for _ in $(seq 1 6000); do
    pid="$(pgrep -nx "$1")" && break
    sleep 0.005
  done
  while [[ -n "$pid" && -r "/proc/$pid/status" ]]; do
    while read -r key value _; do
      case "$key" in
        Threads:) ((value > threads)) && threads=$value ;;
        VmHWM:) ((value > hwm)) && hwm=$value ;;
      esac
    done <"/proc/$pid/status" 2>/dev/null || break
    sleep 0.005
  done
  echo "$threads $hwm"
}

# Seconds since the epoch with microseconds.
now() { printf '%s' "$EPOCHREALTIME"; }

# Each line of standard input prefixed with the time it arrived. Perl reads
# the pipe in blocks: a shell loop reads it a byte at a time and, falling
# behind, would stall the program writing the lines.
stamp_lines() {
  perl -MTime::HiRes=time -ne 'BEGIN { $| = 1 } printf "%.6f %s", time, $_'
}

median() { # numbers as arguments
  printf '%s\n' "$@" | sort -g | awk '{ v[NR] = $1 } END {
    if (NR % 2) print v[(NR + 1) / 2]; else print (v[NR / 2] + v[NR / 2 + 1]) / 2 }'
}

calc() { awk "BEGIN { printf \"%.${2:-3}f\", $1 }"; }
