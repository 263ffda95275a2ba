# SPDX-License-Identifier: Apache-2.0
"""How brannoc-gateway reaches its broker, and what it says when it cannot:
Debian's mosquitto on 127.0.0.1 (TLS or not, with the certificates of
gateway_security_test's CA), a port where nothing listens and a listener
that takes connections and never answers.

AddressesOfAName runs the gateway's connection (tests/gateway/connect_probe)
with a resolver the test gives, so that no case depends on how this machine
resolves a name: the broker's name has the addresses the test lists, an
address of IPv6 with nothing behind it first. The expected outcomes are the
broker's (which attempt it takes) and the words the gateway's log promises
(docs/gateway.md): the address, the cause and what to try.
"""

import os
import socket
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402
from mqtt_rig import GATEWAY, GUARD_S, MEMORY, PROJECT, Broker, free_port, start_gateway  # noqa: E402
import gateway_security_test as security  # noqa: E402

PROBE = os.environ.get("BRANNOC_CONNECT_PROBE", "gateway_connect_probe")

TLS_ANONYMOUS = """\
cafile {pki}/ca.pem
certfile {pki}/{server}.pem
keyfile {pki}/{server}.key
allow_anonymous true
persistence false
log_dest file {{workdir}}/broker.log
log_type all
user root
"""
PLAIN_ANONYMOUS = """\
allow_anonymous true
persistence false
log_dest file {workdir}/broker.log
log_type all
user root
"""


def tls_anonymous(pki, server="server"):
    return TLS_ANONYMOUS.format(pki=pki, server=server)


class HeldPort:
    """A port of 127.0.0.1 (and of ::1, where this machine has IPv6) bound
    and not listening: a connection to it is refused, and nothing else can
    take it while the test holds it."""

    def __init__(self):
        self.sockets = []
        self.v4 = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.v4.bind(("127.0.0.1", 0))
        self.port = self.v4.getsockname()[1]
        self.sockets.append(self.v4)
        self.v6 = None
        try:
            v6 = socket.socket(socket.AF_INET6, socket.SOCK_STREAM)
            v6.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 1)
            v6.bind(("::1", self.port))
            self.v6 = v6
            self.sockets.append(v6)
        except OSError:
            pass  # no IPv6 here: a connection to ::1 fails all the same

    def release_v4(self):
        """127.0.0.1's port is let go, for a broker to listen on it."""
        self.v4.close()
        self.sockets.remove(self.v4)

    def close(self):
        for s in self.sockets:
            s.close()
        self.sockets = []


class MuteListener:
    """Takes every connection on a port of 127.0.0.1 and never says a
    word; accepted counts them."""

    def __init__(self):
        self.listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(8)
        self.port = self.listener.getsockname()[1]
        self.held = []
        self.accepted = 0
        self.stopping = False
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        self.listener.settimeout(0.2)
        while not self.stopping:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                continue
            self.held.append(conn)
            self.accepted += 1

    def stop(self):
        self.stopping = True
        self.thread.join(GUARD_S)
        for s in self.held + [self.listener]:
            s.close()


def broker_log(test):
    return security.broker_log(test)


def wait_for(what, done, show):
    deadline = time.monotonic() + GUARD_S
    while True:
        found = done()
        if found:
            return found
        if time.monotonic() > deadline:
            raise AssertionError("no %s: %r" % (what, show()))
        time.sleep(0.05)


