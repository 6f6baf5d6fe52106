#pragma once
// What the SMTP listener calls: a Backend makes one Session per connection.

#include <map>
#include <memory>
#include <string>
#include <string_view>

// GCC 12 misreads the coroutine frame allocator of asio's awaitables.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#include <asio/awaitable.hpp>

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

// Per-connection callbacks, all on the connection's own thread, one at a time.
// None may block that thread: Data waits on the network by suspending.
class Session {
 public:
  virtual ~Session() = default;
  virtual Error Mail(std::string_view from, const Parameters& params) = 0;
  virtual Error Rcpt(std::string_view to, const Parameters& params) = 0;
  virtual asio::awaitable<Error> Data(MessageReader& reader) = 0;
  virtual void Reset() = 0;
  virtual Error Logout() = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;
  // remote is the client's address as "ip:port". Called from the threads of
  // several event loops at once.
  virtual std::unique_ptr<Session> NewSession(std::string_view remote) = 0;
};

}  // namespace brimlet::smtp::server
