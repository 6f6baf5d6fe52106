"""The relay on a network: STARTTLS and implicit TLS, login, client networks, metrics and
health, and a clean stop, with real clients (smtplib, swaks) and a throw-away CA."""
import crypt
import os
import shutil
import signal
import smtplib
import socket
import ssl
import subprocess
import tempfile
import threading
import time
import unittest
import urllib.request

from relayproc import Relay, free_port
from webhook import Webhook


def make_ca(directory):
    def run(*args):
        subprocess.run(args, check=True, capture_output=True, cwd=directory)
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run("openssl", "req", "-x509", *ec, "-keyout", "ca.key", "-out", "ca.pem", "-days", "2", "-subj", "/CN=test CA")
    run("openssl", "req", *ec, "-keyout", "key.pem", "-out", "srv.csr", "-subj", "/CN=localhost")
    with open(os.path.join(directory, "ext"), "w") as f:
        f.write("subjectAltName=DNS:localhost,IP:127.0.0.1\nbasicConstraints=CA:FALSE\n")
    run("openssl", "x509", "-req", "-in", "srv.csr", "-CA", "ca.pem", "-CAkey", "ca.key", "-CAcreateserial",
        "-out", "cert.pem", "-days", "2", "-extfile", "ext")
    return tuple(os.path.join(directory, n) for n in ("ca.pem", "cert.pem", "key.pem"))


class Base(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.mkdtemp()
        cls.ca, cls.cert, cls.key = make_ca(cls.dir)
        cls.users = os.path.join(cls.dir, "users")
        with open(cls.users, "w") as f:
            f.write("scanner:%s\n" % crypt.crypt("pa55word", crypt.mksalt(crypt.METHOD_SHA512)))

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir)

    def context(self):
        ctx = ssl.create_default_context(cafile=self.ca)
        return ctx


class TLSAndLogin(Base):
    def test_starttls_then_login_then_mail(self):
        hook = Webhook()
        self.addCleanup(hook.close)
        args = ["--tls-cert", self.cert, "--tls-key", self.key, "--users", self.users]
        with Relay(url=hook.url(), args=args) as relay:
            relay.wait_started()
            with smtplib.SMTP("127.0.0.1", relay.port) as c:
                c.ehlo()
                self.assertTrue(c.has_extn("starttls"))
                c.starttls(context=self.context())
                c.ehlo()
                self.assertIn("PLAIN", c.esmtp_features.get("auth", "").upper())
                with self.assertRaises(smtplib.SMTPAuthenticationError):
                    c.login("scanner", "wrong")
                c.login("scanner", "pa55word")
                c.sendmail("a@b", ["c@d"], b"Subject: t\r\n\r\nover tls\r\n")
            self.assertTrue(hook.wait_count(1))
            text = "".join(relay.lines)
            self.assertNotIn("pa55word", text)
            self.assertNotIn("wrong", text)

    def test_mail_without_login_is_refused(self):
        args = ["--tls-cert", self.cert, "--tls-key", self.key, "--users", self.users]
        with Relay(url="logger://", args=args) as relay:
            relay.wait_started()
            with smtplib.SMTP("127.0.0.1", relay.port) as c:
                c.starttls(context=self.context())
                code, msg = c.mail("a@b")
                self.assertEqual(code, 530)
                self.assertTrue(msg.startswith(b"5.7.0"))

    def test_implicit_tls_and_swaks(self):
        tls_port = free_port()
        args = ["--tls-cert", self.cert, "--tls-key", self.key, "--users", self.users,
                "--tls-addr", "127.0.0.1:%d" % tls_port]
        hook = Webhook()
        self.addCleanup(hook.close)
        with Relay(url=hook.url(), args=args) as relay:
            relay.wait_started()
            with smtplib.SMTP_SSL("127.0.0.1", tls_port, context=self.context()) as c:
                c.login("scanner", "pa55word")
                c.sendmail("a@b", ["c@d"], b"Subject: t\r\n\r\nimplicit\r\n")
            r = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(relay.port), "--tls",
                                "--tls-ca-path", self.ca, "--tls-verify",
                                "--auth", "LOGIN", "--auth-user", "scanner", "--auth-password", "pa55word",
                                "--to", "c@d", "--from", "a@b", "--body", "via swaks"],
                               capture_output=True, timeout=30)
            self.assertEqual(r.returncode, 0, r.stdout.decode()[-2000:])
            self.assertTrue(hook.wait_count(2))

    def test_pipelined_commands_before_tls_are_discarded(self):
        args = ["--tls-cert", self.cert, "--tls-key", self.key]
        with Relay(url="logger://", args=args) as relay:
            relay.wait_started()
            s = socket.create_connection(("127.0.0.1", relay.port))
            f = s.makefile("rb")
            f.readline()
            s.sendall(b"EHLO x\r\n")
            while not f.readline().startswith(b"250 "):
                pass
            s.sendall(b"STARTTLS\r\nMAIL FROM:<injected@x>\r\n")
            self.assertTrue(f.readline().startswith(b"220"))
            tls = self.context().wrap_socket(s, server_hostname="localhost")
            tf = tls.makefile("rb")
            tls.sendall(b"RCPT TO:<c@d>\r\n")
            # The injected MAIL never happened: RCPT needs MAIL first.
            self.assertTrue(tf.readline().startswith(b"503"))
            tls.close()


