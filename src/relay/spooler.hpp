#pragma once
// Store-and-forward for the relay: a message is kept in the spool and answered once it is
// on disk; the courier delivers it in the background on a thread and event loop of its
// own, so the listener's loops never wait on a target or on the spool's disk.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>

#include "base/live.hpp"
#include "mail/delivery.hpp"
#include "relay/config.hpp"
#include "spool/courier.hpp"

namespace brimlet::smtp::server {

// The URL a target reference stands for with this start's settings: "default" is the
// notification URL, "route:<match>" the URL of the first route written with that match.
spool::Resolve ResolveTargets(std::string notificationURL, types::Takes defaultTakes,
                              const Live<mail::Routes>* routes);

class Spooler {
 public:
  // Opens the spool in config.spool.dir and starts delivering what it holds; an attempt at
  // one target may take config.forward_timeout.
  static Result<std::unique_ptr<Spooler>> Start(const Config& config, spool::Resolve resolve, spool::Sender send,
                                                metrics::Registry* metrics = nullptr);
  ~Spooler();
  Spooler(const Spooler&) = delete;
  Spooler& operator=(const Spooler&) = delete;

  // Keeps a message's deliveries, each under its target's reference; no error once they
  // are on disk, else the refusal to answer with (452 when the spool is full, 451). A
  // delivery with files keeps raw, the message, to decode them from at delivery.
  asio::awaitable<Error> Keep(std::string_view from, const std::vector<std::string>& rcpt,
                              std::vector<mail::Delivery> planned, std::string_view raw);

  spool::Spool& spool() { return *spool_; }

 private:
  Spooler(const Config& config, std::unique_ptr<spool::Spool> spool, spool::Resolve resolve,
          spool::Sender send, metrics::Registry* metrics);

  const std::int64_t maxBytes_;
  const bool logMessages_;
  std::atomic<std::int64_t> reserved_{0};  // bytes of inserts not yet committed
  asio::io_context io_{1};
  std::unique_ptr<spool::Spool> spool_;
  spool::Courier courier_;
  std::thread thread_;
};

}  // namespace brimlet::smtp::server
