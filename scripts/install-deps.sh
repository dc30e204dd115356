#!/usr/bin/env bash
# Installs the Debian 12 packages the build and the tests need. Idempotent and
# quiet when everything is already present.
set -euo pipefail

packages=(
  build-essential cmake ninja-build pkg-config git clang-format clang-tidy
  libgtest-dev libgmock-dev libbenchmark-dev
  libcurl4-openssl-dev libssl-dev nlohmann-json3-dev libsqlite3-dev
  libplist-dev libsecret-1-dev libsystemd-dev libicu-dev uuid-dev
  libjpeg62-turbo-dev libpng-dev libqrencode-dev libraw-dev libcpp-httplib-dev
  libjpeg-turbo-progs zbar-tools file
  gnome-keyring dbus dbus-x11 libglib2.0-bin openssl ca-certificates curl jq python3 iproute2
  clang libclang-rt-14-dev
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}"
SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -qq
$SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
