#!/usr/bin/env bash
# Installs the Debian packages the project builds, tests and simulates with.
# Idempotent: asks apt-get only for what is missing, so every make target can
# run it first and a fresh machine needs nothing else.
set -euo pipefail

packages=(
  build-essential g++ clang cmake ninja-build pkg-config make
  libjson-c-dev libsodium-dev libicu-dev zlib1g-dev
  libgtest-dev libgmock-dev libbenchmark-dev libclang-rt-14-dev
  dosfstools e2fsprogs xz-utils rsync strace util-linux mount
  kmod coreutils sed grep procps bsdutils
  dpkg-dev file gzip man-db groff-base valgrind jq
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  if [[ $(id -u) -ne 0 ]]; then
    echo "setup: root is needed to install packages" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq </dev/null
  apt-get install -y -qq --no-install-recommends "${missing[@]}" </dev/null
fi
