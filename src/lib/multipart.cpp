/*
 * Builds a multipart/form-data body in memory. The constructor picks a random boundary, and each
 * AddField or AddFile appends a part headed by open. Finish appends the closing delimiter and
 * hands over the string. ContentType must travel with that body, since both use the same
 * boundary_.
 */
#include "lib/multipart.hpp"

#include <openssl/rand.h>

#include <fmt/format.h>

namespace brimlet::http {

namespace {

// A parameter value inside double quotes.
std::string Quoted(std::string_view s) {
  // Only the double quote, CR and LF are percent-encoded, e.g. a"b becomes a%22b; every other byte
  // passes unchanged.
  std::string out;
  for (char c : s) {
    switch (c) {
      case '"': out += "%22"; break;
      case '\r': out += "%0D"; break;
      case '\n': out += "%0A"; break;
      default: out.push_back(c);
    }
  }
  return out;
}

}  // namespace

Multipart::Multipart() {
  unsigned char bytes[16] = {};
  (void)RAND_bytes(bytes, sizeof bytes);
  boundary_ = "brimlet-";
  // Sixteen random bytes, each written as two hex digits, give a 32-character suffix after
  // "brimlet-".
  for (unsigned char b : bytes) boundary_ += fmt::format("{:02x}", b);
}

void Multipart::open(std::string_view name, std::string_view filename, std::string_view type, bool file) {
  body_ += "--" + boundary_ + "\r\n";
  body_ += "Content-Disposition: form-data; name=\"" + Quoted(name) + "\"";
  if (file) body_ += "; filename=\"" + Quoted(filename) + "\"";
  body_ += "\r\n";
  // An empty type leaves out the Content-Type line; AddFile never passes an empty one.
  if (!type.empty()) body_ += "Content-Type: " + Quoted(type) + "\r\n";
  body_ += "\r\n";
}

void Multipart::AddField(std::string_view name, std::string_view value, std::string_view type) {
  open(name, {}, type, false);
  body_.append(value);
  body_ += "\r\n";
}

void Multipart::AddFile(std::string_view name, std::string_view filename, std::string_view type,
                        std::string_view data) {
  open(name, filename, type.empty() ? "application/octet-stream" : type, true);
  // Room for the data, the part's trailing CRLF (2) and the closing "--", boundary, "--\r\n"
  // (boundary plus 6): boundary plus 8 in all.
  body_.reserve(body_.size() + data.size() + boundary_.size() + 8);
  body_.append(data);
  body_ += "\r\n";
}

std::string Multipart::ContentType() const { return "multipart/form-data; boundary=" + boundary_; }

std::string Multipart::Finish() && {
  body_ += "--" + boundary_ + "--\r\n";
  return std::move(body_);
}

}  // namespace brimlet::http
