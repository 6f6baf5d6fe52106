#pragma once
// Folding for messages forwarded while the client waits: the first message to a target opens a
// window; every message to that target until it closes waits in it, and when it closes they go
// out as one notification whose outcome each of their clients is answered with.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include <asio/awaitable.hpp>

#include "base/async.hpp"
#include "base/error.hpp"
#include "mail/fold.hpp"

namespace brimlet::smtp::server {

class Coalescer {
 public:
  // Sends one chunk: brimlet::Send, or through the pacer.
  using SendFn = std::function<asio::awaitable<Error>(std::string url, std::string chunk, types::Params params)>;
  // A window closes window after it opened; sending what it holds may take sendLimit.
  Coalescer(std::chrono::nanoseconds window, std::chrono::nanoseconds sendLimit, SendFn send);
  ~Coalescer();
  Coalescer(const Coalescer&) = delete;
  Coalescer& operator=(const Coalescer&) = delete;

  // What became of a message's window.
  struct Outcome {
    Error err;
    std::size_t messages = 1;  // how many the window held
    std::int64_t chunks = 0;   // chunks that went out
    bool opened = false;       // this message opened the window (the chunks count once, for it)
  };
  // A message's place in a window: its outcome, handed to it on its session's loop.
  using Ticket = async::Handoff<Outcome>;

  // Puts d in its target's window, opening one when there is none; the caller's loop runs it.
  asio::awaitable<std::shared_ptr<Ticket>> Join(mail::Delivery d);
  // Waits until the ticket's window has been sent.
  asio::awaitable<Outcome> Wait(std::shared_ptr<Ticket> ticket);

 private:
  struct Window;
  asio::awaitable<void> Close(std::string url, std::shared_ptr<Window> window);
  asio::awaitable<Outcome> SendWindow(const std::string& url, Window& window);

  const std::chrono::nanoseconds window_;
  const std::chrono::nanoseconds sendLimit_;
  const SendFn send_;
  std::mutex mu_;
  std::map<std::string, std::shared_ptr<Window>> open_;  // by URL
};

}  // namespace brimlet::smtp::server
