"""Readable MIME mail, routing by recipient and temporary failures, end to end: real mail from
Python's email package and swaks, sent to the relay, arriving at local webhooks."""

import json
import os
import shutil
import smtplib
import subprocess
import tempfile
import threading
import unittest
from email.message import EmailMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText

from relayproc import RELAY, Relay, run_to_exit
from test_generic_relay import Hook

SECRET = "t0ken-Sh0uld-Stay-Hidden"


def start_hook(test, status=200):
    hook = Hook(status)
    threading.Thread(target=hook.serve_forever, daemon=True).start()
    test.addCleanup(hook.server_close)
    test.addCleanup(hook.shutdown)
    return hook


def hook_url(hook, path="hook", user=""):
    # The JSON template shows the title and the text apart.
    return "generic://%s127.0.0.1:%d/%s?disabletls=yes&template=json" % (user, hook.server_address[1], path)


def posted(hook):
    return [json.loads(r[3]) for r in hook.requests]


def start_relay(test, url=None, args=None, env=None):
    relay = Relay(url, env=env, args=args)
    test.addCleanup(relay.stop)
    return relay.wait_started()


def wire(msg):
    """The message with CR LF line ends, as a mail client sends it."""
    return msg.as_bytes().replace(b"\r\n", b"\n").replace(b"\n", b"\r\n")


def send(relay, msg, rcpt=("ops@lan",), sender="nas@lan"):
    """Sends bytes or an email message; returns the refused recipients."""
    with smtplib.SMTP("127.0.0.1", relay.port, timeout=60) as c:
        return c.sendmail(sender, list(rcpt), msg if isinstance(msg, bytes) else wire(msg))


def plain(subject, body):
    m = MIMEText(body, "plain", "utf-8")
    m["Subject"] = subject
    m["From"] = "NAS <nas@lan>"
    m["To"] = "ops@lan"
    return m


def routes_file(test, text):
    d = tempfile.mkdtemp()
    test.addCleanup(shutil.rmtree, d)
    path = os.path.join(d, "routes.toml")
    with open(path, "w") as f:
        f.write(text)
    return d, path


def alternative():
    m = MIMEMultipart("alternative")
    m["Subject"] = "Backup report"
    m.attach(MIMEText("Backup finished: 3 volumes.", "plain"))
    m.attach(MIMEText("<p>Backup <b>finished</b>: 3 volumes.</p>", "html"))
    return m


def html_only():
    m = EmailMessage()
    m["Subject"] = "Printer"
    m.set_content("<html><head><style>p { color: red }</style><script>alert('x')</script></head>"
                  "<body><h1>Toner low</h1><p>Order more at <a href=\"http://shop.lan/toner\">the shop</a>.</p>"
                  "</body></html>", subtype="html")
    return m


def with_attachment():
    m = EmailMessage()
    m["Subject"] = "Scan"
    m.set_content("Your scan is attached.")
    m.add_attachment(b"%PDF-1.4\n" + b"x" * 1991, maintype="application", subtype="pdf", filename="scan.pdf")
    return m


def latin1_qp():
    m = EmailMessage()
    m["Subject"] = "Grüße"
    m.set_content("Grüße aus Köln, Temperatur 21 °C.\n", charset="iso-8859-1", cte="quoted-printable")
    return m


def utf8_base64():
    m = EmailMessage()
    m["Subject"] = "UPS"
    m.set_content("Netzausfall ✓ — Batterie 80 %\n", charset="utf-8", cte="base64")
    return m


def encoded_subject():
    m = EmailMessage()
    m["Subject"] = "Störung ✉ Drucker im Flur"
    m.set_content("Paper jam.\n")
    return m


