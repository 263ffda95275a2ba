# SPDX-License-Identifier: Apache-2.0
"""The test rig: a virtual serial pair (socat), the controller simulator on
one end and the host program on the other. Every script that needs them
uses this module: the integration and fault tests, the soak run and the
benchmark.

Every process is started with a ready signal (socat's pty names and its
"starting data transfer loop", the simulator's READY line) and stopped by
its own process id. The time limits below only keep a broken run from
hanging; nothing is asserted on them.

Whatever ends the test, the rig ends what it started: every process goes
through Popen/run below, which registers it and asks the kernel to send it
SIGTERM when the process that started it ends (even by SIGKILL); SIGTERM,
SIGINT and SIGHUP to the test, and its normal exit, stop every registered
process and remove every folder made by temp_dir(). A folder left by a
test that was killed outright carries its owner's pid in its name
(brannoc-KIND-PID-xxxx) and is removed by the next rig that starts.

From a shell script:
    python3 tests/support/rig.py serve --sim PATH [--link-dir DIR] [--pty] -- [simulator options]
starts a pair and the simulator, prints "HOST_PORT <device>" and "READY",
and stops both (simulator first, printing its STATS line) on SIGTERM or
SIGINT (or, with --until-stdin-closes, when its standard input closes), and
when the process that started it ends, however it ends.
"""

import argparse
import atexit
import ctypes
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HOST = os.environ.get("BRANNOC_HOST", "brannoc-host")
SIM = os.environ.get("BRANNOC_SIM", "brannoc-sim")
LIBRARY = os.environ.get("BRANNOC_LIBRARY", "")
SOCAT = os.environ.get("SOCAT", "socat")

# Upper bound for a process to come up or go down; only a guard against hangs.
# The simulator's replies paced as a controller's on a line at the host's
# default baud (115200): for tests that count the host's retries and stray
# bytes exactly. On a pseudo-terminal the host learns from the first replies
# whether the far end keeps a line's timing; an unpaced simulator on a
# loaded machine can look like one for a reply or two, and a later reply of
# it, faster than any line, is then dropped as a stray and asked again.
PACED_LINE = ["--pace-baud", "115200"]

START_GUARD_S = 20
HOST_GUARD_S = 60
# How long an abnormal end waits for the processes it asks to stop.
END_GUARD_S = 5

_PR_SET_PDEATHSIG = 1
_libc = ctypes.CDLL(None, use_errno=True)
_prctl = _libc.prctl
_prctl.argtypes = [ctypes.c_int, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong, ctypes.c_ulong]

# What this process started and has not yet stopped; what ends it abnormally
# ends these. Keyed by the pid of the process that owns the registry, so
# that a forked child (which inherits it) leaves its parent's alone.
_lock = threading.RLock()
_owner = None
_children = {}
_folders = set()
_ending = []
_TEMP_NAME = re.compile(r"^brannoc-[a-z]+(?:-[a-z]+)*-([0-9]+)-[A-Za-z0-9_]+$")


def die_with_parent(parent=None, sig=signal.SIGTERM):
    """For a child between fork and exec: the kernel sends it sig when the
    thread that started it ends, however that ends. A child whose parent
    (the pid parent) is already gone exits at once."""
    if _prctl(_PR_SET_PDEATHSIG, int(sig), 0, 0, 0) != 0:
        os._exit(126)
    if parent is not None and os.getppid() != parent:
        os._exit(126)


def run_on_terminal(args, rows, columns):
    """Runs brannoc-host with args (as for host_command) on a pseudo-terminal
    of rows x columns until it ends, or says nothing for HOST_GUARD_S; the
    child dies with the test. Returns its exit status and all it wrote."""
    import fcntl
    import pty
    import struct
    import termios
    parent = os.getpid()
    pid, fd = pty.fork()
    if pid == 0:
        try:
            die_with_parent(parent)
            os.execv(HOST, host_command(*args))
        finally:
            os._exit(127)
    out = b""
    hung = True
    try:
        fcntl.ioctl(fd, termios.TIOCSWINSZ, struct.pack("HHHH", rows, columns, 0, 0))
        while True:
            ready, _, _ = select.select([fd], [], [], HOST_GUARD_S)
            if not ready:
                break
            try:
                chunk = os.read(fd, 65536)
            except OSError:  # the terminal's end: the host closed it
                hung = False
                break
            if not chunk:
                hung = False
                break
            out += chunk
    finally:
        os.close(fd)
        if hung:  # silent for the whole guard, or the test failed meanwhile
            os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), out


