"""The relay beyond loopback: TLS (STARTTLS and a TLS-first address), login from a
users file, allowed networks, and the start-up checks of these options. Certificates
come from a throw-away CA that the tests make with the openssl tool."""

import base64
import ctypes
import os
import re
import shutil
import signal
import smtplib
import socket
import ssl
import subprocess
import tempfile
import time
import unittest

from relayproc import Relay, free_port, run_to_exit

EHLO_BASE = ["Hello relaytest", "PIPELINING", "8BITMIME", "ENHANCEDSTATUSCODES", "CHUNKING", "SIZE 1048576",
             "LIMITS RCPTMAX=10"]
PASSWORD = "s3cret-Pa55"


def openssl(*args):
    subprocess.run(["openssl", *args], check=True, capture_output=True)


class Certificates:
    """A CA and server certificates it signs for 127.0.0.1, in a temporary folder."""

    def __init__(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.ca = self.path("ca.pem")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                "-keyout", self.path("ca.key"), "-out", self.ca, "-days", "2", "-subj", "/CN=brimlet test CA",
                "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
        with open(self.path("ext.cnf"), "w") as f:
            f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                    "keyUsage=digitalSignature\nextendedKeyUsage=serverAuth\n")

    def path(self, name):
        return os.path.join(self.dir, name)

    def server(self, name):
        """A new server certificate and key; returns their paths."""
        cert, key, csr = self.path(name + ".pem"), self.path(name + ".key"), self.path(name + ".csr")
        openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", key,
                "-out", csr, "-subj", "/CN=" + name)
        openssl("x509", "-req", "-in", csr, "-CA", self.ca, "-CAkey", self.path("ca.key"), "-CAcreateserial",
                "-out", cert, "-days", "2", "-extfile", self.path("ext.cnf"))
        return cert, key

    def client(self):
        return ssl.create_default_context(cafile=self.ca)

    def close(self):
        self.tmp.cleanup()


def users_file(folder):
    """alice with a sha-crypt hash of PASSWORD."""
    hashed = subprocess.run(["openssl", "passwd", "-6", PASSWORD], check=True, capture_output=True,
                            text=True).stdout.strip()
    path = os.path.join(folder, "users")
    with open(path, "w") as f:
        f.write("# who may send\nalice:" + hashed + "\n")
    return path


_libcrypt = ctypes.CDLL("libcrypt.so.1")
_libcrypt.crypt_gensalt.restype = ctypes.c_char_p
_libcrypt.crypt_gensalt.argtypes = [ctypes.c_char_p, ctypes.c_ulong, ctypes.c_char_p, ctypes.c_int]
_libcrypt.crypt.restype = ctypes.c_char_p
_libcrypt.crypt.argtypes = [ctypes.c_char_p, ctypes.c_char_p]


def bcrypt(password, cost):
    setting = _libcrypt.crypt_gensalt(b"$2b$", cost, None, 0)
    return _libcrypt.crypt(password.encode(), setting).decode()


def der_of(cert_file):
    with open(cert_file) as f:
        return ssl.PEM_cert_to_DER_cert(f.read())


class Raw:
    """A line-level SMTP client on a socket that may turn to TLS."""

    def __init__(self, port, timeout=10, source="127.0.0.1"):
        self.sock = socket.create_connection(("127.0.0.1", port), timeout=timeout, source_address=(source, 0))
        self.buf = b""

    def send(self, data):
        self.sock.sendall(data.encode() if isinstance(data, str) else data)

    def line(self):
        while b"\r\n" not in self.buf:
            chunk = self.sock.recv(65536)
            if not chunk:
                rest, self.buf = self.buf, b""
                return rest.decode() if rest else "<closed>"
            self.buf += chunk
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode()

    def reply(self):
        lines = []
        while True:
            line = self.line()
            lines.append(line)
            if len(line) < 4 or line[3] != "-":
                return "\n".join(lines)

    def cmd(self, line):
        self.send(line + "\r\n")
        return self.reply()

    def starttls(self, context):
        self.assert_empty()
        self.sock = context.wrap_socket(self.sock, server_hostname="127.0.0.1")

    def assert_empty(self):
        if self.buf:
            raise AssertionError("unexpected input: %r" % self.buf)

    def close(self):
        self.sock.close()


def ehlo_text(extra):
    lines = EHLO_BASE + extra
    return "\n".join(f"250-{l}" for l in lines[:-1]) + f"\n250 {lines[-1]}"


