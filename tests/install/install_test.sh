#!/usr/bin/env bash
# Checks of the installed tree and the Debian package (run by CTest, see
# CMakeLists.txt beside this file).
#   install_test.sh install CMAKE BUILD PREFIX LIBDIR "PROGRAMS"
#   install_test.sh cmake-package CMAKE PREFIX LIBDIR WORK CONSUMER CXX "CXXFLAGS" [TOOLCHAIN]
#   install_test.sh pkg-config PREFIX LIBDIR WORK CONSUMER CXX "CXXFLAGS" [PKG_CONFIG_LIBDIR]
#   install_test.sh deb CPACK BUILD WORK LIBDIR VERSION ARCH "PROGRAMS"
set -euo pipefail

# The consumer reads "D" 0, ten words, from station 1: the request is the
# Modbus example 01 03 00 00 00 0A C5 CD and its reply is 3 + 20 + 2 bytes.
expected_output=$'01 03 00 00 00 0A C5 CD\nreply 25'

fail() { echo "FAIL: $*" >&2; exit 1; }

check_consumer_output() {
  local out
  out=$("$1") || fail "consumer exited with $?"
  printf '%s\n' "$out"
  [ "$out" = "$expected_output" ] || fail "expected:"$'\n'"$expected_output"
}

mode=$1; shift
case $mode in
install)
  cmake=$1 build=$2 prefix=$3 libdir=$4 programs=$5
  rm -rf "$prefix"
  "$cmake" --install "$build" --prefix "$prefix" >/dev/null
  lib=$prefix/$libdir/libBrannoc_WQ_Series.so
  for f in "$lib" "$lib.1" "$prefix/include/Brannoc_WQ_Series.h" \
           "$prefix/$libdir/pkgconfig/Brannoc_WQ_Series.pc" \
           "$prefix/$libdir/cmake/Brannoc_WQ_Series/Brannoc_WQ_SeriesConfig.cmake" \
           "$prefix/$libdir/cmake/Brannoc_WQ_Series/Brannoc_WQ_SeriesConfigVersion.cmake" \
           "$prefix/$libdir/cmake/Brannoc_WQ_Series/Brannoc_WQ_SeriesTargets.cmake"; do
    [ -e "$f" ] || fail "not installed: ${f#"$prefix"/}"
  done
  for p in $programs; do
    [ -x "$prefix/bin/$p" ] || fail "not installed: bin/$p"
  done
  soname=$(objdump -p "$lib.1" | awk '$1 == "SONAME" {print $2}')
  [ "$soname" = libBrannoc_WQ_Series.so.1 ] || fail "SONAME is '$soname'"
  if find "$prefix" -name '*brannoc_core*' | grep -q . ||
     grep -rq brannoc_core "$prefix/$libdir/cmake"; then
    fail "the internal brannoc_core library leaked into the install"
  fi
  grep -qx "prefix=$prefix" "$prefix/$libdir/pkgconfig/Brannoc_WQ_Series.pc" ||
    fail "Brannoc_WQ_Series.pc does not name the install prefix"
  echo "installed into $prefix, SONAME $soname"
  ;;
cmake-package)
  cmake=$1 prefix=$2 libdir=$3 work=$4 consumer=$5 cxx=$6 flags=$7 toolchain=${8:-}
  rm -rf "$work"
  args=(-S "$consumer" -B "$work" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx"
        -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
  [ -n "$toolchain" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
  "$cmake" "${args[@]}" >"$work.log" 2>&1 || { cat "$work.log"; fail "consumer configure failed"; }
  found=$(sed -n 's/^Brannoc_WQ_Series_DIR:PATH=//p' "$work/CMakeCache.txt")
  [ "$found" = "$prefix/$libdir/cmake/Brannoc_WQ_Series" ] || fail "found the package at '$found'"
  "$cmake" --build "$work" >>"$work.log" 2>&1 || { cat "$work.log"; fail "consumer build failed"; }
  check_consumer_output "$work/consumer"
  ;;
pkg-config)
  prefix=$1 libdir=$2 work=$3 consumer=$4 cxx=$5 flags=$6 pc_libdir=${7:-}
  rm -rf "$work" && mkdir -p "$work"
  export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
  [ -n "$pc_libdir" ] && export PKG_CONFIG_LIBDIR=$pc_libdir
  pkg-config --exists --print-errors Brannoc_WQ_Series || fail "pkg-config does not find Brannoc_WQ_Series"
  [ "$(pkg-config --variable=libdir Brannoc_WQ_Series)" = "$prefix/$libdir" ] || fail "wrong libdir in the .pc"
  # shellcheck disable=SC2086 # flags and pkg-config output are word lists
  "$cxx" $flags -std=c++17 -Wall -Wextra -o "$work/consumer" "$consumer/main.cpp" \
    $(pkg-config --cflags --libs Brannoc_WQ_Series) -Wl,-rpath,"$prefix/$libdir" ||
    fail "consumer build failed"
  check_consumer_output "$work/consumer"
  ;;
deb)
  cpack=$1 build=$2 work=$3 libdir=$4 version=$5 arch=$6 programs=$7
  rm -rf "$work"
  (cd "$build" && "$cpack" -G DEB -B "$work" >"$work.log" 2>&1) || { cat "$work.log"; fail "cpack failed"; }
  deb=$work/brannoc-wq-series_${version}_$arch.deb
  [ -f "$deb" ] || fail "no package $(basename "$deb"); made: $(ls "$work")"

  contents=$(dpkg-deb -c "$deb" | awk '{ name = $6; for (i = 7; i <= NF; i++) name = name " " $i; print name }')
  lib=./usr/$libdir/libBrannoc_WQ_Series.so
  for entry in "$lib.$version" "$lib.1 -> libBrannoc_WQ_Series.so.$version" "$lib -> libBrannoc_WQ_Series.so.1" \
               ./usr/include/Brannoc_WQ_Series.h \
               "./usr/$libdir/pkgconfig/Brannoc_WQ_Series.pc" \
               "./usr/$libdir/cmake/Brannoc_WQ_Series/Brannoc_WQ_SeriesConfig.cmake" \
               "./usr/$libdir/cmake/Brannoc_WQ_Series/Brannoc_WQ_SeriesConfigVersion.cmake" \
               "./usr/$libdir/cmake/Brannoc_WQ_Series/Brannoc_WQ_SeriesTargets.cmake"; do
    grep -qxF "$entry" <<<"$contents" || fail "package lacks $entry"$'\n'"$contents"
  done
  for p in $programs; do
    grep -qxF "./usr/bin/$p" <<<"$contents" || fail "package lacks ./usr/bin/$p"
  done
  if grep -q brannoc_core <<<"$contents"; then fail "package holds brannoc_core"; fi

  field() { dpkg-deb -f "$deb" "$1"; }
  [ "$(field Package)" = brannoc-wq-series ] || fail "Package: $(field Package)"
  [ "$(field Version)" = "$version" ] || fail "Version: $(field Version)"
  [ "$(field Architecture)" = "$arch" ] || fail "Architecture: $(field Architecture)"
  depends=$(field Depends)
  for dep in libc6 libqt5core5a; do
    grep -Eq "(^|, )$dep( |,|$)" <<<"$depends" || fail "Depends lacks $dep: $depends"
  done
  pc=$(dpkg-deb --fsys-tarfile "$deb" | tar -xO "./usr/$libdir/pkgconfig/Brannoc_WQ_Series.pc")
  grep -qx 'prefix=/usr' <<<"$pc" || fail "packaged .pc does not say prefix=/usr"
  echo "$(basename "$deb"): Depends: $depends"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
