#!/usr/bin/env bash
# Publish throughput: the same JPEG files published through `ambrel-host
# publish` and uploaded by curl (4 transfers in parallel, signed uploads built
# the way the plug-in builds them), each into the album of a fresh local
# emulator of its own, in one run. Reports the wall times, their ratios, the
# time each file holds the node-creation lock against two curl round trips
# and the service round trips per file, as medians over RUNS runs, and the
# most threads and the peak resident set of the host, sampled every 5 ms.
#
#   scripts/bench-publish.sh [large|small|latency|all]     (default: all)
#
# Settings: BUILD_DIR (default build/release), RUNS (default 5),
# LARGE_COUNT x LARGE_SIZE (default 200 x 4 MiB), SMALL_COUNT x SMALL_SIZE
# (default 1000 x 64 KiB), LATENCIES (default "20 50": milliseconds the
# emulator waits before every answer, for the latency set) and
# LATENCY_COUNT (default 200 small files), BENCH_BUILD=0 to skip the build.
#
# The ambrel-host time is split in two: "total" is the whole command, the
# host's rendering of every file and its removal of the renders included;
# "publish" runs from the host handing the renders to the plug-in (its
# progress line 0/N) to the plug-in reporting the last file (N/N), and is
# the figure compared with curl's uploads.
#
# "lock" is the time per file of the node-creation lock: the mean interval
# between the album creations the emulator answered, while the lock always
# has a file waiting (two node calls per file and the hand-over to the next
# file). "curl pair" is the same two calls (the album's creation, answered
# 409, and the album's fetch), signed as the plug-in signs them and sent by
# one curl one after the other on one connection, to curl's emulator, in the
# same run.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench-common.sh"

runs="${RUNS:-5}"
sets=("${1:-all}")
[[ "${sets[0]}" == all ]] && sets=(large small latency)

[[ "${BENCH_BUILD:-1}" == 0 ]] || bench_build

make_files() { # dir count size
  mkdir -p "$1"
  local i name
  for ((i = 1; i <= $2; i++)); do
    printf -v name 'IMG_%05d.jpg' "$i"
    [[ -f "$1/$name" ]] ||
      "$bench_bin/orvanta-bench-jpeg" --size "$3" --seed "$i" "$1/$name" >/dev/null
  done
}

# The time of the first line of $1 that holds $2 (the stamp stamp_lines gave).
stamp_of() { awk -v text="$2" 'index($0, text) { print $1; exit }' "$1"; }

# Mean interval, in milliseconds, between the album creations (POSTs to the
# API host) of the last dump.
lock_interval_ms() {
  awk -F'\t' '$1 == "POST" && $2 ~ /^api\./ { print $5 }' "$requests_file" | sort -n |
    awk 'NR == 1 { first = $1 } { last = $1; n++ } END {
      if (n > 1) printf "%.3f", (last - first) / (n - 1) / 1000; else print "nan" }'
}