def b64(text):
    return base64.b64encode(text.encode()).decode()


class SecureRelay(unittest.TestCase):
    """One relay with TLS on both addresses and a users file."""

    @classmethod
    def setUpClass(cls):
        cls.certs = Certificates()
        cls.cert, cls.key = cls.certs.server("relay")
        cls.users = users_file(cls.certs.dir)
        cls.tls_port = free_port()
        cls.relay = Relay("logger://", args=["--tls-cert", cls.cert, "--tls-key", cls.key, "--users", cls.users,
                                             "--tls-addr", f"127.0.0.1:{cls.tls_port}"]).wait_started(cls.tls_port)

    @classmethod
    def tearDownClass(cls):
        cls.relay.stop()
        cls.certs.close()

    def greeted(self):
        c = Raw(self.relay.port)
        self.assertEqual(c.reply(), "220 localhost ESMTP Service Ready")
        return c

    def test_ehlo_offers_before_and_after_starttls(self):
        c = self.greeted()
        # A loopback client may log in before TLS.
        self.assertEqual(c.cmd("EHLO relaytest"), ehlo_text(["STARTTLS", "AUTH PLAIN LOGIN"]))
        self.assertEqual(c.cmd("STARTTLS"), "220 2.0.0 Ready to start TLS")
        c.starttls(self.certs.client())
        self.assertEqual(c.cmd("MAIL FROM:<a@example.com>"), "502 5.5.1 Please introduce yourself first.")
        self.assertEqual(c.cmd("EHLO relaytest"), ehlo_text(["AUTH PLAIN LOGIN"]))
        self.assertEqual(c.cmd("STARTTLS"), "502 5.5.1 TLS already active")
        self.assertEqual(c.cmd("QUIT"), "221 2.0.0 Bye")
        c.close()

    def test_smtplib_starttls_and_login(self):
        # Each way smtplib logs in: PLAIN and LOGIN, with and without an initial response.
        for mechanism in ("PLAIN", "LOGIN"):
            for initial in (True, False):
                with self.subTest(mechanism=mechanism, initial=initial):
                    with smtplib.SMTP("127.0.0.1", self.relay.port, timeout=30) as s:
                        s.ehlo("relaytest")
                        self.assertEqual(s.mail("a@example.com")[0], 530)
                        s.starttls(context=self.certs.client())
                        s.ehlo("relaytest")
                        self.assertFalse(s.has_extn("starttls"))
                        self.assertEqual(s.esmtp_features["auth"].split(), ["PLAIN", "LOGIN"])
                        s.user, s.password = "alice", PASSWORD
                        authobject = s.auth_plain if mechanism == "PLAIN" else s.auth_login
                        code, text = s.auth(mechanism, authobject, initial_response_ok=initial)
                        self.assertEqual((code, text), (235, b"2.7.0 Authentication successful"))
                        self.assertEqual(s.sendmail("a@example.com", ["b@example.com"], b"Subject: t\r\n\r\nhi\r\n"),
                                         {})

    def test_implicit_tls_address(self):
        with smtplib.SMTP_SSL("127.0.0.1", self.tls_port, timeout=30, context=self.certs.client()) as s:
            code, text = s.ehlo("relaytest")
            self.assertEqual(text.decode(), "\n".join(EHLO_BASE + ["AUTH PLAIN LOGIN"]))
            s.login("alice", PASSWORD)
            self.assertEqual(s.sendmail("a@example.com", ["b@example.com"], b"Subject: t\r\n\r\nhi\r\n"), {})

    def test_swaks(self):
        if not shutil.which("swaks"):
            self.skipTest("swaks is not installed")
        cases = [
            (self.relay.port, "--tls", "PLAIN"),
            (self.relay.port, "--tls", "LOGIN"),
            (self.tls_port, "--tls-on-connect", "PLAIN"),
        ]
        for port, tls, mechanism in cases:
            with self.subTest(port=port, tls=tls, mechanism=mechanism):
                p = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(port), tls, "--tls-verify",
                                    "--tls-ca-path", self.certs.ca, "--auth", mechanism, "--auth-user", "alice",
                                    "--auth-password", PASSWORD, "--from", "a@example.com", "--to",
                                    "b@example.com", "--ehlo", "relaytest"],
                                   capture_output=True, text=True, timeout=60)
                self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
                self.assertIn("235 2.7.0 Authentication successful", p.stdout)
                self.assertIn("250 2.0.0 OK: queued", p.stdout)

    def test_tls_versions(self):
        cases = [
            (ssl.TLSVersion.TLSv1, ssl.TLSVersion.TLSv1_1, False),
            (ssl.TLSVersion.TLSv1_2, ssl.TLSVersion.TLSv1_2, True),
            (ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_3, True),
        ]
        for low, high, ok in cases:
            for starttls in (False, True):
                with self.subTest(high=high, starttls=starttls):
                    ctx = self.certs.client()
                    if not ok:
                        ctx.check_hostname = False
                        ctx.verify_mode = ssl.CERT_NONE
                        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
                    ctx.minimum_version, ctx.maximum_version = low, high
                    if starttls:
                        c = self.greeted()
                        self.assertEqual(c.cmd("STARTTLS"), "220 2.0.0 Ready to start TLS")
                    else:
                        c = Raw(self.tls_port)
                    if ok:
                        c.starttls(ctx)
                        self.assertEqual(c.reply() if not starttls else c.cmd("NOOP"),
                                         "220 localhost ESMTP Service Ready" if not starttls
                                         else "250 2.0.0 I have successfully done nothing")
                        self.assertEqual(c.sock.version(), {ssl.TLSVersion.TLSv1_2: "TLSv1.2"}.get(high, "TLSv1.3"))
                    else:
                        with self.assertRaises(ssl.SSLError):
                            c.starttls(ctx)
                    c.close()
        # The relay refused the old protocol itself, whatever the client's library allows.
        self.assertTrue(self.relay.wait_for(
            lambda: sum("unsupported protocol" in l for l in self.relay.err_lines) >= 2), self.relay.err_lines)

    def test_pipelined_input_across_starttls_is_discarded(self):
        c = self.greeted()
        c.cmd("EHLO relaytest")
        c.send("STARTTLS\r\nNOOP\r\nMAIL FROM:<a@example.com>\r\n")
        self.assertEqual(c.reply(), "220 2.0.0 Ready to start TLS")
        c.starttls(self.certs.client())
        self.assertEqual(c.cmd("EHLO again").split("\n")[0], "250-Hello again")
        # Many commands in one TLS record: those the relay has decrypted but not yet read are answered too.
        c.send("NOOP\r\n" * 300)
        for _ in range(300):
            self.assertEqual(c.reply(), "250 2.0.0 I have successfully done nothing")
        c.sock.settimeout(0.5)
        with self.assertRaises(socket.timeout):
            c.sock.recv(1)
        c.close()

    def test_login_replies(self):
        c = self.greeted()
        c.cmd("EHLO relaytest")
        plain = b64("\0alice\0" + PASSWORD)
        steps = [
            ("MAIL FROM:<a@example.com>", "530 5.7.0 Authentication required"),
            ("AUTH", "502 5.5.4 Missing parameter"),
            ("AUTH CRAM-MD5", "504 5.7.4 Unsupported authentication mechanism"),
            ("AUTH PLAIN !!!", "454 4.7.0 Invalid base64 data"),
            ("AUTH PLAIN", "334 "),
            ("*", "501 5.0.0 Authentication cancelled"),
            ("AUTH LOGIN", "334 VXNlcm5hbWU6"),
            (b64("alice"), "334 UGFzc3dvcmQ6"),
            ("not base64!", "454 4.7.0 Invalid base64 data"),
            ("AUTH PLAIN " + plain, "235 2.7.0 Authentication successful"),
            ("AUTH PLAIN " + plain, "503 5.5.1 Already authenticated"),
            ("MAIL FROM:<a@example.com>", "250 2.0.0 Roger, accepting mail from <a@example.com>"),
            ("RSET", "250 2.0.0 Session reset"),
        ]
        for send, want in steps:
            self.assertEqual(c.cmd(send), want, send)
        c.close()

    def test_failed_logins_are_slowed_logged_and_end_the_connection(self):
        c = self.greeted()
        c.cmd("EHLO relaytest")
        attempts = [
            "AUTH PLAIN " + b64("\0alice\0wrong-password"),
            "AUTH PLAIN " + b64("\0mallory\0" + PASSWORD),
            "AUTH PLAIN " + b64("no separators"),
        ]
        for i, attempt in enumerate(attempts):
            start = time.monotonic()
            self.assertEqual(c.cmd(attempt), "535 5.7.8 Authentication credentials invalid")
            self.assertGreaterEqual(time.monotonic() - start, 0.9)
        self.assertEqual(c.reply(), "421 4.7.0 Too many failed logins, closing connection")
        self.assertEqual(c.line(), "<closed>")
        c.close()
        self.assertTrue(self.relay.wait_for(
            lambda: any(r["msg"].startswith('Login failed for "alice"') for r in self.relay.records())))
        # The first failure from an address is logged as it comes; the next ones within a minute are counted.
        failed = [r for r in self.relay.records() if r["msg"].startswith("Login failed")]
        self.assertEqual(len(failed), 1, failed)
        self.assertTrue(failed[0]["msg"].startswith('Login failed for "alice" from 127.0.0.1:'), failed)
        self.assertEqual(failed[0]["level"], "WARN")
        out = "".join(self.relay.lines + self.relay.err_lines)
        self.assertNotIn("wrong-password", out)
        self.assertNotIn(PASSWORD, out)

    def test_no_exposure_warning_on_loopback(self):
        self.assertFalse([r for r in self.relay.records() if r["level"] == "WARN" and "Listening" in r["msg"]])


