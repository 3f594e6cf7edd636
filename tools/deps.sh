#!/usr/bin/env bash
# Installs the Debian packages the station needs to build, test and run, and only those
# that are missing, so that a machine that has them all starts at once.
# Usage: tools/deps.sh [extra-package ...]
set -euo pipefail

packages=(
    cmake g++ make pkg-config
    qt6-base-dev qt6-base-dev-tools libgl-dev
    libopencv-dev
    libjpeg62-turbo-dev libturbojpeg0-dev
    libexiv2-dev libimage-exiftool-perl
    libavformat-dev libavcodec-dev libavutil-dev ffmpeg mkvtoolnix gdal-bin
    xvfb xauth
    fonts-noto-cjk fonts-noto-color-emoji
    clang libclang-rt-14-dev
    "$@"
)

missing=()
for p in "${packages[@]}"; do
    status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
    [[ $status == "install ok installed" ]] || missing+=("$p")
done
[[ ${#missing[@]} -eq 0 ]] && exit 0

echo "Installing: ${missing[*]}"
if [[ $(id -u) -ne 0 ]]; then
    SUDO=sudo
else
    SUDO=
fi
$SUDO apt-get update -qq
DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
