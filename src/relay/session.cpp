/*
 * Handles one SMTP session of the relay. Mail and Rcpt build the envelope against one routes
 * snapshot. Data reads the message, then either hands it to the spooler or plans deliveries and
 * forwards them under one time limit, directly or through the coalescer. Progress records how far
 * forwarding got, so that the limit can report the delivery it cut short, and it feeds the metrics
 * and the outcome log line.
 */
#include "relay/session.hpp"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "base/text.hpp"
#include "metrics/metrics.hpp"
#include "base/duration.hpp"
#include "smtpd/smtp_error.hpp"
#include "relay/coalesce.hpp"
#include "relay/spooler.hpp"

namespace brimlet::smtp::server {

Error RelaySession::Mail(std::string_view from, const Parameters&) {
  from_ = std::string(from);
  // Dropping the previous snapshot makes each transaction read the routes afresh.
  routes_.reset();
  TakeRoutes();
  return {};
}

void RelaySession::TakeRoutes() {
  // Get is called only while no snapshot is held, so every recipient and the data of one
  // transaction see the same routes. With no routes wired, routes_ stays null.
  if (!routes_ && backend_.wiring_.routes) routes_ = backend_.wiring_.routes->Get();
}

mail::Options RelaySession::MailOptions() const {
  const Config& c = backend_.config_;
  return {c.mime, routes_.get(), c.notificationURL, backend_.wiring_.defaultTakes, c.max_chunks, c.attachments};
}

namespace {

// The reply the client gets for a message that ended with err.
std::int64_t ReplyCode(const Error& err) {
  // An SMTP refusal keeps its own code. A read that timed out or failed in some other way gets
  // 421, and anything else gets 554.
  if (const auto* s = err.As<SMTPError>()) return s->code;
  const auto* re = err.As<ReadError>();
  if (re && (re->kind == ReadFailure::kTimeout || re->kind == ReadFailure::kOther)) return 421;
  return 554;
}

}  // namespace

Error RelaySession::Rcpt(std::string_view to, const Parameters&) {
  TakeRoutes();
  // A recipient that no route accepts is refused at RCPT with 550 5.1.1 and is never added to
  // rcpt_.
  if (!mail::Routable(MailOptions(), from_, to)) {
    if (backend_.config_.log_messages) {
      log::MessageFacts facts;
      facts.client = remote_;
      facts.from = from_;
      facts.to = std::vector<std::string>{std::string(to)};
      facts.code = 550;
      facts.reason = "no route for recipient";
      log::Outcome("message refused", facts);
    }
    return Refuse(550, {5, 1, 1}, "No route for recipient");
  }
  rcpt_.emplace_back(to);
  return {};
}

void RelaySession::Reset() {
  // The envelope is never used, but a long-lived connection must not grow it without bound.
  from_.clear();
  rcpt_.clear();
  routes_.reset();
}

// Where forwarding got to; it lives outside the forward so a deadline can read it.
struct RelaySession::Progress {
  std::size_t current = 0;  // the delivery under way
  std::string scheme;       // its scheme, for the metrics
  std::chrono::steady_clock::time_point started;
  std::vector<std::string> failures;
  std::vector<std::string> targets;  // schemes, for the outcome line
  std::optional<std::string> priority;  // the first level a route passed on
  std::int64_t chunks = 0;           // delivered, all targets together
  std::optional<std::int64_t> folded;  // the most messages it went out folded with, at one target

