#pragma once
// The service test harness: a real HTTP(S) server on 127.0.0.1 (service_peer.py) that
// records every request and answers as scripted, with a throw-away CA whose certificate
// covers the public hosts the test names; a client that reaches it for those hosts; a
// capturing logger; and Ready(), which initialises a service against the peer.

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
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/http.hpp"
#include "peers/ports.hpp"
#include "peers/test_ca.hpp"
#include "base/async.hpp"
#include "platform/json.hpp"
#include "pkg/types/types.hpp"

extern char** environ;

namespace brimlet::testpeers {

struct PeerRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The header names sent, sorted.
  std::vector<std::string> HeaderNames() const {
    std::vector<std::string> out;
    for (const auto& h : headers) out.push_back(h.first);
    std::sort(out.begin(), out.end());
    return out;
  }

  // The value of a header (names compared without case), or nullopt.
  std::optional<std::string> Header(std::string_view name) const {
    for (const auto& [k, v] : headers) {
      if (k.size() == name.size() &&
          std::equal(k.begin(), k.end(), name.begin(), [](char a, char b) { return std::tolower(a) == std::tolower(b); }))
        return v;
    }
    return std::nullopt;
  }
};

inline std::string Base64Decode(const std::string& in) {
  static const std::string abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  int val = 0, bits = -8;
  for (char c : in) {
    auto p = abc.find(c);
    if (p == std::string::npos) break;
    val = (val << 6) + static_cast<int>(p);
    bits += 6;
    if (bits >= 0) {
      out.push_back(static_cast<char>((val >> bits) & 0xFF));
      bits -= 8;
    }
  }
  return out;
}

// Certificates for 127.0.0.1, localhost and the given host names, made once per list and run.
inline const TestCertificates& CertificatesFor(const std::vector<std::string>& hosts) {
  static std::map<std::vector<std::string>, std::unique_ptr<TestCertificates>> made;
  auto& certs = made[hosts];
  if (!certs) {
    std::string names = "DNS:localhost,IP:127.0.0.1";
    for (const auto& h : hosts) names += ",DNS:" + h;
    certs = std::make_unique<TestCertificates>(names);
  }
  return *certs;
}

