"""Readable MIME mail, routing by recipient and temporary failures, end to end: real mail
from Python's email package, smtplib and swaks into the relay, out to local webhooks."""
import os
import smtplib
import subprocess
import tempfile
import unittest
from email.message import EmailMessage
from email.mime.multipart import MIMEMultipart
from email.mime.text import MIMEText
from email.mime.application import MIMEApplication
from email.header import Header

from relayproc import Relay, run_to_exit
from webhook import Webhook

SECRET = "s3cret-R0ute"


def alternative():
    m = MIMEMultipart("alternative")
    m["Subject"] = "Backup finished"
    m.attach(MIMEText("All 3 jobs finished.", "plain", "utf-8"))
    m.attach(MIMEText("<p>All <b>3</b> jobs finished.</p>", "html", "utf-8"))
    return m


def html_only():
    m = MIMEText("<html><body><h1>Disk</h1><p>vol1 <a href='https://nas.lan/v'>details</a></p>"
                 "<script>x()</script></body></html>", "html", "utf-8")
    m["Subject"] = "Alert"
    return m


def latin1_qp():
    m = MIMEText("Le café est ouvert.", "plain", "iso-8859-1")
    m.replace_header("Content-Transfer-Encoding", "quoted-printable")
    m.set_payload("Le caf=E9 est ouvert.")
    m["Subject"] = Header("Café", "iso-8859-1")
    return m


def utf8_base64():
    m = MIMEText("Привет, мир!", "plain", "utf-8")  # the email package picks base64 for this
    m["Subject"] = Header("Привет 👋", "utf-8")
    return m


def with_attachment():
    m = MIMEMultipart("mixed")
    m["Subject"] = "Scan"
    m.attach(MIMEText("Your scan is attached.", "plain"))
    pdf = MIMEApplication(b"%PDF" + b"x" * 1_200_000, "pdf")
    pdf.add_header("Content-Disposition", "attachment", filename="scan.pdf")
    m.attach(pdf)
    return m


class MimeMode(unittest.TestCase):
    def test_messages_arrive_readable(self):
        hook = Webhook()
        self.addCleanup(hook.close)
        cases = [
            ("alternative", alternative(), "Backup finished", "All 3 jobs finished."),
            ("html only", html_only(), "Alert", "Disk\n\nvol1 details (https://nas.lan/v)"),
            ("latin-1 quoted-printable", latin1_qp(), "Café", "Le café est ouvert."),
            ("utf-8 base64", utf8_base64(), "Привет 👋", "Привет, мир!"),
            ("attachment", with_attachment(), "Scan", "Your scan is attached.\nAttachment: scan.pdf (1.2 MB)"),
        ]
        with Relay(url=hook.url(query="template=json"), args=["--mime"]) as relay:
            relay.wait_started()
            with smtplib.SMTP("127.0.0.1", relay.port) as c:
                for name, msg, _, _ in cases:
                    msg["From"] = "nas@lan"
                    msg["To"] = "ops@lan"
                    c.sendmail("nas@lan", ["ops@lan"], msg.as_bytes())
            self.assertTrue(hook.wait_count(len(cases)))
        got = hook.json_bodies()
        for (name, _, title, text), body in zip(cases, got):
            self.assertEqual(body.get("title"), title, name)
            self.assertEqual(body["message"], text, name)

    def test_swaks_and_broken_mime_are_never_dropped(self):
        hook = Webhook()
        self.addCleanup(hook.close)
        with Relay(url=hook.url(), env={"BRIMLET_MIME": "1"}) as relay:
            relay.wait_started()
            subprocess.run(["swaks", "--server", "127.0.0.1", "--port", str(relay.port), "--to", "a@b",
                            "--from", "c@d", "--header", "Subject: from swaks", "--body", "swaks body"],
                           check=True, capture_output=True, timeout=30)
            broken = (b"Subject: broken\r\nMIME-Version: 1.0\r\n"
                      b"Content-Type: multipart/mixed; boundary=none\r\n\r\nno boundary here\r\n")
            with smtplib.SMTP("127.0.0.1", relay.port) as c:
                c.sendmail("a@b", ["c@d"], broken)
                c.sendmail("a@b", ["c@d"], b"plain text without any header")
            self.assertTrue(hook.wait_count(3))
        bodies = hook.bodies()
        self.assertIn("swaks body", bodies[0])
        self.assertIn("no boundary here", bodies[1])
        self.assertEqual(bodies[2], "plain text without any header")

    def test_title_as_first_line_for_services_without_title(self):
        with Relay(url="logger://", args=["--mime"]) as relay:
            relay.wait_started()
            with smtplib.SMTP("127.0.0.1", relay.port) as c:
                c.sendmail("a@b", ["c@d"], b"Subject: Hello\r\n\r\nbody\r\n")
            self.assertEqual(relay.errors(), [])


