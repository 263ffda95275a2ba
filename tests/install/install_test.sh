#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Checks of the installed tree, the programs' manual pages and completion,
# and the Debian packages (run by CTest, see CMakeLists.txt beside this file).
#   install_test.sh install CMAKE BUILD PREFIX LIBDIR "PROGRAMS" "DOCS"
#   install_test.sh cmake-package CMAKE PREFIX LIBDIR WORK CONSUMER CXX "CXXFLAGS" [TOOLCHAIN [EMULATOR]]
#   install_test.sh pkg-config PREFIX LIBDIR WORK CONSUMER CXX "CXXFLAGS" [PKG_CONFIG_LIBDIR [EMULATOR]]
#   install_test.sh man-pages PAGE...
#   install_test.sh completion WORK FILE...
#   install_test.sh deb-contents DEBS ARCH MULTIARCH VERSION SOURCE GATEWAY
#   install_test.sh lintian DEBS ARCH EXPLAINED_IN
#   install_test.sh deb-use DEBS ARCH MULTIARCH GATEWAY WORK CONSUMER CMAKE CXX "CXXFLAGS" [TOOLCHAIN [EMULATOR]]
# GATEWAY is "gateway" where brannoc-wq-series-gateway is built, else
# "no-gateway" (a cross build whose target has no libmosquitto).
set -euo pipefail

# The consumer reads "D" 0, ten words, from station 1: the request is the
# Modbus example 01 03 00 00 00 0A C5 CD and its reply is 3 + 20 + 2 bytes.
expected_output=$'01 03 00 00 00 0A C5 CD\nreply 25'
# Against a simulator preloaded with D0 = 1234 and D9 = 4321.
expected_line_output=$'01 03 00 00 00 0A C5 CD\nreply 25\nDataCom 1\nD0-D9 1234 0 0 0 0 0 0 0 0 4321'
# The German translation of the unknown-register message (translations/*_de.ts).
expected_german="Dieses Register gibt es nicht!"

runtime_pkg=libbrannoc-wq-series1
dev_pkg=libbrannoc-wq-series-dev
tools_pkg=brannoc-wq-series-tools
gateway_pkg=brannoc-wq-series-gateway

fail() { echo "FAIL: $*" >&2; exit 1; }

# check_output EXPECTED COMMAND...: runs it and compares its standard output.
check_output() {
  local expected=$1 out; shift
  out=$("$@") || fail "$* exited with $?"$'\n'"$out"
  printf '%s\n' "$out"
  [ "$out" = "$expected" ] || fail "$* printed the above; expected:"$'\n'"$expected"
}

# run_target EMULATOR PROGRAM ARGS...: a program of the target architecture.
run_target() {
  local emulator=$1; shift
  if [ -n "$emulator" ]; then "$emulator" "$@"; else "$@"; fi
}

# with_simulator EMULATOR SIM WORK COMMAND...: starts SIM on a pseudo-terminal
# of its own with D0 = 1234 and D9 = 4321, waits for its READY, runs COMMAND
# with the terminal's name appended, and stops the simulator by its pid.
with_simulator() {
  local emulator=$1 sim=$2 work=$3; shift 3
  printf '1 D 0 1234\n1 D 9 4321\n' >"$work/sim.init"
  : >"$work/sim.out"
  # Started directly (not through a function, which would run in a subshell
  # of its own), so that $! is the simulator's pid; the kernel sends it
  # SIGTERM when this script ends, however it ends.
  local command=("$sim" --pty --quiet --init "$work/sim.init")
  [ -z "$emulator" ] || command=("$emulator" "${command[@]}")
  command=(setpriv --pdeathsig TERM -- "${command[@]}")
  "${command[@]}" >"$work/sim.out" 2>"$work/sim.err" &
  local pid=$! i
  # Bounded only to give up on a simulator that never starts.
  for ((i = 0; i < 600; i++)); do
    grep -qx READY "$work/sim.out" && break
    kill -0 "$pid" 2>/dev/null || { cat "$work/sim.err"; fail "the simulator exited before READY"; }
    sleep 0.1
  done
  grep -qx READY "$work/sim.out" || { kill "$pid"; fail "the simulator did not get ready"; }
  local pty rc=0
  pty=$(sed -n 's/^PTY //p' "$work/sim.out")
  "$@" "$pty" || rc=$?
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  return $rc
}

