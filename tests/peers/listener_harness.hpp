#pragma once
// A listener on a loopback port with a recording backend, and a blocking socket
// client, plain or turned to TLS, that reads whole SMTP replies.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <gtest/gtest.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include "peers/capture_logger.hpp"
#include "smtpd/listener.hpp"
#include "base/text.hpp"

namespace brimlet::smtp::server::testing {

using namespace std::chrono_literals;

// Everything the backend saw, in order ("mail:<from>", "rcpt:<to>", "data:<text>",
// "dataerr:<error>", "reset", "logout").
class Recorder {
 public:
  void Add(std::string event) {
    std::lock_guard lock(mutex_);
    events_.push_back(std::move(event));
    changed_.notify_all();
  }
  std::vector<std::string> Events() {
    std::lock_guard lock(mutex_);
    return events_;
  }
  // Waits until an event equal to e (or starting with it when prefix) was recorded.
  bool WaitFor(const std::string& e, bool prefix = false, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      for (const auto& x : events_)
        if (prefix ? x.starts_with(e) : x == e) return true;
      return false;
    });
  }
  bool WaitCount(const std::string& prefix, int n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] {
      int k = 0;
      for (const auto& x : events_) k += x.starts_with(prefix);
      return k >= n;
    });
  }
  int Count(const std::string& prefix) {
    std::lock_guard lock(mutex_);
    int n = 0;
    for (const auto& x : events_) n += x.starts_with(prefix);
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::string> events_;
};

struct Behaviour {
  std::function<Error(const std::string&)> data_result;  // given the message text
  std::function<void()> on_mail;                          // may throw
  std::function<asio::awaitable<void>(const std::string&)> on_data;  // may wait or throw
};

// Every callback of a session must come on the thread that made it.
class FakeSession final : public Session {
 public:
  FakeSession(Recorder& rec, Behaviour& b) : rec_(rec), b_(b) {}
  ~FakeSession() override { CheckThread(); }
  Error Mail(std::string_view from, const Parameters&) override {
    CheckThread();
    if (b_.on_mail) b_.on_mail();
    rec_.Add("mail:" + std::string(from));
    return {};
  }
  Error Rcpt(std::string_view to, const Parameters&) override {
    CheckThread();
    rec_.Add("rcpt:" + std::string(to));
    return {};
  }
  asio::awaitable<Error> Data(MessageReader& reader) override {
    CheckThread();
    auto msg = reader.ReadAll();
    if (!msg) {
      rec_.Add("dataerr:" + msg.error().text());
      co_return msg.error();
    }
    rec_.Add("data:" + *msg);
    if (b_.on_data) co_await b_.on_data(*msg);
    CheckThread();
    co_return b_.data_result ? b_.data_result(*msg) : Error();
  }
  void Reset() override {
    CheckThread();
    rec_.Add("reset");
  }
  Error Logout() override {
    CheckThread();
    rec_.Add("logout");
    return {};
  }

 private:
  void CheckThread() {
    if (std::this_thread::get_id() != thread_) rec_.Add("wrong thread");
  }

  Recorder& rec_;
  Behaviour& b_;
  const std::thread::id thread_ = std::this_thread::get_id();
};

class FakeBackend final : public Backend {
 public:
  std::unique_ptr<Session> NewSession(std::string_view remote) override {
    rec.Add("session:" + std::string(remote));
    {
      std::lock_guard lock(mutex);
      threads.insert(std::this_thread::get_id());
    }
    return std::make_unique<FakeSession>(rec, behaviour);
  }
  std::mutex mutex;
  std::set<std::thread::id> threads;  // where sessions were made
  Recorder rec;
  Behaviour behaviour;
};

