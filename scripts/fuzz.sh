#!/usr/bin/env bash
# Builds the fuzz targets with clang, libFuzzer, ASan and UBSan, and runs each
# for a bounded time from its seed corpus and kept regressions.
#   scripts/fuzz.sh                 every target
#   scripts/fuzz.sh url login_token the named targets only
# Settings: FUZZ_SECONDS (per target, default 60), FUZZ_PARALLEL (targets run
# at once, default half the processors), FUZZ_BUILD_DIR (default build/fuzz).
# Exits non-zero when a target finds a crash; the crashing inputs are listed.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-60}
parallel=${FUZZ_PARALLEL:-$(( ($(nproc) + 1) / 2 ))}
build=${FUZZ_BUILD_DIR:-build/fuzz}
mkdir -p "$build"
build=$(cd "$build" && pwd)
fuzz=testing/fuzz

targets=("$@")
if ((${#targets[@]} == 0)); then
  for source in "$fuzz"/*_fuzz.cpp; do
    name=$(basename "$source" _fuzz.cpp)
    targets+=("$name")
  done
fi
for name in "${targets[@]}"; do
  if [[ ! -f "$fuzz/${name}_fuzz.cpp" ]]; then
    echo "no fuzz target named $name" >&2
    exit 2
  fi
done

# The fuzz preset: every library gets libFuzzer's coverage hooks, ASan and
# UBSan. The modules keep -Werror for gcc; clang's warnings differ, so the fuzz
# build does not treat them as errors. compat/ supplies what clang 14 lacks
# with libstdc++.
echo "=== configure and build ($build)"
cmake --preset fuzz -B "$build" >/dev/null
cmake --build "$build" -j "$(nproc)" --target "${targets[@]/%/_fuzz}"

# Nothing here uses the network; no proxy either.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY
# Each target runs in a private home under TMPDIR; one that crashes leaves it
# behind, in the build folder rather than in /tmp.
export TMPDIR="$build/tmp"
mkdir -p "$TMPDIR"

# These targets' parsers log what they refuse. The logger keeps its history
# on its own queue, so an input's allocations outlive it and libFuzzer's leak
# check would scan the heap after every run; it is off for them.
logging_targets=" api_response plugin_response "

run() {
  local name=$1
  local work="$build/corpus/$name" artifacts="$build/artifacts/$name/"
  local leaks=1
  [[ "$logging_targets" == *" $name "* ]] && leaks=0
  mkdir -p "$work" "$artifacts"
  # New inputs go to the work corpus; the seeds and regressions are only read.
  "$build/testing/fuzz/${name}_fuzz" "$work" "$fuzz/corpus/$name" "$fuzz/regressions/$name" \
    -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -detect_leaks="$leaks" \
    -artifact_prefix="$artifacts" -print_final_stats=1 >"$build/$name.log" 2>&1
}

echo "=== fuzzing ${#targets[@]} targets for ${seconds} s each, ${parallel} at a time"
declare -A pids
failed=()
for name in "${targets[@]}"; do
  while (($(jobs -rp | wc -l) >= parallel)); do wait -n || true; done
  rm -rf "$build/artifacts/$name"
  run "$name" &
  pids[$name]=$!
done
for name in "${targets[@]}"; do
  if wait "${pids[$name]}"; then
    printf '%-18s ok   %s\n' "$name" "$(grep -m1 -o 'stat::number_of_executed_units: *[0-9]*' "$build/$name.log" | grep -o '[0-9]*$') runs"
  else
    printf '%-18s FAIL see %s\n' "$name" "$build/$name.log"
    failed+=("$name")
  fi
done

status=0
for name in "${targets[@]}"; do
  shopt -s nullglob
  found=("$build/artifacts/$name"/*)
  shopt -u nullglob
  if ((${#found[@]} > 0)); then
    status=1
    echo "--- $name found:"
    printf '    %s\n' "${found[@]}"
  fi
done
if ((${#failed[@]} > 0)); then status=1; fi
if ((status != 0)); then
  echo "Fix the fault, then keep each input in $fuzz/regressions/<target>/." >&2
fi
exit $status
