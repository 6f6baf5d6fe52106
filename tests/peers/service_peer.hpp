#pragma once
// The service test harness: a real HTTP(S) server on 127.0.0.1 (service_peer.py) that
// records every request and answers as scripted, with a throw-away CA whose certificate
// covers the public hosts the test names; a client that reaches it for those hosts; a
// capturing logger; Ready(), which initialises a service against the peer; and table
// checks for what every service test asks (URL errors, round trips, registration,
// transport failures).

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
#include <type_traits>
#include <vector>

#include <gtest/gtest.h>

#include "cli/docs.hpp"
#include "lib/http.hpp"
#include "peers/capture_logger.hpp"
#include "peers/ports.hpp"
#include "peers/test_ca.hpp"
#include "base/async.hpp"
#include "lib/json.hpp"
#include "dispatch/router/router.hpp"
#include "dispatch/contract/types.hpp"

extern char** environ;

namespace brimlet::testpeers {

struct PeerRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  int conn = 0;  // the client's port: one per connection

  // The values of a header sent under exactly this name, in order.
  std::vector<std::string> Values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : headers) {
      if (k == name) out.push_back(v);
    }
    return out;
  }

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

// Sets (or unsets, for nullptr) an environment variable for the object's lifetime.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) {
      had_ = true;
      old_ = old;
    }
    if (value) ::setenv(name, value, 1);
    else ::unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_) ::setenv(name_.c_str(), old_.c_str(), 1);
    else ::unsetenv(name_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_, old_;
  bool had_ = false;
};

