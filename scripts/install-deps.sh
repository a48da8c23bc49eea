#!/usr/bin/env bash
# Installs every Debian package that the build, the tests, the benchmarks and the demo need.
# Idempotent: refreshes the package lists once, then installs only what is missing. Waits for the package
# manager's lock when another package run holds it (see apt_get below).
set -euo pipefail

PACKAGES=(
  build-essential clang libclang-rt-14-dev lld cmake ninja-build ccache pkg-config git python3
  libboost1.81-dev libboost-url1.81-dev
  libcurl4-gnutls-dev libcurl4 libssl-dev
  nlohmann-json3-dev libspdlog-dev libfmt-dev
  libpcre2-dev libicu-dev libxml2-dev unixodbc-dev libsqliteodbc
  libgtest-dev libgmock-dev googletest libbenchmark-dev libcpp-httplib-dev
  libmagic-dev file libsndfile1-dev libflac-dev libfftw3-dev
  libvips-dev libexiv2-dev liblcms2-dev libmediainfo-dev libyaml-dev
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev
  libgstreamer1.0-dev libgstreamer-plugins-base1.0-dev
  gstreamer1.0-plugins-base gstreamer1.0-plugins-good gstreamer1.0-plugins-bad
  gstreamer1.0-plugins-ugly gstreamer1.0-libav gstreamer1.0-tools
  ffmpeg sox
)

# One query for every package (a package unknown to dpkg is reported on standard error and left out).
declare -A status=()
while IFS=$'\t' read -r name state; do
  [[ -n "$name" ]] && status["$name"]="$state"
done < <(dpkg-query -W -f='${Package}\t${Status}\n' "${PACKAGES[@]}" 2>/dev/null || true)
missing=()
for p in "${PACKAGES[@]}"; do
  if [[ "${status[$p]:-}" != "install ok installed" ]]; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

SUDO=""
if [ "$(id -u)" -ne 0 ]; then SUDO="sudo"; fi

# Another package run may hold the package manager's lock (the upgrades a new cloud machine runs at boot,
# another terminal), and apt-get then fails at once ("Could not get lock ..."). Wait for the lock instead:
# try again every ORVA_APT_LOCK_POLL seconds (10), saying so, for up to ORVA_APT_LOCK_WAIT seconds (900),
# then give up with a message. apt-get runs in the C locale, so that its refusal reads the same everywhere.
lock_wait="${ORVA_APT_LOCK_WAIT:-900}"
lock_poll="${ORVA_APT_LOCK_POLL:-10}"
errors="$(mktemp)"
trap 'rm -f "$errors"' EXIT

apt_get() {
  local start=$SECONDS status
  while :; do
    status=0
    { $SUDO env DEBIAN_FRONTEND=noninteractive LC_ALL=C apt-get "$@" 2>&1 1>&3 3>&- | tee "$errors" >&2 3>&-; } 3>&1 ||
      status=$?
    if ((status == 0)) || ! grep -q 'Could not get lock' "$errors"; then return "$status"; fi
    if ((SECONDS - start >= lock_wait)); then
      echo "install-deps: the package manager is still locked by another package run after $((SECONDS - start)) s;" \
        "run this again once it has finished (or wait longer with ORVA_APT_LOCK_WAIT=<seconds>)." >&2
      return "$status"
    fi
    echo "install-deps: another package run holds the package manager's lock; waiting for it" \
      "($((SECONDS - start)) of ${lock_wait} s)..." >&2
    sleep "$lock_poll"
  done
}

apt_get update -q
apt_get install -y -q --no-install-recommends "${missing[@]}"
