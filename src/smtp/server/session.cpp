#include "smtp/server/session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "smtp/server/duration.hpp"
#include "smtp/server/spooler.hpp"

namespace brimlet::smtp::server {

Error RelaySession::Mail(std::string_view from, const Parameters&) {
  from_ = std::string(from);
  return {};
}

Error RelaySession::Rcpt(std::string_view to, const Parameters&) {
  rcpt_.emplace_back(to);
  return {};
}

void RelaySession::Reset() {
  // The envelope is never used, but a long-lived connection must not grow it without bound.
  from_.clear();
  rcpt_.clear();
}

asio::awaitable<Error> RelaySession::Forward(std::string_view message) const {
  for (std::string_view chunk : splitStringIntoChunks(message)) {
    if (Error err = co_await backend_.send_(backend_.notificationURL_, chunk)) co_return err;
  }
  co_return Error();
}

asio::awaitable<Error> RelaySession::Store(const std::string& message) const {
  // The relay's mail options (readable MIME, routes) join here once it has them.
  const mail::Options options{.defaultURL = backend_.notificationURL_};
  co_return co_await backend_.spooler_->Keep(from_, rcpt_, mail::Plan(options, from_, rcpt_, message));
}

asio::awaitable<Error> RelaySession::Data(MessageReader& reader) {
  auto message = reader.ReadAll();
  if (!message) co_return message.error();
  if (message->empty()) co_return Error();
  if (backend_.spooler_) co_return co_await Store(*message);
  // The forward races its deadline; whichever ends first cancels the other.
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex, backend_.forward_timeout_);
  auto [order, fault, err, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, Forward(*message), asio::experimental::deferred),
          deadline.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) {
    err = Error::New("forwarding timed out after " + FormatDuration(backend_.forward_timeout_));
  } else if (fault) {
    std::rethrow_exception(fault);
  }
  if (err) {
    log::Error("Cannot forward message: " + err.text());
    co_return Error::New("cannot forward message");
  }
  co_return Error();
}

std::unique_ptr<Session> RelayBackend::NewSession(std::string_view) { return std::make_unique<RelaySession>(*this); }

std::vector<std::string_view> splitStringIntoChunks(std::string_view text) {
  constexpr std::size_t kChunk = 4000;
  constexpr std::size_t kLeastCut = 3995;
  std::vector<std::string_view> chunks;
  while (text.size() > kChunk) {
    std::size_t cut = kChunk;
    while (cut > kLeastCut && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
    chunks.push_back(text.substr(0, cut));
    text.remove_prefix(cut);
  }
  if (!text.empty()) chunks.push_back(text);
  return chunks;
}

}  // namespace brimlet::smtp::server