# complete_line FILE WORD...: what the bash completion in FILE offers for the
# last WORD of the command line WORD....
complete_line() {
  local file=$1; shift
  bash -c '
    source "$1"; shift
    spec=$(complete -p "$1") || exit 1
    func=$(sed -n "s/.* -F \([^ ]*\) .*/\1/p" <<<"$spec")
    COMP_WORDS=("$@"); COMP_CWORD=$(($# - 1)); COMP_LINE="$*"; COMP_POINT=${#COMP_LINE}
    COMPREPLY=()
    "$func" "$1" "${COMP_WORDS[COMP_CWORD]}" "${COMP_WORDS[COMP_CWORD-1]}"
    printf "%s\n" "${COMPREPLY[@]}" | sort | tr "\n" " " | sed "s/ $//"
  ' complete_line "$file" "$@"
}

deb_file() { echo "$1/${2}_${3}_$4.deb"; }

# one_line TEXT: TEXT's lines as one line of words.
one_line() { tr '\n' ' ' <<<"$1" | sed 's/ *$//'; }

# page_text PAGE: a manual page as plain ASCII on lines long enough that no
# path is broken or hyphenated.
page_text() { MANWIDTH=1000 man -E ascii -l "$1" 2>/dev/null | col -b; }

# doc_paths NAME TEXT: the documents a page names (words ending in .md or
# .md.gz), one a line; fails when one is a source-tree path rather than an
# installed document under .../share/doc/PACKAGE/.
doc_paths() {
  local name=$1 text=$2 docs bad
  docs=$(grep -oE '[^][[:space:]()<>"`,;:]*\.md(\.gz)?([^[:alnum:]_]|$)' <<<"$text" |
         sed -E 's/[^[:alnum:]_]$//' | sort -u || true)
  bad=$(grep -vE '^/([^/]+/)*share/doc/[^/]+/([^/]+/)*[^/]+\.md(\.gz)?$' <<<"$docs" || true)
  [ -z "$bad" ] || fail "$name names source-tree documents, not installed ones: $(one_line "$bad")"
  printf '%s\n' "$docs"
}

# dpkg on the machine's database, waiting (up to five minutes) while another
# dpkg or apt holds its lock.
dpkg_waiting() {
  local i out rc
  for ((i = 0; i < 150; i++)); do
    rc=0
    out=$(dpkg "$@" 2>&1) || rc=$?
    if [ $rc -ne 0 ] && grep -q 'lock was locked by another process\|dpkg status database is locked' <<<"$out"; then
      sleep 2
      continue
    fi
    printf '%s\n' "$out"
    return $rc
  done
  printf '%s\n' "$out"
  return 1
}

mode=$1; shift
case $mode in
install)
  cmake=$1 build=$2 prefix=$3 libdir=$4 programs=$5 docs=$6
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
    case " $docs " in *" man "*)
      [ -f "$prefix/share/man/man1/$p.1" ] || fail "not installed: share/man/man1/$p.1" ;;
    esac
    case " $docs " in *" completion "*)
      [ -f "$prefix/share/bash-completion/completions/$p" ] ||
        fail "not installed: share/bash-completion/completions/$p" ;;
    esac
  done
  case " $programs " in *" brannoc-gateway "*)
    for f in lib/systemd/system/brannoc-gateway@.service etc/brannoc/example.conf; do
      [ -f "$prefix/$f" ] || fail "not installed: $f"
    done ;;
  esac
  soname=$(objdump -p "$lib.1" | awk '$1 == "SONAME" {print $2}')
  [ "$soname" = libBrannoc_WQ_Series.so.1 ] || fail "SONAME is '$soname'"
  leaked=$(find "$prefix" -name '*brannoc_core*')
  if [ -n "$leaked" ] || grep -rq brannoc_core "$prefix/$libdir/cmake"; then
    fail "the internal brannoc_core library leaked into the install"
  fi
  pc=$prefix/$libdir/pkgconfig/Brannoc_WQ_Series.pc
  grep -qx "prefix=$prefix" "$pc" || fail "Brannoc_WQ_Series.pc does not name the install prefix"
  if grep -Eq -- '^(Cflags|Libs):.*-fPIC' "$pc"; then fail "Brannoc_WQ_Series.pc imposes -fPIC"; fi
  echo "installed into $prefix, SONAME $soname"
  ;;
