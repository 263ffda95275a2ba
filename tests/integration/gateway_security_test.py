# SPDX-License-Identifier: Apache-2.0
"""brannoc-gateway on a broker as a plant runs it: Debian's mosquitto with a
TLS listener, a password file made by mosquitto_passwd and an ACL file that
gives the gateway's user its prefix alone. The CA and the certificates are
made with openssl in a temporary folder; mosquitto-clients, logged in as a
user of their own, check what arrives. The expected outcomes are the
broker's (what it lets through, what it refuses) and the words the
gateway's log promises (docs/gateway.md). Without openssl, mosquitto,
mosquitto_passwd or the clients the test fails.
"""

import os
import shutil
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "support"))
import rig as testrig  # noqa: E402
from mqtt_rig import GUARD_S, MEMORY, MOSQUITTO_PUB, PROJECT, free_port, send_set, start_gateway  # noqa: E402

OPENSSL = os.environ.get("BRANNOC_OPENSSL", "openssl")
MOSQUITTO_PASSWD = os.environ.get("BRANNOC_MOSQUITTO_PASSWD", "mosquitto_passwd")

GATEWAY_USER = "line1"
GATEWAY_PASSWORD = "gw-Pass-7f3a9c-secret"
READER_USER = "reader"
READER_PASSWORD = "rd-Pass-1b2c3d"

# The gateway's user has its prefix, and nothing else; the reader reads
# everything and may send sets.
ACL = """\
user line1
topic readwrite gw/#

user reader
topic read #
topic write gw/+/set
"""


