#!/usr/bin/env bash
# Installs every Debian 12 package that building, testing and benchmarking Pegelwerk needs.
# Safe to run again: packages already present are left alone.
set -euo pipefail

packages=(
    build-essential cmake pkg-config ccache git zip unzip python3 python3-yaml
    juce-modules-source
    libflac-dev libogg-dev libvorbis-dev zlib1g-dev libpng-dev libjpeg-dev
    libfreetype-dev libfontconfig1-dev libx11-dev libxext-dev libxrandr-dev libxinerama-dev libxcursor-dev libxcomposite-dev
    libasound2-dev libcurl4-openssl-dev libgtk-3-dev libwebkit2gtk-4.1-dev
    libyaml-cpp-dev libtag1-dev libmpg123-dev
    googletest libgtest-dev libgmock-dev libbenchmark-dev
    clang libclang-rt-14-dev
    sox libsox-fmt-all flac lame ffmpeg mpg123 mp3gain libebur128-dev
    bs1770gain loudgain
    nodejs
    xvfb xauth openbox x11-utils x11-apps imagemagick zenity xdg-utils xdotool wmctrl
    desktop-file-utils appstream
)

missing=()
for p in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -eq 0 ]; then sudo=""; else sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
