#!/usr/bin/env bash
# SPDX-License-Identifier: Apache-2.0
# Runs brannoc-sim against the libmodbus master sim_master_check over a socat
# pseudo-terminal pair. Every process reports when it is ready (socat on its
# log, the simulator with its READY line) and is stopped by its process id.
#
#   run_sim_check.sh MODE SIM MASTER
#   run_sim_check.sh modes          names the modes, one CTest entry each
#
# "pty" runs the fault checks on the simulator's own pseudo-terminal
# (--pty) instead of a socat pair, two masters one after the other. "tcp"
# runs them over TCP (--tcp-listen), one connection after another, and then
# the checks of framing on a stream. "modbus-tcp" runs the memory checks
# with libmodbus's Modbus TCP master (--modbus-tcp), then the faults, several
# connections and the MBAP framing, and a stop while masters are connected.
set -euo pipefail

modes="cli memory faults exceptions pty tcp modbus-tcp"
if [ "${1-}" = modes ]; then
  echo "$modes"
  exit 0
fi
mode=$1 sim=$2 master=$3
# Every process this script starts gets SIGTERM from the kernel when the
# script ends, however it ends (a CTest time-out kills with SIGKILL).
die_with_parent=(setpriv --pdeathsig TERM --)
# A run killed outright leaves its folder behind; it carries the pid of its
# owner, and the next run removes those whose owner no longer runs.
tmp=${TMPDIR:-/tmp}
for stale in "$tmp"/brannoc-simcheck-*; do
  [[ ${stale##*/} =~ ^brannoc-simcheck-([0-9]+)-[A-Za-z0-9]+$ ]] || continue
  [ -d "$stale" ] && [ ! -L "$stale" ] && [ -O "$stale" ] || continue
  kill -0 "${BASH_REMATCH[1]}" 2>/dev/null || rm -rf "$stale"
done
work=$(mktemp -d "$tmp/brannoc-simcheck-$$-XXXXXX")
socat_pid= sim_pid=

cleanup() {
  [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null
  [ -n "$socat_pid" ] && kill "$socat_pid" 2>/dev/null
  wait 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  [ -s "$work/sim.err" ] && sed 's/^/sim: /' "$work/sim.err" >&2
  exit 1
}

# A pseudo-terminal pair: the master talks on $work/master, the simulator
# answers on $work/line. socat's log is read through a FIFO that stays open
# (fd 3) until the end, so socat never writes to a closed pipe.
start_line() {
  mkfifo "$work/socat.log"
  "${die_with_parent[@]}" socat -d -d "pty,raw,echo=0,link=$work/master" "pty,raw,echo=0,link=$work/line" 2>"$work/socat.log" &
  socat_pid=$!
  exec 3<"$work/socat.log"
  local line
  while IFS= read -r line <&3; do
    case $line in *"starting data transfer loop"*) return 0 ;; esac
  done
  fail "socat did not start"
}

# Starts the simulator on the line with the given options and waits for READY.
# Its standard output stays readable on fd 4 for the STATS line.
start_sim() {
  mkfifo "$work/sim.out"
  "${die_with_parent[@]}" "$sim" --port "$work/line" --quiet "$@" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  exec 4<"$work/sim.out"
  local line
  IFS= read -r line <&4 || fail "simulator exited before READY"
  [ "$line" = READY ] || fail "first line '$line', not READY"
}

# The same on a pseudo-terminal of the simulator's own: its first line names
# the end to open.
start_sim_pty() {
  mkfifo "$work/sim.out"
  "${die_with_parent[@]}" "$sim" --pty --quiet "$@" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  exec 4<"$work/sim.out"
  local line
  IFS= read -r line <&4 || fail "simulator exited before naming its pty"
  case $line in "PTY /dev/"*) pty_name=${line#PTY } ;; *) fail "first line '$line', not PTY /dev/..." ;; esac
  [ -c "$pty_name" ] || fail "$pty_name is not a terminal"
  IFS= read -r line <&4 || fail "simulator exited before READY"
  [ "$line" = READY ] || fail "second line '$line', not READY"
}

# The same listening on TCP: its first line names the address.
start_sim_tcp() {
  mkfifo "$work/sim.out"
  "${die_with_parent[@]}" "$sim" --tcp-listen 0 --quiet "$@" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  exec 4<"$work/sim.out"
  local line
  IFS= read -r line <&4 || fail "simulator exited before naming its address"
  case $line in "TCP 127.0.0.1:"*) tcp_address=${line#TCP } ;; *) fail "first line '$line', not TCP 127.0.0.1:..." ;; esac
  IFS= read -r line <&4 || fail "simulator exited before READY"
  [ "$line" = READY ] || fail "second line '$line', not READY"
}

# The same as a Modbus TCP server.
start_sim_modbus_tcp() {
  mkfifo "$work/sim.out"
  "${die_with_parent[@]}" "$sim" --modbus-tcp 0 --quiet "$@" >"$work/sim.out" 2>"$work/sim.err" &
  sim_pid=$!
  exec 4<"$work/sim.out"
  local line
  IFS= read -r line <&4 || fail "simulator exited before naming its address"
  case $line in "MODBUS-TCP 127.0.0.1:"*) tcp_address=${line#MODBUS-TCP } ;; *) fail "first line '$line', not MODBUS-TCP 127.0.0.1:..." ;; esac
  IFS= read -r line <&4 || fail "simulator exited before READY"
  [ "$line" = READY ] || fail "second line '$line', not READY"
}

# Stops the simulator with a signal; it must exit 0 and print its STATS line.
stop_sim() {
  kill "-$1" "$sim_pid"
  local rc=0
  wait "$sim_pid" || rc=$?
  sim_pid=
  [ "$rc" -eq 0 ] || fail "simulator exited with $rc on SIG$1"
  IFS= read -r stats <&4 || fail "no STATS line"
}

expect_exit() {
  local want=$1; shift
  local rc=0
  "${die_with_parent[@]}" "$sim" "$@" >"$work/out" 2>"$work/err" </dev/null || rc=$?
  [ "$rc" -eq "$want" ] || fail "brannoc-sim $* exited $rc, expected $want"
  if [ "$want" -ne 0 ]; then
    [ -s "$work/err" ] || fail "brannoc-sim $* said nothing on stderr"
  fi
}

# The fault modes: two stations whose D0 and D1 hold 0x1234 and 0x5678;
# pty and tcp put every fault twice, for a master that runs its checks twice.
faults_twice=(--stations 1,2 --init "$work/init" --seed 7
  --drop at:3,13 --bad-crc at:4,14 --wrong-station at:5,15 --exception at:6,16 --stray at:7,17
  --bytewise at:8,18 --late at:9,19 --late-ms 300 --pace-baud 19200)
write_faults_init() {
  printf '%s\n' '# D0 = 0x1234, D1 = 0x5678' '1 D 0 4660' '1 D 1 22136' '2 D 0 4660' '2 D 1 22136' >"$work/init"
}
expect_faults_twice() {
  [ "$stats" = "STATS requests=20 replies=18 ignored=0 drop=2 bad-crc=2 wrong-station=2 exception=2 late=2 stray=2 bytewise=2 illegal-function=0 illegal-address=0 illegal-value=0 device-failure=0" ] ||
    fail "unexpected '$stats'"
}

case $mode in
cli)
  printf '1 D 0 5\n1 Q 0 1\n' >"$work/bad-init"
  printf '1 Y 2 2\n' >"$work/bad-bit"
  expect_exit 0 --help
  expect_exit 2
  expect_exit 2 --port "$work/x" --parity Q
  expect_exit 2 --port "$work/x" --baud 12345
  expect_exit 2 --port "$work/x" --stations 0
  expect_exit 2 --port "$work/x" --stations 1,1
  expect_exit 2 --port "$work/x" --drop every:0
  expect_exit 2 --port "$work/x" --late at:
  expect_exit 2 --port "$work/x" --bad-crc 1.5
  expect_exit 2 --port "$work/x" --unknown-option
  expect_exit 2 --port "$work/x" --init "$work/missing"
  expect_exit 2 --port "$work/x" --init "$work/bad-init"
  expect_exit 2 --port "$work/x" --init "$work/bad-bit"
  expect_exit 2 --port "$work/x" --pty
  expect_exit 2 --pty --tcp-listen 0
  expect_exit 2 --tcp-listen 65536
  expect_exit 2 --tcp-listen x
  expect_exit 2 --port "$work/x" --strict-line
  expect_exit 2 --tcp-listen 0 --strict-line
  expect_exit 2 --modbus-tcp 0 --strict-line
  expect_exit 2 --pty --strict-line --parity E
  expect_exit 2 --pty --strict-line --data-bits 7
  expect_exit 0 --version
  grep -qx 'brannoc-sim [0-9][0-9.]*' "$work/out" || fail "--version printed '$(cat "$work/out")'"
  expect_exit 3 --port "$work/missing"
  expect_exit 3 --port /dev/null

  start_line
  start_sim --stations 1,2,3 --demo
  stop_sim INT
  [ "$stats" = "STATS requests=0 replies=0 ignored=0 drop=0 bad-crc=0 wrong-station=0 exception=0 late=0 stray=0 bytewise=0 illegal-function=0 illegal-address=0 illegal-value=0 device-failure=0" ] ||
    fail "unexpected '$stats'"
  ;;
memory)
  "${die_with_parent[@]}" "$master" write-init "$work/init"
  start_line
  start_sim --stations 1,2 --init "$work/init" --dump "$work/dump"
  "${die_with_parent[@]}" "$master" memory "$work/master" "$sim_pid" "$work/dump" "$work/want-dump" "$work/want-stats" ||
    fail "master checks"
  stop_sim TERM
  [ "$stats" = "$(cat "$work/want-stats")" ] || fail "'$stats', expected '$(cat "$work/want-stats")'"
  diff -u "$work/want-dump" "$work/dump" || fail "dump at stop"
  leftovers=$(find "$work" -name 'dump.*')
  [ -z "$leftovers" ] || fail "temporary dump files left: $leftovers"
  ;;
faults)
  write_faults_init
  start_line
  start_sim --stations 1,2 --init "$work/init" --seed 7 \
    --drop at:3 --bad-crc at:4 --wrong-station at:5 --exception at:6 --stray at:7 --bytewise at:8 \
    --late at:9 --late-ms 300 --pace-baud 19200
  "${die_with_parent[@]}" "$master" faults "$work/master" || fail "master checks"
  stop_sim TERM
  [ "$stats" = "STATS requests=10 replies=9 ignored=0 drop=1 bad-crc=1 wrong-station=1 exception=1 late=1 stray=1 bytewise=1 illegal-function=0 illegal-address=0 illegal-value=0 device-failure=0" ] ||
    fail "unexpected '$stats'"
  ;;
