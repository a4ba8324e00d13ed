#!/usr/bin/env bash
# Installs the Debian packages that Keldora needs and that this machine lacks.
# Usage: scripts/deps.sh [build] [test] [sanitize] [fuzz] [tidy] [package] [windows]
set -euo pipefail

build_pkgs=(cmake g++ make qt6-base-dev qt6-base-dev-tools qt6-serialport-dev libgl-dev scdoc fonts-dejavu-core fonts-wine
            libtomlplusplus-dev)
# desktop-file-utils and systemd: the install test holds the menu entry and the user unit to
# desktop-file-validate and systemd-analyze. python3-serial: pyserial's RFC 2217 client plays
# the program on the network serial port (tests/tst_rfc2217.cpp).
test_pkgs=(socat libbenchmark-dev desktop-file-utils systemd python3-serial)
# picocom: a terminal program that nobody here wrote, on Keldora's virtual port.
test_pkgs+=(picocom)
# The field test and bench: two network namespaces joined through a delayed link
# (vde_switch, wirefilter), nftables for outages.
test_pkgs+=(vde-switch vde-wirefilter nftables iproute2)
sanitize_pkgs=(clang libclang-rt-dev llvm)
fuzz_pkgs=(clang libclang-rt-dev llvm)
tidy_pkgs=(clang-tidy)
# The install check (scripts/package --install-check) runs the installed program on an Xvfb
# display of its own, with xdg-utils and without a browser, and checks the user unit.
package_pkgs=(debhelper dpkg-dev lintian xdg-utils desktop-file-utils systemd xvfb xdotool)
# The Windows cross build, its installer and its tests under Wine (scripts/build-windows,
# scripts/test-windows); moc, rcc and uic come from the build machine's own Qt.
windows_pkgs=(cmake ninja-build zstd g++-mingw-w64-x86-64-posix qt6-base-dev-tools nsis doctest-dev
              libtomlplusplus-dev
              wine64 xvfb xdotool socat fonts-wine python3-serial)

wanted=()
for group in "${@:-build}"; do
    case "$group" in
        build) wanted+=("${build_pkgs[@]}") ;;
        test) wanted+=("${build_pkgs[@]}" "${test_pkgs[@]}") ;;
        sanitize) wanted+=("${sanitize_pkgs[@]}") ;;
        fuzz) wanted+=("${fuzz_pkgs[@]}") ;;
        tidy) wanted+=("${build_pkgs[@]}" "${tidy_pkgs[@]}") ;;
        package) wanted+=("${build_pkgs[@]}" "${package_pkgs[@]}") ;;
        windows) wanted+=("${windows_pkgs[@]}") ;;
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