def _arm():
    """Once in each process that uses the rig: the exit and signal hooks."""
    global _owner
    with _lock:
        if _owner == os.getpid():
            return
        _owner = os.getpid()
        _children.clear()
        _folders.clear()
        del _ending[:]
    atexit.register(end_everything)
    if threading.current_thread() is threading.main_thread():
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            current = signal.getsignal(sig)
            # A handler of the test's own stays; it stops what it started.
            if current in (signal.SIG_DFL, signal.default_int_handler):
                signal.signal(sig, _on_signal)


def _on_signal(sig, _frame):
    end_everything()
    signal.signal(sig, signal.SIG_DFL)
    os.kill(os.getpid(), sig)


def end_everything():
    """Stops every process this rig started and has not stopped (SIGTERM,
    then SIGKILL after END_GUARD_S) and removes its temporary folders."""
    with _lock:
        if _owner != os.getpid() or _ending:
            return
        _ending.append(1)
        processes = list(_children.values())
        folders = list(_folders)
    try:
        for process in processes:
            if process.poll() is None:
                try:
                    process.terminate()
                except OSError:
                    pass
        deadline = time.monotonic() + END_GUARD_S
        for process in processes:
            if not _wait_ended(process, deadline - time.monotonic()):
                process.kill()
                _wait_ended(process, END_GUARD_S)
        for folder in folders:
            shutil.rmtree(folder, ignore_errors=True)
        with _lock:
            for process in processes:
                _children.pop(process.pid, None)
            _folders.difference_update(folders)
    finally:
        del _ending[:]


def _wait_ended(process, guard_s):
    """True once the process has ended, within guard_s. A signal can come
    while this thread waits for the same process inside Popen.wait, which
    then holds its lock: an unreaped child (a zombie) counts as ended."""
    deadline = time.monotonic() + max(0.0, guard_s)
    while process.poll() is None:
        try:
            with open("/proc/%d/stat" % process.pid) as f:
                if f.read().rsplit(")", 1)[1].split()[0] in ("Z", "X"):
                    return True
        except (OSError, IndexError):
            return True
        if time.monotonic() >= deadline:
            return False
        time.sleep(0.02)
    return True


def Popen(command, **kwargs):
    """subprocess.Popen for a process of the rig: registered, and sent
    SIGTERM by the kernel when the calling thread's process ends. Start it
    from the thread that outlives it (the kernel watches that thread)."""
    _arm()
    own = kwargs.pop("preexec_fn", None)
    parent = os.getpid()

    def setup():
        die_with_parent(parent)
        if own is not None:
            own()
    process = subprocess.Popen(command, preexec_fn=setup, **kwargs)
    with _lock:
        _children[process.pid] = process
    return process


def forget(process):
    """The process has been stopped and waited for."""
    with _lock:
        _children.pop(process.pid, None)


def started():
    """The pids of the processes this rig started and has not stopped."""
    with _lock:
        return sorted(pid for pid, p in _children.items() if p.returncode is None)


def run(command, input=None, timeout=None, check=False, **kwargs):
    """subprocess.run through Popen above: on a time-out the process is
    killed and waited for, and TimeoutExpired raised."""
    if input is not None:
        if "stdin" in kwargs:
            raise ValueError("stdin and input arguments may not both be used.")
        kwargs["stdin"] = subprocess.PIPE
    with Popen(command, **kwargs) as process:
        try:
            stdout, stderr = process.communicate(input, timeout=timeout)
        except BaseException:
            process.kill()
            process.wait()
            raise
        finally:
            forget(process)
        code = process.poll()
    if check and code:
        raise subprocess.CalledProcessError(code, process.args, output=stdout, stderr=stderr)
    return subprocess.CompletedProcess(process.args, code, stdout, stderr)


def sweep_stale(parent=None):
    """Removes the temporary folders of rigs that ended without their
    cleanup (killed outright): brannoc-KIND-PID-xxxx in parent (the
    temporary folder), owned by this user, whose PID no longer runs."""
    parent = parent or tempfile.gettempdir()
    try:
        names = os.listdir(parent)
    except OSError:
        return
    for name in names:
        match = _TEMP_NAME.match(name)
        if not match:
            continue
        path = os.path.join(parent, name)
        try:
            info = os.lstat(path)
        except OSError:
            continue
        if not (os.path.isdir(path) and not os.path.islink(path)) or info.st_uid != os.getuid():
            continue
        try:
            os.kill(int(match.group(1)), 0)
            continue  # its owner still runs
        except ProcessLookupError:
            pass
        except PermissionError:
            pass  # the pid now belongs to another user: the owner is gone
        shutil.rmtree(path, ignore_errors=True)