class PasswordGuessing(unittest.TestCase):
    """One address guessing passwords, on a relay of its own: it is shut out after 10
    failures, while a client from another address still logs in at once."""

    def start(self, hashed):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        users = os.path.join(folder.name, "users")
        with open(users, "w") as f:
            f.write("alice:" + hashed + "\n")
        relay = Relay("logger://", args=["--users", users]).wait_started()
        self.addCleanup(relay.stop)
        return relay

    def connect(self, relay, source="127.0.0.1"):
        c = Raw(relay.port, source=source)
        self.assertEqual(c.reply(), "220 localhost ESMTP Service Ready")
        c.cmd("EHLO relaytest")
        return c

    def test_ten_failures_shut_the_address_out(self):
        relay = self.start(bcrypt(PASSWORD, 5))
        clients = [self.connect(relay) for _ in range(10)]
        for n, c in enumerate(clients):
            c.send("AUTH PLAIN " + b64(f"\0alice\0guess-{n}") + "\r\n")
        self.assertEqual([c.reply() for c in clients], ["535 5.7.8 Authentication credentials invalid"] * 10)
        c = self.connect(relay)
        # Even the right password: it is not checked. Each answer takes the failure pause.
        for attempt in ("AUTH PLAIN " + b64("\0alice\0" + PASSWORD), "AUTH LOGIN"):
            start = time.monotonic()
            self.assertEqual(c.cmd(attempt), "454 4.7.0 Temporary authentication failure")
            self.assertGreaterEqual(time.monotonic() - start, 0.9)
        other = self.connect(relay, source="127.0.0.2")
        self.assertEqual(other.cmd("AUTH PLAIN " + b64("\0alice\0" + PASSWORD)), "235 2.7.0 Authentication successful")
        for client in clients + [c, other]:
            client.close()
        self.assertTrue(relay.wait_for(lambda: any("Too many" in r["msg"] for r in relay.records())))
        # One line for the first failure, one with the count, one for the shutting out.
        warned = [re.sub(r"127\.0\.0\.1:\d+", "127.0.0.1:PORT", r["msg"]) for r in relay.records() if r["level"] != "INFO"]
        self.assertEqual(warned, ['Login failed for "alice" from 127.0.0.1:PORT',
                                  "Login failed 9 more times from 127.0.0.1",
                                  "Too many failed logins from 127.0.0.1: its logins are refused for up to 600s"])

    def test_a_real_login_gets_through_while_one_address_guesses_on_512_connections(self):
        # bcrypt at cost 9 makes each check take a while (tens of milliseconds).
        relay = self.start(bcrypt(PASSWORD, 9))
        guessers = [self.connect(relay) for _ in range(512)]
        for n, c in enumerate(guessers):
            c.send("AUTH PLAIN " + b64(f"\0alice\0guess-{n}") + "\r\n")
        time.sleep(0.2)
        c = self.connect(relay, source="127.0.0.2")
        start = time.monotonic()
        self.assertEqual(c.cmd("AUTH PLAIN " + b64("\0alice\0" + PASSWORD)), "235 2.7.0 Authentication successful")
        took = time.monotonic() - start
        c.close()
        answers = {}
        for g in guessers:
            answer = g.reply()
            answers[answer] = answers.get(answer, 0) + 1
            g.close()
        self.assertLess(took, 1.0, answers)
        self.assertEqual(answers, {"535 5.7.8 Authentication credentials invalid": 10,
                                   "454 4.7.0 Temporary authentication failure": 502})


