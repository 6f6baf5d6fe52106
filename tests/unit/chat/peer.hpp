/*
 * Starts peer.py as a child process and talks to it with one JSON value per line over its stdin
 * and stdout. Commands queue or set the answers it gives, and the child acknowledges each one with
 * a JSON string. For every request it receives, it writes an object that Pump turns into a
 * Request. Reports that arrive while a command waits for its acknowledgement are queued in order,
 * so Next and Pending see every request. ClientFor gives an HTTP client that sends a public host's
 * port 443 to this peer and trusts the test CA.
 */
#pragma once
// A real HTTP(S) server on 127.0.0.1 (peer.py) that records every request, and a
// throw-away CA whose server certificate covers the public hosts the services use.

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "peers/ports.hpp"
#include "peers/test_ca.hpp"
#include "platform/json.hpp"

// Passed to posix_spawn so the child inherits this process's environment.
extern char** environ;

namespace chattest {

using brimlet::testpeers::ClosedPort;

// One request as the peer reported it. The body has already been decoded from the base64 the peer
// sends.
struct Request {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The header names sent, sorted.
  std::vector<std::string> HeaderNames() const {
    // A repeated header name appears once per occurrence, and sorting makes the list independent
    // of the order sent.
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    std::sort(out.begin(), out.end());
    return out;
  }

  // The value of a header (names compared without case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const {
    // Returns the first match, so later values of a repeated header are not seen here.
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    }
    return std::nullopt;
  }
};

