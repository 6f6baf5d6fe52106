#include "lib/http_multi.hpp"
#include "base/async.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <utility>

#include <asio/experimental/as_tuple.hpp>
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

namespace brimlet::http::multi {

namespace {

// Idle connections kept per loop: enough for every concurrent sender to keep its own.
constexpr long kMaxConnections = 256;
constexpr std::size_t kMaxIdleHandles = 16;

}  // namespace

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// A socket curl asked us to watch. serial tells it apart from a later socket with the same number.
struct Driver::Socket {
  explicit Socket(asio::io_context& io) : descriptor(io) {}
  asio::posix::stream_descriptor descriptor;
  std::uint64_t serial = 0;
  int want = CURL_POLL_NONE;
  bool reading = false, writing = false;  // a wait is pending
  // Stays registered while curl keeps its connection between transfers.
  bool parkable = false;
};

asio::execution_context::id Driver::id;

// A coroutine waiting for a turn; it leaves the queue however its wait ends. Origins stay
// put once made, and Close forgets the waiters before it drops them.
struct Driver::Waiter {
  Waiter(asio::io_context& io, Origin& o) : origin(o), wake(io) {}
  ~Waiter() {
    if (queued) origin.waiting.erase(pos);
  }
  Origin& origin;
  asio::steady_timer wake;
  std::list<Waiter*>::iterator pos;
  bool queued = false;
  bool granted = false;
};

Driver::Driver(asio::io_context& io)
    : service(io), io_(io), timer_(io), multi_((GlobalInit(), curl_multi_init())) {
  if (!multi_) return;
  curl_multi_setopt(multi_, CURLMOPT_SOCKETFUNCTION, &OnSocket);
  curl_multi_setopt(multi_, CURLMOPT_SOCKETDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_TIMERFUNCTION, &OnTimer);
  curl_multi_setopt(multi_, CURLMOPT_TIMERDATA, this);
  curl_multi_setopt(multi_, CURLMOPT_MAXCONNECTS, kMaxConnections);
  curl_multi_setopt(multi_, CURLMOPT_MAX_HOST_CONNECTIONS, 0L);
}

Driver::~Driver() { Close(); }

void Driver::shutdown() { Close(); }

// Runs while the io_context shuts down, before the services the descriptors use go away.
void Driver::Close() {
  for (auto& [origin, o] : origins_)
    for (Waiter* w : o.waiting) w->queued = false;
  origins_.clear();
  if (!multi_) return;
  closing_ = true;
  auto ops = std::move(ops_);
  ops_.clear();
  for (auto& [easy, op] : ops) curl_multi_remove_handle(multi_, easy);
  // Drops the waiting coroutines unresumed; asio unwinds them through the loop.
  ops.clear();
  idle_.clear();
  curl_multi_cleanup(multi_);
  multi_ = nullptr;
  for (auto& [fd, socket] : sockets_) (void)socket->descriptor.release();
  sockets_.clear();
  opened_.clear();
  timer_.cancel();
}

Driver* Driver::Of(const asio::any_io_executor& ex) {
  auto* io = ex.target<asio::io_context::executor_type>();
  return io ? &asio::use_service<Driver>(io->context()) : nullptr;
}

Easy Driver::Take() {
  if (idle_.empty()) return Easy(curl_easy_init());
  Easy easy = std::move(idle_.back());
  idle_.pop_back();
  return easy;
}

void Driver::Give(Easy easy) {
  if (!easy || idle_.size() >= kMaxIdleHandles) return;
  curl_easy_reset(easy.get());
  idle_.push_back(std::move(easy));
}

asio::awaitable<CURLcode> Driver::Perform(CURL* easy) {
  auto initiate = [this, easy](auto handler) {
    auto ex = asio::get_associated_executor(handler, io_.get_executor());
    Op op{++serial_, asio::get_associated_cancellation_slot(handler), nullptr};
    auto slot = op.slot;
    std::uint64_t serial = op.serial;
    // Resumed through the loop, never from inside curl or a cancellation.
    op.done = [handler = std::move(handler), ex](CURLcode rc) mutable {
      asio::post(ex, [handler = std::move(handler), rc]() mutable { std::move(handler)(rc); });
    };
    if (!multi_ || closing_) return op.done(CURLE_FAILED_INIT);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETFUNCTION, &OnOpen);
    curl_easy_setopt(easy, CURLOPT_OPENSOCKETDATA, this);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETFUNCTION, &OnClose);
    curl_easy_setopt(easy, CURLOPT_CLOSESOCKETDATA, this);
    auto [it, fresh] = ops_.emplace(easy, std::move(op));
    if (!fresh || curl_multi_add_handle(multi_, easy) != CURLM_OK) {
      Op failed = std::move(it->second);
      if (fresh) ops_.erase(it);
      return failed.done(CURLE_FAILED_INIT);
    }
    if (slot.is_connected()) {
      slot.assign([this, easy, serial](asio::cancellation_type) { Cancel(easy, serial); });
    }
  };
  return asio::async_initiate<const asio::use_awaitable_t<>&, void(CURLcode)>(std::move(initiate), asio::use_awaitable);
}

