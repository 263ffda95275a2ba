#!/usr/bin/env bash
# Installs the Debian packages this project needs, when any is missing.
# Quiet and idempotent: with everything present it checks and exits.
#
# The 32-bit x86 and the ARM builds use Debian's cross compilers
# (crossbuild-essential-*) against the target architecture's own packages
# (name:arch, multiarch). The three cross compilers install side by side;
# gcc -m32 (g++-multilib) cannot stay beside any of them, so it is not in the
# set, and apt removes it where an older checkout had installed it.
set -euo pipefail

cross_arches=(i386 arm64 armhf)

packages=(
  # build, packaging and manual pages
  build-essential cmake ninja-build g++ pkg-config python3 file dpkg-dev
  debhelper fakeroot lintian help2man man-db
  # the libraries the project builds against, native
  qtbase5-dev libqt5serialport5-dev libqt5serialbus5-dev qttools5-dev-tools
  libgtest-dev libbenchmark-dev libmodbus-dev
  # tests and tools
  socat valgrind gnuplot-nox
  python3-pymodbus python3-serial-asyncio  # a Modbus TCP peer the simulator did not write
  # sanitizers and fuzzing
  clang libclang-rt-14-dev
  # cross builds; qemu runs the ARM binaries
  crossbuild-essential-i386 crossbuild-essential-arm64 crossbuild-essential-armhf qemu-user-static
)
for arch in "${cross_arches[@]}"; do
  packages+=(pkgconf:"$arch" qtbase5-dev:"$arch" libqt5serialport5-dev:"$arch" libmodbus-dev:"$arch"
             libgtest-dev:"$arch")
done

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
# foreign architectures enabled, dpkg-query lists every architecture of a
# multi-arch package.
installed() {
  local name=${1%%:*} arch=${1#*:}
  [ "$arch" = "$1" ] && arch=$native_arch
  local states
  states=$(dpkg-query -W -f='${Architecture} ${db:Status-Status}\n' "$name" 2>/dev/null) || return 1
  grep -Eq "^($arch|all) installed$" <<<"$states"
}

missing=()
for p in "${packages[@]}"; do
  installed "$p" || missing+=("$p")
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ] && [ ${#as_root[@]} -eq 0 ]; then
  echo "deps.sh: missing packages and neither root nor sudo: ${missing[*]}" >&2
  exit 1
fi

echo "deps.sh: installing ${missing[*]}"
for arch in "${cross_arches[@]}"; do
  if [ "$arch" != "$native_arch" ] && ! grep -qx "$arch" <<<"$(dpkg --print-foreign-architectures)"; then
    "${as_root[@]}" dpkg --add-architecture "$arch"
  fi
done
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
