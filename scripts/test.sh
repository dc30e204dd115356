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

jobs=$(nproc)
status=0
for preset in "${presets[@]}"; do
  echo "=== ${preset}: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  echo "=== ${preset}: test"
  # Tests that need a Secret Service run under a private D-Bus session.
  if ! dbus-run-session -- ctest --preset "$preset"; then
    status=1
  fi
done
exit $status