// Collects 6 bits per character in val and emits a byte whenever at least 8 bits are pending.
// Decoding stops at the first character outside the alphabet, which is how '=' padding ends it.
// Example "Zg==": Z is 25, bits -2; g is 32, bits 4, val 25*64+32=1632, 1632>>4 is 102, the byte
// 'f'; then '=' stops.
inline std::string Base64Decode(const std::string& in) {
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    auto p = abc.find(c);
    if (p == std::string::npos) break;
    // bits starts at -8, so the first byte comes out only after two characters, once at least 8
    // bits are held.
    val = (val << 6) + static_cast<int>(p);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// Certificates made once per test run in a temporary directory.
struct TestCA {
  std::filesystem::path ca, cert, key;

  // Function-local statics create the certificates on first use and keep them for the rest of the
  // run. The subject names cover localhost, the loopback address and the hosts the chat tests
  // reach through ClientFor.
  static const TestCA& Get() {
    static const brimlet::testpeers::TestCertificates certs(
        "DNS:localhost,IP:127.0.0.1,DNS:discord.com,DNS:chat.googleapis.com,DNS:zulip.brimlet.test");
    static const TestCA ca{certs.ca_file, certs.cert_file, certs.key_file};
    return ca;
  }
};

class Peer {
 public:
  // With tls, the certificate and key paths are passed to peer.py as arguments; without them it
  // serves plain HTTP.
  explicit Peer(bool tls = false) {
    std::vector<std::string> args = {"/usr/bin/python3", std::string(BRIMLET_TEST_DIR) + "/unit/chat/peer.py"};
    if (tls) {
      args.push_back(TestCA::Get().cert.string());
      args.push_back(TestCA::Get().key.string());
    }
    // in carries commands to the child's stdin, and out carries its stdout back.
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    // The child gets the pipe ends only as descriptors 0 and 1 and closes all four originals.
    // Otherwise a stray write end would keep the parent from seeing end of file when the child
    // exits.
    for (int fd : {in[0], in[1], out[0], out[1]}) posix_spawn_file_actions_addclose(&fa, fd);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ) != 0) throw std::runtime_error("spawn");
    posix_spawn_file_actions_destroy(&fa);
    close(in[0]);
    close(out[1]);
    to_ = in[1];
    from_ = out[0];
    // A write to a child that has exited then fails with an error that Command reports, instead of
    // a signal ending the test process.
    signal(SIGPIPE, SIG_IGN);
    auto first = brimlet::json::Parse(ReadLine());
    if (!first || !first->is_string()) throw std::runtime_error("peer did not start");
    // The first line is a JSON string whose text after the first five characters is the port
    // number the peer listens on.
    port_ = std::stoi(first->as_string().substr(5));
  }
  // Closes the pipes, then terminates the child and waits for it, so no child process outlives the
  // Peer.
  ~Peer() {
    close(to_);
    close(from_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  int port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  // Queues one answer; later requests get the default once the queue is empty.
  void Push(int status, std::string reason = "", std::string body = "") { Command("push", Answer(status, reason, body)); }
  void Default(int status, std::string reason = "", std::string body = "") {
    Command("default", Answer(status, reason, body));
  }
  // The next request gets its connection closed without an answer.
  void PushDrop() { Command("push", brimlet::json::Value::MakeObject().Set("drop", true)); }

  // A client that reaches this peer for https://host (port 443), trusting the test CA.
  brimlet::http::Client ClientFor(const std::string& host) const {
    // connect_to sends host:443 to this peer's loopback port while the URL keeps the host name,
    // which the test certificate covers. WithoutProxy stops a proxy set in the environment from
    // taking the request.
    brimlet::http::Options o{.connect_to = {host + ":443:127.0.0.1:" + std::to_string(port_)},
                             .extra_ca_file = TestCA::Get().ca.string()};
    return brimlet::http::Client(std::move(o)).WithoutProxy();
  }

  // The next recorded request; fails the test run after a generous wait.
  Request Next() {
    while (requests_.empty()) Pump();
    // Requests come out in the order the peer reported them. Each wait in Pump goes through
    // ReadLine's 60 s limit and throws if the peer stays silent or exits.
    Request r = std::move(requests_.front());
    requests_.pop_front();
    return r;
  }
  // Requests recorded so far (all of them have been answered once the client returned).
  std::size_t Pending() {
    // Reads every report already available without waiting for new ones.
    for (;;) {
      pollfd p{from_, POLLIN, 0};
      // Stops only when no whole line is buffered and poll with a zero timeout finds nothing to
      // read. Data that is ready starts a Pump, which may wait in ReadLine for the rest of a
      // partial line.
      if (buf_.find('\n') == std::string::npos && poll(&p, 1, 0) <= 0) break;
      Pump();
    }
    return requests_.size();
  }

 private:
  // The reason is included only when non-empty.
  static brimlet::json::Value Answer(int status, const std::string& reason, const std::string& body) {
    auto answer = brimlet::json::Value::MakeObject().Set("status", status).Set("body", body);
    if (!reason.empty()) answer.Set("reason", reason);
    return answer;
  }

  // Writes {kind: answer} as one line and waits until the peer acknowledges it, so the answer is
  // in place before the test sends its request.
  void Command(const char* kind, brimlet::json::Value answer) {
    std::string line = *brimlet::json::Write(brimlet::json::Value::MakeObject().Set(kind, std::move(answer))) + "\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("write");
    // Reset so only an acknowledgement read after this write counts. Pump queues any request
    // reports that arrive first.
    acks_ = 0;
    while (acks_ == 0) Pump();
  }

  // Handles one line: a JSON string counts as an acknowledgement, and anything else is read as a
  // request report.
  void Pump() {
    auto j = brimlet::json::Parse(ReadLine());
    if (!j) throw std::runtime_error("peer wrote bad JSON");
    if (j->is_string()) {
      ++acks_;
      return;
    }
    // Headers come as [name, value] pairs in the order received.
    auto str = [&](const char* name) { return j->Find(name)->as_string(); };
    Request r{str("method"), str("target"), {}, Base64Decode(str("body"))};
    for (const auto& h : j->Find("headers")->as_array()) r.headers.emplace_back(h.as_array()[0].as_string(), h.as_array()[1].as_string());
    requests_.push_back(std::move(r));
  }

  // Serves lines already in buf_ before reading more, so several lines that arrived in one read
  // come out one at a time.
  std::string ReadLine() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      // The 60 s deadline covers the whole call, however many partial reads it takes.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("peer timed out");
      pollfd p{from_, POLLIN, 0};
      // On a timeout or an interrupted poll, the loop goes back to check the deadline.
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = read(from_, chunk, sizeof chunk);
      // A read of zero means the peer closed its stdout, which normally means it exited.
      if (n <= 0) throw std::runtime_error("peer exited");
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  // The child's process id, used by the destructor to stop it and wait for it.
  pid_t pid_ = -1;
  // to_ carries commands, from_ carries reports, and acks_ counts acknowledgements since the last
  // command. buf_ holds bytes read past the last whole line.
  int to_ = -1, from_ = -1, port_ = 0, acks_ = 0;
  std::string buf_;
  std::deque<Request> requests_;
};

}  // namespace chattest
