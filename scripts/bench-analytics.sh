#!/usr/bin/env bash
# The analytics tracker's share of the host's CPU while it publishes: samples
# `ambrel-host publish` with perf (Debian's linux-perf) through the small set
# of scripts/bench-publish.sh, and counts the host's samples whose call stack
# holds the tracker or the plug-in's analytics (storing, batching, sending and
# tracking events), against all of the host's samples, renders included.
#
#   scripts/bench-analytics.sh
#
# Settings: those of scripts/bench-publish.sh (BUILD_DIR, SMALL_COUNT,
# SMALL_SIZE, BENCH_BUILD=0 to skip the build); FREQUENCY (default 2000):
# perf's samples per second.
set -euo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/bench-common.sh"

command -v perf >/dev/null || die "perf is needed (Debian's linux-perf package)."
[[ "${BENCH_BUILD:-1}" == 0 ]] || bench_build

data="${PERF_DATA:-$work/perf.data}"
note "== sampling the host while it publishes"
BENCH_BUILD=0 RUNS=1 perf record -q -F "${FREQUENCY:-2000}" --call-graph dwarf,4096 -o "$data" \
  -- "$root/scripts/bench-publish.sh" small >"$work/publish.out" 2>"$work/publish.err" ||
  die "The publish run failed: $(tail -n 5 "$work/publish.err")"
tail -n 1 "$work/publish.out" >&2

# A sample counts when one of its frames is a member of either class (their
# names followed by "::"; a type that merely mentions them does not count).
perf script -i "$data" --comm ambrel-host 2>/dev/null | awk '
  /^ambrel-host / { samples++; if (hit) hits++; hit = 0; next }
  /(OrvantaPlatform::AnalyticsTracker|OrvantaAmbrelPlugin::OVAnalytics)::/ { hit = 1 }
  END {
    if (hit) hits++
    if (samples == 0) { print "no samples of ambrel-host were taken"; exit 1 }
    printf "analytics: %d of the host'"'"'s %d samples, %.2f %%\n", hits, samples, 100 * hits / samples
  }'