def temp_dir(kind="rig"):
    """A new temporary folder, removed by remove_temp_dir() or whatever ends
    this process (and, after a SIGKILL, by the next rig)."""
    _arm()
    sweep_stale()
    path = tempfile.mkdtemp(prefix="brannoc-%s-%d-" % (kind, os.getpid()))
    with _lock:
        _folders.add(path)
    return path


def remove_temp_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    with _lock:
        _folders.discard(path)


def read_lines_until(stream, done, guard_s, what):
    """Reads lines from a pipe until done(lines) says so; returns the lines."""
    lines = []
    buffer = b""
    deadline = time.monotonic() + guard_s
    fd = stream.fileno()
    while not done(lines):
        remaining = deadline - time.monotonic()
        if remaining <= 0:
            raise RuntimeError("%s did not get ready: %r" % (what, lines))
        ready, _, _ = select.select([fd], [], [], remaining)
        if not ready:
            continue
        chunk = os.read(fd, 4096)
        if not chunk:
            raise RuntimeError("%s ended before it was ready: %r" % (what, lines))
        buffer += chunk
        while b"\n" in buffer:
            line, buffer = buffer.split(b"\n", 1)
            lines.append(line.decode("utf-8", "replace"))
    return lines


def start_ready(command, what, **kwargs):
    """Starts a helper of the rig (Popen) that prints READY once it serves;
    returns the process and the lines it printed until then. A helper that
    ends first, or is not ready within START_GUARD_S, is stopped, and the
    error raised."""
    process = Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, **kwargs)
    try:
        lines = read_lines_until(process.stdout, lambda ls: "READY" in ls, START_GUARD_S, what)
    except Exception:
        stop(process)
        process.stdout.close()
        raise
    return process, lines


def stop(process, sig=signal.SIGTERM):
    """Stops a process this rig started, by its id; SIGKILL if it hangs."""
    if process.poll() is None:
        process.send_signal(sig)
    try:
        process.wait(timeout=START_GUARD_S)
    except subprocess.TimeoutExpired:
        process.kill()
        process.wait()
    finally:
        forget(process)


