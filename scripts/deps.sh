#!/usr/bin/env bash
# Installs the Debian packages this project needs, when any is missing.
# Quiet and idempotent: with everything present it checks and exits.
# (file and dpkg-dev serve cpack's dependency scan of the Debian package.)
set -euo pipefail

packages=(
  build-essential cmake g++ g++-multilib pkg-config python3 file dpkg-dev
  qtbase5-dev qtbase5-dev:i386
  libqt5serialport5-dev libqt5serialbus5-dev qttools5-dev-tools
  libgtest-dev googletest libbenchmark-dev libmodbus-dev
  clang libclang-rt-14-dev valgrind
  socat gnuplot-nox
)

# Root runs apt directly; anyone else goes through sudo when there is one.
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
else
  as_root=()
fi

native_arch=$(dpkg --print-architecture)

# A name without ":arch" means the native (or arch-independent) package; with
# i386 enabled, dpkg-query lists both architectures of a multi-arch package.
installed() {
  local name=${1%%:*} arch=${1#*:}
  [ "$arch" = "$1" ] && arch=$native_arch
  dpkg-query -W -f='${Architecture} ${db:Status-Status}\n' "$name" 2>/dev/null |
    grep -Eq "^($arch|all) installed$"
}

need_i386=false
missing=()
for p in "${packages[@]}"; do
  if ! installed "$p"; then
    missing+=("$p")
    case $p in *:i386) need_i386=true ;; esac
  fi
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ] && [ ${#as_root[@]} -eq 0 ]; then
  echo "deps.sh: missing packages and neither root nor sudo: ${missing[*]}" >&2
  exit 1
fi

echo "deps.sh: installing ${missing[*]}"
if $need_i386 && ! dpkg --print-foreign-architectures | grep -qx i386; then
  "${as_root[@]}" dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
