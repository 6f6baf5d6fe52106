"""What real senders meet: slow links, big scans, a stall inside a message, and the outcome lines
an operator reads with --log-messages."""

import smtplib
import tempfile
import time
import unittest

from relayproc import RELAY, Relay
from test_generic_relay import make_message
from test_listener import Raw
from test_mail_features import start_hook

SECRET = "Pa55-in-the-URL"


def hook_url(hook, user=""):
    return "generic+http://%s127.0.0.1:%d/hook" % (user, hook.server_address[1])


def stuffed(msg):
    return b"\r\n".join(b"." + l if l.startswith(b".") else l for l in msg.split(b"\r\n"))


@unittest.skipUnless(RELAY, "BRIMLET_RELAY_BIN not built")
class RealSenders(unittest.TestCase):
    def relay(self, url, args=(), env=None):
        relay = Relay(url, args=list(args), env=env)
        self.addCleanup(relay.stop)
        return relay.wait_started()

    def in_transaction(self, relay, sender):
        """A raw client of relay that has named sender and one recipient."""
        c = Raw(relay.port)
        self.addCleanup(c.close)
        c.reply()
        c.cmd("EHLO client")
        c.cmd(f"MAIL FROM:<{sender}>")
        c.cmd("RCPT TO:<ops@lan>")
        return c

    def test_a_steady_slow_sender_delivers_a_large_message_intact(self):
        hook = start_hook(self)
        relay = self.relay(hook_url(hook))
        msg = make_message(600_000)
        c = self.in_transaction(relay, "nas@lan")
        self.assertEqual(c.cmd("DATA")[:3], "354")
        # 80 kB/s: 8 kB every 0.1 s, 7.5 s in all, longer than the read time-out.
        data, t0 = stuffed(msg) + b".\r\n", time.monotonic()
        for i in range(0, len(data), 8000):
            c.send(data[i:i + 8000])
            time.sleep(max(0.0, t0 + (i + 8000) / 80_000 - time.monotonic()))
        self.assertGreater(time.monotonic() - t0, 6)
        self.assertEqual(c.reply(), "250 2.0.0 OK: queued")
        self.assertEqual(b"".join(r[3] for r in hook.requests), msg)

    def test_nothing_sent_after_a_stall_inside_a_message_is_read_as_commands(self):
        hook = start_hook(self)
        relay = self.relay(hook_url(hook), ["--log-messages"])
        c = self.in_transaction(relay, "a@lan")
        c.cmd("DATA")
        c.send(b"Subject: first\r\n\r\nslow")
        time.sleep(5.5)
        try:
            c.send(b"\r\n.\r\nMAIL FROM:<evil@lan>\r\nRCPT TO:<ops@lan>\r\nDATA\r\nSubject: smuggled\r\n\r\nx\r\n.\r\n")
        except OSError:
            pass
        self.assertEqual(c.reply(), "421 4.4.2 Idle timeout, bye bye")
        self.assertTrue(c.closed())
        time.sleep(0.2)
        self.assertTrue(relay.wait_for(lambda: any('"message ' in l for l in relay.lines), 10), relay.lines)
        self.assertEqual(hook.requests, [])
        [refused] = [x for x in relay.records() if x["msg"].startswith("message ")]
        self.assertEqual((refused["msg"], refused["code"], refused["from"]), ("message refused", 421, "a@lan"))
        self.assertTrue(refused["reason"].endswith("i/o timeout"), refused)

    def test_max_message_size_sets_the_limit_and_its_advertisement(self):
        hook = start_hook(self)
        scan = make_message(1_600_000)
        for args, env, size, accepted in [
            ((), None, 1048576, False),
            (("--max-message-size", "30000000"), None, 30000000, True),
            ((), {"BRIMLET_MAX_MESSAGE_SIZE": "2000000"}, 2000000, True),
        ]:
            with self.subTest(args=args, env=env):
                hook.requests.clear()
                relay = self.relay(hook_url(hook), args, env)
                with smtplib.SMTP("127.0.0.1", relay.port, timeout=60) as c:
                    c.ehlo("scanner")
                    self.assertEqual(c.esmtp_features.get("size"), str(size))
                    if accepted:
                        self.assertEqual(c.sendmail("scanner@lan", ["ops@lan"], scan), {})
                        self.assertEqual(b"".join(r[3] for r in hook.requests), scan)
                    else:
                        with self.assertRaises(smtplib.SMTPSenderRefused) as ctx:
                            c.sendmail("scanner@lan", ["ops@lan"], scan)
                        self.assertEqual(ctx.exception.smtp_code, 552)

    def test_outcome_lines_with_log_messages(self):
        good, bad = start_hook(self), start_hook(self, status=500)
        base = ("--max-message-size", "2000")
        relay = self.relay(hook_url(good, "u:%s@" % SECRET), ["--log-messages", *base])
        failing = self.relay(hook_url(bad, "u:%s@" % SECRET), base, {"BRIMLET_LOG_MESSAGES": "1"})
        with smtplib.SMTP("127.0.0.1", relay.port, timeout=30) as c:
            c.sendmail("nas@lan", ["ops@lan", "me@lan"], b"Subject: backup\r\n\r\n" + SECRET.encode() + b"\r\n")
        with smtplib.SMTP("127.0.0.1", relay.port, timeout=30) as c:
            c.ehlo("x")
            c.mail("cam@lan")
            c.rcpt("ops@lan")
            self.assertEqual(c.data((b"x" * 98 + b"\r\n") * 21)[0], 552)
        with smtplib.SMTP("127.0.0.1", failing.port, timeout=30) as c:
            with self.assertRaises(smtplib.SMTPDataError):
                c.sendmail("cron@lan", ["ops@lan"], b"Subject: nightly\r\n\r\nfailed\r\n")
        with tempfile.NamedTemporaryFile("w", suffix=".toml") as f:
            f.write('[[route]]\nmatch = "ops@lan"\nurl = "%s"\n' % hook_url(good, "u:%s@" % SECRET))
            f.flush()
            routed = self.relay(None, ["--log-messages", "--routes", f.name])
            with smtplib.SMTP("127.0.0.1", routed.port, timeout=30) as c:
                c.ehlo("x")
                c.mail("ups@lan")
                self.assertEqual(c.rcpt("nobody@lan")[0], 550)
            self.assertTrue(routed.wait_for(lambda: any('"message refused"' in l for l in routed.lines)))
            [noroute] = [x for x in routed.records() if x["msg"] == "message refused"]
            self.assertEqual((noroute["from"], noroute["to"], noroute["code"], noroute["reason"]),
                             ("ups@lan", ["nobody@lan"], 550, "no route for recipient"))

        def outcomes(r, n):
            self.assertTrue(r.wait_for(lambda: sum('"message ' in l for l in r.lines) >= n), r.lines)
            return [x for x in r.records() if x["msg"].startswith("message ")]

        delivered, refused = outcomes(relay, 2)
        self.assertEqual(delivered["msg"], "message delivered")
        self.assertEqual(delivered["level"], "INFO")
        self.assertEqual(delivered["from"], "nas@lan")
        self.assertEqual(delivered["to"], ["ops@lan", "me@lan"])
        self.assertEqual(delivered["targets"], ["generic"])
        self.assertEqual((delivered["size"], delivered["chunks"], delivered["code"]),
                         (len("Subject: backup\r\n\r\n" + SECRET + "\r\n"), 1, 250))
        self.assertIsInstance(delivered["ms"], int)
        self.assertEqual(refused["msg"], "message refused")
        self.assertEqual((refused["from"], refused["to"], refused["code"]), ("cam@lan", ["ops@lan"], 552))
        [failed] = outcomes(failing, 1)
        self.assertEqual((failed["msg"], failed["code"], failed["to"]), ("message failed", 554, ["ops@lan"]))
        self.assertIn("500 Internal Server Error", failed["reason"])
        for r in (relay, failing):
            text = "".join(r.lines + r.err_lines)
            self.assertNotIn(SECRET, text)
            self.assertNotIn("127.0.0.1:%d" % good.server_address[1], text)
            for x in r.records():
                if not x["msg"].startswith("message "):
                    self.assertEqual(sorted(x), ["level", "msg", "time"], x)

    def test_without_log_messages_no_outcome_lines(self):
        hook = start_hook(self)
        relay = self.relay(hook_url(hook))
        with smtplib.SMTP("127.0.0.1", relay.port, timeout=30) as c:
            c.sendmail("nas@lan", ["ops@lan"], b"Subject: x\r\n\r\ny\r\n")
        self.assertEqual(len(hook.requests), 1)
        for x in relay.records():
            self.assertEqual(sorted(x), ["level", "msg", "time"], x)
            self.assertFalse(x["msg"].startswith("message "), x)


if __name__ == "__main__":
    unittest.main()
