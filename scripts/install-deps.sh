#!/usr/bin/env bash
# Installs the Debian 12 packages that Pegelwerk needs:
#   install-deps.sh build    what building the programs and their Debian packages needs
#                            (`make package`)
#   install-deps.sh          that, and what the tests, the fuzz targets and the benchmarks need
#                            (`make`, `make test`, `make run`, `make fuzz`)
# Safe to run again: packages already present are left alone.
set -euo pipefail

# The compilers and tools, Debian's JUCE with the libraries its modules build against, and the
# libraries the engine and the web view helper link. file and dpkg-dev (dpkg-shlibdeps, in
# build-essential) work out the packages' Depends.
build_packages=(
    build-essential cmake pkg-config ccache file
    juce-modules-source
    libflac-dev libogg-dev libvorbis-dev zlib1g-dev libpng-dev libjpeg-dev
    libfreetype-dev libfontconfig1-dev libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev libxcomposite-dev
    libasound2-dev libcurl4-openssl-dev libgtk-3-dev libwebkit2gtk-4.1-dev
    libyaml-cpp-dev libtag1-dev libmpg123-dev
)

# The test frameworks; clang for the fuzz targets; the programs that make and cross-check the
# test tracks (lame is also what the program starts for MP3s); the virtual display, window
# manager and desktop tools of the window's tests; the validators of the packages' files.
test_packages=(
    git zip unzip python3 python3-yaml
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev
    sox libsox-fmt-all flac lame ffmpeg mpg123 mp3gain libebur128-dev
    bs1770gain loudgain
    nodejs
    xvfb xauth openbox x11-utils x11-apps imagemagick zenity xdg-utils xdotool wmctrl
    desktop-file-utils appstream lintian
)

case "${1:-all}" in
    build) packages=("${build_packages[@]}") ;;
    all)   packages=("${build_packages[@]}" "${test_packages[@]}") ;;
    *)     echo "usage: install-deps.sh [build]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
