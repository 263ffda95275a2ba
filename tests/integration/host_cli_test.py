# SPDX-License-Identifier: Apache-2.0
"""brannoc-host's commands and exit codes that need no controller."""

import json
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402

STUB_LIBRARY = os.environ.get("BRANNOC_STUB_LIBRARY", "")


def run(*args, library=True):
    command = testrig.host_command(*args) if library else [testrig.HOST] + list(args)
    return testrig.run(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                       timeout=testrig.HOST_GUARD_S, universal_newlines=True)


def plan_rows(table):
    """The block lines of plan's table, split at white space."""
    return [l.split() for l in table.splitlines() if re.match(r"^\d+\s+\d+\s+[A-Z]", l)]


class Files:
    def __init__(self, test):
        self.dir = testrig.temp_dir("cli")
        test.addCleanup(shutil.rmtree, self.dir, True)

    def write(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path


class ExitCodes(unittest.TestCase):
    def setUp(self):
        self.files = Files(self)
        self.good_project = self.files.write("good.project", "D 0 2\n")

    def test_exit_codes(self):
        bad = self.files.write("bad.project", "# ok so far\nD 0\nD 9999 2 too_long\n")
        rows = [
            # (arguments, library argument used, exit code, text on stderr)
            (["--project", self.good_project], True, 2, "--port is required"),
            (["--port", "x", "--project", self.good_project, "--baud", "fast"], True, 2, "--baud"),
            (["--port", "x", "--project", self.good_project, "--parity", "mark"], True, 2, "--parity"),
            (["--port", "x", "--project", self.good_project, "--write", "D100"], True, 2, "D100"),
            (["--port", "x", "--project", self.good_project, "--write", "X0=1"], True, 2, "X"),
            (["--port", "/nonexistent/tty", "--project", self.good_project], True, 3, "/nonexistent/tty"),
            # A TCP port without its number is the same mistake over either protocol.
            (["--port", "tcp:localhost", "--project", self.good_project], True, 2,
             "--port tcp:localhost is not tcp:HOST:PORT"),
            (["--port", "modbus-tcp:localhost", "--project", self.good_project], True, 2,
             "--port modbus-tcp:localhost is not modbus-tcp:HOST:PORT"),
            (["--port", "modbus-tcp:localhost:0", "--project", self.good_project], True, 2,
             "--port modbus-tcp:localhost:0 is not modbus-tcp:HOST:PORT"),
            (["--port", "x", "--project", self.good_project, "--library", "/nonexistent/libdriver.so"], False, 4,
             "/nonexistent/libdriver.so"),
            # The driver's own message and the line number.
            (["--port", "x", "--project", bad], True, 5, "bad.project:3: D 9999: Address Format:dddd, range:0~9999"),
            (["--port", "x", "--project", self.files.write("fmt.project", "M 0 1 flag u16\n")], True, 5,
             "fmt.project:1"),
            (["--port", "x", "--project", self.files.write("st.project", "@2 D 0\n")], True, 5, "--per-station"),
            (["--port", "x", "--project", self.files.write("kind.project", "Q 1\n")], True, 5,
             "Didn't have this register!"),
            (["--port", "x", "--project", "/nonexistent/project"], True, 5, "/nonexistent/project"),
            # A label given twice: a write by it would reach the first alone.
            (["--port", "x", "--project", self.files.write("dup.project", "D 5 a\nD 6 b\nD 7 a\n"),
              "--write", "a=5"], True, 5,
             "dup.project:3: the label a is line 1's as well: give the variables labels of their own"),
        ]
        if STUB_LIBRARY:
            rows.append((["--port", "x", "--project", self.good_project, "--library", STUB_LIBRARY], False, 4,
                         "lacks the export"))
        for args, library, code, text in rows:
            with self.subTest(args=args):
                done = run(*args, library=library)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertIn(text, done.stderr)


class PortsThatCannotBeOpened(unittest.TestCase):
    """A port that cannot be opened is one line: the reason and what to try
    next, exit status 3."""

    def test_a_missing_device_names_where_the_adapters_are(self):
        done = run("read", "--port", "/nonexistent/ttyUSB0", "D0")
        self.assertEqual(done.returncode, 3, done.stderr)
        self.assertRegex(done.stderr, r"^brannoc-host: cannot open the port /nonexistent/ttyUSB0: No such file or "
                                      r"directory; [^\n]*/dev/serial/by-id/[^\n]*\n$")

    def test_a_device_the_user_may_not_open_names_the_group(self):
        # A pseudo-terminal that only root may open, tried as another user
        # (as root: nobody; root opens it all the same).
        master, slave = os.openpty()
        self.addCleanup(os.close, master)
        self.addCleanup(os.close, slave)
        name = os.ttyname(slave)
        drop = None
        if os.geteuid() == 0:
            os.chmod(name, 0o600)

            def drop():
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)
        else:
            os.chmod(name, 0o000)
        done = testrig.run(testrig.host_command("read", "--port", name, "D0"), stdin=subprocess.DEVNULL,
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=testrig.HOST_GUARD_S,
                           universal_newlines=True, preexec_fn=drop)
        self.assertEqual(done.returncode, 3, done.stderr)
        self.assertRegex(done.stderr, r"^brannoc-host: cannot open the port %s: Permission denied; [^\n]*"
                                      r"sudo usermod -aG dialout [^\n]*\n$" % re.escape(name))