@unittest.skipUnless(os.path.exists(RELAY), "relay not built")
class ReadableMail(unittest.TestCase):
    def test_mime_messages_arrive_readable(self):
        hook = start_hook(self)
        relay = start_relay(self, hook_url(hook), args=["--mime"])
        cases = [
            # name, message, title, text (exact) or None, fragments the text holds, fragments it must not
            ("multipart/alternative", alternative(), "Backup report", "Backup finished: 3 volumes.", [], []),
            ("HTML only", html_only(), "Printer", None,
             ["Toner low\n", "Order more at the shop (http://shop.lan/toner)."], ["alert", "color", "<"]),
            ("quoted-printable Latin-1", latin1_qp(), "Grüße", "Grüße aus Köln, Temperatur 21 °C.", [], []),
            ("base64 UTF-8", utf8_base64(), "UPS", "Netzausfall ✓ — Batterie 80 %", [], []),
            ("encoded-word subject", encoded_subject(), "Störung ✉ Drucker im Flur", "Paper jam.", [], []),
            ("attachment", with_attachment(), "Scan", "Your scan is attached.\nAttachment: scan.pdf (2.0 kB)",
             [], ["PDF", "base64"]),
        ]
        for name, msg, title, text, has, lacks in cases:
            with self.subTest(name):
                raw = wire(msg)
                if name == "encoded-word subject":
                    self.assertIn(b"=?utf-8?", raw)
                hook.requests.clear()
                self.assertEqual(send(relay, raw), {})
                [got] = posted(hook)
                self.assertEqual(got.get("title"), title)
                if text is not None:
                    self.assertEqual(got["message"], text)
                for f in has:
                    self.assertIn(f, got["message"])
                for f in lacks:
                    self.assertNotIn(f, got["message"])

    def test_what_does_not_parse_goes_raw(self):
        hook = start_hook(self)
        relay = start_relay(self, hook_url(hook), args=["--mime"])
        for raw in [b"no header at all, just a line\r\nand another\r\n",
                    b"\r\nbody after an empty header\r\n"]:
            with self.subTest(raw):
                hook.requests.clear()
                self.assertEqual(send(relay, raw), {})
                [got] = posted(hook)
                self.assertEqual(got["message"].encode(), raw)
                self.assertNotIn("title", got)

    def test_decoded_text_is_what_gets_chunked(self):
        hook = start_hook(self)
        relay = start_relay(self, hook_url(hook), args=["--mime"])
        body = "".join("Zeile %04d äöü €\n" % i for i in range(400))  # well over 4000 bytes decoded
        m = EmailMessage()
        m["Subject"] = "Log"
        m.set_content(body, charset="utf-8", cte="base64")
        self.assertEqual(send(relay, m), {})
        got = posted(hook)
        self.assertGreater(len(got), 1)
        for g in got:
            self.assertLessEqual(len(g["message"].encode()), 4000)
            self.assertEqual(g["title"], "Log")
        self.assertEqual("".join(g["message"] for g in got), body.rstrip("\n"))

    @unittest.skipUnless(shutil.which("swaks"), "swaks not installed")
    def test_swaks_mail_with_encoded_subject_and_environment_switch(self):
        hook = start_hook(self)
        relay = start_relay(self, hook_url(hook), env={"BRIMLET_MIME": "1"})
        p = subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(relay.port), "--from", "cron@lan",
                            "--to", "ops@lan", "--header", "Subject: =?UTF-8?B?Q3JvbiDinJQgZmVydGln?=",
                            "--add-header", "MIME-Version: 1.0",
                            "--add-header", "Content-Type: text/plain; charset=utf-8",
                            "--add-header", "Content-Transfer-Encoding: quoted-printable",
                            "--body", "Job =C3=BCberall fertig."],
                           capture_output=True, timeout=60)
        self.assertEqual(p.returncode, 0, p.stdout + p.stderr)
        [got] = posted(hook)
        self.assertEqual(got["title"], "Cron ✔ fertig")
        self.assertEqual(got["message"], "Job überall fertig.")

    def test_a_part_that_does_not_parse_keeps_its_text(self):
        hook = start_hook(self)
        relay = start_relay(self, hook_url(hook), args=["--mime"])
        raw = (b"Subject: Backup failed\r\nMIME-Version: 1.0\r\n"
               b"Content-Type: multipart/mixed; boundary=never-comes\r\n\r\n"
               b"The job stopped at 03:12.\r\nSee the log.\r\n")
        self.assertEqual(send(relay, raw), {})
        [got] = posted(hook)
        self.assertEqual(got["title"], "Backup failed")
        self.assertEqual(got["message"], "The job stopped at 03:12.\nSee the log.")

    def test_the_subject_is_the_first_line_where_the_form_sends_no_title(self):
        hook = start_hook(self)
        # The bare form posts the text alone.
        relay = start_relay(self, "generic+http://127.0.0.1:%d/hook" % hook.server_address[1], args=["--mime"])
        self.assertEqual(send(relay, plain("Disk full", "Volume 1 at 91 %\n")), {})
        self.assertEqual([r[3].decode() for r in hook.requests], ["Disk full\n\nVolume 1 at 91 %"])

    def test_chunks_end_at_line_ends_and_a_message_takes_at_most_so_many(self):
        body = "".join("%05d: backup of volume %d done\n" % (i, i % 7) for i in range(3000))  # 96,000 bytes
        text = body.rstrip("\n")
        for args, env, most in [([], None, 10), (["--max-chunks", "3"], None, 3),
                                ([], {"BRIMLET_MAX_CHUNKS": "2"}, 2)]:
            with self.subTest(most=most):
                hook = start_hook(self)
                relay = start_relay(self, hook_url(hook), args=["--mime"] + args, env=env)
                self.assertEqual(send(relay, plain("Backup log", body)), {})
                got = [g["message"] for g in posted(hook)]
                self.assertEqual(len(got), most)
                for g in posted(hook):
                    self.assertEqual(g["title"], "Backup log")
                for chunk in got:
                    self.assertLessEqual(len(chunk.encode()), 4000)
                for chunk in got[:-1]:
                    self.assertTrue(chunk.endswith("\n"), chunk[-40:])
                last, note = got[-1].rsplit("\n", 1)
                sent = "".join(got[:-1]) + last + "\n"
                self.assertTrue(text.startswith(sent))
                self.assertEqual(note, "[… %d more bytes not sent]" % (len(text.encode()) - len(sent.encode())))

    def test_without_options_the_raw_message_goes_as_before(self):
        hook = start_hook(self)
        relay = start_relay(self, "generic+http://127.0.0.1:%d/hook" % hook.server_address[1])
        raw = wire(alternative())
        self.assertEqual(send(relay, raw), {})
        self.assertEqual([r[3] for r in hook.requests], [raw])

    def test_without_mime_chunking_stays_byte_exact(self):
        hook = start_hook(self)
        relay = start_relay(self, "generic+http://127.0.0.1:%d/hook" % hook.server_address[1],
                            args=["--max-chunks", "1"])
        raw = b"Subject: x\r\n\r\n" + (b"word " * 19 + b"word\r\n") * 100
        self.assertEqual(send(relay, raw), {})
        self.assertEqual([r[3] for r in hook.requests], [raw[:4000], raw[4000:8000], raw[8000:]])