class SerialPair:
    """Two connected pseudo-terminals made by socat. With link_dir, their
    names are the fixed symbolic links link_dir/sim-end and link_dir/host-end,
    so that a new pair can take the place of one that went away."""

    PTY_LINE = re.compile(r"PTY is (\S+)")

    def __init__(self, link_dir=None):
        ends = ["pty,raw,echo=0", "pty,raw,echo=0"]
        if link_dir is not None:
            self.sim_end = os.path.join(link_dir, "sim-end")
            self.host_end = os.path.join(link_dir, "host-end")
            ends = [ends[0] + ",link=" + self.sim_end, ends[1] + ",link=" + self.host_end]
        self.process = Popen([SOCAT, "-d", "-d"] + ends, stdin=subprocess.DEVNULL,
                                        stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            # socat names both ends, then says it has started moving data.
            lines = read_lines_until(self.process.stderr,
                                     lambda ls: any("starting data transfer loop" in l for l in ls),
                                     START_GUARD_S, "socat")
        except Exception:
            self.close()
            raise
        if link_dir is None:
            names = [m.group(1) for m in map(self.PTY_LINE.search, lines) if m]
            if len(names) != 2:
                self.close()
                raise RuntimeError("socat named %r" % names)
            self.sim_end, self.host_end = names

    def close(self):
        stop(self.process)
        self.process.stderr.close()


def sim_has_option(option):
    """True when brannoc-sim --help lists the option."""
    try:
        done = run([SIM, "--help"], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                              stderr=subprocess.STDOUT, timeout=START_GUARD_S, universal_newlines=True)
    except OSError:
        return False
    return option in done.stdout


class FrameLog:
    """The simulator's frame log (Simulator's on_log_line=log.line): the
    requests taken off the line, by station, function code and wire
    address."""

    FRAME = re.compile(r"\brx ([0-9A-F]{2}) ([0-9A-F]{2}) ([0-9A-F]{2}) ([0-9A-F]{2})")

    def __init__(self):
        import threading
        self.lock = threading.Lock()
        self.frames = []

    def line(self, text):
        m = self.FRAME.search(text)
        if m:
            with self.lock:
                self.frames.append((int(m.group(1), 16), int(m.group(2), 16), int(m.group(3) + m.group(4), 16)))

    def count(self, station, function, address=None):
        with self.lock:
            return sum(1 for s, f, a in self.frames if s == station and f == function and address in (None, a))


class Simulator:
    """brannoc-sim on a port (or listening on TCP), stopped by SIGTERM to get
    its dump and STATS line."""

    def __init__(self, port, workdir, args=(), init=None, tcp_port=None, quiet=True, on_log_line=None,
                 pty=False, modbus_tcp_port=None):
        """on_log_line: called with each line of the simulator's frame log
        (its standard error), from a reader thread. pty: the simulator makes
        its own pseudo-terminal (no socat); its name is then self.port.
        modbus_tcp_port: the simulator is a Modbus TCP server on 127.0.0.1
        (0: a free port); self.port is then "modbus-tcp:127.0.0.1:PORT"."""
        self.dump_path = os.path.join(workdir, "sim.dump")
        command = [SIM, "--dump", self.dump_path]
        if pty:
            command.append("--pty")
        elif modbus_tcp_port is not None:
            command += ["--modbus-tcp", str(modbus_tcp_port)]
        elif tcp_port is not None:
            command += ["--tcp-listen", str(tcp_port)]
        else:
            command += ["--port", port]
        self.port = port
        if quiet and on_log_line is None:
            command.append("--quiet")
        command += list(args)
        if init is not None:
            init_path = os.path.join(workdir, "sim.init")
            with open(init_path, "w") as f:
                f.write(init)
            command += ["--init", init_path]
        self.process = Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                             stderr=subprocess.PIPE if quiet or on_log_line else None)
        self.reader = None
        if on_log_line is not None:
            import threading
            self.reader = threading.Thread(target=_read_lines, args=(self.process.stderr, on_log_line),
                                           daemon=True)
            self.reader.start()
        try:
            lines = read_lines_until(self.process.stdout, lambda ls: "READY" in ls, START_GUARD_S, "brannoc-sim")
        except Exception:
            stop(self.process)
            raise
        for line in lines:
            if pty and line.startswith("PTY "):
                self.port = line[4:].strip()
            if tcp_port is not None and line.startswith("TCP "):
                self.port = "tcp:" + line[4:].strip()
            if modbus_tcp_port is not None and line.startswith("MODBUS-TCP "):
                self.port = "modbus-tcp:" + line[11:].strip()
        self.out = ""
        self.returncode = None

    def stop(self):
        """Returns (dump lines as tuples, STATS dict)."""
        stop(self.process)
        self.returncode = self.process.returncode
        self.out = self.process.stdout.read().decode("utf-8", "replace")
        self.process.stdout.close()
        if self.reader is not None:
            self.reader.join(START_GUARD_S)
        if self.process.stderr:
            self.process.stderr.close()
        stats = {}
        for line in self.out.splitlines():
            if line.startswith("STATS"):
                for field in line.split()[1:]:
                    key, _, value = field.partition("=")
                    stats[key] = value
        return read_dump(self.dump_path), stats


def _read_lines(stream, on_line):
    buffer = b""
    while True:
        chunk = os.read(stream.fileno(), 65536)
        if not chunk:
            if buffer:
                on_line(buffer.decode("utf-8", "replace"))
            return
        buffer += chunk
        *lines, buffer = buffer.split(b"\n")
        for line in lines:
            on_line(line.decode("utf-8", "replace"))


def read_dump(path):
    """The simulator's dump as a set of (station, family, address, value)."""
    dump = set()
    if os.path.exists(path):
        with open(path) as f:
            for line in f:
                fields = line.split()
                if fields and not fields[0].startswith("#"):
                    dump.add((int(fields[0]), fields[1], int(fields[2]), int(fields[3])))
    return dump


def host_command(*args):
    command = [HOST] + list(args)
    if LIBRARY:
        command += ["--library", LIBRARY]
    return command