Driver::Turn Driver::TryTurn(const std::string& origin) {
  auto it = origins_.find(origin);
  if (it == origins_.end()) it = origins_.try_emplace(origin).first;
  Origin& o = it->second;
  if (o.running >= kTransfersPerOrigin || !o.waiting.empty()) return Turn();
  ++o.running;
  return Turn(this, origin);
}

asio::awaitable<Driver::Turn> Driver::WaitTurn(std::string origin,
                                               std::optional<std::chrono::steady_clock::time_point> deadline) {
  Waiter w(io_, origins_[origin]);
  w.wake.expires_at(deadline ? *deadline : asio::steady_timer::time_point::max());
  w.pos = w.origin.waiting.insert(w.origin.waiting.end(), &w);
  w.queued = true;
  // Ends when EndTurn hands the turn over (by cancelling the wait), at the deadline, or on
  // the caller's cancellation.
  (void)co_await w.wake.async_wait(async::kTuple);
  if (!w.granted) co_return Turn();
  co_return Turn(this, std::move(origin));
}

void Driver::EndTurn(const std::string& origin) {
  auto it = origins_.find(origin);
  if (it == origins_.end()) return;
  Origin& o = it->second;
  if (!o.waiting.empty()) {
    // The turn passes on; the count of turns given out stays.
    Waiter* next = o.waiting.front();
    o.waiting.pop_front();
    next->queued = false;
    next->granted = true;
    next->wake.cancel();
    return;
  }
  --o.running;
}

Driver::Turn::~Turn() {
  if (driver_) driver_->EndTurn(origin_);
}

void Driver::Finish(CURL* easy, CURLcode rc) {
  auto it = ops_.find(easy);
  if (it == ops_.end()) return;
  Op op = std::move(it->second);
  ops_.erase(it);
  curl_multi_remove_handle(multi_, easy);
  if (op.slot.is_connected()) op.slot.clear();
  op.done(rc);
}

void Driver::Cancel(CURL* easy, std::uint64_t serial) {
  auto it = ops_.find(easy);
  if (it == ops_.end() || it->second.serial != serial) return;
  Op op = std::move(it->second);
  ops_.erase(it);
  curl_multi_remove_handle(multi_, easy);
  op.done(CURLE_ABORTED_BY_CALLBACK);
}

// curl acts on what happened to fd (or on its timers), then reports the transfers it finished.
void Driver::Act(curl_socket_t fd, int events) {
  if (!multi_) return;
  int running = 0;
  curl_multi_socket_action(multi_, fd, events, &running);
  int left = 0;
  while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
    if (msg->msg != CURLMSG_DONE) continue;
    CURL* easy = msg->easy_handle;
    CURLcode rc = msg->data.result;
    Finish(easy, rc);
  }
}

int Driver::OnSocket(CURL*, curl_socket_t fd, int what, void* self, void*) {
  auto* d = static_cast<Driver*>(self);
  if (what == CURL_POLL_REMOVE) {
    // A kept connection's socket stays registered: saves forgetting and re-adding it
    // around every transfer. Its waits go, though: one whose readiness curl already
    // consumed would never fire, and would keep a loop that should finish running.
    auto it = d->sockets_.find(fd);
    if (it != d->sockets_.end() && it->second->parkable) {
      it->second->want = CURL_POLL_NONE;
      asio::error_code ec;
      it->second->descriptor.cancel(ec);
    } else {
      d->Release(fd);
    }
    return 0;
  }
  if (d->closing_) return 0;
  auto& socket = d->sockets_[fd];
  if (!socket) {
    auto fresh = std::make_unique<Socket>(d->io_);
    asio::error_code ec;
    fresh->descriptor.assign(fd, ec);
    if (ec) {
      d->sockets_.erase(fd);
      return -1;
    }
    fresh->serial = ++d->serial_;
    fresh->parkable = d->opened_.contains(fd);
    socket = std::move(fresh);
  }
  socket->want = what;
  d->Watch(fd, *socket);
  return 0;
}