@unittest.skipUnless(os.path.exists(RELAY), "relay not built")
class Routing(unittest.TestCase):
    def test_recipients_select_targets_each_once(self):
        alerts, backup = start_hook(self), start_hook(self)
        d, _ = routes_file(self, "")
        secret_file = os.path.join(d, "backup-url")
        with open(secret_file, "w") as f:
            f.write(hook_url(backup, "backup", user="relay:%s@" % SECRET) + "\n")
        _, path = routes_file(self, f"""
[[route]]
match = "alerts@*"
url = "{hook_url(alerts, "alerts")}"
title = "[{{{{.to}}}}] {{{{.subject}}}}"

[[route]]
match = "*@backup.lan"
url_file = "{secret_file}"
body = "{{{{.from}}}} says: {{{{.body}}}}"
""")
        # No notification URL: only routed recipients are taken; routes come from the environment.
        relay = start_relay(self, env={"BRIMLET_ROUTES": path}, args=["--mime"])
        m = plain("Nightly", "All volumes saved.")
        refused = send(relay, m, rcpt=["alerts@lan", "nas@backup.lan", "ALERTS@other.lan", "nobody@lan",
                                       "tape@backup.lan"])
        self.assertEqual(refused, {"nobody@lan": (550, b"5.1.1 No route for recipient")})
        self.assertEqual(posted(alerts), [{"title": "[ops@lan] Nightly", "message": "All volumes saved."}])
        self.assertEqual(posted(backup), [{"title": "Nightly", "message": "NAS <nas@lan> says: All volumes saved."}])
        self.assertEqual(alerts.requests[0][1], "/alerts")
        self.assertTrue(backup.requests[0][2].get("Authorization", "").startswith("Basic "))

        with smtplib.SMTP("127.0.0.1", relay.port, timeout=60) as c:
            with self.assertRaises(smtplib.SMTPRecipientsRefused) as ctx:
                c.sendmail("nas@lan", ["nobody@lan"], wire(m))
            self.assertEqual(ctx.exception.recipients["nobody@lan"], (550, b"5.1.1 No route for recipient"))
        self.assertEqual(len(alerts.requests) + len(backup.requests), 2)
        self.assertEqual(relay.errors(), [])

    def test_default_url_takes_what_no_route_matches(self):
        routed, default = start_hook(self), start_hook(self)
        _, path = routes_file(self, f'[[route]]\nmatch = "alerts"\nurl = "{hook_url(routed)}"\n')
        relay = start_relay(self, hook_url(default), args=["--routes", path])
        cases = [
            (["alerts@lan"], 1, 0),
            (["someone@lan"], 0, 1),
            (["alerts@lan", "someone@lan", "other@lan"], 1, 1),
        ]
        for rcpt, n_routed, n_default in cases:
            with self.subTest(rcpt):
                routed.requests.clear()
                default.requests.clear()
                self.assertEqual(send(relay, b"Subject: x\r\n\r\nhi\r\n", rcpt=rcpt), {})
                self.assertEqual((len(routed.requests), len(default.requests)), (n_routed, n_default))

    def test_malformed_routes_file_stops_the_start(self):
        cases = [
            # file text, line named, fragment of the problem
            (f'[[route]]\nmatch = "a"\nurl = "discord://{SECRET}@1\n', 3, ""),
            (f'[[route]]\nmatch = "a"\nurl = "logger://"\n\n[[route]]\nurl = "ntfy://{SECRET}@x/t"\n', 5,
             'route without "match"'),
            (f'[[route]]\nmatch = "a"\nurl = "ntfy://{SECRET}@x/t"\ncolour = "red"\n', 4, 'unknown key "colour"'),
            ('[[route]]\nmatch = "a"\nurl_file = "/nonexistent/brimlet-url"\n', 3, "url_file"),
            (f'[[route]]\nmatch = "a"\nurl = "ntfy://{SECRET}@x/t"\ntitle = "{{{{.subject"\n', 4, "title template"),
        ]
        for text, line, problem in cases:
            with self.subTest(problem or text):
                _, path = routes_file(self, text)
                status, records, err = run_to_exit(env={"NOTIFICATION_URL": "logger://"},
                                                   args=["--addr", "127.0.0.1:1", "--routes", path])
                self.assertEqual(status, 1)
                self.assertEqual(len(records), 1, records)
                self.assertEqual(records[0]["level"], "ERROR")
                msg = records[0]["msg"]
                self.assertTrue(msg.startswith("routes file %s line %d: " % (path, line)), msg)
                self.assertIn(problem, msg)
                self.assertNotIn(SECRET, msg + err)

        status, records, _ = run_to_exit(args=["--routes", "/nonexistent/routes.toml"])
        self.assertEqual(status, 1)
        self.assertEqual([r["level"] for r in records], ["ERROR"])
        self.assertTrue(records[0]["msg"].startswith("routes file /nonexistent/routes.toml: "), records)

    def test_url_stays_required_without_routes(self):
        status, records, _ = run_to_exit(args=["--mime", "--tempfail"])
        self.assertEqual(status, 1)
        self.assertEqual([r["msg"] for r in records], ["Notification url is required"])


