#!/usr/bin/env bash
# Peak resident memory of `ambrel-host publish` for one large file, sampled
# from /proc every 20 ms. The host renders the file first, row by row from
# file to file (JPEG decoded and re-encoded one scan line at a time), so the
# whole command's peak stays flat whatever the size; the figure that tells
# whether the upload streams from disk is the growth of the resident set while
# the plug-in publishes, from the moment the host hands the render over until
# the command ends.
#
#   scripts/bench-memory.sh              (default sizes: 64M 512M)
#   SIZES="64M 512M 2G" scripts/bench-memory.sh
#
# Each size needs disk room for the file, its render and the emulator's copy
# of the upload; a size that does not fit in the temporary folder is skipped
# with a note. The emulator refuses request bodies above 512 MiB unless told
# otherwise; the script raises its limit to the largest size asked for (the
# emulator streams large bodies to disk), and the last column shows what
# arrived.
#
# Settings: BUILD_DIR (default build/release), SIZES (suffixes K, M, G: KiB,
# MiB, GiB), BENCH_BUILD=0 to skip the build step.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench-common.sh"

read -r -a sizes <<<"${SIZES:-64M 512M}"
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

# The limit, raised above the largest file asked for (JPEG sizes are close).
largest=0
for size in "${sizes[@]}"; do
  b="$(bytes_of "$size")"
  ((b > largest)) && largest="$b"
done
if ((largest > 512 * 1024 * 1024)); then
  BENCH_EMULATOR_ARGS="${BENCH_EMULATOR_ARGS:-} --max-body-size $((largest + 64 * 1024 * 1024))"
fi

status_kib() { # pid field: the field of /proc/PID/status in KiB, or nothing
  awk -v f="$2:" '$1 == f { print $2; exit }' "/proc/$1/status" 2>/dev/null || true
}

mib() { calc "$1 / 1024" 1; }

printf '| file | host peak MiB (render included) | RSS at publish start MiB | peak while publishing MiB | growth while publishing MiB | uploaded |\n'
printf '|---|---|---|---|---|---|\n'
for size in "${sizes[@]}"; do
  bytes="$(bytes_of "$size")"
  need_kib=$((bytes / 1024 * 3))
  available_kib="$(df -Pk "$work" | awk 'NR == 2 { print $4 }')"
  if ((need_kib > available_kib)); then
    printf '| %s | not run: needs about %s MiB of disk, %s MiB are free | | | | |\n' \
      "$size" "$(mib "$need_kib")" "$(mib "$available_kib")"
    continue
  fi
  emulator_start
  bench_login
  file="$run_dir/IMG_$size.jpg"
  note "== $size: making a JPEG of about $bytes bytes"
  "$bench_bin/orvanta-bench-jpeg" --size "$bytes" --seed 7 "$file" >&2
  actual="$(stat -c %s "$file")"
  emulator_dump

  # The generated files hold about 1.5 pixels per byte, more than the host
  # renders by default from 512 MiB on; JPEG's own limit is 65535 × 65535.
  "$host_bin" publish --max-pixels 4294836225 "$file" >"$run_dir/publish.out" \
    2>"$run_dir/publish.err" &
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
  [[ -n "$start_rss" ]] || die "The publish phase was not seen: $(tail -n 5 "$run_dir/publish.err")"

  state="$(emulator_state)"
  uploaded="$(jq '[.uploads[].size] | add // 0' <<<"$state")"
  if ((uploaded > 0)); then
    outcome="$uploaded bytes"
  else
    outcome="no (exit $status): $({ grep -m 1 -o 'Upload .* error: .*' "$run_dir/publish.out" || true; } |
      cut -c 1-100)"
  fi
  emulator_stop
  printf '| %s (%s bytes) | %s | %s | %s | %s | %s |\n' "$size" "$actual" "$(mib "$hwm")" \
    "$(mib "$start_rss")" "$(mib "$peak")" "$(mib "$((peak - start_rss))")" "$outcome"
done