def run_host(args, guard_s=HOST_GUARD_S):
    """Runs brannoc-host to its end (no terminal, no stdin)."""
    return run(host_command(*args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, timeout=guard_s, universal_newlines=True)


def read_stats(path):
    stats = {}
    with open(path) as f:
        for line in f:
            key, _, value = line.rstrip("\n").partition("=")
            stats[key] = value
    return stats


class Rig:
    """The simulator on a serial pair (or on TCP with tcp=True, as a Modbus
    TCP server with modbus_tcp=True); the test runs the host against
    rig.host_port. on_log_line: as for Simulator (the frame log's lines,
    from a reader thread)."""

    def __init__(self, sim_args=(), init=None, tcp=False, modbus_tcp=False, on_log_line=None):
        self.workdir = temp_dir("rig")
        self.pair = None
        try:
            if modbus_tcp:
                self.sim = Simulator(None, self.workdir, sim_args, init, modbus_tcp_port=0, on_log_line=on_log_line)
                self.host_port = self.sim.port
            elif tcp:
                # Port 0: the simulator takes a free one and names it.
                self.sim = Simulator(None, self.workdir, sim_args, init, tcp_port=0, on_log_line=on_log_line)
                self.host_port = self.sim.port
            else:
                self.pair = SerialPair()
                self.sim = Simulator(self.pair.sim_end, self.workdir, sim_args, init, on_log_line=on_log_line)
                self.host_port = self.pair.host_end
        except Exception:
            if self.pair:
                self.pair.close()
            remove_temp_dir(self.workdir)
            raise
        self.sim_result = None

    def path(self, name):
        return os.path.join(self.workdir, name)

    def write_file(self, name, text):
        with open(self.path(name), "w") as f:
            f.write(text)
        return self.path(name)

    def run_host(self, project_text, args=(), command=None):
        """Runs the host to its end; returns (completed process, stats dict)."""
        project = self.write_file("test.project", project_text)
        stats_path = self.path("host.stats")
        lead = [command] if command else []
        view = [] if command == "read" else ["--no-view"]
        done = run_host(lead + ["--port", self.host_port, "--project", project, "--stats-file", stats_path]
                        + view + list(args))
        stats = read_stats(stats_path) if os.path.exists(stats_path) else {}
        return done, stats

    def stop_sim(self):
        if self.sim_result is None:
            self.sim_result = self.sim.stop()
        return self.sim_result

    def close(self):
        try:
            self.stop_sim()
        finally:
            if self.pair:
                self.pair.close()
            remove_temp_dir(self.workdir)


def _serve(argv):
    parser = argparse.ArgumentParser(prog="rig.py serve")
    parser.add_argument("--sim", required=True)
    parser.add_argument("--link-dir")
    parser.add_argument("--workdir", help="where the simulator's dump goes (default: a temporary folder)")
    parser.add_argument("--verbose-sim", action="store_true", help="let the simulator log its frames")
    parser.add_argument("--until-stdin-closes", action="store_true",
                        help="also stop when standard input closes")
    parser.add_argument("--pty", action="store_true",
                        help="no socat: the simulator answers on a pseudo-terminal of its own")
    parser.add_argument("sim_args", nargs="*")
    args = parser.parse_args(argv)
    global SIM
    SIM = args.sim
    stopping = []
    signal.signal(signal.SIGTERM, lambda *_: stopping.append(1))
    signal.signal(signal.SIGINT, lambda *_: stopping.append(1))
    signal.signal(signal.SIGHUP, lambda *_: stopping.append(1))
    # The script that started this server may end without stopping it (a
    # SIGKILL): the kernel then sends SIGTERM, and a parent gone before
    # that was asked for shows as a new parent id.
    parent = os.getppid()
    _prctl(_PR_SET_PDEATHSIG, int(signal.SIGTERM), 0, 0, 0)
    if os.getppid() != parent:
        stopping.append(1)
    workdir = args.workdir or temp_dir("rig")
    pair = None if args.pty else SerialPair(args.link_dir)
    try:
        sim = Simulator(pair.sim_end if pair else None, workdir, args.sim_args, quiet=not args.verbose_sim,
                        pty=args.pty)
        try:
            if pair:
                print("SIM_PORT %s" % pair.sim_end)
            print("HOST_PORT %s" % (pair.host_end if pair else sim.port))
            print("READY", flush=True)
            watched = [sys.stdin] if args.until_stdin_closes else []
            while not stopping and os.getppid() == parent:
                try:
                    ready, _, _ = select.select(watched, [], [], 0.5)
                except InterruptedError:
                    continue
                if ready and not os.read(sys.stdin.fileno(), 4096):
                    break
        finally:
            sim.stop()
            for line in sim.out.splitlines():
                if line.startswith("STATS"):
                    print(line, flush=True)
    finally:
        if pair:
            pair.close()
        if not args.workdir:
            remove_temp_dir(workdir)
    return 0


if __name__ == "__main__":
    if len(sys.argv) >= 2 and sys.argv[1] == "serve":
        sys.exit(_serve(sys.argv[2:]))
    print(__doc__)
    sys.exit(2)
