#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need, when any is missing.
set -euo pipefail
packages=(cmake ninja-build ccache g++ pkg-config libgtest-dev libgmock-dev libsqlite3-dev sqlite3
          clang libclang-rt-14-dev fdisk iproute2 xxd openssh-client openssh-server tzdata
          qt6-base-dev qt6-qpa-plugins fonts-dejavu-core xvfb xauth dosfstools ntfs-3g mtools ntfs-3g-dev
          libsodium-dev libsnmp-dev snmpd snmp libxcb-xtest0-dev
          etcd-server etcd-client libcurl4-openssl-dev openssl strace)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi
# The compiler cache holds the sanitizer, fuzz and release builds of several clones at once.
if command -v ccache >/dev/null; then
  size=$(ccache -k max_size 2>/dev/null || echo 0)
  case $size in *G) [ "${size%%.*}" -ge 20 ] 2>/dev/null || ccache -M 20G >/dev/null ;; *) ccache -M 20G >/dev/null ;; esac
fi
