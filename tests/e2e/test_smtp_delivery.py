"""Mail received by the relay goes out by smtp:// to a real SMTP server on loopback."""

import json
import os
import smtplib
import socket
import subprocess
import time
import unittest

from aiosmtpd.controller import Controller
from aiosmtpd.smtp import SMTP as AioSMTP
from relayproc import free_port

RELAY = os.environ.get("BRIMLET_RELAY_BIN", "")


class Recorder:
    def __init__(self, refuse=()):
        self.envelopes = []
        self.refuse = set(refuse)

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refuse:
            return "550 no such user"
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.envelopes.append((envelope.mail_from, list(envelope.rcpt_tos), envelope.original_content))
        return "250 Message accepted"


class Target:
    """An aiosmtpd server that records every message."""

    def __init__(self, refuse=()):
        self.handler = Recorder(refuse)
        self.port = free_port()
        self.controller = Controller(self.handler, hostname="127.0.0.1", port=self.port)
        self.controller.start()

    def stop(self):
        self.controller.stop()

    def wait(self, n, limit=20):
        deadline = time.monotonic() + limit
        while len(self.handler.envelopes) < n and time.monotonic() < deadline:
            time.sleep(0.05)
        return self.handler.envelopes


class Relay:
    def __init__(self, notification_url):
        self.port = free_port()
        env = dict(os.environ, NOTIFICATION_URL=notification_url)
        self.proc = subprocess.Popen(
            [RELAY, "--addr", "127.0.0.1:%d" % self.port],
            env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=1).close()
                return
            except OSError:
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
        self.stop()
        raise RuntimeError("relay did not start")

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
        out, err = self.proc.communicate(timeout=20)
        return out.decode(), err.decode()


@unittest.skipUnless(RELAY, "BRIMLET_RELAY_BIN is not set")
class SMTPDelivery(unittest.TestCase):
    def test_every_recipient_gets_the_forwarded_text(self):
        target = Target()
        self.addCleanup(target.stop)
        relay = Relay("smtp://127.0.0.1:%d/?from=relay%%2Btag@example.com&to=ops@example.com,dev@example.com"
                      "&subject=Relayed&starttls=no" % target.port)
        try:
            with smtplib.SMTP("127.0.0.1", relay.port, timeout=30) as client:
                client.sendmail("printer@example.com", ["anyone@example.com"],
                                "Subject: Toner low\r\n\r\nToner is at 5%.\r\n.dot line\r\n")
        finally:
            relay.stop()
        envelopes = target.wait(2)
        self.assertEqual([e[1] for e in envelopes], [["ops@example.com"], ["dev@example.com"]])
        for (mail_from, rcpts, content) in envelopes:
            self.assertEqual(mail_from, "relay+tag@example.com")
            head, _, body = content.partition(b"\r\n\r\n")
            self.assertIn(b"Subject: Relayed", head.split(b"\r\n"))
            self.assertIn(("To: " + rcpts[0]).encode(), head.split(b"\r\n"))
            self.assertTrue(body.startswith(b"Subject: Toner low\r\n\r\nToner is at 5%.\r\n.dot line"), body)

    def test_a_refused_recipient_fails_the_client_transaction(self):
        target = Target(refuse=["dev@example.com"])
        self.addCleanup(target.stop)
        relay = Relay("smtp://127.0.0.1:%d/?from=relay@example.com&to=ops@example.com,dev@example.com"
                      "&starttls=no" % target.port)
        try:
            with smtplib.SMTP("127.0.0.1", relay.port, timeout=30) as client:
                with self.assertRaises(smtplib.SMTPDataError) as ctx:
                    client.sendmail("printer@example.com", ["anyone@example.com"], "Subject: x\r\n\r\nbody\r\n")
                self.assertEqual(ctx.exception.smtp_code, 554)
                self.assertIn(b"cannot forward message", ctx.exception.smtp_error)
        finally:
            out, _ = relay.stop()
        self.assertEqual(len(target.wait(1)), 1)
        errors = [json.loads(line) for line in out.splitlines() if line.startswith("{")]
        msgs = [e.get("msg", "") for e in errors if e.get("level") == "ERROR"]
        self.assertIn("Cannot forward message: error sending message to recipient: error setting RCPT: "
                      "550 no such user", msgs)


if __name__ == "__main__":
    unittest.main()
