#!/usr/bin/env bash
# Installs the Debian packages the build needs (only the missing ones) and
# configures a build folder with Ninja.
# Usage: scripts/setup.sh [build-dir] [extra cmake arguments...]
set -euo pipefail
cd "$(dirname "$0")/.."

build_dir="${1:-build}"
shift || true

packages=(
  libboost1.81-dev libcurl4-openssl-dev nlohmann-json3-dev libspdlog-dev libpcre2-dev
  libvterm-dev libutf8proc-dev libssl-dev uuid-dev libexpected-dev libgtest-dev libgmock-dev
  ninja-build pkg-config cmake g++ make procps
)

missing=()
for p in "${packages[@]}"; do
  status="$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)"
  if [[ "$status" != "install ok installed" ]]; then
    missing+=("$p")
  fi
done

if ((${#missing[@]} > 0)); then
  echo "setup: installing ${missing[*]}"
  sudo=()
  if [[ "$(id -u)" != 0 ]]; then
    sudo=(sudo)
  fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends \
    "${missing[@]}"
fi

cmake -S . -B "$build_dir" -G Ninja "$@"