  void Start(const Config& config, metrics::Registry* counted, std::string_view url) {
    // The scheme label is worked out only when the metrics or the outcome log will use it.
    scheme = counted || config.log_messages ? metrics::SchemeLabel(url) : std::string();
    if (config.log_messages) targets.push_back(scheme);
    started = std::chrono::steady_clock::now();
  }
  void Finish(metrics::Registry* counted, Error err) {
    // Each finished delivery is counted once in the metrics with its elapsed time, and only the
    // failures are kept.
    if (counted) counted->Forwarded(scheme, err.ok(), std::chrono::steady_clock::now() - started);
    if (!err.ok()) failures.push_back(err.text());
  }
};

asio::awaitable<void> RelaySession::Forward(std::vector<mail::Delivery>& deliveries, Progress& progress) const {
  const Config& config = backend_.config_;
  const RelayWiring& wiring = backend_.wiring_;
  if (wiring.coalescer) {
    co_await ForwardFolded(deliveries, progress);
    co_return;
  }
  // The index lives in progress, so after a timeout progress.current names the delivery that was
  // cut short.
  for (; progress.current < deliveries.size(); ++progress.current) {
    mail::Delivery& d = deliveries[progress.current];
    progress.Start(config, wiring.metrics, d.url);
    if (d.priority && !progress.priority) progress.priority = std::string(types::String(*d.priority));
    // The text and files are moved out of the delivery, so a delivery can be prepared only once.
    mail::Outgoing out = mail::Prepare(std::move(d.text), d.title, d.takes, std::move(d.files), d.priority);
    Error err;
    const auto chunks = out.Cut(d.maxChunks);
    for (std::size_t i = 0; i < chunks.size(); ++i) {
      err = co_await wiring.send(d.url, chunks[i], out.ParamsOf(i));
      // Past the deadline the pending send was cut short; the deadline reports it.
      if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
      // A failed chunk stops this target only; the next delivery is still tried.
      if (!err.ok()) break;
      ++progress.chunks;
      if (wiring.metrics) wiring.metrics->ChunkSent(progress.scheme);
    }
    progress.Finish(wiring.metrics, err);
  }
}

asio::awaitable<void> RelaySession::ForwardFolded(std::vector<mail::Delivery>& deliveries, Progress& progress) const {
  const Config& config = backend_.config_;
  const RelayWiring& wiring = backend_.wiring_;
  std::vector<std::shared_ptr<Coalescer::Ticket>> tickets;
  std::vector<std::string> urls;
  for (auto& d : deliveries) {
    urls.push_back(d.url);
    if (d.priority && !progress.priority) progress.priority = std::string(types::String(*d.priority));
    // All deliveries join their windows before any wait, so a message's targets are folded side by
    // side rather than one window after another.
    tickets.push_back(co_await wiring.coalescer->Join(std::move(d)));
  }
  for (; progress.current < deliveries.size(); ++progress.current) {
    progress.Start(config, wiring.metrics, urls[progress.current]);
    Coalescer::Outcome outcome = co_await wiring.coalescer->Wait(tickets[progress.current]);
    if ((co_await asio::this_coro::cancellation_state).cancelled() != asio::cancellation_type::none) co_return;
    progress.chunks += outcome.chunks;
    // Only the message that opened a window counts its chunks in the metrics, so a folded
    // notification is counted once. progress.chunks still adds them for every message.
    if (wiring.metrics && outcome.opened)
      for (std::int64_t i = 0; i < outcome.chunks; ++i) wiring.metrics->ChunkSent(progress.scheme);
    // Keeps the largest window among the targets. For example, windows of 3 and 5 messages give 5,
    // and single-message windows leave folded unset.
    if (outcome.messages > 1) progress.folded = std::max<std::int64_t>(progress.folded.value_or(0), outcome.messages);
    progress.Finish(wiring.metrics, std::move(outcome.err));
  }
}

asio::awaitable<Error> RelaySession::Store(const std::string& message) const {
  std::vector<std::string> dropped;
  // Under a spool, planning still runs so that dropped recipients are logged, and the plan is kept
  // together with the raw message.
  std::vector<mail::Delivery> planned = co_await mail::PlanAsync(MailOptions(), from_, rcpt_, message, &dropped);
  LogDropped(dropped);
  co_return co_await backend_.wiring_.spooler->Keep(from_, rcpt_, std::move(planned), message);
}

void RelaySession::LogDropped(const std::vector<std::string>& dropped) const {
  if (!backend_.config_.log_messages) return;
  for (const auto& to : dropped) {
    log::MessageFacts facts;
    facts.client = remote_;
    facts.from = from_;
    facts.to = std::vector<std::string>{to};
    facts.code = 250;
    facts.reason = "no route takes the recipient for this message";
    log::Outcome("recipient dropped", facts);
  }
}

// progress is null for messages refused before forwarding, which leaves targets, priority, chunks
// and folded unset.
void RelaySession::LogOutcome(std::string_view what, std::int64_t code, std::size_t size, const Progress* progress,
                              std::chrono::steady_clock::time_point started, std::string reason) const {
  log::MessageFacts facts;
  facts.client = remote_;
  facts.from = from_;
  facts.to = rcpt_;
  facts.size = static_cast<std::int64_t>(size);
  if (progress) {
    facts.targets = progress->targets;
    facts.priority = progress->priority;
    facts.chunks = progress->chunks;
    facts.folded = progress->folded;
  }
  facts.code = code;
  facts.ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  if (!reason.empty()) facts.reason = std::move(reason);
  log::Outcome(what, facts);
}

asio::awaitable<Error> RelaySession::Data(MessageReader& reader) {
  const Config& config = backend_.config_;
  const RelayWiring& wiring = backend_.wiring_;
  const auto started = std::chrono::steady_clock::now();
  auto message = reader.ReadAll();
  if (!message) {
    const Error& err = message.error();
    const auto* re = err.As<ReadError>();
    // A transfer the client reset is its own choice, not a refusal.
    if (config.log_messages && !(re && re->kind == ReadFailure::kAborted)) {
      const auto* refusal = err.As<SMTPError>();
      // A refusal logs its own message text, and any other error logs the error's text.
      LogOutcome("message refused", ReplyCode(err), 0, nullptr, started, refusal ? refusal->message : err.text());
    }
    co_return err;
  }
  if (wiring.metrics) wiring.metrics->MessageAccepted();
  if (backend_.wiring_.spooler) {
    // An empty message is accepted without being spooled.
    if (message->empty()) co_return Error();
    Error err = co_await Store(*message);
    if (!err.ok() && config.log_messages) LogOutcome("message refused", ReplyCode(err), message->size(), nullptr, started, err.text());
    co_return err;
  }
  // An empty message is accepted as delivered without planning any deliveries.
  if (message->empty()) {
    if (config.log_messages) LogOutcome("message delivered", 250, 0, nullptr, started, "");
    co_return Error();
  }
  std::vector<std::string> dropped;
  std::vector<mail::Delivery> deliveries = co_await mail::PlanAsync(MailOptions(), from_, rcpt_, *message, &dropped);
  LogDropped(dropped);
  const std::size_t size = message->size();
  // Swapping with an empty string releases the buffer's memory, which clear() need not do.
  std::string().swap(*message);  // the deliveries hold their own text
  Progress progress;
  // A message that waits to be folded has the window on top of the usual time.
  const auto limit = config.forward_timeout + (wiring.coalescer ? config.coalesce : std::chrono::nanoseconds(0));
  if (!co_await async::Within(Forward(deliveries, progress), limit)) {
    Error timeout = mail::ForwardTimedOut(limit);
    // If the limit cut a delivery short, that delivery is finished and counted with the timeout
    // error. If every delivery had already finished, the timeout is only added as a failure.
    if (progress.current < deliveries.size()) progress.Finish(wiring.metrics, timeout);
    else progress.failures.push_back(timeout.text());
  }
  // A failure at any single target fails the whole message.
  if (progress.failures.empty()) {
    if (config.log_messages) LogOutcome("message delivered", 250, size, &progress, started, "");
    co_return Error();
  }
  const std::string why = text::Join(progress.failures, "; ");
  log::Error("Cannot forward message: " + why);
  if (config.log_messages)
    LogOutcome("message failed", config.tempfail ? 451 : 554, size, &progress, started, why);
  // With tempfail the client gets 451 4.3.0 and may try again. Otherwise the error returned
  // carries no SMTP code of its own.
  if (config.tempfail) co_return Refuse(451, {4, 3, 0}, "Cannot forward message now, try again later");
  co_return Error::New("cannot forward message");
}

std::unique_ptr<Session> RelayBackend::NewSession(std::string_view remote) {
  // Each connection gets its own session, which shares the backend's configuration and wiring.
  return std::make_unique<RelaySession>(*this, remote);
}

}  // namespace brimlet::smtp::server