class ServicePeer {
 public:
  // tls: HTTPS with a certificate for 127.0.0.1, localhost and hosts (the fixed public
  // hosts that ClientFor maps to this peer).
  explicit ServicePeer(bool tls = false, std::vector<std::string> hosts = {}) : certs_(&CertificatesFor(hosts)) {
    std::vector<std::string> args = {"/usr/bin/python3", std::string(BRIMLET_TEST_DIR) + "/peers/service_peer.py"};
    if (tls) {
      args.push_back(certs_->cert_file);
      args.push_back(certs_->key_file);
    }
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) throw std::runtime_error("pipe");
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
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
    signal(SIGPIPE, SIG_IGN);
    auto first = brimlet::json::Parse(ReadLine());
    if (!first || !first->is_string()) throw std::runtime_error("peer did not start");
    port_ = std::stoi(first->as_string().substr(5));
  }
  ~ServicePeer() {
    close(to_);
    close(from_);
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
  }
  ServicePeer(const ServicePeer&) = delete;
  ServicePeer& operator=(const ServicePeer&) = delete;

  int port() const { return port_; }
  std::string HostPort() const { return "127.0.0.1:" + std::to_string(port_); }

  using Headers = std::vector<std::pair<std::string, std::string>>;

  // Queues one answer; later requests get the default once the queue is empty.
  void Push(int status, std::string reason = "", std::string body = "", const Headers& headers = {}) {
    Command("push", Answer(status, reason, body, headers));
  }
  void Default(int status, std::string reason = "", std::string body = "", const Headers& headers = {}) {
    Command("default", Answer(status, reason, body, headers));
  }
  // One scripted answer.
  struct Reply {
    int status = 200;
    std::string reason;  // the standard phrase when empty
    std::string body;
    Headers headers;
    double delay = 0;  // seconds before answering
    int repeat = 1;    // the body sent this many times over
  };
  void Push(const Reply& r) {
    auto answer = Answer(r.status, r.reason, r.body, r.headers);
    if (r.delay > 0) answer.Set("delay", r.delay);
    if (r.repeat != 1) answer.Set("repeat", r.repeat);
    Command("push", std::move(answer));
  }
  // The next answer announces the whole body but sends only its first `sent` bytes, then closes.
  void PushCut(int status, std::string body, std::size_t sent) {
    Command("push", Answer(status, "", body).Set("cut", sent));
  }
  // The next request gets its connection closed without an answer.
  void PushDrop() { Command("push", brimlet::json::Value::MakeObject().Set("drop", true)); }

  // A client that reaches this peer for https://host (port 443, or the given one), trusting the test CA.
  brimlet::http::Client ClientFor(const std::string& host, int port = 443) const {
    brimlet::http::Options o{.connect_to = {host + ":" + std::to_string(port) + ":127.0.0.1:" + std::to_string(port_)},
                             .extra_ca_file = certs_->ca_file};
    return brimlet::http::Client(std::move(o)).WithoutProxy();
  }

  // The next recorded request; fails the test run after a generous wait.
  PeerRequest Next() {
    while (requests_.empty()) Pump();
    PeerRequest r = std::move(requests_.front());
    requests_.pop_front();
    return r;
  }
  // Every request recorded since the peer started, in order.
  std::vector<PeerRequest> Requests() {
    Pending();
    while (!requests_.empty()) {
      seen_.push_back(std::move(requests_.front()));
      requests_.pop_front();
    }
    return seen_;
  }
  // Requests recorded so far (all of them have been answered once the client returned).
  std::size_t Pending() {
    for (;;) {
      pollfd p{from_, POLLIN, 0};
      if (buf_.find('\n') == std::string::npos && poll(&p, 1, 0) <= 0) break;
      Pump();
    }
    return requests_.size();
  }

 private:
  static brimlet::json::Value Answer(int status, const std::string& reason, const std::string& body,
                                     const Headers& headers = {}) {
    auto answer = brimlet::json::Value::MakeObject().Set("status", status).Set("body", body);
    if (!reason.empty()) answer.Set("reason", reason);
    if (!headers.empty()) {
      auto list = brimlet::json::Value::MakeArray();
      for (const auto& [name, value] : headers) list.Push(brimlet::json::Value::MakeArray().Push(name).Push(value));
      answer.Set("headers", std::move(list));
    }
    return answer;
  }

  void Command(const char* kind, brimlet::json::Value answer) {
    std::string line = *brimlet::json::Write(brimlet::json::Value::MakeObject().Set(kind, std::move(answer))) + "\n";
    if (write(to_, line.data(), line.size()) != static_cast<ssize_t>(line.size())) throw std::runtime_error("write");
    acks_ = 0;
    while (acks_ == 0) Pump();
  }

  void Pump() {
    auto j = brimlet::json::Parse(ReadLine());
    if (!j) throw std::runtime_error("peer wrote bad JSON");
    if (j->is_string()) {
      ++acks_;
      return;
    }
    auto str = [&](const char* name) { return j->Find(name)->as_string(); };
    PeerRequest r{str("method"), str("target"), {}, Base64Decode(str("body"))};
    for (const auto& h : j->Find("headers")->as_array()) r.headers.emplace_back(h.as_array()[0].as_string(), h.as_array()[1].as_string());
    requests_.push_back(std::move(r));
  }

  std::string ReadLine() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    for (;;) {
      if (auto nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) throw std::runtime_error("peer timed out");
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[65536];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) throw std::runtime_error("peer exited");
      buf_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  const TestCertificates* certs_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1, port_ = 0, acks_ = 0;
  std::string buf_;
  std::deque<PeerRequest> requests_;
  std::vector<PeerRequest> seen_;
};

// Collects what a service logs; safe to share between threads.
class CaptureLogger final : public types::StdLogger {
 public:
  void Print(std::string_view text) override {
    std::lock_guard lock(mu_);
    lines_.emplace_back(text);
  }
  std::vector<std::string> Lines() const {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// A service of type S whose requests reach client, initialised from rawURL; the error of
// Initialize, if any, in err.
template <class S>
std::unique_ptr<S> Ready(const std::string& rawURL, http::Client client, Error* err = nullptr,
                         types::LoggerPtr logger = nullptr) {
  auto service = std::make_unique<S>();
  service->SetHTTPClient(std::move(client));
  auto u = url::Parse(rawURL);
  Error e = u ? async::RunSync(service->Initialize(*u, std::move(logger))) : u.error();
  if (err) *err = e;
  return service;
}

// Runs a service's Send to completion.
inline Error SendNow(types::Service& service, std::string_view message, types::Params* params = nullptr) {
  return async::RunSync(service.Send(message, params));
}

}  // namespace brimlet::testpeers
