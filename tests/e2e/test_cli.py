"""The brimlet command-line tool: send, verify, docs, spool, version."""
import os
import socket
import subprocess
import tempfile
import unittest

CLI = os.environ.get("BRIMLET_CLI_BIN", os.path.join(os.path.dirname(__file__), "../../build/brimlet"))


def run(*args, stdin=b""):
    p = subprocess.run([CLI, *args], input=stdin, capture_output=True, timeout=60)
    return p.returncode, p.stdout.decode(), p.stderr.decode()


class Commands(unittest.TestCase):
    def test_send(self):
        self.assertEqual(run("send", "logger://", "hello")[0], 0)
        self.assertEqual(run("send", "logger://", stdin=b"from stdin")[0], 0)
        code, out, err = run("send", "nosuch://user:secret@h/", "x")
        self.assertEqual((code, out), (1, ""))
        self.assertEqual(err, 'brimlet: unknown service "nosuch"\n')

    def test_verify(self):
        self.assertEqual(run("verify", "logger://anything?x=1"), (0, "logger:\n", ""))
        # Each service writes its configuration back as a URL of its own scheme.
        for url, want in [
            ("discord://tok@123/raw?username=bot", "discord://tok@123/raw?color=0x50d9ff&json=Yes&username=bot"),
            ("hangouts://chat.example.com/v1/spaces/X/messages?key=k&token=t",
             "googlechat://chat.example.com/v1/spaces/X/messages?key=k&token=t"),
            ("generic+https://example.com/hook?title=T", "generic://example.com/hook?__title=T"),
        ]:
            with self.subTest(url=url):
                self.assertEqual(run("verify", url), (0, want + "\n", ""))
        code, _, err = run("verify", "logger://u:secret@h:bad/")
        self.assertEqual(code, 1)
        self.assertNotIn("secret", err)

    def test_docs_and_schemes(self):
        code, out, _ = run("schemes")
        self.assertEqual(code, 0)
        schemes = out.split()
        self.assertIn("logger", schemes)
        for scheme in schemes:
            with self.subTest(scheme=scheme):
                code, out, _ = run("docs", scheme)
                self.assertEqual(code, 0)
                self.assertTrue(out.startswith(scheme + " service\n"))
        self.assertEqual(run("docs", "nosuch")[0], 1)

    def test_usage(self):
        self.assertEqual(run()[0], 2)
        self.assertEqual(run("send"), (2, "", run()[2]))
        code, out, _ = run("--help")
        self.assertEqual(code, 0)
        self.assertIn("brimlet verify URL", out)
        code, out, err = run("sned", "logger://")
        self.assertEqual((code, out), (2, ""))
        self.assertEqual(err, 'brimlet: unknown command "sned"\n' + run()[2])

    def test_version(self):
        for flag in ("--version", "-version"):
            code, out, err = run(flag)
            self.assertEqual((code, err), (0, ""))
            self.assertRegex(out, r"^brimlet \d+\.\d+\.\d+( \([0-9a-z.-]+\))?\n$")

    def test_verify_makes_no_request(self):
        # A login URL to a port where nothing listens: read and written back, nothing contacted.
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            s.listen()
            port = s.getsockname()[1]
            s.setblocking(False)
            url = "matrix://bot:pw@127.0.0.1:%d/?disabletls=Yes&rooms=%%21r%%3Ah" % port
            code, out, err = run("verify", url)
            self.assertEqual((code, err), (0, ""))
            self.assertEqual(out, "matrix://bot:pw@127.0.0.1:%d?disabletls=Yes&rooms=%%21r%%3Ah\n" % port)
            with self.assertRaises(BlockingIOError):
                s.accept()

    def test_spool_option_before_or_after_the_verb(self):
        env = {k: v for k, v in os.environ.items() if k != "BRIMLET_SPOOL"}
        with tempfile.TemporaryDirectory() as d:
            for args in (["--spool", d, "list"], ["list", "--spool", d], ["list", "--spool=" + d], ["-spool", d, "list"]):
                with self.subTest(args=args):
                    p = subprocess.run([CLI, "spool", *args], capture_output=True, timeout=60, env=env)
                    self.assertEqual((p.returncode, p.stderr), (0, b""))
                    self.assertTrue(p.stdout.startswith(b"ID\tARRIVED\tTARGET"), p.stdout)
            p = subprocess.run([CLI, "spool", "list", "--spool"], capture_output=True, timeout=60, env=env)
            self.assertEqual(p.returncode, 2)


if __name__ == "__main__":
    unittest.main()