class CertificateReload(unittest.TestCase):
    def test_sighup_loads_the_new_pair_and_keeps_it_over_a_bad_one(self):
        certs = Certificates()
        self.addCleanup(certs.close)
        first, second = certs.server("first"), certs.server("second")
        cert, key = certs.path("live.pem"), certs.path("live.key")
        shutil.copy(first[0], cert)
        shutil.copy(first[1], key)
        tls_port = free_port()
        relay = Relay("logger://", args=["--tls-cert", cert, "--tls-key", key, "--tls-addr",
                                         f"127.0.0.1:{tls_port}"]).wait_started(tls_port)
        self.addCleanup(relay.stop)

        def presented():
            with socket.create_connection(("127.0.0.1", tls_port), timeout=10) as s:
                with certs.client().wrap_socket(s, server_hostname="127.0.0.1") as t:
                    return t.getpeercert(binary_form=True)

        def hangup(wanted):
            relay.proc.send_signal(signal.SIGHUP)
            self.assertTrue(relay.wait_for(lambda: any(wanted in l for l in relay.lines)), relay.lines)

        self.assertEqual(presented(), der_of(first[0]))
        shutil.copy(second[0], cert)
        shutil.copy(second[1], key)
        hangup("Reloaded the TLS certificate")
        self.assertEqual(presented(), der_of(second[0]))
        with open(key, "w") as f:
            f.write("not a key\n")
        hangup("Cannot reload the TLS certificate")
        self.assertEqual(presented(), der_of(second[0]))
        self.assertEqual([r["level"] for r in relay.records() if "reload" in r["msg"].lower()], ["INFO", "ERROR"])
        self.assertIsNone(relay.proc.poll())