class ServicePeer {
 public:
  // tls: HTTPS with a certificate for 127.0.0.1, localhost and hosts (the fixed public
  // hosts that ClientFor maps to this peer).
  explicit ServicePeer(bool tls = false, std::vector<std::string> hosts = {})
      : tls_(tls), certs_(&CertificatesFor(hosts)) {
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
  // "http://127.0.0.1:PORT" (https with tls).
  std::string Base() const { return std::string(tls_ ? "https://" : "http://") + HostPort(); }
  const TestCertificates& Certificates() const { return *certs_; }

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
  // Answers that are not queued are made from each request's query (see service_peer.py).
  void AnswerByQuery() { Command("default", brimlet::json::Value::MakeObject().Set("by_query", true)); }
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
  // The requests recorded since the last Take, Last or Next.
  std::vector<PeerRequest> Take() {
    Pending();
    std::vector<PeerRequest> out(std::make_move_iterator(requests_.begin()), std::make_move_iterator(requests_.end()));
    requests_.clear();
    seen_.insert(seen_.end(), out.begin(), out.end());
    return out;
  }
  // The last of them; fails the test run when there is none.
  PeerRequest Last() {
    auto all = Take();
    if (all.empty()) throw std::runtime_error("no request recorded");
    return all.back();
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
    PeerRequest r{str("method"), str("target"), {}, Base64Decode(str("body")), static_cast<int>(j->Find("conn")->as_int())};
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

  bool tls_;
  const TestCertificates* certs_;
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1, port_ = 0, acks_ = 0;
  std::string buf_;
  std::deque<PeerRequest> requests_;
  std::vector<PeerRequest> seen_;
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

// A suite whose services of type S send to one TLS peer standing in for the hosts given to
// Start, which the derived fixture calls from its SetUpTestSuite. Each test must take every
// request it caused.
template <class S>
class ServiceSuite : public ::testing::Test {
 protected:
  static void Start(std::vector<std::string> hosts) {
    host_ = hosts.front();
    peer_ = std::make_unique<ServicePeer>(true, std::move(hosts));
  }
  static void TearDownTestSuite() { peer_.reset(); }
  void TearDown() override { EXPECT_EQ(peer_->Pending(), 0u) << "unexpected requests"; }

  // A service read from rawURL whose requests reach the peer as host:port (the first host
  // by default); its Initialize must succeed.
  static std::unique_ptr<S> Make(const std::string& rawURL, const std::string& host = "", int port = 443,
                                 types::LoggerPtr logger = nullptr) {
    Error err;
    auto s = Ready<S>(rawURL, peer_->ClientFor(host.empty() ? host_ : host, port), &err, std::move(logger));
    EXPECT_TRUE(err.ok()) << err.text();
    return s;
  }
  static ServicePeer& peer() { return *peer_; }

 private:
  static inline std::unique_ptr<ServicePeer> peer_;
  static inline std::string host_;
};

// Runs a service's Send to completion.
inline Error SendNow(types::Service& service, std::string_view message, types::Params* params = nullptr) {
  return async::RunSync(service.Send(message, params));
}

// A client for https://host whose connections are refused.
inline http::Client RefusedClient(const std::string& host) {
  return http::Client(http::Options{.connect_to = {host + ":443:127.0.0.1:" + std::to_string(ClosedPort())}})
      .WithoutProxy();
}

// A service of type S initialised from u without reaching the network; the error of
// Initialize in err.
template <class S>
std::unique_ptr<S> Offline(const url::URL& u, Error& err) {
  auto service = std::make_unique<S>();
  if constexpr (requires { service->SetHTTPClient(RefusedClient("")); }) {
    service->SetHTTPClient(RefusedClient("unused.invalid"));
  }
  err = async::RunSync(service->Initialize(u, nullptr));
  return service;
}

// The error of Initialize for rawURL, on a service that never reaches the network.
template <class S>
std::string InitError(const std::string& rawURL) {
  auto u = url::Parse(rawURL);
  if (!u) return u.error().text();
  Error err;
  Offline<S>(*u, err);
  return err.text();
}

// The error of one send whose connection the server closes without a reply. The peer is
// fresh, so the client has no reused connection to retry on.
template <class S>
std::string DroppedSendError(const std::string& rawURL, const std::string& host) {
  ServicePeer peer(true, {host});
  Error err;
  auto s = Ready<S>(rawURL, peer.ClientFor(host), &err);
  if (!err.ok()) return "Initialize: " + err.text();
  peer.PushDrop();
  return SendNow(*s, "x").text();
}

// The error of one send to https://host whose connection is refused.
template <class S>
std::string RefusedSendError(const std::string& rawURL, const std::string& host) {
  Error err;
  auto s = Ready<S>(rawURL, RefusedClient(host), &err);
  if (!err.ok()) return "Initialize: " + err.text();
  return SendNow(*s, "x").text();
}

// What one send gives when its connection is refused and when the server drops it.
struct TransportErrors {
  std::string refused, dropped;
};
template <class S>
void ExpectTransportErrors(const std::string& rawURL, const std::string& host, const TransportErrors& want) {
  EXPECT_EQ(RefusedSendError<S>(rawURL, host), want.refused) << rawURL;
  EXPECT_EQ(DroppedSendError<S>(rawURL, host), want.dropped) << rawURL;
}

// A configuration URL and the text it leads to.
struct URLCase {
  std::string raw, want;
};

template <class T>
constexpr bool kIsService = std::is_base_of_v<types::Service, T>;

// T read from u: a configuration by SetURL on a fresh one, a service by its Initialize
// (with the service's own defaults and checks, as the relay reads it).
template <class T>
std::unique_ptr<T> ReadURL(const url::URL& u, Error& err) {
  if constexpr (kIsService<T>) {
    return Offline<T>(u, err);
  } else {
    auto config = std::make_unique<T>();
    err = config->SetURL(u);
    return config;
  }
}

// The configuration a T read by ReadURL holds.
template <class T>
const auto& ConfigOf(const T& read) {
  if constexpr (kIsService<T>) {
    return dynamic_cast<const typename T::ConfigType&>(*read.GetConfig());
  } else {
    return read;
  }
}

// Reading each raw URL into a fresh T (a configuration or a service) gives the error text
// want ("" for none).
template <class T>
void ExpectURLErrors(const std::vector<URLCase>& cases) {
  for (const auto& c : cases) {
    auto u = url::Parse(c.raw);
    ASSERT_TRUE(u) << c.raw;
    Error err;
    ReadURL<T>(*u, err);
    EXPECT_EQ(err.text(), c.want) << c.raw;
  }
}

// Each raw URL read into T is written back as want, and reading that again, as a URL and
// as text, gives the same URL and the same fields (fields(config) returns a tuple of them).
template <class T, class Fields>
void ExpectRoundTrips(Fields fields, const std::vector<URLCase>& cases) {
  for (const auto& c : cases) {
    auto u = url::Parse(c.raw);
    ASSERT_TRUE(u) << c.raw;
    Error err;
    auto first = ReadURL<T>(*u, err);
    ASSERT_TRUE(err.ok()) << c.raw << ": " << err.text();
    const auto& config = ConfigOf(*first);
    const url::URL written = config.GetURL();
    EXPECT_EQ(written.String(), c.want) << c.raw;
    auto text = url::Parse(written.String());
    ASSERT_TRUE(text) << written.String();
    for (const url::URL& again : {written, *text}) {
      auto back = ReadURL<T>(again, err);
      ASSERT_TRUE(err.ok()) << c.raw << ": " << err.text();
      EXPECT_EQ(ConfigOf(*back).GetURL(), written) << c.raw;
      EXPECT_EQ(fields(ConfigOf(*back)), fields(config)) << c.raw;
    }
  }
}

// The scheme makes a service of type S, and `brimlet docs <scheme>` holds each of the texts.
template <class S>
void ExpectRegisteredAndDocumented(const std::string& scheme, const std::vector<std::string>& texts) {
  auto s = router::newService(scheme);
  ASSERT_TRUE(s) << scheme;
  EXPECT_NE(dynamic_cast<S*>(s->get()), nullptr) << scheme;
  auto docs = cli::Docs(scheme);
  ASSERT_TRUE(docs) << scheme;
  for (const auto& text : texts) EXPECT_NE(docs->find(text), std::string::npos) << text << "\n" << *docs;
}

}  // namespace brimlet::testpeers