exceptions)
  read -r -a schedule < <("$master" exception-schedule)
  start_line
  start_sim --stations 1,2 "${schedule[@]}"
  "${die_with_parent[@]}" "$master" exceptions "$work/master" || fail "master checks"
  stop_sim TERM
  # Broadcasts count only the faults that refuse them.
  [ "$stats" = "STATS requests=43 replies=32 ignored=0 drop=0 bad-crc=0 wrong-station=0 exception=1 late=0 stray=0 bytewise=0 illegal-function=2 illegal-address=2 illegal-value=2 device-failure=1" ] ||
    fail "unexpected '$stats'"
  ;;
pty)
  # The faults run twice on one simulator: a master that closes the line
  # must not hang it up for the next.
  write_faults_init
  start_sim_pty "${faults_twice[@]}"
  "${die_with_parent[@]}" "$master" faults "$pty_name" || fail "first master checks"
  "${die_with_parent[@]}" "$master" faults "$pty_name" || fail "second master checks"
  stop_sim TERM
  expect_faults_twice
  ;;
tcp)
  write_faults_init
  start_sim_tcp "${faults_twice[@]}"
  expect_exit 3 --tcp-listen "${tcp_address#127.0.0.1:}"
  "${die_with_parent[@]}" "$master" faults "tcp:$tcp_address" || fail "first master checks"
  "${die_with_parent[@]}" "$master" faults "tcp:$tcp_address" || fail "second master checks"
  stop_sim TERM
  expect_faults_twice
  exec 4<&-
  rm "$work/sim.out"
  start_sim_tcp --stations 1,2 --init "$work/init"
  "${die_with_parent[@]}" "$master" stream "tcp:$tcp_address" || fail "stream checks"
  stop_sim TERM
  [ "$stats" = "STATS requests=9 replies=7 ignored=2 drop=0 bad-crc=0 wrong-station=0 exception=0 late=0 stray=0 bytewise=0 illegal-function=0 illegal-address=0 illegal-value=0 device-failure=0" ] ||
    fail "unexpected '$stats'"
  ;;
