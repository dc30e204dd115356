#!/usr/bin/env bash
# Publish throughput: the same JPEG files published through `ambrel-host
# publish` and uploaded by curl (4 transfers in parallel, signed uploads built
# the way the plug-in builds them) into the same album of the local emulator,
# in one run. Reports the wall times, their ratio, the per-file overhead and
# the service round trips per file, as medians over RUNS runs.
#
#   scripts/bench-publish.sh [large|small|all]     (default: all)
#
# Settings: BUILD_DIR (default build/release), RUNS (default 5),
# LARGE_COUNT x LARGE_SIZE (default 200 x 4 MiB), SMALL_COUNT x SMALL_SIZE
# (default 1000 x 64 KiB), BENCH_BUILD=0 to skip the build step.
#
# The ambrel-host time is split in two: "total" is the whole command, the
# host's rendering of every file included (it re-encodes each one as the
# plug-in's processing settings ask); "publish" starts when the host hands
# the renders to the plug-in and is the figure compared with curl.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench-common.sh"

runs="${RUNS:-5}"
sets=("${1:-all}")
[[ "${sets[0]}" == all ]] && sets=(large small)

[[ "${BENCH_BUILD:-1}" == 0 ]] || bench_build

# name count size
set_sizes() {
  case "$1" in
    large) echo "large ${LARGE_COUNT:-200} ${LARGE_SIZE:-4194304}" ;;
    small) echo "small ${SMALL_COUNT:-1000} ${SMALL_SIZE:-65536}" ;;
    *) die "unknown set $1 (large, small or all)" ;;
  esac
}

make_files() { # dir count size
  mkdir -p "$1"
  local i name
  for ((i = 1; i <= $2; i++)); do
    printf -v name 'IMG_%05d.jpg' "$i"
    "$bench_bin/orvanta-bench-jpeg" --size "$3" --seed "$i" "$1/$name" >/dev/null
  done
}

# One run over files; prints "total publish curl api upload collector bytes_host bytes_curl".
run_once() {
  local count=$#
  trap emulator_stop EXIT # runs in a command substitution: a subshell of its own
  emulator_start
  bench_login
  cat "$@" >/dev/null # the page cache holds every file for both sides
  emulator_dump

  local t0 t1 status=0
  t0="$(now)"
  "$host_bin" publish "$@" 2>&1 >"$run_dir/publish.out" | stamp_lines >"$run_dir/publish.err" ||
    status=$?
  t1="$(now)"
  ((status == 0)) || die "ambrel-host publish failed ($status): $(tail -n 5 "$run_dir/publish.err")"
  grep -q 'Publishing to Orvanta complete!' "$run_dir/publish.out" ||
    die "ambrel-host publish gave no publish result."
  local started
  started="$(awk -v n="$count" '$0 ~ (" 0/" n " Publishing") { print $1; exit }' \
    "$run_dir/publish.err")"
  [[ -n "$started" ]] || die "The publish phase did not start (no progress line)."
  local state uploaded
  state="$(emulator_state)"
  uploaded="$(jq '.uploads | length' <<<"$state")"
  ((uploaded == count)) || die "The plug-in uploaded $uploaded of $count files."
  emulator_dump
  local api upload collector
  api="$(requests_to "api.$ORVANTA_DOMAIN")"
  upload="$(requests_to "upload.$ORVANTA_DOMAIN")"
  collector="$(requests_to "$ORVANTA_ANALYTICS_HOST")"
  local node bytes_host
  node="$(jq -r '[.albums[] | select(.user == "bench" and .name == "Published from Ambrel")][0].nodeUri' <<<"$state")"
  bytes_host="$(jq '[.uploads[].size] | add' <<<"$state")"

  # curl sends the very bytes the plug-in sent (the host's renders, kept by
  # the emulator), signed in advance: signatures stay valid for the
  # emulator's five-minute window.
  local sent=("$uploads_dir"/*/*)
  ((${#sent[@]} == count)) || die "The emulator kept ${#sent[@]} of $count uploads."
  cat "${sent[@]}" >/dev/null
  printf '%s\n' "$bench_password" |
    "$bench_bin/orvanta-upload-signer" --user "$bench_user" --node-uri "$node" "${sent[@]}" \
      >"$run_dir/uploads.curl" 2>"$run_dir/signer.err" ||
    die "orvanta-upload-signer failed: $(cat "$run_dir/signer.err")"
  emulator_dump
  local c0 c1
  c0="$(now)"
  curl --parallel --parallel-max 4 -K "$run_dir/uploads.curl" 2>"$run_dir/curl.err" ||
    die "curl failed: $(tail -n 5 "$run_dir/curl.err")"
  c1="$(now)"
  state="$(emulator_state)"
  uploaded="$(jq '.uploads | length' <<<"$state")"
  ((uploaded == 2 * count)) || die "curl uploaded $((uploaded - count)) of $count files."
  local bytes_curl
  bytes_curl="$(jq "[.uploads[$count:][].size] | add" <<<"$state")"
  ((bytes_curl == bytes_host)) || die "curl sent $bytes_curl bytes, the plug-in $bytes_host."
  emulator_stop

  echo "$(calc "$t1 - $t0") $(calc "$t1 - $started") $(calc "$c1 - $c0") $api $upload $collector $bytes_host $bytes_curl"
}

printf '| set | files | host total s | publish s | curl s | publish / curl | overhead ms/file | API + upload requests/file | collector requests/file |\n'
printf '|---|---|---|---|---|---|---|---|---|\n'
for set in "${sets[@]}"; do
  read -r name count size <<<"$(set_sizes "$set")"
  dir="$work/files-$name"
  note "== $name: making $count JPEG files of about $size bytes"
  make_files "$dir" "$count" "$size"
  files=("$dir"/*.jpg)
  totals=() publishes=() curls=() ratios=() overheads=() requests=() collectors=()
  for ((r = 1; r <= runs; r++)); do
    result="$(run_once "${files[@]}")"
    read -r total publish curl_s api upload collector bytes_host bytes_curl <<<"$result"
    note "   run $r: host $total s (publish $publish s), curl $curl_s s;" \
      "$api API + $upload upload + $collector collector requests;" \
      "$bytes_host bytes from the plug-in, $bytes_curl from curl"
    totals+=("$total") publishes+=("$publish") curls+=("$curl_s")
    ratios+=("$(calc "$publish / $curl_s" 3)")
    overheads+=("$(calc "($publish - $curl_s) * 1000 / $count" 2)")
    requests+=("$(calc "($api + $upload) / $count" 2)")
    collectors+=("$(calc "$collector / $count" 3)")
  done
  total="$(median "${totals[@]}")" publish="$(median "${publishes[@]}")" curl_s="$(median "${curls[@]}")"
  # Each column is the median over the runs; the ratio and the overhead are
  # the medians of the per-run figures, as both sides of a run share its load.
  printf '| %s | %d x %d B | %s | %s | %s | %s | %s | %s | %s |\n' "$name" "$count" "$size" \
    "$total" "$publish" "$curl_s" "$(median "${ratios[@]}")" "$(median "${overheads[@]}")" \
    "$(median "${requests[@]}")" "$(median "${collectors[@]}")"
done