cmake-package)
  cmake=$1 prefix=$2 libdir=$3 work=$4 consumer=$5 cxx=$6 flags=$7 toolchain=${8:-} emulator=${9:-}
  rm -rf "$work"
  args=(-S "$consumer" -B "$work" -DCMAKE_PREFIX_PATH="$prefix" -DCMAKE_CXX_COMPILER="$cxx"
        -DCMAKE_CXX_FLAGS="$flags" -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
  [ -n "$toolchain" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
  "$cmake" "${args[@]}" >"$work.log" 2>&1 || { cat "$work.log"; fail "consumer configure failed"; }
  found=$(sed -n 's/^Brannoc_WQ_Series_DIR:PATH=//p' "$work/CMakeCache.txt")
  [ "$found" = "$prefix/$libdir/cmake/Brannoc_WQ_Series" ] || fail "found the package at '$found'"
  "$cmake" --build "$work" >>"$work.log" 2>&1 || { cat "$work.log"; fail "consumer build failed"; }
  check_output "$expected_output" run_target "$emulator" "$work/consumer"
  if [ -f "$prefix/share/Brannoc_WQ_Series/translations/Brannoc_WQ_Series_de.qm" ]; then
    check_output "$expected_german" run_target "$emulator" "$work/consumer" --german
  fi
  ;;
pkg-config)
  prefix=$1 libdir=$2 work=$3 consumer=$4 cxx=$5 flags=$6 pc_libdir=${7:-} emulator=${8:-}
  rm -rf "$work" && mkdir -p "$work"
  export PKG_CONFIG_PATH=$prefix/$libdir/pkgconfig
  [ -n "$pc_libdir" ] && export PKG_CONFIG_LIBDIR=$pc_libdir
  pkg-config --exists --print-errors Brannoc_WQ_Series || fail "pkg-config does not find Brannoc_WQ_Series"
  [ "$(pkg-config --variable=libdir Brannoc_WQ_Series)" = "$prefix/$libdir" ] || fail "wrong libdir in the .pc"
  # -fPIC as for any program that includes Qt 5's headers (see the .pc file).
  # shellcheck disable=SC2086 # flags and pkg-config output are word lists
  translations=$(pkg-config --variable=translationsdir Brannoc_WQ_Series)
  [ "$translations" = "$prefix/share/Brannoc_WQ_Series/translations" ] ||
    fail "the .pc names the translations at '$translations'"
  "$cxx" $flags -fPIC -std=c++17 -Wall -Wextra -DBRANNOC_TRANSLATIONS_DIR="\"$translations\"" \
    -o "$work/consumer" "$consumer/main.cpp" \
    $(pkg-config --cflags --libs Brannoc_WQ_Series) -Wl,-rpath,"$prefix/$libdir" ||
    fail "consumer build failed"
  check_output "$expected_output" run_target "$emulator" "$work/consumer"
  if [ -f "$translations/Brannoc_WQ_Series_de.qm" ]; then
    check_output "$expected_german" run_target "$emulator" "$work/consumer" --german
  fi
  ;;
man-pages)
  for page in "$@"; do
    name=$(basename "$page" .1)
    warnings=$(MANWIDTH=80 man --warnings -E UTF-8 -l "$page" 2>&1 >/dev/null) || fail "man -l $page failed"
    [ -z "$warnings" ] || fail "$page: $warnings"
    text=$(MANWIDTH=80 man -E UTF-8 -l "$page" 2>/dev/null)
    whatis=$(lexgrog "$page") || fail "$page: lexgrog finds no NAME line"
    grep -qF "$name - " <<<"$whatis" || fail "$page: no NAME line for whatis"
    case $name in
      brannoc-host) words=(--port --project --baud --station "SUB-COMMANDS" "brannoc-host plan" "brannoc-host check"
                           "MODBUS MAP" "FD8000-FD46911" "EXIT STATUS") ;;
      brannoc-sim) words=(--port --pty --stations --init --drop) ;;
      brannoc-gateway) words=(--port --project --broker --topic --write-log TOPICS /set/result FILES
                              SERVICE "brannoc-gateway@.service" "systemctl enable --now brannoc-gateway@line1"
                              "EXIT STATUS") ;;
      *) words=() ;;
    esac
    for w in "${words[@]}"; do
      grep -qF -- "$w" <<<"$text" || fail "$page does not show $w"
    done
    docs=$(doc_paths "$page" "$(page_text "$page")")
    [ -n "$docs" ] || fail "$page names no document"
    echo "$name.1: renders without warnings, shows ${words[*]}; names the installed $(one_line "$docs")"
  done
  ;;
