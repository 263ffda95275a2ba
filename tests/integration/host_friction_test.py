# SPDX-License-Identifier: Apache-2.0
"""Small things an engineer trips over on a first day with brannoc-host,
against brannoc-sim over a socat serial pair (and without a controller)."""

import os
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402

# D0/D1: pi as an f32 (0x40490FDB, low word first); D2/D3: 2^24 (0x4B800000);
# D4/D5: -0.0 (0x80000000).
INIT = "1 D 0 4059\n1 D 1 16457\n1 D 2 0\n1 D 3 19328\n1 D 4 0\n1 D 5 32768\n"


def host(*args, cwd=None):
    return testrig.run(testrig.host_command(*args), stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE, timeout=testrig.HOST_GUARD_S, universal_newlines=True, cwd=cwd)


class AgainstTheSimulator(unittest.TestCase):
    def setUp(self):
        self.rig = testrig.Rig(init=INIT)
        self.addCleanup(self.rig.close)

    def test_a_relative_device_path_is_the_file_in_the_current_folder(self):
        os.symlink(self.rig.host_port, self.rig.path("A"))
        for name in ("A", "./A"):
            with self.subTest(port=name):
                done = host("read", "--port", name, "--output", "csv", "D0", cwd=self.rig.workdir)
                self.assertEqual(done.returncode, 0, done.stderr)

    def test_f32_is_shown_with_the_shortest_text_of_the_same_float(self):
        done = host("read", "--port", self.rig.host_port, "--output", "json", "D0+5:f32")
        self.assertEqual(done.returncode, 0, done.stderr)
        # JSON numbers as text: json.loads would make them Python floats.
        self.assertIn("3.1415927", done.stdout)
        self.assertIn("16777216", done.stdout)
        table = host("read", "--port", self.rig.host_port, "D0+5:f32")
        self.assertIn("3.1415927 16777216 -0", table.stdout)

    def test_a_setting_the_port_refuses_is_named(self):
        for args, named in ((["--parity", "even"], "--parity even"), (["--data-bits", "7"], "--data-bits 7")):
            with self.subTest(args=args):
                done = host("read", "--port", self.rig.host_port, "D0", *args)
                self.assertEqual(done.returncode, 3, done.stderr)
                self.assertIn(named, done.stderr)

    def test_each_write_outcome_is_said_once_beside_csv_or_json(self):
        for output in ("csv", "json"):
            with self.subTest(output=output):
                done = host("read", "--port", self.rig.host_port, "--output", output, "--write", "D10=7", "D10")
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertEqual(done.stderr.count("D10=7"), 1, done.stderr)

    def test_a_quoted_label_is_written(self):
        done, _ = self.rig.run_host('D 500 1 "ext 500" s16\n', ["--cycles", "1", "--write", '"ext 500"=-4'])
        self.assertEqual(done.returncode, 0, done.stderr)
        dump, _ = self.rig.stop_sim()
        self.assertIn((1, "D", 500, 0xFFFC), dump)


def last_screen(rig, project_path, rows, columns):
    """Runs the host on a pseudo-terminal of rows x columns for 2 cycles;
    returns its exit status and the lines of the last screen drawn."""
    code, out = testrig.run_on_terminal(["--port", rig.host_port, "--project", project_path,
                                         "--cycles", "2", "--timeout-ms", "200"], rows, columns)
    text = out.decode("utf-8", "replace")
    screens = [s for s in text.split("\x1b[H")[1:] if "requests" in s]
    last = screens[-1].split("\x1b[J")[0] if screens else ""
    return code, [l.replace("\x1b[K", "").rstrip("\r") for l in last.split("\n")]


class LiveViewOnNarrowTerminals(unittest.TestCase):
    """A value cut at the edge is marked, the value column stays at 40
    columns, and a screen of 8 rows still shows its page number."""

    PROJECT = "Y 0 16 relays_0_15\n" + "".join("D %d 1 value_%d\n" % (i, i) for i in range(12))

    def setUp(self):
        self.rig = testrig.Rig(init="1 Y 5 1\n1 D 3 33\n")
        self.addCleanup(self.rig.close)
        self.path = self.rig.write_file("view.project", self.PROJECT)

    def test_sizes(self):
        relays = "0 0 0 0 0 1 0 0 0 0 0 0 0 0 0 0"
        for rows, columns in ((24, 60), (24, 40), (8, 60)):
            with self.subTest(rows=rows, columns=columns):
                code, lines = last_screen(self.rig, self.path, rows, columns)
                self.assertEqual(code, 0, lines)
                self.assertLessEqual(len(lines), rows, lines)
                for line in lines:
                    self.assertLessEqual(len(line), columns, line)
                shown = "\n".join(lines)
                if rows == 8:
                    self.assertIn("page 1/", shown)
                    self.assertRegex(shown, r"relays_0_15\s+Y0")
                    continue
                if columns == 60:
                    self.assertIn(relays, shown)  # all 16 bits: the label column is no wider than the labels
                else:
                    row = next(l for l in lines if l.startswith("relays_0_15"))
                    self.assertTrue(row.endswith("\u2026"), row)
                    self.assertIn(row[:-1].split("bit", 1)[1].strip(), relays)
                    self.assertRegex(shown, r"value_3\s+D3\s+u16\s+33")


class WithoutAController(unittest.TestCase):
    def setUp(self):
        self.dir = testrig.temp_dir("friction")
        self.addCleanup(testrig.remove_temp_dir, self.dir)

    def project(self, name, text):
        path = os.path.join(self.dir, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    def test_messages_name_what_is_wrong(self):
        rows = [
            # (arguments, exit status, text on stderr)
            (["reed", "--port", "x", "D0"], 2, "unknown command 'reed' (did you mean 'read'?)"),
            (["--port", "tcp:127.0.0.1", "D0"], 2, "is not tcp:HOST:PORT"),
            (["--port", "x", "--project", self.project("format.project", "D 10 1 speed s61\n")], 5, "unknown format 's61'"),
            (["--port", "x", "--project", self.project("family.project", "Q 1\n")], 5, "(the families: X Y M S T C D TD CD ED FD)"),
            (["--port", "x", "--write", '"no such"=1', "D0"], 2, 'no project label "no such"'),
        ]
        for args, code, text in rows:
            with self.subTest(args=args):
                done = host(*args)
                self.assertEqual(done.returncode, code, done.stderr)
                self.assertIn(text, done.stderr)

    def test_every_help_answers_and_names_no_source_path(self):
        for args in (["--help"], ["--help-all"], ["run", "--help"], ["run", "--help-all"], ["read", "--help-all"]):
            with self.subTest(args=args):
                done = host(*args)
                self.assertEqual(done.returncode, 0, done.stderr)
                self.assertIn("Usage: brannoc-host", done.stdout)
                self.assertNotIn("docs/", done.stdout)
                self.assertNotIn(".md", done.stdout)


if __name__ == "__main__":
    unittest.main()
