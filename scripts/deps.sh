#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Installs the Debian packages a task of this project needs, when any is
# missing, and says which and why before apt's own progress. With everything
# present it checks and exits.
#
#   scripts/deps.sh [SET]         installs what SET lacks
#   scripts/deps.sh --list [SET]  prints SET's packages, one a line; installs nothing
#
# SET is one of
#   demo   scripts/demo: a native build of the library, brannoc-host and
#          brannoc-sim without tests or benchmarks, and socat for the
#          virtual serial pair
#   demo-gateway
#          scripts/demo --gateway: the demo's set, and brannoc-gateway's
#          libmosquitto, libssl and libsystemd, the mosquitto broker and its
#          clients
#   build  a native build of everything with its tests (build/normal, ctest):
#          the test set without the sanitizer, cross and instruction-count
#          toolchains
#   package
#          scripts/package: debian/control's build dependencies and
#          dpkg-buildpackage's tools, for the build machine's architecture
#   package-ARCH
#          scripts/package --arch ARCH (i386, arm64, armhf): the same, cross:
#          the cross compiler, qemu and ARCH's libraries
#   test   (the default) everything scripts/test needs, every stage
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
  systemd  # systemd-analyze verifies the gateway's unit; systemd-sysusers makes its user
  # the libraries the project builds against, native
  qtbase5-dev libqt5serialport5-dev libqt5serialbus5-dev qttools5-dev-tools
  libgtest-dev libbenchmark-dev libmodbus-dev
  libmosquitto-dev  # brannoc-gateway's MQTT client, from the broker's own project
  libssl-dev  # the TLS context brannoc-gateway hands that client
  libsystemd-dev  # sd_notify: brannoc-gateway's readiness and watchdog under systemd
  # tests and tools
  socat valgrind gnuplot-nox
  python3-pymodbus python3-serial-asyncio  # a Modbus peer the project did not write
  mosquitto mosquitto-clients openssl  # the gateway's tests: a real broker and clients the project did not write; openssl makes their certificates
  # sanitizers and fuzzing
  clang libclang-rt-14-dev
  # cross builds; qemu runs the ARM binaries
  crossbuild-essential-i386 crossbuild-essential-arm64 crossbuild-essential-armhf qemu-user-static
)
for arch in "${cross_arches[@]}"; do
  packages+=(pkgconf:"$arch" qtbase5-dev:"$arch" libqt5serialport5-dev:"$arch" libmodbus-dev:"$arch"
             libgtest-dev:"$arch")
done

# The test set above is everything. The demo's is its own short list; the
# build set is the test set less the toolchains only other stages use (so
# that a package added above for a test lands in both).
demo_packages=(
  g++ cmake ninja-build pkgconf
  qtbase5-dev libqt5serialport5-dev libmodbus-dev
  qttools5-dev-tools  # lrelease: the library's translations
  python3 socat
)
demo_gateway_packages=("${demo_packages[@]}" libmosquitto-dev libssl-dev libsystemd-dev mosquitto mosquitto-clients)
not_in_build=(clang libclang-rt-14-dev valgrind qemu-user-static
              crossbuild-essential-i386 crossbuild-essential-arm64 crossbuild-essential-armhf)

# debian/control's Build-Depends (the gateway's among them) and what
# dpkg-buildpackage runs; a cross build takes the libraries of the target
# (name:ARCH), its cross compiler and qemu, which runs the programs the
# build makes its manual pages from.
package_packages=(
  build-essential dpkg-dev debhelper fakeroot
  cmake pkgconf help2man
  qtbase5-dev qttools5-dev-tools libqt5serialport5-dev libmodbus-dev libmosquitto-dev libssl-dev libsystemd-dev
)
package_cross_packages() {
  printf '%s\n' build-essential dpkg-dev debhelper fakeroot cmake help2man qttools5-dev-tools \
    qemu-user-static crossbuild-essential-"$1" \
    pkgconf:"$1" qtbase5-dev:"$1" libqt5serialport5-dev:"$1" libmodbus-dev:"$1"
}