completion)
  work=$1; shift
  rm -rf "$work" && mkdir -p "$work" && : >"$work/station.init"
  for file in "$@"; do
    case $(basename "$file") in
    brannoc-host)
      cases=("--po|--port" "pl|plan" "plan --b|--baud --block-size" "check --k|--kind"
             "--language |de en zh" "--parity |even none odd" "plan --output |csv json table"
             "--baud |115200 19200 38400 57600 9600" "run --tr|--trace" "--project $work/st|$work/station.init"
             "check |C CD D ED FD M S T TD X Y" "copy T|T TD" "trend --output $work/st|$work/station.init") ;;
    brannoc-sim)
      cases=("--pa|--pace-baud --parity" "--parity |E N O" "--init $work/st|$work/station.init" "--stat|--stations") ;;
    brannoc-gateway)
      cases=("--br|--broker" "--to|--topic" "--parity |even none odd" "--write-log $work/st|$work/station.init") ;;
    *) cases=() ;;
    esac
    for c in "${cases[@]}"; do
      line=${c%%|*} expected=${c#*|}
      # shellcheck disable=SC2086 # the line is a list of words; a trailing
      # blank is an empty last word
      read -r -a words <<<"$line"
      [[ $line == *" " ]] && words+=("")
      got=$(complete_line "$file" "$(basename "$file")" "${words[@]}")
      [ "$got" = "$expected" ] || fail "$(basename "$file") $line<TAB>: got '$got', expected '$expected'"
      echo "$(basename "$file") $line<TAB> -> $got"
    done
  done
  ;;
deb-contents)
  debs=$1 arch=$2 multiarch=$3 version=$4 source=$5 gateway=$6
  changelog_version=$(dpkg-parsechangelog -l "$source/debian/changelog" -S Version)
  [ "$changelog_version" = "$version" ] ||
    fail "debian/changelog is at $changelog_version, the project at $version"
  lib=./usr/lib/$multiarch/libBrannoc_WQ_Series.so
  # entries PACKAGE: the package's paths, "name -> target" for links.
  entries() {
    dpkg-deb -c "$(deb_file "$debs" "$1" "$version" "$arch")" |
      awk '{ name = $6; for (i = 7; i <= NF; i++) name = name " " $i; print name }'
  }
  expect() {
    local pkg=$1 contents; shift
    contents=$(entries "$pkg")
    for e in "$@"; do
      grep -qxF -- "$e" <<<"$contents" || fail "$pkg lacks $e"$'\n'"$contents"
    done
  }
  expect "$runtime_pkg" "$lib.$version" "$lib.1 -> libBrannoc_WQ_Series.so.$version" \
    ./usr/share/Brannoc_WQ_Series/translations/Brannoc_WQ_Series_de.qm \
    "./usr/share/doc/$runtime_pkg/copyright" "./usr/share/doc/$runtime_pkg/changelog.gz"
  expect "$dev_pkg" ./usr/include/Brannoc_WQ_Series.h "$lib -> libBrannoc_WQ_Series.so.1" \
    "./usr/lib/$multiarch/pkgconfig/Brannoc_WQ_Series.pc" \
    "./usr/lib/$multiarch/cmake/Brannoc_WQ_Series/Brannoc_WQ_SeriesConfig.cmake" \
    "./usr/lib/$multiarch/cmake/Brannoc_WQ_Series/Brannoc_WQ_SeriesConfigVersion.cmake" \
    "./usr/lib/$multiarch/cmake/Brannoc_WQ_Series/Brannoc_WQ_SeriesTargets.cmake" \
    "./usr/share/doc/$dev_pkg/examples/main.cpp" "./usr/share/doc/$dev_pkg/copyright"
  expect "$tools_pkg" ./usr/bin/brannoc-host ./usr/bin/brannoc-sim \
    ./usr/share/man/man1/brannoc-host.1.gz ./usr/share/man/man1/brannoc-sim.1.gz \
    ./usr/share/bash-completion/completions/brannoc-host ./usr/share/bash-completion/completions/brannoc-sim \
    "./usr/share/doc/$tools_pkg/examples/demo.project" \
    "./usr/share/doc/$tools_pkg/examples/99-brannoc-rs485.rules" \
    "./usr/share/doc/$tools_pkg/copyright" "./usr/share/doc/$tools_pkg/changelog.gz"
  # The packaged manual pages name documents (and the example) that the
  # package holds, by their installed paths.
  pages=$(mktemp -d "${TMPDIR:-/tmp}/brannoc-pages-$$-XXXXXX")
  trap 'rm -rf "$pages"' EXIT
  dpkg-deb -x "$(deb_file "$debs" "$tools_pkg" "$version" "$arch")" "$pages"
  contents=$(entries "$tools_pkg")
  # page_docs_held PACKAGE PAGE...: each page of the extracted PACKAGE
  # names documents that PACKAGE holds.
  page_docs_held() {
    local pkg=$1 page text named path; shift
    for page in "$@"; do
      text=$(page_text "$pages/usr/share/man/man1/$page.1.gz")
      named=$(doc_paths "$page.1.gz" "$text")
      named+=$'\n'$(grep -oE '/usr/share/doc/[[:alnum:]_./+-]*[[:alnum:]]' <<<"$text" || true)
      named=$(grep . <<<"$named" | sort -u)
      [ -n "$named" ] || fail "$page.1.gz names no installed document"
      while read -r path; do
        grep -qxF -- ".$path" <<<"$contents" || fail "$page.1.gz names $path, which $pkg does not hold"
      done <<<"$named"
      echo "$page.1.gz names $(one_line "$named"), each in $pkg"
    done
  }
  page_docs_held "$tools_pkg" brannoc-host brannoc-sim
  rm -rf "$pages"
  trap - EXIT

  gateway_deb=$(deb_file "$debs" "$gateway_pkg" "$version" "$arch")
  if [ "$gateway" = gateway ]; then
    expect "$gateway_pkg" ./usr/bin/brannoc-gateway ./usr/share/man/man1/brannoc-gateway.1.gz \
      ./usr/share/bash-completion/completions/brannoc-gateway ./lib/systemd/system/brannoc-gateway@.service \
      ./etc/brannoc/example.conf "./usr/lib/sysusers.d/$gateway_pkg.conf" \
      "./usr/share/doc/$gateway_pkg/gateway.md.gz" "./usr/share/doc/$gateway_pkg/copyright" \
      "./usr/share/doc/$gateway_pkg/changelog.gz"
    pages=$(mktemp -d "${TMPDIR:-/tmp}/brannoc-pages-$$-XXXXXX")
    trap 'rm -rf "$pages"' EXIT
    dpkg-deb -x "$gateway_deb" "$pages"
    contents=$(entries "$gateway_pkg")
    page_docs_held "$gateway_pkg" brannoc-gateway
    # The unit runs the packaged program as the user the package makes, with
    # the options of a file beside the example; nothing is enabled or started
    # at install (a template has no instance).
    unit=$pages/lib/systemd/system/brannoc-gateway@.service
    exec_path=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$unit")
    [ "$exec_path" = /usr/bin/brannoc-gateway ] || fail "the unit starts '$exec_path'"
    grep -qxF 'ExecStart=/usr/bin/brannoc-gateway $BRANNOC_GATEWAY_OPTIONS' "$unit" ||
      fail "the unit does not pass \$BRANNOC_GATEWAY_OPTIONS: $(grep '^ExecStart=' "$unit")"
    env_file=$(sed -n 's/^EnvironmentFile=//p' "$unit")
    [ "$(dirname "$env_file")" = /etc/brannoc ] && [ "$(basename "$env_file")" = '%i.conf' ] ||
      fail "the unit reads its options from '$env_file', not /etc/brannoc/%i.conf"
    user=$(sed -n 's/^User=//p' "$unit")
    grep -qE "^u $user " "$pages/usr/lib/sysusers.d/$gateway_pkg.conf" ||
      fail "the package makes no user '$user' (its sysusers.d file)"
    grep -qxF "m $user dialout" "$pages/usr/lib/sysusers.d/$gateway_pkg.conf" ||
      fail "the package does not put '$user' in dialout"
    grep -qxF 'Restart=on-failure' "$unit" || fail "the unit does not restart on failure"
    # Ready when the program says so (sd_notify), and a loop that hangs is
    # ended by the watchdog and, through Restart=on-failure, started again.
    grep -qxF 'Type=notify' "$unit" || fail "the unit is not Type=notify: $(grep '^Type=' "$unit")"
    grep -qE '^WatchdogSec=[1-9][0-9]*s$' "$unit" || fail "the unit has no watchdog: $(grep '^WatchdogSec=' "$unit")"
    [ "$(dpkg-deb --info "$gateway_deb" conffiles)" = /etc/brannoc/example.conf ] ||
      fail "the conffiles are: $(dpkg-deb --info "$gateway_deb" conffiles)"
    scripts=$(mktemp -d "${TMPDIR:-/tmp}/brannoc-scripts-$$-XXXXXX")
    trap 'rm -rf "$pages" "$scripts"' EXIT
    dpkg-deb -e "$gateway_deb" "$scripts"
    grep -q "systemd-sysusers.*$gateway_pkg.conf" "$scripts/postinst" || fail "the postinst makes no user"
    if grep -qE 'deb-systemd-invoke +start|deb-systemd-helper +enable' "$scripts"/*; then
      fail "a maintainer script enables or starts a unit"
    fi
    rm -rf "$pages" "$scripts"
    trap - EXIT
    echo "$gateway_pkg: the unit runs /usr/bin/brannoc-gateway as $user with $env_file; the postinst makes the user"
  elif [ -e "$gateway_deb" ]; then
    fail "$gateway_pkg was built, though this build has no brannoc-gateway"
  fi

  # Nothing of the library in the tools or the headers in the runtime.
  if grep -q 'libBrannoc' <<<"$contents"; then fail "$tools_pkg holds the library"; fi
  contents=$(entries "$runtime_pkg")
  if grep -qE '\.h$|\.pc$|\.so$|cmake' <<<"$contents"; then fail "$runtime_pkg holds development files"; fi
  built=("$runtime_pkg" "$dev_pkg" "$tools_pkg")
  [ "$gateway" = gateway ] && built+=("$gateway_pkg")
  for p in "${built[@]}"; do
    contents=$(entries "$p")
    if grep -q brannoc_core <<<"$contents"; then fail "$p holds brannoc_core"; fi
  done
  if [ "$gateway" = gateway ] && grep -q libBrannoc <<<"$(entries "$gateway_pkg")"; then
    fail "$gateway_pkg holds the library"
  fi

  # Stripped binaries; their debug symbols in the -dbgsym packages, found
  # by build id.
  # Named with this script's pid: the test rig removes it if a SIGKILL
  # leaves it behind (tests/support/rig.py, sweep_stale).
  scratch=$(mktemp -d "${TMPDIR:-/tmp}/brannoc-install-$$-XXXXXX")
  trap 'rm -rf "$scratch"' EXIT
  binaries=("$scratch/$runtime_pkg/${lib#./}.$version" "$scratch/$tools_pkg/usr/bin/brannoc-host"
            "$scratch/$tools_pkg/usr/bin/brannoc-sim")
  with_binaries=("$runtime_pkg" "$tools_pkg")
  if [ "$gateway" = gateway ]; then
    with_binaries+=("$gateway_pkg")
    binaries+=("$scratch/$gateway_pkg/usr/bin/brannoc-gateway")
  fi
  for p in "${with_binaries[@]}"; do
    dpkg-deb -x "$(deb_file "$debs" "$p" "$version" "$arch")" "$scratch/$p"
    dpkg-deb -x "$(deb_file "$debs" "$p-dbgsym" "$version" "$arch")" "$scratch/$p-dbgsym"
  done
  for f in "${binaries[@]}"; do
    pkg=${f#"$scratch"/}; pkg=${pkg%%/*}
    desc=$(file -b "$f")
    [[ $desc == *", stripped"* ]] || fail "${f#"$scratch"/} is not stripped: $desc"
    id=$(readelf -n "$f" 2>/dev/null | awk '/Build ID:/ {print $3}')
    debug=$scratch/$pkg-dbgsym/usr/lib/debug/.build-id/${id:0:2}/${id:2}.debug
    [ -f "$debug" ] || fail "no debug symbols for ${f#"$scratch"/} (build id $id) in $pkg-dbgsym"
    sections=$(readelf -S "$debug") || fail "readelf -S $debug failed"
    grep -q '\.debug_info' <<<"$sections" || fail "$debug holds no .debug_info"
  done
  echo "stripped, debug symbols by build id in the -dbgsym packages"

  field() { dpkg-deb -f "$(deb_file "$debs" "$1" "$version" "$arch")" "$2"; }
  for p in "${built[@]}"; do
    [ "$(field "$p" Version)" = "$version" ] || fail "$p Version: $(field "$p" Version)"
    [ "$(field "$p" Architecture)" = "$arch" ] || fail "$p Architecture: $(field "$p" Architecture)"
  done
  [ "$(field "$runtime_pkg" Multi-Arch)" = same ] || fail "$runtime_pkg is not Multi-Arch: same"
  [ "$(field "$dev_pkg" Multi-Arch)" = same ] || fail "$dev_pkg is not Multi-Arch: same"
  # The completion it installs works with bash-completion, which it suggests.
  grep -Eq '(^|, )bash-completion( |,|$)' <<<"$(field "$tools_pkg" Suggests)" ||
    fail "$tools_pkg does not suggest bash-completion: $(field "$tools_pkg" Suggests)"
  for dep in libc6 libqt5core5a; do
    grep -Eq "(^|, )$dep( |,|$)" <<<"$(field "$runtime_pkg" Depends)" ||
      fail "$runtime_pkg Depends lacks $dep: $(field "$runtime_pkg" Depends)"
  done
  if [ "$gateway" = gateway ]; then
    # The broker and its clients are suggested; libmosquitto comes by the
    # program's links (shlibs).
    for s in mosquitto mosquitto-clients; do
      grep -Eq "(^|, )$s( |,|$)" <<<"$(field "$gateway_pkg" Suggests)" ||
        fail "$gateway_pkg does not suggest $s: $(field "$gateway_pkg" Suggests)"
    done
    grep -Eq '(^|, )libmosquitto1( |,|$)' <<<"$(field "$gateway_pkg" Depends)" ||
      fail "$gateway_pkg Depends lacks libmosquitto1: $(field "$gateway_pkg" Depends)"
  fi
  # brannoc-host and brannoc-gateway load the library at run time, which
  # dpkg-shlibdeps cannot see.
  for p in "${built[@]:1}"; do
    grep -qF "$runtime_pkg (= $version)" <<<"$(field "$p" Depends)" ||
      fail "$p does not depend on $runtime_pkg (= $version): $(field "$p" Depends)"
  done
  pc=$(dpkg-deb --fsys-tarfile "$(deb_file "$debs" "$dev_pkg" "$version" "$arch")" |
       tar -xO "./usr/lib/$multiarch/pkgconfig/Brannoc_WQ_Series.pc")
  grep -qx 'prefix=/usr' <<<"$pc" || fail "packaged .pc does not say prefix=/usr"
  if grep -Eq -- '^(Cflags|Libs):.*-fPIC' <<<"$pc"; then fail "packaged .pc imposes -fPIC"; fi
  for p in "${built[@]}"; do
    echo "$p: Depends: $(field "$p" Depends)"
  done
  ;;
lintian)
  debs=$1 arch=$2 explained=$3
  # Errors fail; a warning fails unless docs/packaging.md explains its tag.
  report=$(lintian --fail-on none --tag-display-limit 0 "$debs"/*_"$arch".changes 2>&1 |
           grep -v '^running with root privileges' || true)
  printf '%s\n' "$report"
  if grep -q '^E: ' <<<"$report"; then fail "lintian reports errors"; fi
  unexplained=()
  while read -r tag; do
    grep -qF "\`$tag\`" "$explained" || unexplained+=("$tag")
  done < <(sed -n 's/^W: [^:]*: \([^ ]*\).*/\1/p' <<<"$report" | sort -u)
  [ ${#unexplained[@]} -eq 0 ] || fail "lintian warnings not explained in $explained: ${unexplained[*]}"
  echo "lintian: no errors; $(grep -c '^W: ' <<<"$report" || true) warnings, each explained"
  ;;
deb-use)
  debs=$1 arch=$2 multiarch=$3 gateway=$4 work=$5 consumer=$6 cmake=$7 cxx=$8 flags=$9 toolchain=${10:-} emulator=${11:-}
  version=$(dpkg-deb -f "$debs/${runtime_pkg}_"*"_$arch.deb" Version)
  pkgs=("$runtime_pkg" "$dev_pkg" "$tools_pkg")
  [ "$gateway" = gateway ] && pkgs+=("$gateway_pkg")
  files=()
  for p in "${pkgs[@]}"; do files+=("$(deb_file "$debs" "$p" "$version" "$arch")"); done
  rm -rf "$work" && mkdir -p "$work"

  # For real as root, when none of the packages is installed already (they
  # are then removed again); else into a scratch root with a dpkg database
  # of its own.
  already=$(dpkg-query -W -f='${Package} ${db:Status-Status}\n' "${pkgs[@]}" \
            2>/dev/null | awk '$2 != "not-installed" {print $1}' || true)
  if [ "$(id -u)" -eq 0 ] && [ -z "$already" ] && [ -z "${BRANNOC_PACKAGE_TEST_SCRATCH:-}" ]; then
    root=
    dpkg_cmd=(dpkg_waiting)
    echo "installing for real (root)"
  else
    root=$work/root
    mkdir -p "$root/var/lib/dpkg/info" "$root/var/lib/dpkg/updates" "$root/var/lib/dpkg/triggers"
    : >"$root/var/lib/dpkg/status"
    : >"$root/var/lib/dpkg/available"
    # Maintainer scripts run outside the root, with DPKG_ROOT naming it: the
    # packages have none but the dynamic loader's trigger, which no package
    # in the root takes, and the gateway's postinst, whose systemd-sysusers
    # makes its user in the root's /etc.
    dpkg_cmd=(dpkg --instdir="$root" --admindir="$root/var/lib/dpkg" --force-not-root
              --force-script-chrootless --force-depends)
    if [ "$arch" != "$(dpkg --print-architecture)" ]; then
      "${dpkg_cmd[@]}" --add-architecture "$arch"
    fi
    echo "installing into the scratch root $root${already:+ ($(echo $already) installed on this machine)}"
  fi
  installed_pkgs=()
  remove_packages() {
    [ ${#installed_pkgs[@]} -gt 0 ] || return 0
    "${dpkg_cmd[@]}" --purge "${installed_pkgs[@]}" >"$work/purge.log" 2>&1 ||
      { cat "$work/purge.log"; return 1; }
    installed_pkgs=()
  }
  trap 'remove_packages || true' EXIT
  installed_pkgs=("$tools_pkg:$arch" "$dev_pkg:$arch" "$runtime_pkg:$arch")
  [ "$gateway" = gateway ] && installed_pkgs=("$gateway_pkg:$arch" "${installed_pkgs[@]}")
  "${dpkg_cmd[@]}" -i "${files[@]}" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "dpkg -i failed"; }
  for p in "${installed_pkgs[@]}"; do
    "${dpkg_cmd[@]}" -L "$p" >>"$work/owned.list" 2>/dev/null
  done

  usr=$root/usr libdir=$root/usr/lib/$multiarch
  [ -z "$root" ] || export LD_LIBRARY_PATH=$libdir

  # The consumer through the CMake package, against the simulator of the
  # tools package.
  args=(-S "$consumer" -B "$work/consumer-cmake" -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_CXX_FLAGS="$flags"
        -DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF)
  [ -n "$root" ] && args+=(-DCMAKE_PREFIX_PATH="$usr")
  [ -n "$toolchain" ] && args+=(-DCMAKE_TOOLCHAIN_FILE="$toolchain")
  "$cmake" "${args[@]}" >"$work/consumer-cmake.log" 2>&1 || { cat "$work/consumer-cmake.log"; fail "consumer configure failed"; }
  found=$(sed -n 's/^Brannoc_WQ_Series_DIR:PATH=//p' "$work/consumer-cmake/CMakeCache.txt")
  [ "$found" = "$libdir/cmake/Brannoc_WQ_Series" ] || fail "found the CMake package at '$found'"
  "$cmake" --build "$work/consumer-cmake" >>"$work/consumer-cmake.log" 2>&1 ||
    { cat "$work/consumer-cmake.log"; fail "consumer build failed"; }
  check_output "$expected_output" run_target "$emulator" "$work/consumer-cmake/consumer"
  with_simulator "$emulator" "$usr/bin/brannoc-sim" "$work" \
    check_output "$expected_line_output" run_target "$emulator" "$work/consumer-cmake/consumer"
  check_output "$expected_german" run_target "$emulator" "$work/consumer-cmake/consumer" --german

  # The consumer through pkg-config (of the target architecture). In a
  # scratch root the .pc file says prefix=/usr like any installed one; a copy
  # that names the scratch root instead shows that every path in it follows
  # the prefix.
  pc=(pkg-config)
  command -v "$multiarch-pkg-config" >/dev/null && pc=("$multiarch-pkg-config")
  if [ -n "$root" ]; then
    grep -qx 'prefix=/usr' "$libdir/pkgconfig/Brannoc_WQ_Series.pc" || fail "the installed .pc does not say prefix=/usr"
    mkdir -p "$work/pkgconfig"
    sed "s|^prefix=/usr\$|prefix=$usr|" "$libdir/pkgconfig/Brannoc_WQ_Series.pc" >"$work/pkgconfig/Brannoc_WQ_Series.pc"
    export PKG_CONFIG_PATH=$work/pkgconfig
  fi
  cflags=$("${pc[@]}" --cflags Brannoc_WQ_Series) || fail "pkg-config does not find Brannoc_WQ_Series"
  [[ $cflags != *-fPIC* ]] || fail "pkg-config --cflags gives -fPIC: $cflags"
  # shellcheck disable=SC2086 # flags and pkg-config output are word lists
  translations=$("${pc[@]}" --variable=translationsdir Brannoc_WQ_Series)
  [ "$translations" = "$usr/share/Brannoc_WQ_Series/translations" ] ||
    fail "the .pc names the translations at '$translations'"
  "$cxx" $flags -fPIC -std=c++17 -DBRANNOC_TRANSLATIONS_DIR="\"$translations\"" -o "$work/consumer-pc" \
    "$consumer/main.cpp" $cflags $("${pc[@]}" --libs Brannoc_WQ_Series) ||
    fail "consumer build through pkg-config failed"
  check_output "$expected_output" run_target "$emulator" "$work/consumer-pc"
  check_output "$expected_german" run_target "$emulator" "$work/consumer-pc" --german

  # The installed host program finds the installed library by itself.
  check_output "valid: D100 = register 0x0064" \
    env -u LD_LIBRARY_PATH "${emulator:-env}" "$usr/bin/brannoc-host" check D 100
  # Manual pages (by name, where installed for real) and completion.
  if [ -z "$root" ] && [ ! -e /usr/share/man/man1/brannoc-host.1.gz ]; then
    echo "this machine's dpkg configuration leaves manual pages out (path-exclude): man not tried"
  elif [ -z "$root" ]; then
    text=$(MANWIDTH=80 man brannoc-host 2>/dev/null) || fail "man brannoc-host failed"
    grep -qF -- '--port' <<<"$text" || fail "man brannoc-host shows no --port"
    text=$(MANWIDTH=80 man brannoc-sim 2>/dev/null) || fail "man brannoc-sim failed"
    grep -qF -- '--pty' <<<"$text" || fail "man brannoc-sim shows no --pty"
  else
    text=$(MANWIDTH=80 man -l "$usr/share/man/man1/brannoc-host.1.gz" 2>/dev/null) || fail "man -l brannoc-host.1.gz failed"
    grep -qF -- '--port' <<<"$text" || fail "brannoc-host.1.gz shows no --port"
  fi
  [ "$(complete_line "$usr/share/bash-completion/completions/brannoc-host" brannoc-host --po)" = --port ] ||
    fail "the installed completion does not complete --po"
  echo "man pages and completion of the installed tools work"

  if [ "$gateway" = gateway ]; then
    # The user the postinst made: a system user at home in the state
    # directory, without a login, in dialout.
    account=$(grep '^brannoc-gateway:' "$root/etc/passwd") || fail "no user brannoc-gateway after the install"
    IFS=: read -r _ _ uid _ _ home shell <<<"$account"
    [ "$uid" -lt 1000 ] && [ "$home" = /var/lib/brannoc-gateway ] && [[ $shell == */nologin ]] ||
      fail "brannoc-gateway is not a system user at home in /var/lib/brannoc-gateway: $account"
    dialout=$(grep '^dialout:' "$root/etc/group") || fail "no group dialout"
    [[ ,${dialout##*:}, == *,brannoc-gateway,* ]] || fail "brannoc-gateway is not in dialout: $dialout"
    # systemd takes an instance of the installed unit as it is, every line of
    # it (it names a bad setting on standard error and still exits 0). In a
    # scratch root the unit is tried from a copy whose program is the one in
    # the root.
    unit=$root/lib/systemd/system/brannoc-gateway@.service
    mkdir -p "$work/units"
    sed "s|^ExecStart=/usr/bin/|ExecStart=$usr/bin/|" "$unit" >"$work/units/brannoc-gateway@.service"
    rc=0
    said=$(SYSTEMD_UNIT_PATH=$work/units: systemd-analyze verify --man=no brannoc-gateway@line1.service 2>&1) || rc=$?
    [ $rc -eq 0 ] && [ -z "$said" ] || fail "systemd-analyze verify brannoc-gateway@line1.service (exit $rc): $said"
    # The packaged gateway finds the packaged library by itself: it gets as
    # far as the project (exit status 5; 4 is a library not loaded).
    rc=0
    said=$(env -u LD_LIBRARY_PATH "${emulator:-env}" "$usr/bin/brannoc-gateway" --port /dev/null \
           --project "$work/no.project" 2>&1) || rc=$?
    [ $rc -eq 5 ] || fail "brannoc-gateway with a missing project: exit $rc, expected 5: $said"
    # What a line's first start leaves: its state directory and write log,
    # which the purge removes.
    mkdir -p "$root/var/lib/brannoc-gateway"
    : >"$root/var/lib/brannoc-gateway/line1.writes.log"
    echo "the gateway's user ($account), unit and program work"
  fi

  # Removed, nothing is left: no file of theirs, and no directory that no
  # other package holds.
  remove_packages
  trap - EXIT
  if [ -e "$root/var/lib/brannoc-gateway" ]; then fail "the purge left /var/lib/brannoc-gateway"; fi
  residue=()
  while IFS= read -r path; do
    case $path in / | /.) continue ;; esac
    # /etc stays for the gateway's user (below).
    [ "$path" = /etc ] && [ -n "$root" ] && [ -f "$root/etc/passwd" ] && continue
    [ -e "$root$path" ] || [ -L "$root$path" ] || continue
    # A link to a directory is the system's (/lib -> usr/lib where /usr is
    # merged): the packages ship none.
    if [ -L "$root$path" ] && [ -d "$root$path" ]; then continue; fi
    if [ -d "$root$path" ] && [ ! -L "$root$path" ]; then
      # A directory stays where another package holds it too.
      if [ -n "$root" ] || ! dpkg-query -S "$path" >/dev/null 2>&1; then residue+=("$path/"); fi
    else
      residue+=("$path")
    fi
  done < <(sort -u "$work/owned.list")
  [ ${#residue[@]} -eq 0 ] || fail "left behind after removal: ${residue[*]}"
  if [ -n "$root" ]; then
    # A system user is not removed with its package (nor its files in /etc).
    left=$(cd "$root" && find . -mindepth 1 -not -path './var' -not -path './var/lib' -not -path './var/lib/dpkg' \
           -not -path './var/lib/dpkg/*' -not -path ./etc -not -regex '\./etc/\(\.pwd\.lock\|passwd\|group\|shadow\|gshadow\)-?')
    [ -z "$left" ] || fail "left in the scratch root: $left"
  fi
  states=$("${dpkg_cmd[@]/#dpkg_waiting/dpkg}" -l "${pkgs[@]}" 2>/dev/null | awk '/^[a-z][a-z]/ && $1 != "un" {print $1, $2}' || true)
  [ -z "$states" ] || fail "dpkg still knows: $states"
  echo "installed, used and removed without residue: $(sort -u "$work/owned.list" | wc -l) paths"
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