class AllowedNetworks(unittest.TestCase):
    def test_clients_outside_are_refused_at_connect_and_logged_once(self):
        cases = [
            ("10.0.0.0/8,192.168.0.0/16", "554 5.7.1 Access denied: your address is not allowed"),
            ("10.0.0.0/8, 127.0.0.0/8", "220 localhost ESMTP Service Ready"),
            ("::1,127.0.0.1", "220 localhost ESMTP Service Ready"),
        ]
        for allow, greeting in cases:
            with self.subTest(allow=allow):
                with Relay("logger://", args=["--allow", allow]) as relay:
                    relay.wait_for(lambda: any("Starting server at" in l for l in relay.lines))
                    for _ in range(3):
                        c = self.connect(relay.port)
                        self.assertEqual(c.reply(), greeting)
                        if greeting.startswith("554"):
                            self.assertEqual(c.line(), "<closed>")
                        c.close()
                    if greeting.startswith("554"):
                        # The line may reach the log after the client has its reply.
                        relay.wait_for(lambda: any("Refused connection" in l for l in relay.lines), 10)
                    refused = [r for r in relay.records() if r["msg"].startswith("Refused connection")]
                    if greeting.startswith("554"):
                        self.assertEqual([(r["level"], r["msg"]) for r in refused],
                                         [("WARN", "Refused connection from 127.0.0.1: address not allowed")])
                    else:
                        self.assertEqual(refused, [])
                    self.assertFalse([r for r in relay.records() if "Listening" in r["msg"]])

    def test_clients_from_ever_new_addresses_write_a_few_lines(self):
        for outcomes in (False, True):
            with self.subTest(log_messages=outcomes), \
                    Relay("logger://", args=["--allow", "10.0.0.0/8"] + (["--log-messages"] if outcomes else [])) as relay:
                relay.wait_started()
                for i in range(2, 42):
                    # Each from an address of its own on the loopback network.
                    with socket.socket() as s:
                        s.settimeout(10)
                        s.bind((f"127.0.0.{i}", 0))
                        s.connect(("127.0.0.1", relay.port))
                        self.assertTrue(s.recv(100).startswith(b"554 5.7.1 "))
                time.sleep(0.5)
                # The first is the start-up check's own connection, from 127.0.0.1.
                if outcomes:
                    # The same few lines, as outcome lines with the client's address.
                    refused = [r for r in relay.records() if r["msg"] in ("message refused", "Refused connection")]
                    self.assertEqual(refused, [{"time": r["time"], "level": "INFO", "msg": "message refused",
                                                "client": f"127.0.0.{i}", "code": 554, "reason": "address not allowed"}
                                               for r, i in zip(refused, range(1, 6))])
                    self.assertEqual(len(refused), 5)
                    self.assertFalse([r for r in relay.records() if r["msg"].startswith("Refused connection")])
                else:
                    refused = [r["msg"] for r in relay.records() if r["msg"].startswith("Refused connection")]
                    self.assertEqual(refused,
                                     [f"Refused connection from 127.0.0.{i}: address not allowed" for i in range(1, 6)])

    @staticmethod
    def connect(port):
        deadline = time.monotonic() + 10
        while True:
            try:
                return Raw(port)
            except OSError:
                if time.monotonic() > deadline:
                    raise
                time.sleep(0.05)


