"""Start-up of the built relay: options, credential sources, log format, exit statuses."""
import os
import re
import smtplib
import tempfile
import unittest

from relayproc import Relay, run_to_exit, free_port

TIME = re.compile(r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?(Z|[+-]\d\d:\d\d)$")


class StartupFailures(unittest.TestCase):
    def test_exit_statuses_and_lines(self):
        with tempfile.TemporaryDirectory() as d:
            blank = os.path.join(d, "blank")
            with open(blank, "w") as f:
                f.write("  \n\t")
            creds = os.path.join(d, "creds")
            os.mkdir(creds)
            with open(os.path.join(creds, "notification_url"), "w") as f:
                f.write("logger://\n")
            cases = [
                ({}, [], 1, "Notification url is required"),
                ({"NOTIFICATION_URL": ""}, ["--notification-url="], 1, "Notification url is required"),
                ({"NOTIFICATION_URL_FILE": blank}, [], 1, "Notification url is required"),
                ({"CREDENTIALS_DIRECTORY": d}, [], 1, "Notification url is required"),
                # A missing file stops the lookup even though the credentials directory has a URL.
                ({"NOTIFICATION_URL_FILE": os.path.join(d, "missing"), "CREDENTIALS_DIRECTORY": creds}, [], 1,
                 "Notification url is required"),
                ({"NOTIFICATION_URL": "logger://"}, ["--addr", "localhost"], 1, "Invalid address"),
                ({"NOTIFICATION_URL": "logger://"}, ["-addr=::1:25"], 1, "Invalid address"),
            ]
            for env, args, status, msg in cases:
                with self.subTest(env=env, args=args):
                    code, records, _ = run_to_exit(env, args)
                    self.assertEqual(code, status)
                    self.assertEqual(len(records), 1)
                    rec = records[0]
                    self.assertEqual(list(rec.keys()), ["time", "level", "msg"])
                    self.assertEqual(rec["level"], "ERROR")
                    self.assertEqual(rec["msg"], msg)
                    self.assertRegex(rec["time"], TIME)

    def test_option_errors_and_help(self):
        code, records, err = run_to_exit({}, ["--bogus"])
        self.assertEqual((code, records), (2, []))
        self.assertIn("flag provided but not defined: -bogus", err)
        self.assertIn("SMTP server listening address in host:port format", err)
        for flag in ("-h", "--help"):
            code, records, err = run_to_exit({}, [flag])
            self.assertEqual((code, records), (0, []))
            self.assertIn("Notification url", err)

    def test_address_in_use(self):
        import socket
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            port = s.getsockname()[1]
            code, records, _ = run_to_exit({"NOTIFICATION_URL": "logger://"}, ["--addr", f"127.0.0.1:{port}"])
            self.assertEqual(code, 1)
            self.assertEqual([r["msg"] for r in records][0], f"Starting server at 127.0.0.1:{port}")
            self.assertEqual(records[-1]["level"], "ERROR")
            self.assertIn("in use", records[-1]["msg"])


def send(port, body=b"Subject: t\r\n\r\nhello\r\n"):
    with smtplib.SMTP("127.0.0.1", port, timeout=30) as c:
        try:
            c.sendmail("a@example.com", ["b@example.com"], body)
            return 250
        except smtplib.SMTPDataError as e:
            return e.smtp_code


class CredentialSources(unittest.TestCase):
    """Which source wins shows in the unknown-service error that a mail then logs."""

    def first_error(self, env, args=None):
        with Relay(env=env, args=args) as r:
            r.wait_started()
            self.assertEqual(send(r.port), 554)
            self.assertTrue(r.wait_for(lambda: len(r.errors()) >= 1))
            errs = r.errors()
            self.assertEqual(len(errs), 1)
            return errs[0]["msg"]

    def test_order(self):
        with tempfile.TemporaryDirectory() as d:
            f = os.path.join(d, "url")
            with open(f, "w") as fh:
                fh.write("  fromfile://x \n")
            with open(os.path.join(d, "notification_url"), "w") as fh:
                fh.write("\nfromdir://x\n")
            self.assertEqual(self.first_error({"NOTIFICATION_URL": "fromenv://x"}, ["--notification-url", "fromflag://x"]),
                             'Cannot forward message: unknown service "fromflag"')
            self.assertEqual(self.first_error({"NOTIFICATION_URL": "fromenv://x", "NOTIFICATION_URL_FILE": f}),
                             'Cannot forward message: unknown service "fromenv"')
            self.assertEqual(self.first_error({"NOTIFICATION_URL_FILE": f, "CREDENTIALS_DIRECTORY": d}),
                             'Cannot forward message: unknown service "fromfile"')
            self.assertEqual(self.first_error({"CREDENTIALS_DIRECTORY": d}),
                             'Cannot forward message: unknown service "fromdir"')

    def test_logger_accepts_and_password_never_logged(self):
        with Relay(url="logger://") as r:
            r.wait_started()
            self.assertEqual(send(r.port), 250)
        with Relay(url="nosuch://user:s3cretpass@host/path?token=s3cretpass") as r:
            r.wait_started()
            self.assertEqual(send(r.port), 554)
            r.wait_for(lambda: r.errors())
            self.assertNotIn("s3cretpass", "".join(r.lines + r.err_lines))
        with Relay(url="logger://user:s3cretpass@host:bad/") as r:
            r.wait_started()
            self.assertEqual(send(r.port), 554)
            r.wait_for(lambda: r.errors())
            self.assertEqual(r.errors()[0]["msg"], "Cannot forward message: invalid port after host")
            self.assertNotIn("s3cretpass", "".join(r.lines + r.err_lines))


if __name__ == "__main__":
    unittest.main()
