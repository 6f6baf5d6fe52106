#pragma once
// The SMTP listener: accepts connections and runs the dialogue for each one.

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "access/failed_logins.hpp"
#include "access/networks.hpp"
#include "access/users.hpp"
#include "base/live.hpp"
#include "base/log.hpp"
#include "smtpd/backend.hpp"
#include "base/error.hpp"
#include "lib/accept.hpp"

namespace brimlet::metrics {
class Registry;
}

namespace brimlet::smtp::server {

class TlsConfig;

// Where the relay listens unless told.
inline constexpr std::string_view kDefaultAddr = "127.0.0.1:25";

struct Options {
  std::string addr{kDefaultAddr};
  std::string domain = "localhost";
  std::chrono::milliseconds read_timeout{5000};
  std::chrono::milliseconds write_timeout{5000};
  std::size_t max_message_bytes = 1024 * 1024;
  std::chrono::milliseconds max_message_time{std::chrono::minutes(10)};  // from DATA or the first BDAT to the end
  int max_recipients = 10;
  std::size_t max_line_length = 2000;
  bool allow_insecure_auth = true;
  std::size_t threads = 0;  // event loops, each run by one thread; 0: one per core
  log::LoggerPtr error_log;  // the listener's own error lines

  // Each of these is off when left empty, and then the dialogue is unchanged.
  std::shared_ptr<TlsConfig> tls;  // STARTTLS offered; reloaded on SIGHUP
  std::string tls_addr;            // a second address speaking TLS from the start
  std::shared_ptr<const Live<access::Users>> users;  // MAIL only after a login; a reload replaces them
  std::optional<access::Networks> allow;       // clients outside are refused at connect
  bool log_messages = false;  // a refused client's line is a "message refused" outcome line
  std::chrono::milliseconds login_failure_delay{1000};  // a failed login is answered this long after its check began
  // Failed logins by client address, shared by the loops; never null.
  std::shared_ptr<access::FailedLogins> failed_logins = std::make_shared<access::FailedLogins>();
  // TLS handshakes under way at once; a client whose handshake would pass it is closed at once.
  std::size_t max_handshakes = 256;
  metrics::Registry* metrics = nullptr;  // connections and replies are counted here when set
  // Called on the first loop at each SIGHUP, after the TLS pair is reloaded.
  std::function<void()> on_hangup;
};

class Server {
 public:
  Server(Backend& backend, Options options);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Listens on options.addr and serves until listening or accepting fails.
  Error ListenAndServe();

  // The two halves of ListenAndServe, for callers that need the bound address first.
  Error Listen();
  // Serves until accepting fails or Close is called (then without error).
  Error Serve();
  // The bound address as "host:port", once listening.
  std::string Addr() const;
  // The bound address of the TLS listener, when there is one.
  std::string TlsAddr() const;
  // Stops accepting and ends every open connection; safe from any thread.
  void Close();
  // Stops accepting and lets the connections end: an idle one gets 421 at once, a busy one
  // after the command in hand. Serve returns once none is left, or when limit has passed,
  // dropping the rest. Safe from any thread; only the first call counts.
  void Drain(std::chrono::nanoseconds limit);
  // Whether new connections are taken: listening, not draining or closed.
  bool Accepting() const;
  // How many connections were still open when the drain limit passed.
  std::size_t Dropped() const;
  // Shared with any other listener of the process that holds a descriptor back.
  accept::DescriptorGate& Descriptors();

 private:
  struct Worker;
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brimlet::smtp::server