modbus-tcp)
  expect_exit 2 --modbus-tcp 0 --bad-crc at:1
  expect_exit 2 --modbus-tcp 0.0.0.0:0
  expect_exit 2 --modbus-tcp 192.168.1.10:502
  expect_exit 2 --modbus-tcp 70000
  expect_exit 2 --modbus-tcp 0 --tcp-listen 0
  "${die_with_parent[@]}" "$master" write-init "$work/init"
  start_sim_modbus_tcp --stations 1,2 --init "$work/init" --dump "$work/dump"
  expect_exit 3 --modbus-tcp "${tcp_address#127.0.0.1:}"
  expect_exit 0 --modbus-tcp "127.0.0.1:0" --help
  "${die_with_parent[@]}" "$master" memory "modbus-tcp:$tcp_address" "$sim_pid" "$work/dump" "$work/want-dump" \
    "$work/want-stats" || fail "memory checks"
  stop_sim TERM
  [ "$stats" = "$(cat "$work/want-stats")" ] || fail "'$stats', expected '$(cat "$work/want-stats")'"
  diff -u "$work/want-dump" "$work/dump" || fail "dump at stop"
  exec 4<&-
  rm "$work/sim.out"

  write_faults_init
  start_sim_modbus_tcp --stations 1,2 --init "$work/init" --seed 7 --drop at:2 --wrong-station at:3 \
    --exception at:4 --stray at:5 --bytewise at:6 --late at:7 --late-ms 300 --device-failure at:8 \
    --illegal-address at:9 --pace-baud 19200
  "${die_with_parent[@]}" "$master" mbap "modbus-tcp:$tcp_address" || fail "Modbus TCP checks"
  # A stop is honoured at once with masters connected, one of them half-way
  # through a request: bash's /dev/tcp holds the connections.
  exec 5<>"/dev/tcp/127.0.0.1/${tcp_address#127.0.0.1:}" 6<>"/dev/tcp/127.0.0.1/${tcp_address#127.0.0.1:}"
  printf '\x00\x01\x00\x00\x00' >&5
  stop_sim TERM
  exec 5<&- 6<&-
  [ "$stats" = "STATS requests=32 replies=26 ignored=4 drop=1 bad-crc=0 wrong-station=1 exception=1 late=1 stray=1 bytewise=1 illegal-function=0 illegal-address=1 illegal-value=0 device-failure=1" ] ||
    fail "unexpected '$stats'"
  exec 4<&-
  rm "$work/sim.out"

  start_sim_modbus_tcp --stations 1
  "${die_with_parent[@]}" "$master" stall "modbus-tcp:$tcp_address" || fail "stalled master checks"
  stop_sim TERM
  ;;
*)
  fail "unknown mode $mode"
  ;;
esac
echo "ok: $mode"
