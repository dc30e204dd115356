#!/usr/bin/env bash
# Installs a finished build and uses it as another project would: installs
# into a staging prefix and moves the tree elsewhere, builds the consumer
# project of testing/consumer/ against it with find_package (every installed
# header compiled on its own, too) and once more with pkg-config, each signing
# a request, and runs the installed ambrel-host through a sign-in and a publish
# against the installed emulator (scripts/demo.sh).
#
#   scripts/install-check.sh [BUILD_DIR]        (default: build/default)
#
# With ORVANTA_CHECK_PACKAGES=1 (CI sets it in its fresh machine, as root) it
# then builds the Debian packages with CPack, installs them with apt, checks
# that the runtime package declares the package of every library its programs
# load, and runs the demo and the consumer against the system's copy. It
# changes the system, so it is meant for a throw-away machine only.
set -euo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="$(cd "${1:-$root/build/default}" && pwd)"
jobs="${JOBS:-$(nproc)}"

step() { printf '\n==> %s\n' "$*"; }
fail() {
  echo "install-check: $*" >&2
  exit 1
}

work="$(mktemp -d "${TMPDIR:-/tmp}/orvanta-install-XXXXXX")"
trap 'rm -rf "$work"' EXIT

step "Installing $build into a staging prefix"
cmake --install "$build" --prefix "$work/stage" >"$work/install.log"
for file in bin/ambrel-host bin/orvanta-emulator include/orvanta/api/TQAPIManager.h \
  include/orvanta/platform/net/URLSession.h; do
  [[ -e "$work/stage/$file" ]] || fail "$file was not installed."
done
# The bundle, the libraries and the package files lie under the library
# folder (lib/ or lib/<architecture>/).
for pattern in '*/ambrel/plugins/OrvantaAmbrelPlugin.bundle/Contents/Linux/OrvantaAmbrelPlugin' \
  '*/libOrvantaAPI.a' '*/cmake/Orvanta/OrvantaConfig.cmake' '*/pkgconfig/orvanta-api.pc'; do
  [[ -n "$(find "$work/stage" -path "$work/stage/$pattern")" ]] || fail "no $pattern installed."
done
unwanted="$(find "$work/stage" \( -name '*_tests' -o -name '*_fuzz' -o -name 'orvanta_bench' \
  -o -name 'orvanta-bench-*' -o -name 'libOrvantaTesting.a' -o -name 'libOrvantaFuzz*' \
  -o -path '*/include/orvanta/testing' -o -name tests \))"
[[ -z "$unwanted" ]] || fail "installed what only the build needs: $unwanted"

# Nothing may depend on the prefix the tree was installed to.
mv "$work/stage" "$work/moved"
prefix="$work/moved"
pkgconfig_dir="$(dirname "$(find "$prefix" -name orvanta-api.pc)")"

consumer() {  # consumer NAME [CMAKE ARGS...]: configure, build and run
  local dir="$work/$1"
  shift
  cmake -S "$root/testing/consumer" -B "$dir" -G Ninja "$@" >"$dir.log" ||
    { cat "$dir.log" >&2; fail "the consumer project did not configure."; }
  cmake --build "$dir" -j "$jobs" >>"$dir.log" ||
    { tail -n 40 "$dir.log" >&2; fail "the consumer project did not build."; }
  "$dir/sign-request"
}

step "A CMake project with find_package(Orvanta) and every installed header alone"
consumer find-package -DCMAKE_PREFIX_PATH="$prefix"

step "The same program with pkg-config"
PKG_CONFIG_PATH="$pkgconfig_dir" pkg-config --exists --print-errors orvanta-api
# shellcheck disable=SC2046
c++ -std=c++20 -I "$root/testing/consumer/own" -o "$work/sign-request-pkg-config" \
  "$root/testing/consumer/main.cpp" \
  $(PKG_CONFIG_PATH="$pkgconfig_dir" pkg-config --cflags --libs orvanta-api)
"$work/sign-request-pkg-config"

step "The installed ambrel-host and emulator: sign-in and publish"
ORVANTA_BIN_DIR="$prefix/bin" "$root/scripts/demo.sh"

if [[ "${ORVANTA_CHECK_PACKAGES:-}" != 1 ]]; then
  exit 0
fi

step "The Debian packages, from the package preset (for /usr, without debug information)"
(cd "$root" && cmake --preset package >"$work/package.log" &&
  cmake --build --preset package -j "$jobs" >>"$work/package.log") ||
  { tail -n 40 "$work/package.log" >&2; fail "the package build failed."; }
(cd "$root/build/package" && cpack -G DEB -B "$work/deb" >"$work/cpack.log") ||
  { tail -n 40 "$work/cpack.log" >&2; fail "cpack failed."; }
debs=("$work"/deb/orvanta-*.deb)
((${#debs[@]} == 2)) || fail "expected the packages orvanta and orvanta-dev: ${debs[*]}"
multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH 2>/dev/null || gcc -print-multiarch)"
for deb in "${debs[@]}"; do
  dpkg-deb --field "$deb" Package Version Depends Recommends Suggests
  # Libraries and the host's folder go where Debian's own library packages put theirs.
  misplaced="$(dpkg-deb --fsys-tarfile "$deb" | tar -t |
    awk -v keep="./usr/lib/$multiarch/" 'index($0, "./usr/lib/") == 1 && $0 != "./usr/lib/" &&
      index($0, keep) != 1')"
  [[ -z "$misplaced" ]] || fail "$(basename "$deb") puts files outside /usr/lib/$multiarch/: $misplaced"
done
export DEBIAN_FRONTEND=noninteractive
apt-get install -y -qq "${debs[@]}" >"$work/apt.log" ||
  { tail -n 40 "$work/apt.log" >&2; fail "apt could not install the packages."; }

step "Every library the packaged programs load comes from a declared dependency"
depends="$(dpkg-query -W -f='${Depends}' orvanta)"
declared=" $(sed -E 's/\([^)]*\)//g; s/[|,]/ /g' <<<"$depends" | tr -s ' ') "
while read -r file; do
  [[ -f "$file" && ! -L "$file" ]] && file -b "$file" | grep -q '^ELF' || continue
  file -b "$file" | grep -Eq 'not stripped|with debug_info' && fail "$file is not stripped."
  while read -r soname; do
    # ldd names the dynamic loader by its path alone ("/lib64/ld-linux-x86-64.so.2 (0x…)").
    # awk reads all of ldd's output: leaving early would fail the pipe.
    path="$(ldd "$file" | awk -v lib="$soname" '
      found { next }
      $1 == lib { print $3; found = 1 }
      substr($1, length($1) - length(lib)) == "/" lib { print $1; found = 1 }')"
    [[ -n "$path" && -e "$path" ]] || fail "$file needs $soname, which is not there."
    owner="$(dpkg -S "$path" 2>/dev/null || dpkg -S "$(realpath "$path")" 2>/dev/null ||
      dpkg -S "/usr$path" 2>/dev/null)" || fail "no package holds $path ($soname of $file)."
    owner="$(head -n 1 <<<"$owner")"
    owner="${owner%%:*}"
    [[ "$declared" == *" $owner "* ]] || fail "$file needs $soname of $owner, not a dependency."
  done < <(readelf -d "$file" | sed -nE 's/.*\(NEEDED\).*\[(.*)\]/\1/p')
done < <(dpkg -L orvanta)
echo "orvanta depends on: $depends"

step "The packaged ambrel-host and emulator: sign-in and publish"
ORVANTA_BIN_DIR=/usr/bin "$root/scripts/demo.sh"

step "The consumer project against the packaged frameworks"
consumer system
