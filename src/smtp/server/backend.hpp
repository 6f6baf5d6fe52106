#pragma once
// What the SMTP listener calls: a Backend makes one Session per connection.

#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.hpp"

namespace brimlet::smtp::server {

// MAIL or RCPT parameters, keys upper-cased, values as sent ("" for a bare key).
using Parameters = std::map<std::string, std::string>;

// The message of one transaction: header and body with CR LF line ends,
// dot-stuffing removed. ReadAll yields the bytes, or the error that ended the
// transfer (size limit, line limit, deadline, broken connection, abort).
class MessageReader {
 public:
  virtual ~MessageReader() = default;
  virtual Result<std::string> ReadAll() = 0;
};

// Per-connection callbacks. Mail, Rcpt, Reset and Logout run on the connection's
// task and must not block. Data may block (it forwards over the network); the
// listener runs it off the network thread so other connections are never stalled.
class Session {
 public:
  virtual ~Session() = default;
  virtual Error Mail(std::string_view from, const Parameters& params) = 0;
  virtual Error Rcpt(std::string_view to, const Parameters& params) = 0;
  virtual Error Data(MessageReader& reader) = 0;
  virtual void Reset() = 0;
  virtual Error Logout() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // remote is the client's address as "ip:port".
  virtual std::unique_ptr<Session> NewSession(std::string_view remote) = 0;
};

}  // namespace brimlet::smtp::server
