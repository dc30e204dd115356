#!/usr/bin/env bash
# Runs clang-tidy with the repository's .clang-tidy over every source of the
# default build, by hand (it takes minutes); prints one line per finding and
# exits non-zero when there is any.
#   scripts/tidy.sh                 every file of the build
#   scripts/tidy.sh api/ sdk/OAuth  the files whose paths match these patterns
# Settings: BUILD_DIR (default build/default), TIDY_JOBS (default 4).
set -euo pipefail
cd "$(dirname "$0")/.."
root="$PWD"
build="${BUILD_DIR:-build/default}"

[[ -f "$build/compile_commands.json" ]] || cmake --preset default -B "$build" >/dev/null

work="$(mktemp -d "${TMPDIR:-/tmp}/orvanta-tidy-XXXXXX")"
trap 'rm -rf "$work"' EXIT
# The build's flags are gcc's: clang skips the warning options it does not
# know, and compat/ supplies std::source_location, which clang 14 lacks with
# libstdc++. The headers of this repository are checked, the system's not.
run-clang-tidy -quiet -j "${TIDY_JOBS:-4}" -p "$build" \
  -header-filter="^$root/(api|bench|featureflags|foundation|model|platform|plugin|sdk|testing|tools|uploading)/" \
  -extra-arg=-Wno-unknown-warning-option \
  -extra-arg-before="-isystem$root/testing/fuzz/compat" \
  "$@" >"$work/log" 2>&1 || true
# One line per finding (a header's finding once, not once per file that
# includes it).
sed 's/\x1b\[[0-9;]*m//g' "$work/log" | grep -E '^/[^ ]+: (warning|error): ' | sort -u >"$work/found" || true
if [[ -s "$work/found" ]]; then
  cat "$work/found"
  echo "tidy: $(wc -l <"$work/found") findings" >&2
  exit 1
fi
echo "tidy: nothing found"