list_only=0
set_name="test"
while [ $# -gt 0 ]; do
  case $1 in
    --list) list_only=1; shift ;;
    -h|--help) sed -n '3,27s/^# \{0,1\}//p' "$0"; exit 0 ;;
    demo|demo-gateway|build|package|test) set_name=$1; shift ;;
    package-*)
      [[ " ${cross_arches[*]} " == *" ${1#package-} "* ]] ||
        { echo "deps.sh: no cross package build for '${1#package-}' (architectures: ${cross_arches[*]})" >&2; exit 2; }
      set_name=$1; shift ;;
    *) echo "deps.sh: unknown argument '$1' (sets: demo, demo-gateway, build, package, package-ARCH, test; see --help)" >&2; exit 2 ;;
  esac
done

case $set_name in
  demo)
    wanted=("${demo_packages[@]}")
    why="The demo (a native build of the library, brannoc-host and brannoc-sim; socat for the virtual serial pair)" ;;
  demo-gateway)
    wanted=("${demo_gateway_packages[@]}")
    why="The gateway's demo (the demo's packages, libmosquitto, libssl and libsystemd, the mosquitto broker and its clients)" ;;
  build)
    wanted=()
    for p in "${packages[@]}"; do
      [[ $p == *:* || " ${not_in_build[*]} " == *" $p "* ]] || wanted+=("$p")
    done
    why="A native build with its tests" ;;
  package)
    wanted=("${package_packages[@]}")
    why="The package build (debian/control's build dependencies, dpkg-buildpackage)" ;;
  package-*)
    mapfile -t wanted < <(package_cross_packages "${set_name#package-}")
    why="The ${set_name#package-} package build (its cross compiler, qemu, ${set_name#package-} libraries, dpkg-buildpackage)" ;;
  test)
    wanted=("${packages[@]}")
    why="The test command (every stage: native, cross, sanitizers, fuzzing, instruction counts)" ;;
esac

if [ $list_only -eq 1 ]; then
  printf '%s\n' "${wanted[@]}"
  exit 0
fi

# Root runs apt directly; anyone else goes through sudo when there is one
# (without a terminal, one that asks no password: a test or a CI job that
# runs this gets sudo's refusal at once instead of a prompt nobody answers).
if [ "$(id -u)" -eq 0 ]; then
  as_root=()
elif command -v sudo >/dev/null 2>&1; then
  as_root=(sudo)
  [ -t 0 ] || as_root=(sudo -n)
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
for p in "${wanted[@]}"; do
  installed "$p" || missing+=("$p")
done

[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ] && [ ${#as_root[@]} -eq 0 ]; then
  echo "deps.sh: missing packages and neither root nor sudo: ${missing[*]}" >&2
  exit 1
fi

echo "deps.sh: $why needs ${#missing[@]} Debian packages not installed yet; installing them${as_root[*]:+ through sudo}:"
fold -s -w 76 <<<"${missing[*]}" | sed 's/^/  /'
# The architectures of the name:arch packages among them.
for arch in "${cross_arches[@]}"; do
  [[ " ${missing[*]} " == *":$arch "* ]] || continue
  if [ "$arch" != "$native_arch" ] && ! grep -qx "$arch" <<<"$(dpkg --print-foreign-architectures)"; then
    echo "deps.sh: enabling the $arch architecture (dpkg --add-architecture) for the cross builds"
    "${as_root[@]}" dpkg --add-architecture "$arch"
  fi
done
echo "deps.sh: updating the package lists (apt-get update)"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -qq
# apt's own lines (downloads, unpacking, setting up) show how far it is.
echo "deps.sh: apt-get install"
"${as_root[@]}" env DEBIAN_FRONTEND=noninteractive \
  apt-get install -y -q --no-install-recommends "${missing[@]}"
echo "deps.sh: done"