class StartupChecks(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.certs = Certificates()
        cls.cert, cls.key = cls.certs.server("relay")
        cls.other_cert, cls.other_key = cls.certs.server("other")

    @classmethod
    def tearDownClass(cls):
        cls.certs.close()

    def test_bad_tls_and_users_settings_stop_the_relay(self):
        env = {"NOTIFICATION_URL": "logger://"}
        missing = self.certs.path("missing.pem")
        cases = [
            (["--tls-cert", self.cert], "TLS needs both -tls-cert and -tls-key"),
            (["--tls-key", self.key], "TLS needs both -tls-cert and -tls-key"),
            (["--tls-addr", "127.0.0.1:0"], "TLS needs both -tls-cert and -tls-key"),
            (["--tls-cert", self.cert, "--tls-key", self.key, "--tls-addr", "nowhere"], "Invalid address"),
            (["--tls-cert", missing, "--tls-key", self.key], "Cannot load the TLS certificate: TLS certificate " + missing),
            (["--tls-cert", self.cert, "--tls-key", self.other_key], "Cannot load the TLS certificate: TLS key "),
            (["--users", missing], "users file " + missing),
        ]
        # Stubs and locked or whole lines of a shadow file: no password could ever match.
        unusable, foreign = "no password can match the hash ", "the hash must come from crypt(3) "
        for n, (hashed, why) in enumerate([("$6$", unusable), ("$6$brimletsalt$", unusable),
                                           (bcrypt(PASSWORD, 5)[:29], unusable),
                                           (bcrypt(PASSWORD, 5) + ":19700:0:99999:7:::", unusable),
                                           ("!", foreign), ("*", foreign), ("!" + bcrypt(PASSWORD, 5), foreign)]):
            path = self.certs.path(f"users-{n}")
            with open(path, "w") as f:
                f.write("# who may send\nalice:" + hashed + "\n")
            cases.append((["--users", path], f"users file {path} line 2: {why}"))
        for args, msg in cases:
            with self.subTest(args=args):
                code, records, _ = run_to_exit(env, ["--addr", "127.0.0.1:0"] + args)
                self.assertEqual(code, 1)
                self.assertEqual([r["level"] for r in records], ["ERROR"])
                self.assertTrue(records[0]["msg"].startswith(msg), records[0]["msg"])
                self.assertNotIn("$", records[0]["msg"])

    def test_bad_network_list_is_an_option_error(self):
        for value, why in [("10.0.0.0/33", 'invalid network "10.0.0.0/33"'), ("", "no networks given")]:
            with self.subTest(value=value):
                code, records, err = run_to_exit({}, ["--allow", value])
                self.assertEqual((code, records), (2, []))
                self.assertTrue(err.startswith(f'invalid value "{value}" for flag -allow: {why}\n'), err)

    def test_usage_lists_the_options_in_order(self):
        code, _, err = run_to_exit({}, ["--help"])
        self.assertEqual(code, 0)
        names = [l.split()[0][1:] for l in err.splitlines() if l.startswith("  -")]
        self.assertEqual(names, sorted(names))
        for name in ("allow", "tls-addr", "tls-cert", "tls-key", "users"):
            self.assertIn(name, names)

    def test_warning_when_listening_beyond_loopback_unguarded(self):
        cases = [([], 1), (["--allow", "127.0.0.1"], 0)]
        for extra, warnings in cases:
            with self.subTest(extra=extra):
                port = free_port()
                with Relay("logger://", port=port, args=["--addr", f"0.0.0.0:{port}"] + extra) as relay:
                    relay.wait_started()
                    warned = [r for r in relay.records() if r["level"] == "WARN"]
                    self.assertEqual(len(warned), warnings, warned)
                    if warnings:
                        self.assertIn("neither -users nor -allow", warned[0]["msg"])


if __name__ == "__main__":
    unittest.main()