class TestServer {
 public:
  explicit TestServer(Options opts = {}) {
    log = std::make_shared<testpeers::CaptureLogger>();
    opts.addr = "127.0.0.1:0";
    opts.error_log = log;
    server = std::make_unique<Server>(backend, std::move(opts));
    if (Error err = server->Listen(); !err.ok()) throw std::runtime_error(err.text());
    port = static_cast<std::uint16_t>(std::stoi(server->Addr().substr(server->Addr().rfind(':') + 1)));
    thread = std::thread([this] {
      serve_error = server->Serve();
      served = true;
    });
  }
  ~TestServer() {
    server->Close();
    thread.join();
  }
  FakeBackend backend;
  std::shared_ptr<testpeers::CaptureLogger> log;
  std::unique_ptr<Server> server;
  std::uint16_t port = 0;
  std::thread thread;
  Error serve_error;
  std::atomic<bool> served{false};  // Serve has returned
};

class Client {
 public:
  // A receive buffer size, when given, is set before connecting.
  explicit Client(std::uint16_t port, int receive_buffer = 0) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    if (receive_buffer > 0) ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) throw std::runtime_error("connect failed");
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Runs a TLS handshake that trusts ca_file and expects a certificate for 127.0.0.1.
  bool StartTls(const std::string& ca_file) {
    if (!buf_.empty()) return false;
    tls_ctx_.reset(SSL_CTX_new(TLS_client_method()));
    SSL_CTX_set_verify(tls_ctx_.get(), SSL_VERIFY_PEER, nullptr);
    if (SSL_CTX_load_verify_locations(tls_ctx_.get(), ca_file.c_str(), nullptr) != 1) return false;
    ssl_.reset(SSL_new(tls_ctx_.get()));
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_.get()), "127.0.0.1");
    SSL_set_fd(ssl_.get(), fd_);
    return SSL_connect(ssl_.get()) == 1;
  }

  void Send(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = Write(data);
      if (n <= 0) throw std::runtime_error("send failed");
      data.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // Sends what it can; false once the peer is gone.
  bool TrySend(std::string_view data) { return Write(data) > 0; }

  // One line with its CR LF removed; "<closed>" at end of input, "<timeout>" after limit.
  std::string Line(std::chrono::milliseconds limit = 10s) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
      auto nl = buf_.find("\r\n");
      if (nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 2);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return "<timeout>";
      pollfd p{fd_, POLLIN, 0};
      if (!(ssl_ && SSL_pending(ssl_.get()) > 0) && ::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char tmp[65536];
      ssize_t n = ssl_ ? SSL_read(ssl_.get(), tmp, sizeof tmp) : ::recv(fd_, tmp, sizeof tmp, 0);
      if (n <= 0) return buf_.empty() ? "<closed>" : std::exchange(buf_, std::string());
      buf_.append(tmp, static_cast<std::size_t>(n));
    }
  }

  // A whole reply; the lines of a multi-line reply are joined with "\n".
  std::string Reply(std::chrono::milliseconds limit = 10s) {
    std::string out;
    for (;;) {
      std::string line = Line(limit);
      if (!out.empty()) out += "\n";
      out += line;
      if (line.size() < 4 || line[3] != '-') return out;
    }
  }

  // Sends a command line and returns its reply.
  std::string Cmd(std::string_view line) {
    Send(std::string(line) + "\r\n");
    return Reply();
  }

  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset instead of an orderly end.
  void Reset() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

 private:
  ssize_t Write(std::string_view data) {
    if (ssl_) return SSL_write(ssl_.get(), data.data(), static_cast<int>(data.size()));
    return ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
  }

  int fd_ = -1;
  std::string buf_;
  std::unique_ptr<SSL_CTX, decltype(&SSL_CTX_free)> tls_ctx_{nullptr, SSL_CTX_free};
  std::unique_ptr<SSL, decltype(&SSL_free)> ssl_{nullptr, SSL_free};
};

// A client that has greeted and been greeted.
inline std::unique_ptr<Client> Introduced(TestServer& s, std::string_view hello = "EHLO test") {
  auto c = std::make_unique<Client>(s.port);
  EXPECT_EQ(c->Reply(), "220 localhost ESMTP Service Ready");
  c->Send(std::string(hello) + "\r\n");
  c->Reply();
  return c;
}

}  // namespace brimlet::smtp::server::testing
