#!/usr/bin/env bash
# Installs what is missing, builds and runs every test.
#   scripts/test.sh            the plain build
#   scripts/test.sh all        plain, then AddressSanitizer+UBSan, then ThreadSanitizer
#   scripts/test.sh asan tsan  the named presets only
set -euo pipefail
cd "$(dirname "$0")/.."

./scripts/install-deps.sh

# Tests talk only to servers on 127.0.0.1; a proxy from the environment must not
# intercept them.
unset http_proxy https_proxy HTTP_PROXY HTTPS_PROXY all_proxy ALL_PROXY

presets=("$@")
if ((${#presets[@]} == 0)); then presets=(default); fi
if [[ "${presets[0]}" == all ]]; then presets=(default asan tsan); fi

# Every test runs with a home of its own (testing/run-isolated.sh); the run
# must leave the real one as it found it. ORVANTA_HOME_CHECK_IGNORE lists
# folders of the home (colon-separated, relative to it) that other programs
# change meanwhile.
home_snapshot() {
  local prune=()
  local ignored
  IFS=: read -ra ignored <<<"${ORVANTA_HOME_CHECK_IGNORE:-}"
  for dir in "${ignored[@]}"; do
    [[ -n "$dir" ]] && prune+=(-path "$HOME/$dir" -prune -o)
  done
  find "$HOME" -xdev "${prune[@]}" -printf '%P %y %s %T@\n' 2>/dev/null | LC_ALL=C sort
}

jobs=$(nproc)
status=0
for preset in "${presets[@]}"; do
  echo "=== ${preset}: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== ${preset}: test"
  before="$(home_snapshot)"
  if ! ctest --preset "$preset"; then
    status=1
  fi
  changed="$(diff <(echo "$before") <(home_snapshot) | grep '^[<>]' || true)"
  if [[ -n "$changed" ]]; then
    echo "=== ${preset}: the tests changed the home folder $HOME:" >&2
    echo "$changed" >&2
    status=1
  fi
done
exit $status
