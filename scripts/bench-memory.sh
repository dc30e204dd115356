#!/usr/bin/env bash
# Peak resident memory of `ambrel-host publish` for one large file, sampled
# from /proc every 20 ms. The host renders the file first (it decodes and
# re-encodes it in memory, as the plug-in's processing settings ask), so the
# figure that tells whether the upload streams from disk is the growth of the
# resident set while the plug-in publishes, from the moment the host hands
# the render over until the command ends.
#
#   scripts/bench-memory.sh              (default sizes: 64M 512M 2G)
#   SIZES="64M 256M" scripts/bench-memory.sh
#
# Settings: BUILD_DIR (default build/release), SIZES (suffixes K, M, G: KiB,
# MiB, GiB), BENCH_BUILD=0 to skip the build step.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench-common.sh"

read -r -a sizes <<<"${SIZES:-64M 512M 2G}"
[[ "${BENCH_BUILD:-1}" == 0 ]] || bench_build

bytes_of() {
  local n="${1%[KMG]}"
  case "$1" in
    *K) echo $((n * 1024)) ;;
    *M) echo $((n * 1024 * 1024)) ;;
    *G) echo $((n * 1024 * 1024 * 1024)) ;;
    *) echo "$1" ;;
  esac
}

status_kib() { # pid field: the field of /proc/PID/status in KiB, or nothing
  awk -v f="$2:" '$1 == f { print $2; exit }' "/proc/$1/status" 2>/dev/null || true
}

mib() { calc "$1 / 1024" 1; }

printf '| file | host peak MiB (render included) | RSS at publish start MiB | peak while publishing MiB | growth while publishing MiB | uploaded |\n'
printf '|---|---|---|---|---|---|\n'
for size in "${sizes[@]}"; do
  bytes="$(bytes_of "$size")"
  emulator_start
  bench_login
  file="$run_dir/IMG_$size.jpg"
  note "== $size: making a JPEG of about $bytes bytes"
  "$bench_bin/orvanta-bench-jpeg" --size "$bytes" --seed 7 "$file" >&2
  actual="$(stat -c %s "$file")"
  emulator_dump

  "$host_bin" publish "$file" >"$run_dir/publish.out" 2>"$run_dir/publish.err" &
  pid=$!
  hwm=0 start_rss="" peak=0
  while kill -0 "$pid" 2>/dev/null; do
    rss="$(status_kib "$pid" VmRSS)"
    value="$(status_kib "$pid" VmHWM)"
    [[ -n "$value" ]] && hwm="$value"
    if [[ -n "$rss" ]]; then
      if [[ -z "$start_rss" ]] && grep -q ' 0/1 Publishing' "$run_dir/publish.err"; then
        start_rss="$rss"
      fi
      if [[ -n "$start_rss" ]] && ((rss > peak)); then peak="$rss"; fi
    fi
    sleep 0.02
  done
  status=0
  wait "$pid" || status=$?
  ((status == 0)) || die "ambrel-host publish failed ($status): $(tail -n 5 "$run_dir/publish.err")"
  [[ -n "$start_rss" ]] || die "The publish phase was not seen."

  state="$(emulator_state)"
  uploaded="$(jq '[.uploads[].size] | add // 0' <<<"$state")"
  if ((uploaded > 0)); then
    outcome="$uploaded bytes"
  else
    emulator_dump
    outcome="no: $(awk -F'\t' '$1 == "PUT" { print "PUT answered " $4; exit }' "$requests_file")"
    grep -h 'Upload .* error' "$run_dir/publish.out" | head -n 1 >&2 || true
  fi
  emulator_stop
  printf '| %s (%s bytes) | %s | %s | %s | %s | %s |\n' "$size" "$actual" "$(mib "$hwm")" \
    "$(mib "$start_rss")" "$(mib "$peak")" "$(mib "$((peak - start_rss))")" "$outcome"
done
