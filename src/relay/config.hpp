#pragma once
// The relay's configuration: one record, read from the command line and the environment
// by ParseOptions; every default is the one written here.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "access/networks.hpp"
#include "mail/delivery.hpp"
#include "smtpd/listener.hpp"

namespace brimlet::smtp::server {

// How long forwarding one message may take unless configured: all its chunks, to every
// target while the client waits, or in one attempt of the spool's at one target.
inline constexpr std::chrono::minutes kDefaultForwardTimeout{10};

struct SpoolSettings {
  std::string dir;  // empty: no spool
  std::chrono::nanoseconds maxAge = std::chrono::hours(72);
  std::chrono::nanoseconds firstRetry = std::chrono::seconds(30);
  std::int64_t maxBytes = std::int64_t{1} << 30;
};

struct Config {
  std::string notificationURL;
  std::string addr{kDefaultAddr};
  std::chrono::nanoseconds forward_timeout = kDefaultForwardTimeout;
  bool mime = false;
  bool attachments = false;  // with mime: files to the services that take them
  bool pace = false;         // requests to a target keep to its rate; throttled ones wait and are tried again
  std::chrono::nanoseconds coalesce{0};  // messages to a target within this of the first go as one; 0: each alone
  std::int64_t max_chunks = mail::kDefaultMaxChunks;  // with mime
  std::string routes;  // path of the routes file; empty: no routing
  bool tempfail = false;
  bool log_messages = false;  // one line per message outcome
  std::int64_t max_message_size = 1024 * 1024;
  std::optional<access::Networks> allow;
  std::string tls_cert;
  std::string tls_key;
  std::string tls_addr;
  std::string users_file;
  std::string metrics_addr;           // empty: no metrics responder
  std::chrono::nanoseconds drain{0};  // 0: a termination signal ends the process at once
  SpoolSettings spool;
  bool version = false;  // print the version and exit
};

}  // namespace brimlet::smtp::server