class PlanCommand(unittest.TestCase):
    def test_plan_merges_blocks_and_estimates_the_cycle(self):
        files = Files(self)
        # D 0 (1), D 5 (2) and D 40 (1) make two blocks: D0 of 7 words, D40 of 1.
        project = files.write("plan.project", "D 40\nD 5 2\nD 0\n")
        done = run("plan", "--project", project, "--baud", "9600")
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = plan_rows(done.stdout)
        # Each block by its first and last address.
        self.assertEqual([(r[2], r[3], r[4]) for r in rows], [("D", "D0-D6", "7"), ("D", "D40", "1")])
        self.assertIn("2 requests, 16 request bytes, 26 reply bytes", done.stdout)
        # Requests of 8 bytes, replies of 5 + 2 x words bytes: 42 bytes of 11
        # bits at 9600 baud, and one silence per frame: 3.5 characters of 11
        # bits at 9600 baud = 4011 us, four frames.
        line_ms = 42 * 11 * 1000 / 9600
        silence_us = -(-7 * 11 * 1000000 // (2 * 9600))
        self.assertIn("%.2f ms" % (line_ms + 4 * silence_us / 1000), done.stdout)

    def test_block_addresses_as_written(self):
        # X in octal: X0..X17 (16 bits) and X20..X27 merge into X0-X27, 24 bits.
        files = Files(self)
        project = files.write("x.project", "X 0 16\nX 20 8\nD 100 32\n")
        done = run("plan", "--project", project)
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = plan_rows(done.stdout)
        self.assertEqual([(r[2], r[3], r[4]) for r in rows], [("X", "X0-X27", "24"), ("D", "D100-D131", "32")])
        for output, key in (("csv", None), ("json", "addresses")):
            done = run("plan", "--project", project, "--output", output)
            self.assertEqual(done.returncode, 0, done.stderr)
            if key:
                self.assertEqual([b[key] for b in json.loads(done.stdout)["blocks"]], ["X0-X27", "D100-D131"])
            else:
                lines = done.stdout.splitlines()
                header = lines[0].split(",")
                self.assertEqual(header[-1], "addresses")
                self.assertEqual([l.split(",")[-1] for l in lines[1:3]], ["X0-X27", "D100-D131"])

    def test_the_modbus_map(self):
        # Wire address = the window's base + the address (less 8000 in the
        # upper windows): the bases of the address map, worked out by hand.
        done = run("plan", "--map", library=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = [l.split("  ") for l in done.stdout.splitlines()]
        rows = [[c.strip() for c in r if c.strip()] for r in rows]
        expected = [
            ["X", "X0-X3777", "coils", "0x4000-0x47FF", "16384-18431", "0x01", "-"],
            ["Y", "Y0-Y3777", "coils", "0x4800-0x4FFF", "18432-20479", "0x01", "0x05"],
            ["M", "M0-M7999", "coils", "0x0000-0x1F3F", "0-7999", "0x01", "0x05"],
            ["M", "M8000-M9023", "coils", "0x6000-0x63FF", "24576-25599", "0x01", "0x05"],
            ["C", "C0-C37887", "coils", "0x6C00-0xFFFF", "27648-65535", "0x01", "0x05"],
            ["D", "D0-D7999", "holding registers", "0x0000-0x1F3F", "0-7999", "0x03", "0x06, 0x10"],
            ["D", "D8000-D9023", "holding registers", "0x4000-0x43FF", "16384-17407", "0x03", "0x06, 0x10"],
            ["ED", "ED0-ED1023", "holding registers", "0x4400-0x47FF", "17408-18431", "0x03", "0x06, 0x10"],
            ["FD", "FD8000-FD46911", "holding registers", "0x6800-0xFFFF", "26624-65535", "0x03", "0x06, 0x10"],
        ]
        for row in expected:
            self.assertIn(row, rows)
        self.assertEqual(len([r for r in rows if r and re.match(r"^[A-Z]{1,2}$", r[0])]), 14, done.stdout)
        self.assertIn("X and Y addresses are written in octal: X17 is coil 0x400F", done.stdout)
        done = run("plan", "--map", "--output", "csv", library=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        self.assertEqual(lines[0], "family,first,last,space,wire_first,wire_last,read,write")
        self.assertIn("X,X0,X3777,coils,0x4000,0x47FF,0x01,", lines)
        self.assertIn('D,D8000,D9023,holding registers,0x4000,0x43FF,0x03,"0x06, 0x10"', lines)
        self.assertEqual(len(lines), 15)
        # A project and the map are two things.
        done = run("plan", "--map", "--project", "x.project")
        self.assertEqual(done.returncode, 2, done.stderr)

    def test_plan_shows_the_request_bytes(self):
        files = Files(self)
        project = files.write("ten.project", "D 0 10\n")
        # Without --library: the library built next to the program.
        done = run("plan", "--project", project, library=False)
        self.assertEqual(done.returncode, 0, done.stderr)
        self.assertIn("01 03 00 00 00 0A C5 CD", done.stdout)


class EditorCommands(unittest.TestCase):
    ROWS = [
        # As written (X and Y in octal) and on the wire: X2015 is the 1037th
        # coil from X's base 0x4000, 0x440D; D100 register 100, 0x0064.
        (["check", "X", "17"], 0, "valid: X17 (octal) = coil 0x400F\n"),
        (["check", "X", "2015"], 0, "valid: X2015 (octal) = coil 0x440D\n"),
        (["check", "Y", "0", "--extent", "15"], 0, "valid: Y0-Y17 (octal) = coils 0x4800-0x480F\n"),
        (["check", "D", "100"], 0, "valid: D100 = register 0x0064\n"),
        (["check", "D", "7990", "--extent", "19"], 0, "valid: D7990-D8009 = registers 0x1F36-0x1F3F, 0x4000-0x4009\n"),
        # The editor's range counts X's values in decimal: 1037 is 2015 in octal.
        (["check", "X", "2016"], 1, "invalid: Address Format:ooo, range:0~1037 (in decimal: X0 to X2015 as written, in octal)\n"),
        (["check", "D", "9999", "--extent", "1"], 1, "Address Format:dddd, range:0~9999"),
        (["check", "M", "100", "--kind", "word"], 1, "The register and address type isn't match!"),
        (["check", "D", "1 0", "--language", "zh"], 1, "寄存器地址不能包含空格!"),
        (["copy", "D", "100", "3", "10"], 0, "1 110 110\n2 120 120\n3 130 130\n"),
        (["copy", "X", "8", "2", "8"], 0, "1 20 16\n2 30 24\n"),
        (["copy", "S", "120", "3", "5"], 0,
         "1 125 125\n2 127 127\n3 127 127\n"
         "Copy has exceeded the maximum limit of the address, and whether to continue copying?"),
    ]

    def test_check_and_copy(self):
        for args, code, text in self.ROWS:
            with self.subTest(args=args):
                done = run(*args)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertIn(text, done.stdout)


class InputsRefused(unittest.TestCase):
    """Bad input found by trying: each is refused with a clear message and
    exit status 2 or 5, never taken silently, never waited on."""

    def setUp(self):
        self.files = Files(self)
        self.project = self.files.write("good.project", "D 0 2\n")

    def test_rows(self):
        fifo = os.path.join(self.files.dir, "fifo.project")
        os.mkfifo(fifo)
        rows = [
            # (arguments after --port x, exit status, a piece of the message)
            (["--project", self.files.write("big.project", "D 0 99999999999\n")], 5, "COUNT 99999999999"),
            (["--project", fifo], 5, "not a regular file"),
            (["--project", "/dev/zero"], 5, "not a regular file"),
            (["--project", self.files.dir], 5, "not a regular file"),
            (["--project", self.project, "--seconds", "nan"], 2, "--seconds"),
            (["--project", self.project, "--seconds", "inf"], 2, "--seconds"),
            (["--project", self.project, "--seconds", "1e300"], 2, "--seconds"),
            (["--project", self.project, "--seconds", "-1"], 2, "--seconds"),
            (["--project", self.project, "--cycles", "99999999999999999999"], 2, "--cycles"),
            (["--project", self.project, "--baud", "12345"], 2, "not a standard rate"),
            (["--project", self.project, "--baud", "12345", "--any-baud"], 3, "cannot open the port"),
            (["--project", self.project, "--rts-delay-us", "100"], 2, "--rts-delay-us needs --rs485"),
            (["--project", self.project, "--write", "D0=" + "x" * 100000], 2, "is not a 16-bit value"),
            (["--project", self.project, "--language", "xx"], 2, "--language must be one of en, zh"),
            (["--project", self.project, "--output", "xml"], 2, "--output"),
            (["--project", self.project, "--write-max-age", "-1"], 2, "--write-max-age must be 0 (no limit)"),
            (["--project", self.project, "--write-max-age", "soon"], 2, "--write-max-age must be 0 (no limit)"),
            (["--project", self.project, "--write-max-age", "nan"], 2, "--write-max-age must be 0 (no limit)"),
            (["--project", self.project, "--write-max-age", "0.0001"], 2, "--write-max-age must be 0 (no limit)"),
        ]
        for args, code, piece in rows:
            with self.subTest(args=[a[:40] for a in args]):
                done = run("--port", os.path.join(self.files.dir, "no-such-port"), *args)
                self.assertEqual(done.returncode, code, done.stderr[:2000])
                self.assertIn(piece, done.stderr)
                self.assertLess(len(done.stderr), 2000, "a long input is not echoed whole")

    def test_a_six_megabyte_typed_line_is_refused_without_its_echo(self):
        # Typed lines come on stdin; the host runs on with an empty plan
        # until the q after the long line.
        pair = testrig.SerialPair()
        try:
            line = "D0=" + "1," * (3 << 20) + "1\nq\n"
            done = testrig.run(
                testrig.host_command("--port", pair.host_end, "--project",
                                     self.files.write("empty.project", ""), "--no-view"),
                input=line.encode(), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                timeout=testrig.HOST_GUARD_S)
        finally:
            pair.close()
        err = done.stderr.decode()
        self.assertIn("typed line longer than", err)
        self.assertLess(len(err), 2000)
        self.assertEqual(done.returncode, 0, err)


class WireWindows(unittest.TestCase):
    """Addresses the editor takes but whose wire address lands in another
    family's window are refused: in a project (file, line, exit 5), by check
    and by plan; plan shows where blocks are cut."""

    OUTSIDE = [
        ("ED 1024", "ED1024 is outside ED's wire window (ED0 to ED1023)"),
        ("D 9024", "D9024 is outside D's wire window (D0 to D9023)"),
        ("M 9024", "M9024 is outside M's wire window (M0 to M9023)"),
        ("D 9000 30", "D9000 with 30 units runs past the end of D's wire window (D0 to D9023)"),
        ("ED 1020 4 pair u32", "ED1020 with 8 units runs past the end"),
        ("d 5", "d 5: families are upper case: D"),
    ]

    def test_project_lines_outside_a_window(self):
        files = Files(self)
        for line, message in self.OUTSIDE:
            with self.subTest(line=line):
                path = files.write("w.project", "D 0\n%s\n" % line)
                for command in (["--port", "x"], ["plan"], ["check"]):
                    done = run(*(command + ["--project", path]))
                    self.assertEqual(done.returncode, 5, done.stderr)
                    self.assertIn("w.project:2: %s" % message, done.stderr)

    def test_check_refuses_an_address_outside_the_window(self):
        for family, text, extent, message in [("ED", "1024", 0, "ED1024 is outside ED's wire window"),
                                              ("D", "9020", 4, "runs past the end of D's wire window"),
                                              ("FD", "9023", 0, None), ("D", "9023", 0, None)]:
            with self.subTest(address=family + text):
                done = run("check", family, text, "--extent", str(extent))
                if message:
                    self.assertEqual(done.returncode, 1, done.stdout)
                    self.assertIn(message, done.stdout)
                else:
                    self.assertEqual(done.returncode, 0, done.stdout)

    def test_plan_shows_the_block_cut_at_8000(self):
        # csv, and tsv (the spelling of earlier versions): the same lines,
        # a comma or a tab between the fields.
        files = Files(self)
        project = files.write("cut.project", "D 7990 10\nD 8000 4\nED 1020 4\n")
        for output, sep in (("csv", ","), ("tsv", "\t")):
            with self.subTest(output=output):
                done = run("plan", "--project", project, "--output", output)
                self.assertEqual(done.returncode, 0, done.stderr)
                lines = done.stdout.splitlines()
                header = lines[0].split(sep)
                blocks = [dict(zip(header, l.split(sep))) for l in lines[1:] if not l.startswith("#")]
                self.assertEqual([(b["family"], b["address"], b["units"], b["wire"], b["cut"]) for b in blocks],
                                 [("D", "7990", "10", "0x1F36", "cut at 8000"), ("D", "8000", "4", "0x4000", ""),
                                  ("ED", "1020", "4", "0x47FC", "ends at the window end")])
                totals = {l.split(sep)[0][1:]: l.split(sep)[1] for l in lines if l.startswith("#")}
                self.assertEqual(totals["requests"], "3")
                self.assertEqual(totals["request_bytes"], "24")

    def test_plan_shows_each_blocks_rate_and_the_line_busy_share(self):
        # D0 every cycle; D100 to D109 once a second, a block of its own.
        files = Files(self)
        project = files.write("rates.project", "D 0 fast\nD 100 10 slow every=1s\n")
        done = run("plan", "--project", project, "--baud", "9600")
        self.assertEqual(done.returncode, 0, done.stderr)
        rows = plan_rows(done.stdout)
        self.assertEqual([(r[3], " ".join(r[6:9])) for r in rows],
                         [("D0", "every cycle 0x03"), ("D100-D109", "every 1 s")])
        self.assertIn("1 requests, 8 request bytes, 7 reply bytes", done.stdout)
        # At 11 bits a byte and one 3.5-character silence before every
        # request and reply (4011 us at 9600 baud): the cycle is 15 bytes
        # and two silences; the slow block 8 + 25 bytes and two silences,
        # once a second. The time left by the slow block goes to cycles,
        # of which the bytes are the busy part.
        byte_ms = 11 * 1000 / 9600
        silence_ms = -(-7 * 11 * 1000000 // (2 * 9600)) / 1000
        cycle_ms = 15 * byte_ms + 2 * silence_ms
        slow_share = (33 * byte_ms + 2 * silence_ms) / 1000
        busy = (1 - slow_share) * 15 * byte_ms / cycle_ms + 33 * byte_ms / 1000
        self.assertIn("line busy %.0f %% at 9600 baud (fast cycle %.1f ms; slow blocks %.1f %% of the line)"
                      % (100 * busy, cycle_ms, 100 * slow_share), done.stdout)
        done = run("plan", "--project", project, "--baud", "9600", "--output", "csv")
        self.assertEqual(done.returncode, 0, done.stderr)
        lines = done.stdout.splitlines()
        header = lines[0].split(",")
        blocks = [dict(zip(header, l.split(","))) for l in lines[1:] if not l.startswith("#")]
        self.assertEqual([(b["addresses"], b["every_ms"]) for b in blocks], [("D0", "0"), ("D100-D109", "1000")])
        totals = {l.split(",")[0][1:]: l.split(",")[1] for l in lines if l.startswith("#")}
        self.assertEqual((totals["requests"], totals["slow_requests"]), ("1", "1"))
        self.assertAlmostEqual(float(totals["busy_share"]), busy, places=3)
        self.assertAlmostEqual(float(totals["slow_share"]), slow_share, places=3)
        doc = json.loads(run("plan", "--project", project, "--output", "json").stdout)
        self.assertEqual([b["every_ms"] for b in doc["blocks"]], [0, 1000])
        self.assertEqual(doc["slow_requests_per_s"], 1)

    def test_plan_json(self):
        files = Files(self)
        done = run("plan", "--project", files.write("j.project", "D 0 10\n"), "--output", "json", "--baud", "9600")
        self.assertEqual(done.returncode, 0, done.stderr)
        doc = json.loads(done.stdout)
        self.assertEqual(doc["requests"], 1)
        self.assertEqual(doc["blocks"][0]["request"], "01 03 00 00 00 0A C5 CD")
        self.assertEqual(doc["reply_bytes"], 25)
        self.assertEqual(doc["silence_us"], -(-7 * 11 * 1000000 // (2 * 9600)))

    def test_plan_compares_every_block_size(self):
        # D0 and D30 at 115200 baud, 1750 us silences: apart 2 x 15 bytes
        # and four silences; in one block of 31 words 75 bytes and two.
        apart = 30 * 11 / 115.2 + 4 * 1.75
        together = 75 * 11 / 115.2 + 2 * 1.75
        files = Files(self)
        project = files.write("two.project", "D 0\nD 30\n")
        doc = json.loads(run("plan", "--project", project, "--output", "json").stdout)
        self.assertEqual([s["block_size"] for s in doc["block_sizes"]], list(range(1, 124)))
        for s in doc["block_sizes"]:
            self.assertAlmostEqual(s["cycle_ms"], apart if s["block_size"] <= 30 else together, places=9)
            self.assertEqual(s["requests"], 2 if s["block_size"] <= 30 else 1)
        self.assertEqual((doc["block_size"], doc["requests"], doc["block_size_auto"]), (32, 1, False))
        self.assertEqual(doc["fastest_block_size"], 30)
        self.assertAlmostEqual(doc["fastest_cycle_ms"], apart, places=9)
        self.assertEqual(doc["best_cut"]["requests"], 2)
        self.assertAlmostEqual(doc["best_cut"]["cycle_ms"], apart, places=9)

        # --block-size auto: the plan at the fastest size.
        doc = json.loads(run("plan", "--project", project, "--output", "json", "--block-size", "auto").stdout)
        self.assertEqual((doc["block_size"], doc["requests"], doc["block_size_auto"]), (30, 2, True))

        done = run("plan", "--project", project, "--output", "csv")
        totals = {l.split(",")[0][1:]: l.split(",")[1] for l in done.stdout.splitlines() if l.startswith("#")}
        self.assertEqual(totals["fastest_block_size"], "30")
        self.assertEqual(totals["cycle_ms_at_block_size_123"], "%.3f" % together)
        self.assertEqual(totals["best_cut_requests"], "2")

        lines = run("plan", "--project", project).stdout.splitlines()
        self.assertEqual(lines[-2].split(), ["1-30", "9.86", "31-123", "10.66"])
        self.assertEqual(lines[-1], "cycle at block size 32: 10.66 ms; fastest block size 30: 9.86 ms; the best cut: "
                                    "9.86 ms in 2 requests (block size 30 is as fast)")

    def test_plan_names_a_cut_the_driver_cannot_take(self):
        # 125 words: one Read Holding Registers request (263 bytes, two
        # silences), where the driver's blocks of at most 123 words take two
        # (276 bytes, four) at any block size from 63 on.
        files = Files(self)
        project = files.write("long.project", "D 0 125\n")
        lines = run("plan", "--project", project).stdout.splitlines()
        self.assertEqual(lines[-1], "cycle at block size 32: %.2f ms; fastest block size 123: %.2f ms; the best cut: "
                                    "%.2f ms in 1 request (the driver's planner cannot take it)"
                         % (302 * 11 / 115.2 + 8 * 1.75, 276 * 11 / 115.2 + 4 * 1.75, 263 * 11 / 115.2 + 2 * 1.75))


class CheckProject(unittest.TestCase):
    """check --project reports every bad line in one run (the first 20, and
    how many there are), plan and check read a project from stdin (-)."""

    def test_every_bad_line_in_one_run(self):
        files = Files(self)
        # Lines 2, 4 and 5 are bad; line 6 gives line 1's label again.
        path = files.write("three.project", "D 0 speed\nD 9999 2\nD 1\nQ 1\nM 0 1 flag u16\nD 2 speed\n")
        done = run("check", "--project", path)
        self.assertEqual(done.returncode, 5, done.stderr)
        self.assertEqual(done.stdout, "")
        self.assertEqual(done.stderr.splitlines(), [
            "brannoc-host: %s:2: D 9999: Address Format:dddd, range:0~9999" % path,
            "brannoc-host: %s:4: Q 1: Didn't have this register! (the families: X Y M S T C D TD CD ED FD)" % path,
            "brannoc-host: %s:5: format u16 does not fit the bit family M" % path,
            "brannoc-host: %s:6: the label speed is line 1's as well: give the variables labels of their own" % path,
            "brannoc-host: %s: 4 bad lines" % path,
        ])

    def test_the_first_twenty_and_how_many_more(self):
        files = Files(self)
        path = files.write("many.project", "".join("D %d 2\n" % (9999 + i) for i in range(25)))
        done = run("check", "--project", path)
        self.assertEqual(done.returncode, 5, done.stderr)
        lines = done.stderr.splitlines()
        self.assertEqual(len(lines), 21, done.stderr)
        self.assertTrue(lines[19].startswith("brannoc-host: %s:20: D 10018:" % path), lines[19])
        self.assertEqual(lines[20], "brannoc-host: %s: 25 bad lines, the first 20 shown" % path)

    def test_a_project_from_stdin(self):
        for args in (["plan", "--project", "-"], ["check", "--project", "-"]):
            with self.subTest(args=args):
                done = testrig.run(testrig.host_command(*args), input="D 0 2\nD 5\n", stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE, timeout=testrig.HOST_GUARD_S, universal_newlines=True)
                self.assertEqual(done.returncode, 0, done.stderr)
        done = testrig.run(testrig.host_command("check", "--project", "-"), input="D 0\nD 0\n",
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE, timeout=testrig.HOST_GUARD_S,
                           universal_newlines=True)
        self.assertEqual(done.returncode, 5, done.stderr)
        self.assertIn("brannoc-host: stdin:2: the label D0 is line 1's as well", done.stderr)


class UnknownFamily(unittest.TestCase):
    """A family the driver does not have gets one message from every
    command, with the families (or the upper-case name meant)."""

    WORD = "Didn't have this register! (the families: X Y M S T C D TD CD ED FD)"

    def test_one_message_from_every_command(self):
        files = Files(self)
        project = files.write("q.project", "Q 1\n")
        good = files.write("good.project", "D 0\n")
        rows = [
            # (arguments, exit status, the stream it is on, the message)
            (["check", "Q", "1"], 1, "stdout", "invalid: Q 1: " + self.WORD),
            (["check", "--project", project], 5, "stderr", "q.project:1: Q 1: " + self.WORD),
            (["plan", "--project", project], 5, "stderr", "q.project:1: Q 1: " + self.WORD),
            (["--port", "x", "--project", project], 5, "stderr", "q.project:1: Q 1: " + self.WORD),
            (["read", "--port", "x", "Q1"], 2, "stderr", "address 'Q1': Q 1: " + self.WORD),
            (["--port", "x", "--project", good, "--write", "Q1=5"], 2, "stderr", "write 'Q1=5': Q 1: " + self.WORD),
            (["copy", "Q", "1", "2", "1"], 2, "stderr", "brannoc-host: Q: " + self.WORD),
            (["check", "d", "1"], 1, "stdout", "invalid: d 1: families are upper case: D"),
            (["--port", "x", "--project", good, "--write", "d1=5"], 2, "stderr", "write 'd1=5': d 1: families are upper case: D"),
            (["copy", "d", "1", "2", "1"], 2, "stderr", "brannoc-host: d: families are upper case: D"),
        ]
        for args, code, stream, message in rows:
            with self.subTest(args=args):
                done = run(*args)
                self.assertEqual(done.returncode, code, done.stdout + done.stderr)
                self.assertIn(message + "\n", getattr(done, stream))


class HelpAndVersion(unittest.TestCase):
    def test_help_lists_commands_and_usage_lines_name_them(self):
        top = run("--help", library=False)
        self.assertEqual(top.returncode, 0)
        for command in ("run", "read", "plan", "check", "copy"):
            self.assertRegex(top.stdout, r"(?m)^  %s " % command)
            sub = run(command, "--help", library=False)
            self.assertEqual(sub.returncode, 0, sub.stderr)
            self.assertTrue(sub.stdout.startswith("Usage: brannoc-host %s " % command), sub.stdout[:80])
        # Help text is wrapped to the terminal's width: compare it unwrapped.
        self.assertIn("(default: 115200)", " ".join(run("run", "--help", library=False).stdout.split()))
        version = run("--version", library=False)
        self.assertEqual(version.returncode, 0)
        self.assertRegex(version.stdout, r"^brannoc-host \d+\.\d+\.\d+\n$")

    def test_languages_offered_are_the_driver_s_and_the_installed_translations(self):
        help_text = run("check", "--help", library=False).stdout
        self.assertIn("en, zh", help_text)
        if ", de" not in help_text:
            self.skipTest("no translations built (lrelease missing)")
        done = run("check", "D", "99999", "--language", "de")
        self.assertEqual(done.returncode, 1)
        self.assertIn("Adressformat:dddd, Bereich:0~9999", done.stdout)

    def test_copy_has_column_headings(self):
        done = run("copy", "D", "100", "2", "10")
        self.assertTrue(done.stdout.startswith("copy text value\n1 110 110\n"), done.stdout)


SOURCE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..")


class ProjectFileDocExamples(unittest.TestCase):
    """Each message docs/project-file.md shows in a code block for its
    plant.project is what brannoc-host check --project prints for such a
    file, character for character."""

    # The project each example is made of, by the line number it names.
    PROJECTS = {
        2: "D 0\n\0\0\0\n",
        4: "#\n" * 3 + "D 100 temp s16 colour=red\n",
        5: "#\n" * 4 + "D 100 temp s16 scale=0\n",
        7: "#\n" * 6 + "ED 1024\n",
        8: "#\n#\nD 10 speed s16\n" + "#\n" * 4 + "D 11 speed\n",
        9: "#\n" * 8 + "D 9000 30\n",
        12: "#\n" * 11 + "D 9999 2 totals\n",
        13: "#\n" * 12 + "X 2016\n",
    }

    def test_the_examples_are_what_the_program_prints(self):
        with open(os.path.join(SOURCE, "docs", "project-file.md")) as f:
            doc = f.read()
        blocks = re.findall(r"(?ms)^ *```\n(.*?)^ *```", doc)
        examples = [l.strip() for b in blocks for l in b.splitlines()
                    if l.strip().startswith("brannoc-host: plant.project:")]
        self.assertGreaterEqual(len(examples), 6, examples)
        files = Files(self)
        for example in examples:
            with self.subTest(example=example):
                line = int(example.split(":")[2])
                self.assertIn(line, self.PROJECTS, "no project of the test makes line %d" % line)
                files.write("plant.project", self.PROJECTS[line])
                done = testrig.run(testrig.host_command("check", "--project", "plant.project"), cwd=files.dir,
                                   stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   timeout=testrig.HOST_GUARD_S, universal_newlines=True)
                self.assertEqual(done.returncode, 5, done.stderr)
                self.assertIn(example, done.stderr.splitlines())


class GeneratedDocs(unittest.TestCase):
    """The bash completion and the manual page, made from the program as the
    build makes them: every sub-command's options as its help says, the
    families where a FAMILY goes, the Modbus map and the exit statuses."""

    def setUp(self):
        self.files = Files(self)

    def completions(self, words, cwd=None):
        script = os.path.join(self.files.dir, "completion")
        subprocess.run([os.path.join(SOURCE, "cmake", "make-completion.sh"), script, "", testrig.HOST], check=True,
                       stdout=subprocess.DEVNULL, timeout=testrig.HOST_GUARD_S)
        quoted = " ".join("'%s'" % w for w in words)
        done = subprocess.run(["bash", "-c", 'source "$0"; COMP_WORDS=(%s); COMP_CWORD=%d; _brannoc_host; '
                               'printf "%%s\\n" "${COMPREPLY[@]}"' % (quoted, len(words) - 1), script],
                              stdout=subprocess.PIPE, stderr=subprocess.PIPE, universal_newlines=True, cwd=cwd,
                              timeout=testrig.HOST_GUARD_S)
        self.assertEqual(done.returncode, 0, done.stderr)
        return [w for w in done.stdout.split("\n") if w]

    def test_completion(self):
        self.files.write("picture.png", "")
        families = "X Y M S T C D TD CD ED FD".split()
        rows = [
            (["brannoc-host", "run", "--baud", ""], ["9600", "19200", "38400", "57600", "115200"]),
            (["brannoc-host", "--baud", "1"], ["19200", "115200"]),
            (["brannoc-host", "read", "--output", ""], ["table", "csv", "json"]),
            (["brannoc-host", "trend", "--output", "pic"], ["picture.png"]),
            (["brannoc-host", "trend", "-o", "pic"], ["picture.png"]),
            (["brannoc-host", "check", ""], families),
            (["brannoc-host", "check", "--extent", "3", "T"], ["T", "TD"]),
            (["brannoc-host", "copy", "F"], ["FD"]),
            (["brannoc-host", "check", "--kind", ""], ["bit", "word"]),
        ]
        for words, expected in rows:
            with self.subTest(words=words):
                self.assertEqual(self.completions(words, cwd=self.files.dir), expected)
        # After the family comes the address text: no family offered.
        self.assertNotIn("TD", self.completions(["brannoc-host", "check", "D", "T"]))

    def test_manual_page(self):
        if not shutil.which("help2man"):
            self.skipTest("help2man is not installed")
        page = os.path.join(self.files.dir, "brannoc-host.1")
        subprocess.run([os.path.join(SOURCE, "cmake", "make-man-page.sh"), page, "1.0.0", "a host", "", "", "",
                        os.path.join(SOURCE, "host", "brannoc-host.h2m"), testrig.HOST], check=True,
                       stdout=subprocess.DEVNULL, timeout=testrig.HOST_GUARD_S)
        with open(page) as f:
            text = f.read().replace("\\-", "-")
        sections = dict(re.findall(r'(?ms)^\.SH "?([A-Z ]+)"?\n(.*?)(?=^\.SH )', text + "\n.SH END\n"))
        self.assertIn("MODBUS MAP", sections)
        self.assertIn("EXIT STATUS", sections)
        # The map is the program's own, line for line.
        mapped = run("plan", "--map", library=False).stdout
        for line in mapped.splitlines()[:15]:
            self.assertIn(line, sections["MODBUS MAP"])
        exits = " ".join(sections["EXIT STATUS"].split())
        for piece in ("scan\\fR: no station answered", "trend\\fR: nothing drawn", "3 the port (\\fBscan\\fR: at no line"):
            self.assertIn(piece, exits)


if __name__ == "__main__":
    unittest.main()
