"""Attachments end to end: a camera's snapshot and a scanner's PDF, mailed by Python's email
package through a real SMTP session, reach a local webhook as files, directly and through the
spool after an outage; without --attachments they are only named, as before."""

import base64
import os
import shutil
import tempfile
import time
import unittest
from email.message import EmailMessage

from test_mail_features import hook_url, posted, send, start_hook, start_relay

JPEG = b"\xff\xd8\xff\xe0\x00\x10JFIF\x00" + os.urandom(200_000) + b"\r\n--\r\n\xff\xd9"
PDF = b"%PDF-1.4\n" + os.urandom(50_000) + b"\n%%EOF\n"


def camera_mail():
    m = EmailMessage()
    m["Subject"] = "Motion detected"
    m["From"] = "cam@lan"
    m["To"] = "alerts@lan"
    m.set_content("Motion on camera 2")
    m.add_attachment(JPEG, maintype="image", subtype="jpeg", filename="snapshot.jpg")
    m.add_attachment(PDF, maintype="application", subtype="pdf", filename="Rechnung März.pdf")
    return m


def wait_until(check, timeout=15):
    deadline = time.monotonic() + timeout
    while not check():
        if time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class AttachmentsTest(unittest.TestCase):
    def check_files(self, request):
        self.assertEqual(request["title"], "Motion detected")
        self.assertEqual(request["message"], "Motion on camera 2")
        files = request["attachments"]
        self.assertEqual([(f["filename"], f["mimetype"]) for f in files],
                         [("snapshot.jpg", "image/jpeg"), ("Rechnung März.pdf", "application/pdf")])
        self.assertEqual(base64.b64decode(files[0]["base64"]), JPEG)
        self.assertEqual(base64.b64decode(files[1]["base64"]), PDF)

    def test_files_reach_a_service_that_takes_them(self):
        hook = start_hook(self)
        relay = start_relay(self, hook_url(hook), args=["--attachments", "--max-message-size", "2000000"])
        self.assertEqual(send(relay, camera_mail()), {})
        self.assertEqual(len(hook.requests), 1)
        self.check_files(posted(hook)[0])
        self.assertEqual(relay.errors(), [])

    def test_without_the_option_files_are_named_only(self):
        hook = start_hook(self)
        relay = start_relay(self, hook_url(hook), args=["--mime", "--max-message-size", "2000000"])
        self.assertEqual(send(relay, camera_mail()), {})
        [request] = posted(hook)
        self.assertNotIn("attachments", request)
        self.assertEqual(request["message"], "Motion on camera 2\nAttachment: snapshot.jpg (200.0 kB)\n"
                                             "Attachment: Rechnung März.pdf (50.0 kB)")

    def test_a_failed_upload_is_retried_from_the_spool_with_its_files(self):
        spool = tempfile.mkdtemp(prefix="brimlet-files-")
        self.addCleanup(shutil.rmtree, spool, True)
        hook = start_hook(self, status=500)
        relay = start_relay(self, hook_url(hook), args=[
            "--attachments", "--max-message-size", "2000000", "--spool", spool, "--spool-retry", "300ms"])
        self.assertEqual(send(relay, camera_mail()), {})
        self.assertTrue(wait_until(lambda: len(hook.requests) >= 1))
        hook.status = 200
        self.assertTrue(wait_until(lambda: len(hook.requests) >= 2))
        time.sleep(0.5)
        self.assertEqual(len(hook.requests), 2)
        self.check_files(posted(hook)[1])


if __name__ == "__main__":
    unittest.main()
