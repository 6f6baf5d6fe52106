/*
 * Implements the relay session: Mail and Rcpt record the envelope, refusing recipients that have
 * no route, and Reset clears it between transactions. Data reads the whole message and then either
 * hands it to a spooler or plans its deliveries and forwards each of them in chunks. Direct
 * forwarding races a timer set to the configured forward timeout, and a shared Progress records
 * which delivery was under way and which ones failed. Failures are logged together and turned into
 * either a temporary 451 refusal or a generic error.
 */
#include "smtp/server/session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "base/text.hpp"
#include "metrics/metrics.hpp"
#include "smtp/server/duration.hpp"
#include "smtp/server/smtp_error.hpp"
#include "smtp/server/spooler.hpp"

namespace brimlet::smtp::server {

Error RelaySession::Mail(std::string_view from, const Parameters&) {
  from_ = std::string(from);
  return {};
}

Error RelaySession::Rcpt(std::string_view to, const Parameters&) {
  // A refused recipient is never added to rcpt_, so it plays no part in planning.
  if (!mail::Routable(backend_.MailOptions(), to)) return Refuse(550, {5, 1, 1}, "No route for recipient");
  rcpt_.emplace_back(to);
  return {};
}

void RelaySession::Reset() {
  // The envelope is never used, but a long-lived connection must not grow it without bound.
  from_.clear();
  rcpt_.clear();
}

// Where forwarding got to; it lives outside the forward so a deadline can read it.
struct RelaySession::Progress {
  std::size_t current = 0;  // the delivery under way
  std::string scheme;       // its scheme, for the metrics
  std::chrono::steady_clock::time_point started;
  std::vector<std::string> failures;

  void Start(const RelayConfig& config, std::string_view url) {
    scheme = config.metrics ? metrics::SchemeLabel(url) : std::string();
    started = std::chrono::steady_clock::now();
  }
  // Records the metric with the delivery's elapsed time whether it succeeded or not; only failures
  // add text.
  void Finish(const RelayConfig& config, Error err) {
    if (config.metrics) config.metrics->Forwarded(scheme, !err, std::chrono::steady_clock::now() - started);
    if (err) failures.push_back(err.text());
  }
};

asio::awaitable<void> RelaySession::Forward(std::vector<mail::Delivery>& deliveries, Progress& progress) const {
  const RelayConfig& config = backend_.config_;
  // The loop index lives in progress, so after a time-out Data can still see which delivery was
  // interrupted.
  for (; progress.current < deliveries.size(); ++progress.current) {
    mail::Delivery& d = deliveries[progress.current];
    progress.Start(config, d.url);
    const mail::Outgoing out = mail::Prepare(d.url, std::move(d.text), d.title);
    Error err;
    // A failed chunk ends this delivery, but the outer loop still goes on to the later deliveries.
    for (std::string_view chunk : mail::splitStringIntoChunks(out.text)) {
      err = co_await config.send(d.url, chunk, out.params);
      // Past the deadline the pending send was cut short; the deadline reports it.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
      if (err) break;
      if (config.metrics) config.metrics->ChunkSent(progress.scheme);
    }
    progress.Finish(config, err);
  }
}

asio::awaitable<Error> RelaySession::Store(const std::string& message) const {
  std::vector<mail::Delivery> planned = mail::Plan(backend_.MailOptions(), from_, rcpt_, message);
  co_return co_await backend_.config_.spooler->Keep(from_, rcpt_, std::move(planned));
}

asio::awaitable<Error> RelaySession::Data(MessageReader& reader) {
  const RelayConfig& config = backend_.config_;
  auto message = reader.ReadAll();
  if (!message) co_return message.error();
  if (config.metrics) config.metrics->MessageAccepted();
  // An empty message is counted as accepted and then reported as a success without any delivery.
  if (message->empty()) co_return Error();
  if (backend_.config_.spooler) co_return co_await Store(*message);
  std::vector<mail::Delivery> deliveries = mail::Plan(backend_.MailOptions(), from_, rcpt_, *message);
  std::string().swap(*message);  // the deliveries hold their own text
  Progress progress;
  // The forward races its deadline; whichever ends first cancels the other.
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex, config.forward_timeout);
  // order[0] tells which operation finished first: 0 means Forward, 1 means the timer, in which
  // case Forward is cancelled.
  auto [order, fault, timer_ec] =
      co_await asio::experimental::make_parallel_group(
          asio::co_spawn(ex, Forward(deliveries, progress), asio::experimental::deferred),
          deadline.async_wait(asio::experimental::deferred))
          .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
  if (order[0] == 1) {
    Error timeout = Error::New("forwarding timed out after " + FormatDuration(config.forward_timeout));
    // If the timer fired after every delivery had finished, no delivery is under way, so the
    // time-out is only added as a failure.
    if (progress.current < deliveries.size()) progress.Finish(config, timeout);
    else progress.failures.push_back(timeout.text());
  } else if (fault) {
    // An exception escaping Forward is rethrown here on the session's coroutine instead of being
    // lost with the spawned one.
    std::rethrow_exception(fault);
  }
  if (progress.failures.empty()) co_return Error();
  log::Error("Cannot forward message: " + text::Join(progress.failures, "; "));
  // With tempfail the client receives 451 4.3.0 and may retry; otherwise it gets a generic error.
  if (config.tempfail) co_return Refuse(451, {4, 3, 0}, "Cannot forward message now, try again later");
  co_return Error::New("cannot forward message");
}

std::unique_ptr<Session> RelayBackend::NewSession(std::string_view) { return std::make_unique<RelaySession>(*this); }

}  // namespace brimlet::smtp::server