@unittest.skipUnless(os.path.exists(RELAY), "relay not built")
class TemporaryFailure(unittest.TestCase):
    def test_failing_target_answers_by_mode(self):
        for mode, env, args, code, reply in [
            ("default", {}, [], 554, b"5.0.0 Error: transaction failed: cannot forward message"),
            ("option", {}, ["--tempfail"], 451, b"4.3.0 Cannot forward message now, try again later"),
            ("environment", {"BRIMLET_TEMPFAIL": "1"}, [], 451, b"4.3.0 Cannot forward message now, try again later"),
        ]:
            with self.subTest(mode):
                hook = start_hook(self, status=500)
                relay = start_relay(self, hook_url(hook, user="relay:%s@" % SECRET), env=env, args=args)
                with smtplib.SMTP("127.0.0.1", relay.port, timeout=60) as c:
                    with self.assertRaises(smtplib.SMTPDataError) as ctx:
                        c.sendmail("nas@lan", ["ops@lan"], b"Subject: x\r\n\r\nhello\r\n")
                    self.assertEqual((ctx.exception.smtp_code, ctx.exception.smtp_error), (code, reply))
                    self.assertEqual(c.noop()[0], 250)  # the connection stays usable
                self.assertTrue(relay.wait_for(lambda: relay.errors()))
                [err] = relay.errors()
                self.assertEqual(err["msg"], "Cannot forward message: an error occurred while sending notification "
                                 "to generic webhook: server returned response status code 500 Internal Server Error")
                relay.stop()
                self.assertNotIn(SECRET, "".join(relay.lines + relay.err_lines))

    def test_a_retried_message_reaches_the_target_that_failed(self):
        good, flaky = start_hook(self), start_hook(self, status=503)
        _, path = routes_file(self, f"""
[[route]]
match = "ops"
url = "{hook_url(good)}"
[[route]]
match = "pager"
url = "{hook_url(flaky)}"
""")
        relay = start_relay(self, args=["--routes", path, "--tempfail"])
        with smtplib.SMTP("127.0.0.1", relay.port, timeout=60) as c:
            with self.assertRaises(smtplib.SMTPDataError) as ctx:
                c.sendmail("nas@lan", ["ops@lan", "pager@lan"], b"Subject: x\r\n\r\ndisk full\r\n")
            self.assertEqual(ctx.exception.smtp_code, 451)
            # The other target took it all the same; the retry brings it there a second time.
            self.assertEqual(len(good.requests), 1)
            flaky.status = 200
            self.assertEqual(c.sendmail("nas@lan", ["ops@lan", "pager@lan"], b"Subject: x\r\n\r\ndisk full\r\n"), {})
        self.assertEqual((len(good.requests), len(flaky.requests)), (2, 2))


if __name__ == "__main__":
    unittest.main()