class FailuresSaid(unittest.TestCase):
    """Each way of not reaching the broker is one log line that names the
    broker, the cause in words and what to try, at once (an attempt has
    5 s), said once however often the gateway tries again."""

    @classmethod
    def setUpClass(cls):
        cls.pki = security.make_pki_folder()

    @classmethod
    def tearDownClass(cls):
        testrig.remove_temp_dir(cls.pki)

    def assert_said_once(self, words, attempts):
        """One failure naming each of words, after attempts() (the tries
        seen on the far side) reached 3."""
        wait_for("a failure naming %r" % (words,), lambda: any(
            "not connected" in line and all(w in line for w in words) for line in self.log), lambda: self.log[-10:])
        wait_for("three attempts", lambda: attempts() >= 3, lambda: (attempts(), broker_log(self)[-10:]))
        failures = [line for line in self.log if "not connected" in line]
        self.assertEqual(len(failures), 1, self.log)
        self.assertTrue(failures[0].endswith("; trying again"), failures[0])
        self.assertFalse(any("Unknown error" in line or "Invalid function arguments" in line for line in self.log),
                         self.log)
        self.assertIsNone(self.sub.latest("gw/status"))

    def attempts(self):
        # Every connection is in the broker's log, as taken or as failed:
        # the rig's probe for the broker's start, the subscriber's, then the
        # gateway's.
        return sum("connection from 127.0.0.1" in line for line in broker_log(self)) - 2

    def test_a_broker_reached_but_not_as_it_listens(self):
        ca = os.path.join(self.pki, "ca.pem")
        cases = [
            # name, the gateway's broker options, the broker's configuration, the words of the failure
            ("without TLS at a listener of TLS", ["--broker", "mqtt://127.0.0.1:PORT"], tls_anonymous(self.pki),
             ["broker 127.0.0.1:PORT not connected: the broker closed the connection before it answered",
              "give mqtts://127.0.0.1:PORT and --tls-ca"]),
            ("TLS at a listener without TLS", ["--broker", "mqtts://127.0.0.1:PORT", "--tls-ca", ca], PLAIN_ANONYMOUS,
             ["broker 127.0.0.1:PORT not connected: TLS: the broker closed the connection in the handshake",
              "give mqtt://127.0.0.1:PORT"]),
            ("mqtts:// without --tls-ca, the system not trusting the broker's CA",
             ["--broker", "mqtts://127.0.0.1:PORT"], tls_anonymous(self.pki),
             ["TLS: the broker's certificate is not signed by a CA this system trusts",
              "give --tls-ca the CA that signed it"]),
        ]
        # The system's CAs are OpenSSL's default paths, which SSL_CERT_FILE
        # and SSL_CERT_DIR name for the gateway: another CA stands in for
        # them, so that no machine's store changes the outcome.
        empty = testrig.temp_dir("gwcas")
        self.addCleanup(testrig.remove_temp_dir, empty)
        saved = {k: os.environ.get(k) for k in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
        os.environ.update(SSL_CERT_FILE=os.path.join(self.pki, "other-ca.pem"), SSL_CERT_DIR=empty)
        try:
            for name, args, conf, words in cases:
                with self.subTest(name):
                    port = free_port()
                    start_gateway(self, PROJECT, MEMORY, broker_conf=conf, broker_port=port,
                                  broker_args=[a.replace("PORT", str(port)) for a in args],
                                  client_args=["--cafile", ca] if conf.startswith("cafile") else [])
                    self.assert_said_once([w.replace("PORT", str(port)) for w in words], self.attempts)
                    self.doCleanups()
        finally:
            for k, v in saved.items():
                if v is None:
                    os.environ.pop(k, None)
                else:
                    os.environ[k] = v

    def test_nothing_listening_and_a_listener_that_never_answers(self):
        held = HeldPort()
        self.addCleanup(held.close)
        ca = os.path.join(self.pki, "ca.pem")
        for scheme in ("mqtt", "mqtts"):
            with self.subTest("nothing listens, " + scheme):
                # The subscriber's broker is another; the gateway's port
                # refuses. Its attempts are counted by the retries said in
                # none but the first line: the port is held, so three
                # rounds take at least 1 + 2 s of waits.
                start_gateway(self, PROJECT, MEMORY, broker_args=["--broker", "%s://127.0.0.1:%d" % (
                    scheme, held.port)] + (["--tls-ca", ca] if scheme == "mqtts" else []))
                words = ["broker 127.0.0.1:%d not connected: " % held.port,
                         "nothing listens on port %d there" % held.port, "is the broker running, and on this port?"]
                wait_for("a failure naming %r" % words, lambda: any(
                    all(w in line for w in words) for line in self.log), lambda: self.log[-10:])
                self.assertEqual(sum("not connected" in line for line in self.log), 1, self.log)
                self.assertIsNone(self.sub.latest("gw/status"))
                self.doCleanups()
        for scheme, words in (("mqtts", "the connection was taken, but the TLS handshake had no answer within 5 s "
                                        "(is port PORT the broker's listener of TLS?)"),
                              ("mqtt", "the connection was taken, but no MQTT answer came within 5 s (is port PORT "
                                       "the broker's?)")):
            with self.subTest("a listener that never answers, " + scheme):
                mute = MuteListener()
                self.addCleanup(mute.stop)
                start_gateway(self, PROJECT, MEMORY, broker_args=["--broker", "%s://127.0.0.1:%d" % (
                    scheme, mute.port)] + (["--tls-ca", ca] if scheme == "mqtts" else []))
                self.assert_said_once(["broker 127.0.0.1:%d not connected: " % mute.port,
                                       words.replace("PORT", str(mute.port))], lambda: mute.accepted)
                self.doCleanups()


class TlsFilesAtTheStart(unittest.TestCase):
    """A TLS file that holds no certificate or key, or a key of another
    certificate, is bad arguments at the start (exit status 2), before
    anything connects, with the option and the file named."""

    @classmethod
    def setUpClass(cls):
        cls.pki = security.make_pki_folder()

    @classmethod
    def tearDownClass(cls):
        testrig.remove_temp_dir(cls.pki)

    def test_files_that_hold_no_certificate_or_key(self):
        def f(name):
            return os.path.join(self.pki, name)
        text = f("acl")  # a text file of no certificate
        cases = [
            (["--tls-ca", text], "--tls-ca: %s holds no CA certificate in PEM (" % text),
            (["--tls-ca", f("ca.pem"), "--tls-cert", text, "--tls-key", f("line1.key")],
             "--tls-cert: %s holds no certificate in PEM (" % text),
            (["--tls-ca", f("ca.pem"), "--tls-cert", f("line1.pem"), "--tls-key", text],
             "--tls-key: %s holds no private key in PEM without a passphrase (" % text),
            (["--tls-ca", f("ca.pem"), "--tls-cert", f("line1.pem"), "--tls-key", f("reader.key")],
             "--tls-key: %s is not the key of the certificate %s" % (f("reader.key"), f("line1.pem"))),
        ]
        for args, words in cases:
            with self.subTest(args=args):
                done = testrig.run([GATEWAY, "--port", "/dev/null", "--project", f("none.project"), "--broker",
                                    "mqtts://127.0.0.1:1"] + args, timeout=GUARD_S, stdout=subprocess.DEVNULL,
                                   stderr=subprocess.PIPE)
                err = done.stderr.decode("utf-8", "replace")
                self.assertEqual(done.returncode, 2, err)
                self.assertTrue(err.splitlines()[-1].startswith("brannoc-gateway: " + words), err)


def probe(test, broker_args, addresses):
    """The probe's (exit status, line) for a broker whose name resolves to
    addresses."""
    command = [PROBE] + broker_args
    for address in addresses:
        command += ["--address", address]
    done = testrig.run(command, timeout=GUARD_S * 2, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    return done.returncode, done.stdout.decode("utf-8", "replace").strip()


class AddressesOfAName(unittest.TestCase):
    """A name with an address of IPv6 where nothing listens (a stock
    /etc/hosts gives localhost as ::1 first) and one of IPv4 where the
    broker is: each address is tried until one answers; TLS checks the
    certificate against the name, not the address connected to."""

    @classmethod
    def setUpClass(cls):
        cls.pki = security.make_pki_folder()

    @classmethod
    def tearDownClass(cls):
        testrig.remove_temp_dir(cls.pki)

    def setUp(self):
        self.workdir = testrig.temp_dir("gwaddr")
        self.addCleanup(testrig.remove_temp_dir, self.workdir)
        self.held = HeldPort()
        self.addCleanup(self.held.close)

    def broker(self, conf):
        """A broker on 127.0.0.1 at the port held on ::1."""
        self.held.release_v4()
        broker = Broker(self.workdir, conf, port=self.held.port)
        self.addCleanup(broker.stop)
        return broker

    def connections(self):
        path = os.path.join(self.workdir, "broker.log")
        with open(path, errors="replace") as f:
            return sum("New client connected from" in line for line in f)

    def test_each_address_is_tried_in_turn_until_one_answers(self):
        self.broker(PLAIN_ANONYMOUS)
        port = self.held.port
        for addresses in (["::1", "127.0.0.1"], ["127.0.0.1", "::1"]):
            with self.subTest(addresses=addresses):
                code, line = probe(self, ["--broker", "broker.test:%d" % port], addresses)
                self.assertEqual((code, line), (0, "connected 127.0.0.1"))
        self.assertEqual(self.connections(), 2)

    def test_a_round_that_fails_names_every_address_and_its_cause(self):
        port = self.held.port
        refused = "nothing listens on port %d there (is the broker running, and on this port?)" % port
        code, line = probe(self, ["--broker", "broker.test:%d" % port], ["::1", "127.0.0.1"])
        self.assertEqual(code, 1, line)
        head, _, rest = line.partition(": ")
        self.assertEqual(head, "broker broker.test:%d not connected" % port)
        parts = rest.split("; ")
        self.assertEqual(parts[-1], "trying again")
        self.assertEqual(len(parts), 3, line)
        self.assertTrue(parts[0].startswith("[::1]:%d: " % port), line)
        self.assertEqual(parts[1], "127.0.0.1:%d: %s" % (port, refused))
        # A name that does not resolve.
        code, line = probe(self, ["--broker", "broker.test:%d" % port], [])
        self.assertEqual((code, line), (1, "broker broker.test:%d not connected: the name broker.test is not known "
                                           "(Name or service not known; check the name, or give the broker's "
                                           "address); trying again" % port))

    def test_tls_checks_the_certificate_against_the_name_given(self):
        # The certificate names broker.test alone, not the address 127.0.0.1
        # the connection goes to.
        self.broker(tls_anonymous(self.pki, "named-server"))
        port = self.held.port
        ca = os.path.join(self.pki, "ca.pem")
        code, line = probe(self, ["--broker", "mqtts://broker.test:%d" % port, "--tls-ca", ca], ["::1", "127.0.0.1"])
        self.assertEqual((code, line), (0, "connected 127.0.0.1"))
        code, line = probe(self, ["--broker", "mqtts://other.test:%d" % port, "--tls-ca", ca], ["127.0.0.1"])
        self.assertEqual((code, line), (1, "broker other.test:%d not connected: 127.0.0.1:%d: TLS: the broker's "
                                           "certificate does not name other.test (give --broker a name the "
                                           "certificate holds, or the broker a certificate that names other.test); "
                                           "trying again" % (port, port)))
        code, line = probe(self, ["--broker", "mqtts://127.0.0.1:%d" % port, "--tls-ca", ca], [])
        self.assertEqual(code, 1, line)
        self.assertIn("does not name 127.0.0.1", line)


if __name__ == "__main__":
    unittest.main()
