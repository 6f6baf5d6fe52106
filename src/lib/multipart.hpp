#pragma once
// multipart/form-data bodies (RFC 7578), as file-upload APIs take them.

#include <string>
#include <string_view>

namespace brimlet::http {

class Multipart {
 public:
  // A fresh random boundary, which no content is expected to hold.
  Multipart();

  void AddField(std::string_view name, std::string_view value, std::string_view type = {});
  // filename is a label: quotes and line ends in it are percent-encoded, as browsers send them.
  void AddFile(std::string_view name, std::string_view filename, std::string_view type, std::string_view data);

  // "multipart/form-data; boundary=…"
  std::string ContentType() const;
  // The body, closed; the builder is spent.
  std::string Finish() &&;

 private:
  void open(std::string_view name, std::string_view filename, std::string_view type, bool file);

  std::string boundary_;
  std::string body_;
};

}  // namespace brimlet::http