def make_pki(folder):
    """A CA, another CA, server certificates for 127.0.0.1 from each, a
    server certificate of the first CA for the name broker.test alone, and
    client certificates of the gateway's user and the reader."""
    for program in (OPENSSL, MOSQUITTO_PASSWD):
        if shutil.which(program) is None:
            raise AssertionError("%s is missing: install openssl and mosquitto (scripts/deps.sh)" % program)

    def path(name):
        return os.path.join(folder, name)

    def openssl(*args):
        done = testrig.run([OPENSSL] + list(args), timeout=GUARD_S, stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE)
        if done.returncode != 0:
            raise AssertionError("openssl %s: %s" % (" ".join(args), done.stderr.decode(errors="replace")))

    key_args = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    for ca in ("ca", "other-ca"):
        openssl("req", "-x509", "-new", *key_args, "-keyout", path(ca + ".key"), "-out", path(ca + ".pem"),
                "-days", "2", "-subj", "/CN=brannoc test " + ca)
    leaves = [("server", "ca", "127.0.0.1", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"),
              ("other-server", "other-ca", "127.0.0.1",
               "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n"),
              ("named-server", "ca", "broker.test", "subjectAltName=DNS:broker.test\nextendedKeyUsage=serverAuth\n"),
              ("line1", "ca", GATEWAY_USER, "extendedKeyUsage=clientAuth\n"),
              ("reader", "ca", READER_USER, "extendedKeyUsage=clientAuth\n")]
    for serial, (name, ca, cn, extensions) in enumerate(leaves, 2):
        with open(path(name + ".ext"), "w") as f:
            f.write("basicConstraints=CA:FALSE\n" + extensions)
        openssl("req", "-new", *key_args, "-keyout", path(name + ".key"), "-out", path(name + ".csr"),
                "-subj", "/CN=" + cn)
        openssl("x509", "-req", "-in", path(name + ".csr"), "-CA", path(ca + ".pem"), "-CAkey", path(ca + ".key"),
                "-set_serial", str(serial), "-days", "2", "-out", path(name + ".pem"), "-extfile",
                path(name + ".ext"))
    for i, (user, password) in enumerate([(GATEWAY_USER, GATEWAY_PASSWORD), (READER_USER, READER_PASSWORD)]):
        done = testrig.run([MOSQUITTO_PASSWD] + (["-c"] if i == 0 else []) + ["-b", path("passwd"), user, password],
                           timeout=GUARD_S, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        if done.returncode != 0:
            raise AssertionError("mosquitto_passwd: %s" % done.stderr.decode(errors="replace"))
    with open(path("acl"), "w") as f:
        f.write(ACL)
    for name, text in (("line1.password", GATEWAY_PASSWORD + "\n"), ("wrong.password", "not-the-password\n")):
        with open(path(name), "w") as f:
            f.write(text)
        os.chmod(path(name), 0o600)


def broker_conf(pki, server="server", client_certificates=False):
    """A TLS listener with the server certificate `server`, the password
    file and the ACL; with client_certificates, a client certificate is
    required and its name is the user. The broker's log goes to
    WORKDIR/broker.log; run as root it stays root, to read the test's
    files."""
    conf = ["cafile %s/ca.pem" % pki, "certfile %s/%s.pem" % (pki, server), "keyfile %s/%s.key" % (pki, server),
            "allow_anonymous false", "password_file %s/passwd" % pki, "acl_file %s/acl" % pki,
            "persistence false", "log_dest file {workdir}/broker.log", "log_type all",
            "user root"]
    if client_certificates:
        conf += ["require_certificate true", "use_identity_as_username true"]
    return "\n".join(conf) + "\n"


def make_pki_folder():
    """The folder of certificates and login files of a test class."""
    folder = testrig.temp_dir("gwsec")
    try:
        make_pki(folder)
    except Exception:
        testrig.remove_temp_dir(folder)
        raise
    return folder


def reader_args(test):
    return ["--cafile", os.path.join(test.pki, "ca.pem"), "-u", READER_USER, "-P", READER_PASSWORD]


def start(test, gateway_args, conf=None, client_args=None, args=()):
    """start_gateway on a broker of conf (default: TLS, the password file
    and the ACL); PORT in gateway_args is the broker's port."""
    port = free_port()
    start_gateway(test, PROJECT, MEMORY, broker_conf=conf or broker_conf(test.pki),
                  broker_args=[a.replace("PORT", str(port)) for a in gateway_args],
                  client_args=reader_args(test) if client_args is None else client_args, broker_port=port,
                  args=args)


def login_args(test, password_file="line1.password"):
    return ["--broker", "mqtts://127.0.0.1:PORT", "--tls-ca", os.path.join(test.pki, "ca.pem"),
            "--username", GATEWAY_USER, "--password-file", os.path.join(test.pki, password_file)]


def broker_log(test):
    path = os.path.join(test.rig.workdir, "broker.log")
    if not os.path.exists(path):
        return []
    with open(path, errors="replace") as f:
        return f.read().splitlines()


def wait_log(test, what, done):
    """Waits until done(the gateway's log lines) gives something."""
    deadline = time.monotonic() + GUARD_S
    while True:
        found = done(list(test.log))
        if found is not None:
            return found
        if time.monotonic() > deadline:
            raise AssertionError("no %s: %r" % (what, test.log[-20:]))
        time.sleep(0.05)


class GatewayOverTls(unittest.TestCase):
    """Values, sets and the ACL over TLS with a login."""

    @classmethod
    def setUpClass(cls):
        cls.pki = make_pki_folder()

    @classmethod
    def tearDownClass(cls):
        testrig.remove_temp_dir(cls.pki)

    def test_values_and_sets_over_tls_with_a_login_that_shows_no_password(self):
        start(self, login_args(self))
        for topic, value in [("gw/setpoint", "-2"), ("gw/trio", "[7,8,9]"), ("gw/status", "online")]:
            self.sub.wait_value(topic, value)
        # The gateway's user may take sets on its prefix and answer them.
        self.assertEqual(send_set(self, "gw/setpoint/set", "1234"), "done")
        self.sub.wait_value("gw/setpoint", "1234")
        # The password is in no argument, no variable and no log line of
        # the gateway.
        for name in ("cmdline", "environ"):
            with open("/proc/%d/%s" % (self.gateway.pid, name), "rb") as f:
                self.assertNotIn(GATEWAY_PASSWORD.encode(), f.read(), name)
        self.assertTrue(any("connected to broker 127.0.0.1" in line for line in self.log), self.log)
        self.assertFalse(any(GATEWAY_PASSWORD in line for line in self.log), self.log)
        self.assertFalse(any("warning" in line for line in self.log), self.log)  # the file is 0600

    def test_the_acl_gives_the_gateway_its_prefix_alone(self):
        # The subscriber hears everything it may read (#); the gateway
        # publishes under "other", which its user may not.
        start(self, login_args(self), client_args=reader_args(self) + ["-t", "#"], args=["--topic", "other"])
        # The broker refuses the status and the last of the first values.
        for topic in ("other/status", "other/_odd_name/meta"):
            wait_log(self, "the broker refusing " + topic, lambda _: True if any(
                "Denied PUBLISH" in line and "'%s'" % topic in line for line in broker_log(self)) else None)
        self.assertTrue(any("connected to broker" in line for line in self.log), self.log)
        # With MQTT 5 the gateway hears the refusal of its status (QoS 1),
        # and says it once.
        refusal = "the broker refused the status on other/status (Not authorized, 0x87)"
        wait_log(self, "the refusal said", lambda log: True if any(refusal in line for line in log) else None)
        # A message of the reader's own, sent after them, is the first and
        # only one the subscriber hears.
        done = testrig.run([MOSQUITTO_PUB, "-h", "127.0.0.1", "-p", str(self.broker.port), "-t", "gw/marker/set",
                            "-m", "marker"] + reader_args(self), timeout=GUARD_S, stdout=subprocess.DEVNULL)
        self.assertEqual(done.returncode, 0)
        self.sub.wait_value("gw/marker/set", "marker")
        self.assertEqual(self.sub.messages, [("gw/marker/set", "marker")])

    def test_mqtts_without_a_ca_checks_against_the_systems_cas(self):
        # The system's CAs are OpenSSL's default paths, which SSL_CERT_FILE
        # names for the gateway: the test's CA stands in for them.
        saved = os.environ.get("SSL_CERT_FILE")
        os.environ["SSL_CERT_FILE"] = os.path.join(self.pki, "ca.pem")
        try:
            start(self, ["--broker", "mqtts://127.0.0.1:PORT", "--username", GATEWAY_USER, "--password-file",
                         os.path.join(self.pki, "line1.password")])
        finally:
            if saved is None:
                del os.environ["SSL_CERT_FILE"]
            else:
                os.environ["SSL_CERT_FILE"] = saved
        self.sub.wait_value("gw/status", "online")
        self.sub.wait_value("gw/setpoint", "-2")

    def test_a_client_certificate_is_the_login(self):
        # The broker takes no connection without a certificate of its CA,
        # and the certificate's name is the user the ACL knows.
        reader = ["--cafile", os.path.join(self.pki, "ca.pem"), "--cert", os.path.join(self.pki, "reader.pem"), "--key", os.path.join(self.pki, "reader.key")]
        start(self, ["--broker", "mqtts://127.0.0.1:PORT", "--tls-ca", os.path.join(self.pki, "ca.pem"), "--tls-cert",
                    os.path.join(self.pki, "line1.pem"), "--tls-key", os.path.join(self.pki, "line1.key")],
                   conf=broker_conf(self.pki, client_certificates=True), client_args=reader)
        self.sub.wait_value("gw/setpoint", "-2")
        self.sub.wait_value("gw/status", "online")
        self.assertEqual(send_set(self, "gw/setpoint/set", "77"), "done")


class GatewayRefused(unittest.TestCase):
    """No connection with a wrong password or a broker it cannot trust; a
    log line saying why, once; a broker put right later is taken."""

    @classmethod
    def setUpClass(cls):
        cls.pki = make_pki_folder()

    @classmethod
    def tearDownClass(cls):
        testrig.remove_temp_dir(cls.pki)

    def assert_refused_once(self, words, broker_words):
        """The gateway logged one failure naming `words` while the broker
        saw at least three of its attempts fail (`broker_words`)."""
        wait_log(self, "a failure naming %r" % words, lambda lines: True if any(
            "not connected" in line and words in line for line in lines) else None)
        wait_log(self, "three refused attempts in the broker's log", lambda _: True if sum(
            broker_words in line for line in broker_log(self)) >= 3 else None)
        failures = [line for line in self.log if "not connected" in line]
        self.assertEqual(len(failures), 1, self.log)
        self.assertIn("trying again", failures[0])
        self.assertIsNone(self.sub.latest("gw/status"))
        self.assertIsNone(self.sub.latest("gw/setpoint"))

    def test_a_wrong_password_is_refused_and_said_once(self):
        start(self, login_args(self, "wrong.password"))
        self.assert_refused_once("not authorised", "not authorised")
        self.assertFalse(any("not-the-password" in line for line in self.log), self.log)

    def test_a_broker_of_another_ca_is_refused_until_it_has_the_right_certificate(self):
        served = os.path.join(self.pki, "served")
        for suffix in (".pem", ".key"):
            shutil.copyfile(os.path.join(self.pki, "other-server" + suffix), served + suffix)
        # The subscriber trusts both CAs, to hear the broker before and after.
        both = os.path.join(self.pki, "both-ca.pem")
        with open(both, "w") as out:
            for ca in ("ca.pem", "other-ca.pem"):
                with open(os.path.join(self.pki, ca)) as f:
                    out.write(f.read())
        start(self, login_args(self), conf=broker_conf(self.pki, server="served"),
              client_args=["--cafile", both, "-u", READER_USER, "-P", READER_PASSWORD])
        self.assert_refused_once("TLS: the broker's certificate is not signed by the CA of %s" % os.path.join(
            self.pki, "ca.pem"), "OpenSSL Error")
        # The broker comes back with a certificate of the CA the gateway
        # trusts: the gateway, trying again, connects.
        for suffix in (".pem", ".key"):
            shutil.copyfile(os.path.join(self.pki, "server" + suffix), served + suffix)
        self.broker.restart()
        self.sub.wait_value("gw/status", "online")
        self.sub.wait_value("gw/setpoint", "-2")

    def test_a_broker_that_requires_a_client_certificate_refuses_one_without(self):
        reader = ["--cafile", os.path.join(self.pki, "ca.pem"), "--cert", os.path.join(self.pki, "reader.pem"),
                  "--key", os.path.join(self.pki, "reader.key")]
        start(self, ["--broker", "mqtts://127.0.0.1:PORT", "--tls-ca", os.path.join(self.pki, "ca.pem")],
              conf=broker_conf(self.pki, client_certificates=True), client_args=reader)
        self.assert_refused_once("client certificate", "peer did not return a certificate")

    def test_the_brokers_name_is_checked(self):
        # The certificate, of the CA the gateway trusts, names broker.test
        # alone: the broker reached as 127.0.0.1 is not the one it names.
        start(self, login_args(self), conf=broker_conf(self.pki, server="named-server"))
        self.assert_refused_once("TLS: the broker's certificate does not name 127.0.0.1 (give --broker a name the "
                                 "certificate holds", "OpenSSL Error")


if __name__ == "__main__":
    unittest.main()
