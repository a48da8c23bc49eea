#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the demo need.
# Idempotent: refreshes the package lists once, then installs only what is missing.
set -euo pipefail

PACKAGES=(
  build-essential clang libclang-rt-14-dev lld cmake ninja-build ccache pkg-config git python3
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-gnutls-dev libcurl4 libssl-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libpcre2-dev libicu-dev libxml2-dev unixodbc-dev libsqliteodbc
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev
  libmagic-dev libsndfile1-dev libflac-dev libfftw3-dev
  libvips-dev libexiv2-dev libmediainfo-dev libyaml-dev
  libopencv-core-dev libopencv-imgproc-dev libopencv-videoio-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-tools
  ffmpeg sox
)

missing=()
for p in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
