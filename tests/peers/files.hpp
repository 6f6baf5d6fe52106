#pragma once
// The files tests send: a camera's JPEG snapshot, a scanner's PDF, an inline PNG of an
// HTML mail, and a file made to be over a service's limit; and mails that carry them.

#include <memory>
#include <string>
#include <string_view>

#include "base/base64.hpp"
#include "dispatch/contract/files.hpp"

namespace brimlet::testpeers {

// Bytes a JPEG starts and ends with, with the line ends, NULs and "--" lines that a body
// must carry intact.
inline const std::string kJPEG = std::string("\xff\xd8\xff\xe0\0\x10JFIF\0\r\n--\r\n\xff\xfe snapshot \x80\x81\xff\xd9", 30);
inline const std::string kPDF = "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj << /Type /Catalog >> endobj\n%%EOF\n";
inline const std::string kPNG = std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

inline types::File FileOf(std::string name, std::string type, std::string data) {
  return {std::move(name), std::move(type), std::make_shared<const std::string>(std::move(data))};
}
inline types::File CameraJPEG() { return FileOf("snapshot.jpg", "image/jpeg", kJPEG); }
inline types::File ScannerPDF() { return FileOf("scan.pdf", "application/pdf", kPDF); }
// A file of n bytes of the given type, to try a limit with.
inline types::File Sized(std::string name, std::string type, std::size_t n) {
  return FileOf(std::move(name), std::move(type), std::string(n, 'x'));
}

// base64 in lines of 76, as mailers write it.
inline std::string MailBase64(std::string_view data) {
  const std::string b64 = base64::Encode(data);
  std::string out;
  for (std::size_t i = 0; i < b64.size(); i += 76) out += b64.substr(i, 76) + "\r\n";
  return out;
}

// A camera's motion mail: a line of text and the snapshot as an attachment.
inline std::string CameraMail() {
  return "From: cam@lan\r\nTo: alerts@lan\r\nSubject: Motion detected\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"cam\"\r\n\r\n"
         "--cam\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nMotion on camera 2\r\n"
         "--cam\r\nContent-Type: image/jpeg; name=\"snapshot.jpg\"\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename=\"snapshot.jpg\"\r\n\r\n" +
         MailBase64(kJPEG) + "--cam--\r\n";
}

// A scanner's mail: no text, the PDF under an RFC 2231 name.
inline std::string ScannerMail() {
  return "From: scanner@lan\r\nTo: office@lan\r\nSubject: Scan\r\nMIME-Version: 1.0\r\n"
         "Content-Type: multipart/mixed; boundary=\"scan\"\r\n\r\n"
         "--scan\r\nContent-Type: application/pdf\r\nContent-Transfer-Encoding: base64\r\n"
         "Content-Disposition: attachment; filename*=UTF-8''Rechnung%20M%C3%A4rz.pdf\r\n\r\n" +
         MailBase64(kPDF) + "--scan--\r\n";
}

}  // namespace brimlet::testpeers
