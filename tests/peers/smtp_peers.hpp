#pragma once
// SMTP servers on loopback for the tests: npm's smtp-server driven by tests/peers/smtp_peer.js,
// a scripted raw server for exact replies and broken behaviour, and a throw-away test CA.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/awaitable.hpp>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/steady_timer.hpp>
#include <nlohmann/json.hpp>

namespace brimlet::testpeers {

using namespace std::chrono_literals;

// A CA and a server certificate for "localhost", 127.0.0.1 and 127.0.0.2, plus an unrelated CA,
// made with the openssl tool once per test binary.
struct TestCA {
  std::string dir;
  std::string caFile;       // trusted by the tests that point SSL_CERT_FILE at it
  std::string otherCAFile;  // a CA that did not sign the server certificate
  std::string certFile;
  std::string keyFile;
  static const TestCA& Get();
};

// Points SSL_CERT_FILE at a file for the lifetime of the object.
class ScopedCertFile {
 public:
  explicit ScopedCertFile(const std::string& file);
  ~ScopedCertFile();

 private:
  std::string old_;
  bool had_ = false;
};

// One event loop that outlives each task run on it, so that a connection made in one
// task can be used by the next.
class Loop {
 public:
  // Runs task to its end; with cancelAfter, a terminal cancellation reaches it once that
  // much time has passed.
  template <class T>
  T operator()(asio::awaitable<T> task, std::optional<std::chrono::milliseconds> cancelAfter = std::nullopt) {
    std::optional<T> out;
    std::exception_ptr thrown;
    asio::cancellation_signal cancel;
    asio::steady_timer timer(io);
    if (cancelAfter) {
      timer.expires_after(*cancelAfter);
      timer.async_wait([&](const asio::error_code& ec) {
        if (!ec) cancel.emit(asio::cancellation_type::terminal);
      });
    }
    asio::co_spawn(io, optional(std::move(task)),
                   asio::bind_cancellation_slot(cancel.slot(), [&](std::exception_ptr e, std::optional<T> value) {
                     thrown = e;
                     out = std::move(value);
                     timer.cancel();
                   }));
    io.restart();
    io.run();
    if (thrown) std::rethrow_exception(thrown);
    return std::move(*out);
  }

  asio::io_context io;

 private:
  // co_spawn needs a result it can default-construct, which Result<T> is not.
  template <class T>
  static asio::awaitable<std::optional<T>> optional(asio::awaitable<T> task) {
    co_return co_await std::move(task);
  }
};

// npm smtp-server; see tests/peers/smtp_peer.js for the options.
class NodePeer {
 public:
  // With mayFail, a server that cannot listen leaves port() at 0 instead of throwing.
  explicit NodePeer(nlohmann::json options, bool mayFail = false);
  ~NodePeer();
  NodePeer(const NodePeer&) = delete;
  NodePeer& operator=(const NodePeer&) = delete;

  int port() const { return port_; }
  // Waits until at least n events of the kind have arrived; returns them all.
  std::vector<nlohmann::json> WaitFor(const std::string& event, std::size_t n = 1,
                                      std::chrono::milliseconds limit = 20s);
  std::vector<nlohmann::json> Events(const std::string& event);
  // The command lines the server received, in order (AUTH arguments are masked by the server).
  std::vector<std::string> Commands();

 private:
  void readLoop();

  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int port_ = 0;
  std::thread reader_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> events_;
  bool eof_ = false;
};

// Answers each command by its verb from a script. A verb's replies are used in turn, the last
// one repeating. "." is the reply after the data; "greeting" the first line. A reply "<drop>"
// closes the connection, "<silent>" answers nothing, "<delay MS>" before a reply holds it back;
// "other" answers verbs without a line. Multi-line replies are joined by "\r\n".
class ScriptedServer {
 public:
  using Script = std::map<std::string, std::vector<std::string>>;
  explicit ScriptedServer(Script script);
  ~ScriptedServer();
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  int port() const { return port_; }
  // Everything received so far, as on the wire.
  std::string Received();
  // The command lines received so far (data lines excluded).
  std::vector<std::string> Commands();
  // Waits until the client's connection has ended.
  bool WaitClosed(std::chrono::milliseconds limit = 20s);

 private:
  void serve();
  std::string reply(const std::string& verb);

  Script script_;
  std::map<std::string, std::size_t> used_;
  int listen_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string received_;
  std::vector<std::string> commands_;
  bool closed_ = false;
};

std::string FromHex(const std::string& hex);

}  // namespace brimlet::testpeers