class Networks(Base):
    def test_other_networks_are_refused_at_connect(self):
        with Relay(url="logger://", args=["--allow", "10.0.0.0/8"]) as relay:
            relay.wait_started()
            s = socket.create_connection(("127.0.0.1", relay.port))
            self.assertTrue(s.makefile("rb").readline().startswith(b"554"))
            s.close()
        with Relay(url="logger://", args=["--allow", "127.0.0.0/8"]) as relay:
            relay.wait_started()
            with smtplib.SMTP("127.0.0.1", relay.port) as c:
                self.assertEqual(c.noop()[0], 250)

    def test_warning_when_listening_openly(self):
        port = free_port()
        r = Relay(url="logger://", port=port)
        r.stop()
        env = {"NOTIFICATION_URL": "logger://"}
        p = subprocess.Popen([os.environ["BRIMLET_RELAY_BIN"], "--addr", "0.0.0.0:%d" % port],
                             env={**os.environ, **env}, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
        time.sleep(1.0)
        p.kill()
        out = p.communicate()[0].decode()
        self.assertEqual(out.count("WARN"), 1, out)


class MetricsAndStop(Base):
    def test_metrics_after_a_few_messages(self):
        mport = free_port()
        hook = Webhook()
        self.addCleanup(hook.close)
        with Relay(url=hook.url(), args=["--metrics-addr", "127.0.0.1:%d" % mport]) as relay:
            relay.wait_started()
            with smtplib.SMTP("127.0.0.1", relay.port) as c:
                for i in range(3):
                    c.sendmail("a@b", ["c@d"], b"Subject: t\r\n\r\nm%d\r\n" % i)
            health = urllib.request.urlopen("http://127.0.0.1:%d/healthz" % mport, timeout=5)
            self.assertEqual(health.status, 200)
            text = urllib.request.urlopen("http://127.0.0.1:%d/metrics" % mport, timeout=5).read().decode()
        values = {}
        for line in text.splitlines():
            if line and not line.startswith("#"):
                name, value = line.rsplit(" ", 1)
                values[name] = float(value)
        self.assertEqual(values["brimlet_messages_accepted_total"], 3)
        self.assertEqual(values['brimlet_messages_forwarded_total{scheme="generic"}'], 3)
        self.assertEqual(values['brimlet_replies_total{code="250"}'], 3)
        self.assertGreaterEqual(values["brimlet_connections_total"], 1)
        self.assertNotIn(hook.base, text)

    def test_sigterm_waits_for_the_message_in_flight(self):
        hook = Webhook()
        hook.hold.clear()
        self.addCleanup(hook.close)
        relay = Relay(url=hook.url(), args=["--drain", "10s"])
        self.addCleanup(relay.stop)
        relay.wait_started()
        result = {}

        def send():
            with smtplib.SMTP("127.0.0.1", relay.port) as c:
                result["reply"] = c.sendmail("a@b", ["c@d"], b"Subject: t\r\n\r\nslow\r\n")
        t = threading.Thread(target=send)
        t.start()
        time.sleep(0.5)
        relay.proc.send_signal(signal.SIGTERM)
        time.sleep(0.5)
        hook.hold.set()
        t.join(10)
        self.assertEqual(result.get("reply"), {})
        self.assertEqual(relay.proc.wait(10), 0)
        self.assertEqual(len(hook.requests), 1)


if __name__ == "__main__":
    unittest.main()