class Routing(unittest.TestCase):
    def write(self, text):
        f = tempfile.NamedTemporaryFile("w", suffix=".toml", delete=False)
        f.write(text)
        f.close()
        self.addCleanup(os.unlink, f.name)
        return f.name

    def test_two_recipients_two_targets_once_each(self):
        a, b = Webhook(), Webhook()
        self.addCleanup(a.close)
        self.addCleanup(b.close)
        secret_file = self.write(b.url("/b") + "\n")
        routes = self.write(f'''
[[route]]
match = "alerts@*"
url = "{a.url("/a", "template=json")}"
title = "[{{{{.from}}}}] {{{{.subject}}}}"

[[route]]
match = "*@backup.lan"
url_file = "{secret_file}"
''')
        with Relay(url=None, args=["--routes", routes]) as relay:
            relay.wait_started()
            with smtplib.SMTP("127.0.0.1", relay.port) as c:
                c.sendmail("nas@lan", ["alerts@x", "job@backup.lan", "alerts@y"],
                           b"From: nas@lan\r\nSubject: Disk\r\n\r\nfull\r\n")
                with self.assertRaises(smtplib.SMTPRecipientsRefused) as refused:
                    c.sendmail("nas@lan", ["nobody@nowhere"], b"Subject: x\r\n\r\ny\r\n")
                code, text = refused.exception.recipients["nobody@nowhere"]
                self.assertEqual(code, 550)
            self.assertTrue(a.wait_count(1) and b.wait_count(1))
        self.assertEqual(len(a.requests), 1)
        self.assertEqual(len(b.requests), 1)
        self.assertEqual(a.json_bodies()[0]["title"], "[nas@lan] Disk")

    def test_malformed_file_stops_the_start_without_secrets(self):
        routes = self.write(f'[[route]]\nmatch = "a"\nurl = "discord://{SECRET}@1"\nbogus = 1\n')
        status, records, err = run_to_exit(env={"NOTIFICATION_URL": "logger://"}, args=["--routes", routes])
        self.assertEqual(status, 1)
        errors = [r for r in records if r["level"] == "ERROR"]
        self.assertEqual(len(errors), 1)
        self.assertIn("line 4", errors[0]["msg"])
        self.assertNotIn(SECRET, str(records) + err)


class TemporaryFailures(unittest.TestCase):
    def test_451_with_tempfail_554_without(self):
        hook = Webhook(status=500)
        self.addCleanup(hook.close)
        for args, env, code in ((["--tempfail"], {}, 451), ([], {"BRIMLET_TEMPFAIL": "1"}, 451), ([], {}, 554)):
            with Relay(url=hook.url(), args=args, env=env) as relay:
                relay.wait_started()
                with smtplib.SMTP("127.0.0.1", relay.port) as c:
                    with self.assertRaises(smtplib.SMTPDataError) as e:
                        c.sendmail("a@b", ["c@d"], b"Subject: x\r\n\r\ny\r\n")
                    self.assertEqual(e.exception.smtp_code, code, args)
                    if code == 451:
                        self.assertTrue(e.exception.smtp_error.startswith(b"4.3.0 "))
                self.assertEqual(len(relay.errors()), 1)


if __name__ == "__main__":
    unittest.main()
