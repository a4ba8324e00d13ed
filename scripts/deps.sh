#!/usr/bin/env bash
# Installs the Debian packages that Keldora needs and that this machine lacks.
# Usage: scripts/deps.sh [build] [test] [sanitize] [fuzz] [package]
set -euo pipefail

build_pkgs=(cmake g++ make qt6-base-dev qt6-base-dev-tools qt6-serialport-dev libgl-dev scdoc fonts-dejavu-core fonts-wine)
test_pkgs=(socat libbenchmark-dev)
sanitize_pkgs=(clang libclang-rt-dev llvm)
fuzz_pkgs=(clang libclang-rt-dev llvm)
package_pkgs=(debhelper dpkg-dev lintian)

wanted=()
for group in "${@:-build}"; do
    case "$group" in
        build) wanted+=("${build_pkgs[@]}") ;;
        test) wanted+=("${build_pkgs[@]}" "${test_pkgs[@]}") ;;
        sanitize) wanted+=("${sanitize_pkgs[@]}") ;;
        fuzz) wanted+=("${fuzz_pkgs[@]}") ;;
        package) wanted+=("${build_pkgs[@]}" "${package_pkgs[@]}") ;;
        *) echo "deps.sh: unknown group '$group'" >&2; exit 2 ;;
    esac
done

missing=()
for pkg in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$pkg")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" apt-get update -q
DEBIAN_FRONTEND=noninteractive "${sudo[@]}" apt-get install -y -q --no-install-recommends "${missing[@]}"
