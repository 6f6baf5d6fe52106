/*
 * Connects the relay to its durable spool. ResolveTargets turns a stored target reference back
 * into a URL, and what that target takes, at delivery time. Spooler opens the spool and runs the
 * courier on a private single-threaded event loop, and Keep turns a session's planned deliveries
 * into spool rows. Keep reserves the rows' size against the byte limit before inserting, and wakes
 * the courier for the stored targets once the insert has returned.
 */
#include "relay/spooler.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <fmt/format.h>

#include "base/async.hpp"
#include "base/log.hpp"
#include "base/log_fields.hpp"
#include "metrics/metrics.hpp"
#include "base/duration.hpp"
#include "smtpd/smtp_error.hpp"

namespace brimlet::smtp::server {

namespace {

constexpr std::string_view kDefaultTarget = "default";
constexpr std::string_view kRoutePrefix = "route:";

// A delivery with no route target is stored under "default", which ResolveTargets maps to the
// notification URL.
std::string TargetOf(const mail::Delivery& d) { return d.target ? d.target->ref : std::string(kDefaultTarget); }

}  // namespace

spool::Resolve ResolveTargets(std::string notificationURL, types::Takes defaultTakes,
                              const Live<mail::Routes>* routes) {
  return [notificationURL = std::move(notificationURL), defaultTakes,
          routes](const std::string& target) -> std::optional<mail::Target> {
    if (target == kDefaultTarget) {
      // With no notification URL, a default delivery has nowhere to go, so it resolves to nothing.
      if (notificationURL.empty()) return std::nullopt;
      return mail::Target{notificationURL, defaultTakes};
    }
    // The routes in force now: a reload since the message was kept may have changed them.
    if (routes && target.starts_with(kRoutePrefix)) {
      const auto current = routes->Get();
      if (const mail::RouteTarget* t = current->Find(target)) return mail::Target{t->url, t->takes};
    }
    // Any other reference resolves to nothing: an unknown one, a route reference when no routes
    // are configured, or a route no longer present.
    return std::nullopt;
  };
}

Result<std::unique_ptr<Spooler>> Spooler::Start(const Config& config, spool::Resolve resolve, spool::Sender send,
                                                metrics::Registry* metrics) {
  auto opened = spool::Spool::Open(config.spool.dir);
  if (!opened) return Fail(opened.error());
  return std::unique_ptr<Spooler>(
      new Spooler(config, std::move(*opened), std::move(resolve), std::move(send), metrics));
}

namespace {

spool::Policy PolicyOf(const Config& c) {
  using std::chrono::duration_cast;
  using std::chrono::milliseconds;
  spool::Policy p;
  p.firstRetry = duration_cast<milliseconds>(c.spool.firstRetry);
  // Keeps the retry ceiling no lower than the first wait, so a long -spool-retry is not cut down
  // by the policy's maximum.
  p.maxRetry = std::max(p.maxRetry, p.firstRetry);
  p.maxAge = duration_cast<milliseconds>(c.spool.maxAge);
  p.attemptTimeout = c.forward_timeout;
  p.logMessages = c.log_messages;
  p.fold = duration_cast<milliseconds>(c.coalesce);
  return p;
}

}  // namespace

// The initializers rely on io_ and spool_ being declared before courier_, which takes the loop's
// executor and the spool. The thread starts only in the body, after the courier's Run has been
// spawned onto the loop.
Spooler::Spooler(const Config& config, std::unique_ptr<spool::Spool> spool, spool::Resolve resolve,
                 spool::Sender send, metrics::Registry* metrics)
    : maxBytes_(config.spool.maxBytes),
      logMessages_(config.log_messages),
      spool_(std::move(spool)),
      courier_(io_.get_executor(), *spool_, std::move(resolve), std::move(send), PolicyOf(config), metrics) {
  asio::co_spawn(io_, courier_.Run(), asio::detached);
  thread_ = std::thread([this] {
    // The work guard keeps run() from returning while the courier is idle; only io_.stop() in the
    // destructor ends the loop.
    auto work = asio::make_work_guard(io_);
    io_.run();
  });
}

Spooler::~Spooler() {
  // The courier is stopped first, then the loop, and the thread is joined before anything the loop
  // uses is destroyed.
  courier_.Stop();
  io_.stop();
  thread_.join();
  // Closed while the loop still exists: a storage call in flight completes into it.
  spool_.reset();
}

asio::awaitable<Error> Spooler::Keep(std::string_view from, const std::vector<std::string>& rcpt,
                                     std::vector<mail::Delivery> planned, std::string_view raw) {
  const std::int64_t arrival = spool::NowMillis();
  std::vector<spool::Delivery> rows;
  std::vector<std::string> targets;
  std::vector<log::MessageFacts> stored;
  std::int64_t bytes = 0;
  for (auto& p : planned) {
    if (logMessages_) {
      log::MessageFacts& f = stored.emplace_back();
      f.from = std::string(from);
      f.to = rcpt;
      f.size = static_cast<std::int64_t>(p.text.size());
      f.targets = std::vector{metrics::SchemeLabel(p.url)};
      if (p.priority) f.priority = std::string(types::String(*p.priority));
      f.code = 250;
    }
    spool::Delivery d;
    d.arrival = arrival;
    d.sender = std::string(from);
    d.recipients = rcpt;
    d.target = TargetOf(p);
    d.text = std::move(p.text);
    d.title = std::move(p.title);
    d.maxChunks = p.maxChunks;
    // Only deliveries with files keep the whole raw message, so the files can be decoded from it
    // later; text-only deliveries store just their text.
    if (!p.files.empty()) d.raw = std::string(raw);
    d.priority = p.priority ? static_cast<std::int64_t>(*p.priority) : 0;
    bytes += spool::SizeOf(d);
    targets.push_back(d.target);
    rows.push_back(std::move(d));
  }
  // Inserts not yet committed count too, so that many sessions at once cannot overfill it.
  if (spool_->bytes() + reserved_.fetch_add(bytes) + bytes > maxBytes_) {
    reserved_ -= bytes;
    log::Error(fmt::format("Spool is full: refused a message of {} bytes", bytes));
    co_return Refuse(452, {4, 3, 1}, "Insufficient system storage");
  }
  auto ids = co_await spool_->Insert(std::move(rows));
  // The reservation is released whether or not the insert succeeded.
  reserved_ -= bytes;
  if (!ids) {
    log::Error("Cannot spool message: " + ids.error().text());
    co_return Refuse(451, {4, 3, 0}, "Requested action aborted: local error in processing");
  }
  const std::int64_t ms = spool::NowMillis() - arrival;
  // stored is empty without --log-messages, and the loop stops at the shorter of the two lists, so
  // a short id list is never indexed past its end.
  for (std::size_t i = 0; i < stored.size() && i < ids->size(); ++i) {
    stored[i].ms = ms;
    stored[i].id = (*ids)[i];
    log::Outcome("message stored", stored[i]);
  }
  // The courier is woken with one target entry for each delivery just stored.
  courier_.Wake(std::move(targets));
  co_return Error();
}

}  // namespace brimlet::smtp::server
