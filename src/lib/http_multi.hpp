#pragma once
// Runs the HTTP client's transfers on an asio io_context through libcurl's multi-socket
// interface: curl says which sockets to watch and when to wake it, asio does the waiting.
// Each io_context gets one driver (an asio service) holding one CURLM, so its connection
// cache and DNS cache serve every client used on that loop. Nothing here is locked: an
// io_context with a driver must be run by exactly one thread, and cancellations of its
// requests emitted on that thread.

#include <cstdint>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/io_context.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/steady_timer.hpp>
#include <curl/curl.h>

namespace brimlet::http::multi {

// Once per process, before any curl handle is made.
void GlobalInit();

struct EasyDeleter {
  void operator()(CURL* h) const { curl_easy_cleanup(h); }
};
using Easy = std::unique_ptr<CURL, EasyDeleter>;

class Driver final : public asio::execution_context::service {
  struct Origin;
  struct Waiter;

 public:
  static asio::execution_context::id id;

  // Transfers to one origin ("host:port") under way at once on a loop. The rest wait their
  // turn holding no handle and no connection, so messages piling up behind a target that
  // has stopped answering cost little each.
  static constexpr std::size_t kTransfersPerOrigin = 32;

  // The right to run one transfer to an origin, passed to the next waiter when dropped.
  class Turn {
   public:
    Turn() = default;
    Turn(Turn&& o) noexcept : driver_(std::exchange(o.driver_, nullptr)), origin_(std::move(o.origin_)) {}
    Turn& operator=(Turn&& o) noexcept {
      Turn dropped(std::move(*this));
      driver_ = std::exchange(o.driver_, nullptr);
      origin_ = std::move(o.origin_);
      return *this;
    }
    ~Turn();
    explicit operator bool() const { return driver_ != nullptr; }

   private:
    friend class Driver;
    Turn(Driver* driver, std::string origin) : driver_(driver), origin_(std::move(origin)) {}
    Driver* driver_ = nullptr;
    std::string origin_;
  };

  explicit Driver(asio::io_context& io);
  ~Driver() override;

  // The driver of the io_context whose executor ex is; null for any other executor.
  static Driver* Of(const asio::any_io_executor& ex);

  // A handle with no options set, reused when one is free; null when out of memory.
  Easy Take();
  void Give(Easy easy);

  // Runs the transfer easy is set up for and completes with curl's result, or with
  // CURLE_ABORTED_BY_CALLBACK when the awaiting coroutine's cancellation slot fires: the
  // handle then leaves the multi at once. Whatever the handle's options point at must stay
  // alive until this completes or the coroutine is destroyed.
  asio::awaitable<CURLcode> Perform(CURL* easy);

  // A turn at origin when one is free and nobody waits for one, else an empty Turn.
  Turn TryTurn(const std::string& origin);
  // Once TryTurn gave none: waits in line for a turn at origin; an empty Turn when the
  // wait was cancelled or the deadline passed.
  asio::awaitable<Turn> WaitTurn(std::string origin, std::optional<std::chrono::steady_clock::time_point> deadline);

 private:
  struct Socket;
  // A transfer in the multi and the coroutine waiting for it.
  struct Op {
    std::uint64_t serial;
    asio::cancellation_slot slot;
    std::move_only_function<void(CURLcode)> done;
  };

  void shutdown() override;
  void Close();
  static int OnSocket(CURL*, curl_socket_t fd, int what, void* self, void*);
  static int OnTimer(CURLM*, long ms, void* self);
  static curl_socket_t OnOpen(void* self, curlsocktype, curl_sockaddr* address);
  static int OnClose(void* self, curl_socket_t fd);
  void Watch(curl_socket_t fd, Socket& socket);
  void Release(curl_socket_t fd);
  Socket* Find(curl_socket_t fd, std::uint64_t serial);
  void Act(curl_socket_t fd, int events);
  void Finish(CURL* easy, CURLcode rc);
  void Cancel(CURL* easy, std::uint64_t serial);
  void EndTurn(const std::string& origin);

  // Kept once made: the origins a relay sends to are the few its configuration names.
  struct Origin {
    std::size_t running = 0;     // turns given out
    std::list<Waiter*> waiting;  // in order of arrival
  };

  asio::io_context& io_;
  asio::steady_timer timer_;
  CURLM* multi_;
  bool closing_ = false;
  bool kicked_ = false;  // an immediate timeout is posted
  std::uint64_t serial_ = 0;
  std::unordered_map<curl_socket_t, std::unique_ptr<Socket>> sockets_;
  // Connection sockets curl opened through OnOpen: it closes them only through OnClose.
  std::unordered_set<curl_socket_t> opened_;
  std::unordered_map<CURL*, Op> ops_;
  std::vector<Easy> idle_;
  std::unordered_map<std::string, Origin> origins_;
};

}  // namespace brimlet::http::multi
