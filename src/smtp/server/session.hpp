#pragma once
// The relay's session: records the envelope and forwards every message, cut
// into chunks, to the one notification URL.

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "smtp/server/backend.hpp"

namespace brimlet::smtp::server {

class Spooler;

// Forwards one chunk; the dispatcher's Send in production, a fake in tests.
using Sender = std::function<asio::awaitable<Error>(std::string_view rawURL, std::string_view message)>;

// How long forwarding one message (all its chunks) may take unless configured.
inline constexpr std::chrono::minutes kDefaultForwardTimeout{10};

class RelayBackend final : public Backend {
 public:
  // With a spooler, messages are kept in its spool and delivered from there.
  RelayBackend(std::string notificationURL, Sender send, std::chrono::nanoseconds forward_timeout,
               Spooler* spooler = nullptr)
      : notificationURL_(std::move(notificationURL)),
        send_(std::move(send)),
        forward_timeout_(forward_timeout),
        spooler_(spooler) {}
  std::unique_ptr<Session> NewSession(std::string_view remote) override;

 private:
  friend class RelaySession;
  const std::string notificationURL_;
  const Sender send_;
  const std::chrono::nanoseconds forward_timeout_;
  Spooler* const spooler_;
};

class RelaySession final : public Session {
 public:
  explicit RelaySession(const RelayBackend& backend) : backend_(backend) {}

  Error Mail(std::string_view from, const Parameters& params) override;
  Error Rcpt(std::string_view to, const Parameters& params) override;
  asio::awaitable<Error> Data(MessageReader& reader) override;
  void Reset() override;
  Error Logout() override { return {}; }

  const std::string& from() const { return from_; }
  const std::vector<std::string>& rcpt() const { return rcpt_; }

 private:
  // Sends the chunks in order and stops at the first failure.
  asio::awaitable<Error> Forward(std::string_view message) const;
  // Plans the message's deliveries and keeps them in the spool.
  asio::awaitable<Error> Store(const std::string& message) const;

  const RelayBackend& backend_;
  std::string from_;
  std::vector<std::string> rcpt_;
};

// Cuts text into chunks of 3995 to 4000 bytes on UTF-8 boundaries; the last may be shorter.
std::vector<std::string_view> splitStringIntoChunks(std::string_view text);

}  // namespace brimlet::smtp::server
