#pragma once
// SMTP servers on loopback for the tests: npm's smtp-server driven by tests/peers/smtp_peer.js,
// a scripted raw server for exact replies and broken behaviour, and a throw-away test CA.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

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
// closes the connection, "<silent>" answers nothing; "other" answers verbs without a line. Multi-line replies are joined by "\r\n".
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