# One run over files; prints "total publish curl lock pair api upload
# collector bytes_host bytes_curl".
run_once() {
  local count=$#
  trap emulator_stop EXIT # runs in a command substitution: a subshell of its own
  emulator_start
  bench_login
  cat "$@" >/dev/null # the page cache holds every file for both sides
  emulator_dump

  local t0 t1 status=0 sampler
  sample_process ambrel-host >"$run_dir/sample" &
  sampler=$!
  t0="$(now)"
  "$host_bin" publish "$@" 2>&1 >"$run_dir/publish.out" | stamp_lines >"$run_dir/publish.err" ||
    status=$?
  t1="$(now)"
  wait "$sampler"
  local sample
  sample="$(cat "$run_dir/sample")"
  ((status == 0)) || die "ambrel-host publish failed ($status): $(tail -n 5 "$run_dir/publish.err")"
  grep -q 'Publishing to Orvanta complete!' "$run_dir/publish.out" ||
    die "ambrel-host publish gave no publish result."
  local started ended
  started="$(stamp_of "$run_dir/publish.err" " 0/$count Publishing")"
  ended="$(stamp_of "$run_dir/publish.err" " $count/$count Publishing")"
  [[ -n "$started" && -n "$ended" ]] || die "The publish phase was not seen (no progress lines)."
  local state uploaded
  state="$(emulator_state)"
  uploaded="$(jq '.uploads | length' <<<"$state")"
  ((uploaded == count)) || die "The plug-in uploaded $uploaded of $count files."
  emulator_dump
  local api upload collector lock
  api="$(requests_to "api.$ORVANTA_DOMAIN")"
  upload="$(requests_to "upload.$ORVANTA_DOMAIN")"
  collector="$(requests_to "$ORVANTA_ANALYTICS_HOST")"
  lock="$(lock_interval_ms)"
  local bytes_host
  bytes_host="$(jq '[.uploads[].size] | add' <<<"$state")"

  # curl sends the very bytes the plug-in sent (the host's renders, kept by
  # the emulator) to a fresh emulator of its own, as the host had one: an
  # emulator that already holds the host's uploads answers more slowly. Its
  # album is made first with the plug-in's creation call; the uploads and the
  # node calls are signed in advance: signatures stay valid for the
  # emulator's five-minute window.
  local sent=("$uploads_dir"/*/*)
  ((${#sent[@]} == count)) || die "The emulator kept ${#sent[@]} of $count uploads."
  emulator_start
  cat "${sent[@]}" >/dev/null
  local node root
  root="$(emulator_state | jq -r '.users[] | select(.name == "bench") | .rootNodeUri')"
  printf '%s\n' "$bench_password" |
    "$bench_bin/orvanta-upload-signer" --user "$bench_user" --node-uri "$root" \
      --parent-uri "$root" --node-calls 1 >"$run_dir/album.curl" 2>"$run_dir/signer.err" ||
    die "orvanta-upload-signer failed: $(cat "$run_dir/signer.err")"
  sed -i '/^next$/,$d' "$run_dir/album.curl" # the creation alone
  curl -K "$run_dir/album.curl" 2>"$run_dir/curl.err" ||
    die "curl failed: $(tail -n 5 "$run_dir/curl.err")"
  node="$(emulator_state |
    jq -r '[.albums[] | select(.user == "bench" and .name == "Published from Ambrel")][0].nodeUri')"
  [[ "$node" == /api/* ]] || die "The album for curl was not made."
  printf '%s\n' "$bench_password" |
    "$bench_bin/orvanta-upload-signer" --user "$bench_user" --node-uri "$node" "${sent[@]}" \
      >"$run_dir/uploads.curl" 2>"$run_dir/signer.err" ||
    die "orvanta-upload-signer failed: $(cat "$run_dir/signer.err")"
  local pairs=$((count < 200 ? count : 200))
  printf '%s\n' "$bench_password" |
    "$bench_bin/orvanta-upload-signer" --user "$bench_user" --node-uri "$node" \
      --parent-uri "$root" --node-calls "$pairs" >"$run_dir/calls.curl" 2>"$run_dir/signer.err" ||
    die "orvanta-upload-signer failed: $(cat "$run_dir/signer.err")"
  local c0 c1 p0 p1
  c0="$(now)"
  curl --parallel --parallel-max 4 -K "$run_dir/uploads.curl" 2>"$run_dir/curl.err" ||
    die "curl failed: $(tail -n 5 "$run_dir/curl.err")"
  c1="$(now)"
  p0="$(now)"
  curl -K "$run_dir/calls.curl" 2>"$run_dir/curl.err" ||
    die "curl failed: $(tail -n 5 "$run_dir/curl.err")"
  p1="$(now)"
  state="$(emulator_state)"
  uploaded="$(jq '.uploads | length' <<<"$state")"
  ((uploaded == count)) || die "curl uploaded $uploaded of $count files."
  local bytes_curl
  bytes_curl="$(jq '[.uploads[].size] | add' <<<"$state")"
  ((bytes_curl == bytes_host)) || die "curl sent $bytes_curl bytes, the plug-in $bytes_host."
  emulator_stop

  echo "$(calc "$t1 - $t0") $(calc "$ended - $started") $(calc "$c1 - $c0") $lock" \
    "$(calc "($p1 - $p0) * 1000 / $pairs")" "$api $upload $collector $bytes_host $bytes_curl" \
    "$sample"
}

# Runs a set RUNS times and prints its row; name, files, then the rest.
bench_set() {
  local name="$1" label="$2"
  shift 2
  local totals=() publishes=() curls=() ratios=() whole=() locks=() pairs=() lockratios=()
  local requests=() collectors=() most_threads=0 peak_kib=0 r result
  local total publish curl_s lock pair api upload collector bytes_host bytes_curl threads kib
  for ((r = 1; r <= runs; r++)); do
    result="$(run_once "$@")"
    read -r total publish curl_s lock pair api upload collector bytes_host bytes_curl threads kib \
      <<<"$result"
    note "   run $r: host $total s (publish $publish s), curl $curl_s s; lock $lock ms per file," \
      "curl pair $pair ms; $api API + $upload upload + $collector collector requests;" \
      "$bytes_host bytes from the plug-in, $bytes_curl from curl;" \
      "host at most $threads threads, peak $((kib / 1024)) MiB"
    ((threads > most_threads)) && most_threads=$threads
    ((kib > peak_kib)) && peak_kib=$kib
    totals+=("$total") publishes+=("$publish") curls+=("$curl_s") locks+=("$lock") pairs+=("$pair")
    ratios+=("$(calc "$publish / $curl_s" 2)") whole+=("$(calc "$total / $curl_s" 2)")
    lockratios+=("$(calc "$lock / $pair" 2)")
    requests+=("$(calc "($api + $upload) / $#" 2)")
    collectors+=("$(calc "$collector / $#" 3)")
  done
  # Each column is the median over the runs; the ratios are the medians of
  # the per-run ratios, as both sides of a run share its load. Threads and
  # memory are the most seen over the runs.
  printf '| %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s | %s |\n' "$name" "$label" \
    "$(median "${totals[@]}")" "$(median "${publishes[@]}")" "$(median "${curls[@]}")" \
    "$(median "${whole[@]}")" "$(median "${ratios[@]}")" "$(median "${locks[@]}")" \
    "$(median "${pairs[@]}")" "$(median "${lockratios[@]}")" "$(median "${requests[@]}")" \
    "$(median "${collectors[@]}")" "$most_threads" "$((peak_kib / 1024))"
}

printf '| set | files | host total s | publish s | curl s | total / curl | publish / curl | lock ms/file | curl pair ms | lock / pair | API + upload requests/file | collector requests/file | host threads, most | host peak MiB |\n'
printf '|---|---|---|---|---|---|---|---|---|---|---|---|---|---|\n'
for set in "${sets[@]}"; do
  case "$set" in
    large | small)
      if [[ "$set" == large ]]; then
        count="${LARGE_COUNT:-200}" size="${LARGE_SIZE:-4194304}"
      else
        count="${SMALL_COUNT:-1000}" size="${SMALL_SIZE:-65536}"
      fi
      dir="$work/files-$size"
      note "== $set: making $count JPEG files of about $size bytes"
      make_files "$dir" "$count" "$size"
      files=("$dir"/*.jpg)
      bench_set "$set" "$count x $size B" "${files[@]:0:$count}"
      ;;
    latency)
      count="${LATENCY_COUNT:-200}" size="${SMALL_SIZE:-65536}"
      dir="$work/files-$size"
      note "== latency: making $count JPEG files of about $size bytes"
      make_files "$dir" "$count" "$size"
      files=("$dir"/*.jpg)
      saved="${BENCH_EMULATOR_ARGS:-}"
      for ms in ${LATENCIES:-20 50}; do
        note "== latency: $ms ms before every answer"
        BENCH_EMULATOR_ARGS="$saved --latency $ms"
        bench_set "latency $ms ms" "$count x $size B" "${files[@]:0:$count}"
      done
      BENCH_EMULATOR_ARGS="$saved"
      ;;
    *) die "unknown set $set (large, small, latency or all)" ;;
  esac
done