// Starts a wait for each direction curl wants and none is pending for.
void Driver::Watch(curl_socket_t fd, Socket& socket) {
  auto wait = [&](bool Socket::*pending, asio::posix::descriptor_base::wait_type type, int event) {
    socket.*pending = true;
    socket.descriptor.async_wait(type, [this, fd, serial = socket.serial, pending, event](asio::error_code ec) {
      // Aborted: released (possibly while the driver closes), or cancelled when curl put the
      // connection aside; then curl may want it again by now.
      Socket* s = Find(fd, serial);
      if (!s) return;
      s->*pending = false;
      if (ec == asio::error::operation_aborted) {
        Watch(fd, *s);
        return;
      }
      int wanted = event == CURL_CSELECT_IN ? CURL_POLL_IN : CURL_POLL_OUT;
      if (!(s->want & wanted)) return;
      Act(fd, ec ? CURL_CSELECT_ERR : event);
      if (Socket* again = Find(fd, serial)) Watch(fd, *again);
    });
  };
  if ((socket.want & CURL_POLL_IN) && !socket.reading) wait(&Socket::reading, asio::posix::descriptor_base::wait_read, CURL_CSELECT_IN);
  if ((socket.want & CURL_POLL_OUT) && !socket.writing) wait(&Socket::writing, asio::posix::descriptor_base::wait_write, CURL_CSELECT_OUT);
}

Driver::Socket* Driver::Find(curl_socket_t fd, std::uint64_t serial) {
  auto it = sockets_.find(fd);
  return it != sockets_.end() && it->second->serial == serial ? it->second.get() : nullptr;
}

// Hands fd back to curl: asio forgets it without closing it.
void Driver::Release(curl_socket_t fd) {
  auto it = sockets_.find(fd);
  if (it == sockets_.end()) return;
  (void)it->second->descriptor.release();
  sockets_.erase(it);
}

curl_socket_t Driver::OnOpen(void* self, curlsocktype, curl_sockaddr* address) {
  auto* d = static_cast<Driver*>(self);
  curl_socket_t fd = ::socket(address->family, address->socktype, address->protocol);
  if (fd == CURL_SOCKET_BAD) return fd;
  // Still known: closed behind our back. The new socket is not in the loop yet, so
  // forgetting the old registration touches nothing else.
  if (!d->opened_.insert(fd).second) d->Release(fd);
  return fd;
}

int Driver::OnClose(void* self, curl_socket_t fd) {
  auto* d = static_cast<Driver*>(self);
  d->opened_.erase(fd);
  auto it = d->sockets_.find(fd);
  if (it == d->sockets_.end()) return ::close(fd);
  // Closing leaves the loop's interest set by itself.
  asio::error_code ec;
  it->second->descriptor.close(ec);
  d->sockets_.erase(it);
  return ec ? -1 : 0;
}

int Driver::OnTimer(CURLM*, long ms, void* self) {
  auto* d = static_cast<Driver*>(self);
  if (d->closing_) return 0;
  if (ms < 0) {
    d->timer_.cancel();
    return 0;
  }
  if (ms == 0) {
    // "Act now" comes for nearly every step of a transfer: a posted call costs far less
    // than re-arming the loop's timer each time.
    d->timer_.cancel();
    if (!d->kicked_) {
      d->kicked_ = true;
      asio::post(d->io_, [d] {
        d->kicked_ = false;
        d->Act(CURL_SOCKET_TIMEOUT, 0);
      });
    }
    return 0;
  }
  d->timer_.expires_after(std::chrono::milliseconds(ms));
  d->timer_.async_wait([d](asio::error_code ec) {
    if (!ec) d->Act(CURL_SOCKET_TIMEOUT, 0);
  });
  return 0;
}

}  // namespace brimlet::http::multi
