#include "relay/coalesce.hpp"

#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>

#include "base/async.hpp"

namespace brimlet::smtp::server {

struct Coalescer::Window {
  types::Takes takes;
  std::int64_t maxChunks = 0;
  std::vector<mail::FoldItem> items;
  // Weak: a ticket's timer belongs to its session's loop, and goes when that loop does.
  std::vector<std::weak_ptr<Ticket>> tickets;
};

Coalescer::Coalescer(std::chrono::nanoseconds window, std::chrono::nanoseconds sendLimit, SendFn send)
    : window_(window), sendLimit_(sendLimit), send_(std::move(send)) {}

Coalescer::~Coalescer() = default;

asio::awaitable<std::shared_ptr<Coalescer::Ticket>> Coalescer::Join(mail::Delivery d) {
  auto ex = co_await asio::this_coro::executor;
  auto ticket = std::make_shared<Ticket>(ex);
  std::shared_ptr<Window> opened;
  {
    std::lock_guard lock(mu_);
    auto& window = open_[d.url];
    if (!window) {
      window = opened = std::make_shared<Window>();
      window->takes = d.takes;
      window->maxChunks = d.maxChunks;
    }
    window->items.push_back({std::chrono::system_clock::now(), std::move(d.text), std::move(d.title),
                             std::move(d.files), d.priority});
    window->tickets.push_back(ticket);
  }
  // Closed by a task of its own, so that no client's deadline cuts the others' notification short.
  if (opened) asio::co_spawn(ex, Close(d.url, std::move(opened)), asio::detached);
  co_return ticket;
}

asio::awaitable<Coalescer::Outcome> Coalescer::Wait(std::shared_ptr<Ticket> ticket) {
  auto got = co_await ticket->Wait();
  Outcome outcome;
  if (got) outcome = std::move(*got);
  else outcome.err = Error::New("cancelled while waiting to be folded");
  co_return outcome;
}

asio::awaitable<void> Coalescer::Close(std::string url, std::shared_ptr<Window> window) {
  asio::steady_timer timer(co_await asio::this_coro::executor,
                           std::chrono::duration_cast<asio::steady_timer::duration>(window_));
  co_await timer.async_wait(async::kTuple);
  {
    // Whoever comes now opens the next window.
    std::lock_guard lock(mu_);
    open_.erase(url);
  }
  Outcome outcome;
  if (auto sent = co_await async::Within(SendWindow(url, *window), sendLimit_)) outcome = std::move(*sent);
  else outcome.err = mail::ForwardTimedOut(sendLimit_);
  outcome.messages = window->items.size();
  for (std::size_t i = 0; i < window->tickets.size(); ++i) {
    auto ticket = window->tickets[i].lock();
    if (!ticket) continue;  // its client is gone
    outcome.opened = i == 0;
    Ticket::Post(ticket, outcome);
  }
}

asio::awaitable<Coalescer::Outcome> Coalescer::SendWindow(const std::string& url, Window& window) {
  Outcome outcome;
  mail::Outgoing out;
  std::int64_t maxChunks = window.maxChunks;
  if (window.items.size() == 1) {
    // A message that found no company goes out as it would have unfolded.
    mail::FoldItem& only = window.items.front();
    out = mail::Prepare(std::move(only.text), only.title, window.takes, std::move(only.files), only.priority);
  } else {
    out = mail::Fold(window.items, window.takes);
    maxChunks = 1;
  }
  const auto chunks = out.Cut(maxChunks);
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    // Named: a temporary among a co_await's arguments is not safe with every compiler.
    std::string chunk(chunks[i]);
    types::Params params = out.ParamsOf(i);
    outcome.err = co_await send_(url, std::move(chunk), std::move(params));
    if (!outcome.err.ok()) break;
    ++outcome.chunks;
  }
  co_return outcome;
}

}  // namespace brimlet::smtp::server
